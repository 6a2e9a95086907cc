#pragma once
// What the node takes from other nodes' announcements: the tag parser, the
// checks every announcement passes, and the steps that the initial fetch and the
// subscription share (one intake object keeps what both have seen).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/crypto/peer_id.h"
#include "core/nostr/event.h"
#include "core/runtime/task.h"
#include "core/wire/lethe_peer.h"
#include "p2p/multiaddr/multiaddr.h"
#include "desktop/state/locked.h"
#include "core/ui/status_records.h"
#include "desktop/state/network_handle.h"
#include "desktop/tasks/nostr/side_tasks.h"

namespace quorbelle::desktop::tasks {

// Announcements dated further ahead than this are refused: a forged date must
// not keep an entry alive, nor win over the peer's real newer announcement.
inline constexpr std::int64_t kMaxFutureSkewSeconds = 15 * 60;

struct ParsedAnnouncement {
  std::optional<std::string> peer_id;
  std::string role = "unknown";
  bool is_lethe = false;
  bool is_bootstrap = false;
  std::vector<std::string> multiaddrs;
  std::optional<std::string> api_url;
  std::optional<std::string> public_ip;
  std::optional<std::string> provider_hostname;
  std::optional<std::string> port_range;
  std::uint64_t storage_used_mb = 0;
  std::uint64_t messages_count = 0;
  std::uint64_t groups_count = 0;
  std::uint64_t media_count = 0;
  std::vector<std::string> shard_prefixes;
  std::optional<std::uint8_t> shard_bits;
  std::uint32_t lethe_capacity_gb = 0;
  std::uint32_t lethe_used_gb = 0;
};

// Reads the tags in order (a tag with fewer than two texts is skipped; a later
// tag of a single-valued field wins).
ParsedAnnouncement parse_announcement(const nostr::Tags& tags);

// The text when it has at most 16 characters, else its first 8, "..." and its
// last 6 (cut on character boundaries); "unknown" without a peer id.
std::string short_peer_id(const std::optional<std::string>& peer_id);

// Kind 10100 whose first "d" tag is "qrbl3" (what the announcement writes first).
bool is_quorbelle_announcement(const nostr::Event& event);

struct IntakeCounts {
  std::size_t bootstrap = 0;  // bootstrap and relay announcements taken
  std::size_t other = 0;      // ordinary peers (desktop, volunteer, nerve, Vezuz)
  std::size_t nerve = 0;      // nerves that gave an API address
};

// The Vezuz peer registry of the application state.
using LetheRegistryMap = std::unordered_map<crypto::PeerId, wire::LethePeer>;

// The registry record a Vezuz announcement describes, or nothing when it is not
// a usable one (no Vezuz role, no valid peer id, shard bits absent or not 0, 4, 8
// or 12, shard bits other than 0 without a prefix). Its last_seen is the event's
// time, but never later than `now`.
std::optional<wire::LethePeer> lethe_peer_from(const ParsedAnnouncement& parsed, std::int64_t created_at,
                                               std::int64_t now);

// Files `peer` unless the registry holds a record of that peer seen as late or
// later (of two announcements the newest one's data stays, in whatever order they
// arrive); a record of unknown reachability keeps the one known. A full registry
// makes room by dropping the entry seen longest ago. Answers whether it filed.
bool file_lethe_peer(LetheRegistryMap& registry, wire::LethePeer peer);

// Per-peer entries "Nostr → <short id>" kept in the strategy list, oldest out.
inline constexpr std::size_t kMaxNostrPeerStrategies = 32;
inline constexpr std::string_view kNostrPeerStrategyPrefix = "Nostr → ";

// Sets "Nostr → <short id>" to "ok" with `detail`, dropping the oldest such entry
// beyond kMaxNostrPeerStrategies. The caller holds the record's lock.
void set_nostr_peer_strategy(ui::NetworkStatus& status, const std::string& short_id, std::string_view detail);

// Takes out of the waiting set the content ids that `peer`'s shards cover, marks
// them queued and puts (peer, id) on the download queue; an id the queue does not
// take goes back to waiting. Answers how many were dispatched.
std::size_t dispatch_covered_content(const state::NetworkHandle& network, const crypto::PeerId& peer,
                                     std::uint8_t shard_bits, const std::vector<std::string>& prefixes);

// A transfer from a Vezuz peer that failed: the content waits again for the next
// storage peer that covers it.
void return_to_waiting(const state::NetworkHandle& network, const std::string& cid);

// What the intake hands on beyond the network: the strategy list and the work
// that waits on the network (probes, nerve scans and admissions).
struct IntakeShared {
  std::shared_ptr<state::Locked<ui::NetworkStatus>> network_status;
  std::shared_ptr<SideTasks> side_tasks;
};

class AnnouncementIntake {
 public:
  AnnouncementIntake(state::NetworkHandle network, crypto::PeerId own_peer_id,
                     std::shared_ptr<state::AsyncLocked<LetheRegistryMap>> lethe_registry = nullptr,
                     IntakeShared shared = {});

  // Takes one event the client verified: skips it unless it is an announcement
  // (a Vezuz one, the node's own too, is filed in the registry first; another
  // node's that was filed gets the waiting content its shards cover), of another
  // node, not dated more than kMaxFutureSkewSeconds after `now`, and newer than
  // what this intake already took for its peer id; then dials a bootstrap's
  // reachable addresses, gives an ordinary peer's public addresses to the DHT,
  // files a nerve and starts its admission or scan, starts the probe of a named
  // provider host, and sets the peer's strategy entry. Roles stay claims: no
  // trusted set is written here. Answers whether it was taken.
  runtime::Task<bool> take(const nostr::Event& event, std::int64_t now);

  const IntakeCounts& counts() const { return counts_; }
  // Distinct peers taken so far.
  std::size_t peers() const { return newest_.size(); }
  // The newest created_at of any event taken.
  std::int64_t newest_time() const { return newest_time_; }

 private:
  // The public addresses that are direct or through a relay the node trusts.
  std::vector<p2p::Multiaddr> reachable_addresses(const ParsedAnnouncement& parsed, const std::string& short_id) const;
  runtime::Task<void> dial_bootstrap(const ParsedAnnouncement& parsed, const std::string& short_id);
  runtime::Task<void> register_peer(const ParsedAnnouncement& parsed, const crypto::PeerId& peer,
                                    const std::string& short_id);
  // The nerve's entry, then its admission or the scan of its host.
  runtime::Task<void> take_nerve(const ParsedAnnouncement& parsed, const std::string& short_id,
                                 std::int64_t last_seen);
  void start_probe(const ParsedAnnouncement& parsed, const std::string& short_id);

  state::NetworkHandle network_;
  std::string own_peer_id_;
  std::shared_ptr<state::AsyncLocked<LetheRegistryMap>> lethe_registry_;
  IntakeShared shared_;
  // Per peer id text, the created_at and id of the newest announcement taken.
  std::unordered_map<std::string, std::pair<std::int64_t, std::string>> newest_;
  IntakeCounts counts_;
  std::int64_t newest_time_ = 0;
};

}  // namespace quorbelle::desktop::tasks
