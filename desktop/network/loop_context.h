#pragma once
// What the network loop owns besides the node, and lends to its two handlers: the
// pending tables in which the command handler leaves what an answer must be
// matched with, the replies that serving tasks prepared, and the context both
// handlers receive. Everything here lives on the loop's task and takes no lock;
// only the peer sets of the network handle are shared with other tasks.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "core/runtime/channel.h"
#include "core/runtime/clock.h"
#include "desktop/network/history_catch_up.h"
#include "desktop/network/loop_stats.h"
#include "desktop/network/peer_bookkeeping.h"
#include "desktop/network/peer_tables.h"
#include "desktop/network/request_windows.h"
#include "desktop/state/network_handle.h"
#include "p2p/node/node.h"

namespace quorbelle::network {

namespace state = quorbelle::desktop::state;
using p2p::Multiaddr;

inline constexpr std::string_view kLoopLogTarget = "quorbelle_desktop";
inline constexpr std::string_view kSwarmTaskLogTarget = "quorbelle_desktop::swarm_task";

using RequestId = p2p::request_response::RequestId;
using QueryId = std::uint64_t;

// A table keyed by request id (or DHT query id). An entry whose answer never
// comes is dropped once it is older than the table's limit, which lies past the
// protocol's own request time limit, so a live request is never dropped.
template <class V>
class PendingTable {
 public:
  explicit PendingTable(Duration limit) : limit_(limit) {}

  // Replaces an entry under the same id (the old value is dropped).
  void insert(std::uint64_t id, V value, TimePoint now) { entries_.insert_or_assign(id, Entry{std::move(value), now}); }
  std::optional<V> take(std::uint64_t id) {
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    std::optional<V> out(std::move(it->second.value));
    entries_.erase(it);
    return out;
  }
  const V* find(std::uint64_t id) const {
    auto it = entries_.find(id);
    return it == entries_.end() ? nullptr : &it->second.value;
  }
  V* find_mut(std::uint64_t id) {
    auto it = entries_.find(id);
    return it == entries_.end() ? nullptr : &it->second.value;
  }
  template <class F>
  bool any_of(F&& match) const {
    for (const auto& [id, entry] : entries_) {
      if (match(entry.value)) return true;
    }
    return false;
  }
  // Drops the entries older than the limit; how many went.
  std::size_t expire(TimePoint now) {
    std::size_t dropped = 0;
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (now - it->second.at > limit_) {
        it = entries_.erase(it);
        ++dropped;
      } else {
        ++it;
      }
    }
    return dropped;
  }
  std::size_t size() const { return entries_.size(); }
  Duration limit() const { return limit_; }

 private:
  struct Entry {
    V value;
    TimePoint at;
  };
  std::unordered_map<std::uint64_t, Entry> entries_;
  Duration limit_;
};

enum class MediaKind { kMeta, kChunk };

struct PendingMediaV2 {
  MediaKind kind = MediaKind::kMeta;
  std::variant<state::Reply<Result<state::MediaMeta>>, state::Reply<Result<Bytes>>> reply;
  // A chunk answer must be for the offset asked: the bytes of another place
  // would be written where this one belongs.
  std::uint64_t offset = 0;
};

// A history request: its group and the time its page starts after, so that the
// answer can be held to both.
struct PendingHistory {
  std::string group_id;
  std::uint64_t after_ts = 0;
};

struct PendingThumbs {
  PeerId peer;
  std::vector<std::string> cids;
};

struct ProviderLookup {
  std::string subject;  // the CID or group id as the command gave it
  state::PeerSet providers;
  state::Reply<state::PeerSet> reply;
  // A lookup of a group's members ("grp-member:"), not of a file's holders.
  bool members = false;
};

// The pending tables.
struct PendingTables {
  PendingTables();

  PendingTable<std::string> media_v1;  // the requested CID
  PendingTable<PendingMediaV2> media_v2;
  PendingTable<PendingHistory> history_sync;
  PendingTable<PendingThumbs> thumbs;
  PendingTable<runtime::OneshotSender<wire::ReplQueryResponse>> repl_queries;
  PendingTable<runtime::OneshotSender<std::optional<wire::Group>>> record_lookups;
  PendingTable<ProviderLookup> provider_lookups;
  PendingTable<state::Reply<Result<wire::LetheQueryResponse::ListByShardResp>>> list_by_shard;
  PendingTable<state::Reply<wire::LetheQueryResponse::HasCid>> has_cid;
  PendingTable<state::Reply<std::optional<Bytes>>> has_cids;
  PendingTable<state::Reply<bool>> notify;
  // The peer each of our attestation queries went to: only its own attestations
  // are taken from the answer.
  PendingTable<PeerId> attestation_queries;

  // Expires every table; how many entries went in all.
  std::size_t expire(TimePoint now);
  std::size_t size() const;
};

