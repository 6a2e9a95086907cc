#pragma once
// The node's announcement on Nostr: one signed event of kind 10100 (replaceable,
// so each relay keeps only the newest per Nostr key) whose tags tell the peer id,
// the protocol, the role, the addresses and, for a Vezuz node, its shard and
// capacity. The discovery intake of every node reads what this writes.
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/crypto/peer_id.h"
#include "core/nostr/event.h"
#include "core/runtime/task.h"

namespace quorbelle::nostr {
class Client;
}
namespace quorbelle::store {
class Store;
}
namespace quorbelle::desktop::state {
class NetworkHandle;
}

namespace quorbelle::desktop::tasks {

inline constexpr std::uint32_t kAnnouncementKind = 10100;
inline constexpr std::string_view kAnnouncementTag = "qrbl3";
inline constexpr std::string_view kAnnouncementProtocol = "/quorbelle/1.0.0";

// The Vezuz summary an announcement carries.
struct LetheAnnounceInfo {
  std::vector<std::string> shard_prefixes;
  std::uint32_t capacity_gb = 0;  // 0 = unlimited
  std::uint32_t used_gb = 0;
  std::uint8_t shard_bits = 0;
};

// True exactly when `nat_status` is "Peer abierto" and "bootstrap:volunteer" reads
// "true"; a missing setting or a store error gives false.
bool is_bootstrap_volunteer(std::string_view nat_status, store::Store& store);

// The addresses to announce: each completed with `suffix` ("/p2p/<own peer id>")
// unless it ends with it; a relayed address whose text before "/p2p-circuit"
// names two peers is dropped, and so is every address whose first hop no other
// node could reach or would dial: loopback, private, link-local, unspecified and
// IPv6 that does not route globally (publishing the LAN on public relays tells
// strangers about it and helps no one).
std::set<std::string> select_announce_addresses(const std::vector<std::string>& listen_addrs,
                                                std::string_view suffix);

// The tags, in their fixed order: "d" "qrbl3", "peer_id", "protocol", "role", one
// "multiaddr" per address, then for a Vezuz summary with prefixes (or shard bits
// 0): "role" "lethe", "shard_bits", "lethe_capacity_gb", "lethe_used_gb" and one
// "shard_prefix" per prefix.
nostr::Tags announcement_tags(const crypto::PeerId& peer_id, std::string_view role,
                              const std::set<std::string>& addresses, const std::optional<LetheAnnounceInfo>& lethe);

// Asks the network loop for its listen addresses and its confirmed external
// ones, selects them, signs and publishes the announcement. Answers the Unix time of the publication, or "No
// listeners" when nothing is left to announce, or the client's error text.
runtime::Task<Result<std::int64_t>> announce_node(std::shared_ptr<nostr::Client> client,
                                                  const state::NetworkHandle& network, std::string role,
                                                  crypto::PeerId peer_id, std::optional<LetheAnnounceInfo> lethe);

}  // namespace quorbelle::desktop::tasks
