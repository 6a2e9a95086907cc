#pragma once
// Records of the node's status views: node information, peers, network diagnostics,
// Nostr status, network totals, the version check and the identity state. Written
// by to_json (to_json.h), members in declaration order.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ui/json_writer.h"

namespace quorbelle::ui {

// This node.
struct NodeInfo {
  std::string peer_id;
  std::string peer_id_short;
  std::string display_name;
  std::uint64_t connected_peers = 0;
  std::vector<std::string> listeners;  // multiaddr texts
  std::uint64_t groups_count = 0;
  std::string build_timestamp;

  // Fills peer_id_short from peer_id with the shared short form.
  static NodeInfo make(std::string peer_id, std::string display_name,
                       std::uint64_t connected_peers, std::vector<std::string> listeners,
                       std::uint64_t groups_count, std::string build_timestamp);

  void serialize(JsonWriter& w) const;
};

// One connected peer.
struct PeerSummary {
  std::string peer_id;
  std::string short_id;

  void serialize(JsonWriter& w) const;
};

// One entry of the connection-strategy list.
struct StrategyStatus {
  std::string name;
  std::string status;  // "ok", "fail" or "pending"
  std::string detail;

  void serialize(JsonWriter& w) const;
};

// One endpoint of the network and Nostr status. Without a peer id the member is
// left out, key included; with one it comes last.
struct EndpointStatus {
  std::string url;
  std::string status;
  std::optional<std::string> peer_id;

  void serialize(JsonWriter& w) const;
};

// The network diagnostics: nineteen members, always all of them.
struct NetworkStatus {
  std::string nat_status;
  std::uint32_t direct_connections = 0;
  std::uint32_t relay_connections = 0;
  bool hole_punch_attempted = false;
  bool hole_punch_success = false;
  bool hole_punch_failed = false;
  std::string hole_punch_detail;
  bool relay_active = false;
  bool relay_reservation_only = false;
  std::uint32_t relay_peer_circuits = 0;
  std::string ip_stack;
  std::string upnp_status;
  std::string upnp_detail;
  std::vector<StrategyStatus> strategies;
  std::string nostr_status;
  std::uint32_t nostr_peers_discovered = 0;
  std::vector<EndpointStatus> bootstrap_entries;
  std::vector<EndpointStatus> nerve_entries;
  std::vector<EndpointStatus> mdns_entries;

  void serialize(JsonWriter& w) const;
};

// The Nostr relay connection.
struct NostrStatus {
  std::uint32_t connected_relays = 0;
  std::uint32_t peers_discovered = 0;
  std::int64_t last_announce = 0;
  std::vector<EndpointStatus> relays;

  void serialize(JsonWriter& w) const;
};

// Network totals and the time they refer to.
struct NetworkTotals {
  std::uint64_t total_groups = 0;
  std::uint64_t total_messages = 0;
  std::int64_t timestamp = 0;

  void serialize(JsonWriter& w) const;
};

// The support link that VersionInfo carries when the nerve's answer gives none.
// It is only shown to the user, never fetched.
inline constexpr std::string_view kDefaultTelegramUrl = "https://t.me/quorbelle";

// The result of the version check.
struct VersionInfo {
  std::string current;
  std::string latest;
  std::string telegram_url;
  bool update_available = false;
  bool checked = false;

  void serialize(JsonWriter& w) const;
};

// The state of the identity.
struct IdentityStatus {
  bool is_new = false;
  bool seed_acknowledged = false;

  void serialize(JsonWriter& w) const;
};

}  // namespace quorbelle::ui