// A reply to an inbound request, prepared off the loop; the loop sends it.
struct PreparedReply {
  struct MediaV1 {
    media::MediaV1Response response;
    p2p::node::MediaV1Behaviour::Channel channel;
  };
  struct MediaV2 {
    std::string cid;
    media::MediaV2Response response;
    p2p::node::MediaV2Behaviour::Channel channel;
    PeerId peer;
    bool mark_served = false;  // a CHUNK reply: its send is recorded in cid_served_at
  };
  // The answer to a Vezuz query, which reads the store and the disk.
  struct LetheQuery {
    wire::LetheQueryResponse response;
    p2p::node::LetheQueryBehaviour::Channel channel;
  };
  // The answers of the catch-up protocols, each read from the store.
  struct History {
    wire::SyncResponse response;
    p2p::node::HistorySyncBehaviour::Channel channel;
  };
  struct Directory {
    wire::DirSyncResponse response;
    p2p::node::DirSyncBehaviour::Channel channel;
  };
  struct Thumbs {
    wire::ThumbsResponse response;
    p2p::node::ThumbsSyncBehaviour::Channel channel;
  };
  std::variant<MediaV1, MediaV2, LetheQuery, History, Directory, Thumbs> kind;
};

// The per-peer tables of the loop (see peer_tables.h), created empty at start-up.
struct LoopPeerTables {
  PeerConnections peer_connections;
  FilteredPeers filtered_peers;
  DirSyncRequests dir_sync_requested_at;
  CircuitDenials circuit_deny_until;
  RelayDialAttempts relay_dial_attempted_at;
  EphemeralExternalAddrs ephemeral_external_addrs;
  // Catching up the joined groups' history from the connected members.
  HistoryCatchUp history_catch_up;
  // When this node's deletions of each group were last sent again to its members.
  static constexpr std::size_t kDeletionResendsLimit = 4096;
  std::unordered_map<std::string, TimePoint> deletion_resent_at;
  // Where a served history page that one second filled stopped, per requester.
  std::shared_ptr<state::Locked<SecondCursors>> second_cursors = std::make_shared<state::Locked<SecondCursors>>();
  // Peers that offered the nerve protocol without being admitted as nerves: each
  // is listed and its interface looked for once (bounded like the nerves).
  std::unordered_set<PeerId> nerve_candidates;
  // Consecutive failed pings per connection, counted for bootstrap servers only;
  // an entry goes with its connection.
  std::unordered_map<ConnectionId, std::uint32_t> ping_failures;
  std::optional<RelayServerInfo> relay_server_info;
  // The relay-circuit listeners asked for, by circuit address: one reservation per
  // relay, however often the relay identifies itself. An entry goes when its
  // listener closes.
  std::unordered_map<std::string, p2p::ListenerId> circuit_listeners;
  // When the last DHT bootstrap started; the loop sets it when it is made.
  TimePoint last_kad_bootstrap{};
  // Per peer, its media v1 time-outs; an entry goes with the peer's last connection.
  std::unordered_map<PeerId, MediaTimeouts> media_timeouts;
  FailedMedia failed_media;
  // Per peer and CID, the media v1 request last asked by a command: a second ask
  // for the same item of the same peer while the first is pending would make
  // the peer send the whole item twice. Entries whose request is no longer
  // pending go when the table grows past the limit.
  static constexpr std::size_t kMediaV1AskedLimit = 4096;
  std::unordered_map<PeerId, std::unordered_map<std::string, std::uint64_t>> media_v1_asked;
  std::size_t media_v1_asked_count = 0;
  // The media protocols' per-peer flood windows, and the catch-up protocols'
  // per-peer rates.
  RequestWindows request_windows;
  ServeRates serve_rates;
  // The bootstrap servers whose re-dial loop runs.
  std::shared_ptr<RedialLoops> redial_loops = std::make_shared<RedialLoops>();
  // What the log last told of reports that repeat (identify answers, probes).
  ToldStates told;
};

// Failure health of the peers the node failed to dial, shared with the event
// handler's tasks. Bounded: past kPeerHealthLimit records, those whose back-off has
// run out and whose window has closed (records that behave like new ones) go first.
class PeerHealthTable {
 public:
  static constexpr std::size_t kPeerHealthLimit = 4096;
  // The peer's record, made when absent (room is made first when the table is full).
  PeerHealth& get_or_create(const PeerId& peer, TimePoint now);
  PeerHealth* find(const PeerId& peer);
  std::size_t size() const { return records_.size(); }

 private:
  std::unordered_map<PeerId, PeerHealth> records_;
};

// Everything the command handler and the event handler are lent by the loop.
struct LoopContext {
  p2p::node::Node& node;
  state::NetworkHandle& network;
  PendingTables& pending;
  LoopPeerTables& peers;
  state::Locked<PeerHealthTable>& peer_health;
  runtime::Clock& clock;
  // The address under which the internet sees this node, when start-up learnt it.
  const std::optional<std::string>& public_ip;
  // Where serving tasks hand their finished replies to the loop.
  runtime::UnboundedSender<PreparedReply>& prepared_replies;
  std::filesystem::path data_dir;
  std::shared_ptr<state::Locked<ui::NetworkStatus>> network_status;
};

// The peer-set rule: one try of the set's lock; a busy set counts as empty. The
// copy is made and the lock released at once.
state::StringSet copy_peer_set(state::Locked<state::StringSet>& set);

}  // namespace quorbelle::network
