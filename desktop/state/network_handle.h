#pragma once
// NetworkHandle: the part of the application state that talks to the network loop.
// A copy is another handle on the same channel senders and the same bookkeeping
// tables, so every task can hold its own.
//
// Each request method builds one NetworkCommand, sends it in the command's send
// mode (network_command.h) and, for requests, awaits the one-shot reply. Every
// failure ends in the method's documented default: "Network task dropped" for
// methods that answer success or an error, an empty list or set for peers and
// addresses, no answer or false for the Vezuz requests. A request whose reply the
// loop drops (peer gone, protocol not mounted) looks the same as a loop that is
// gone. Time limits run on the handle's clock and start once the command is in the
// channel. The handle must outlive every call made on it.
//
// The bookkeeping tables are filled by the network side and read by the media
// side directly, each under its own blocking mutex held for one operation.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/media/presence_map.h"
#include "core/runtime/clock.h"
#include "desktop/state/locked.h"
#include "desktop/state/network_command.h"

namespace quorbelle::desktop::state {

using runtime::Duration;
using runtime::TimePoint;

inline constexpr std::string_view kStateLogTarget = "quorbelle_desktop::state";
// The failure text of the requests that answer success or an error.
inline constexpr std::string_view kNetworkTaskDropped = "Network task dropped";

// How long an entry of the provider cache stays fresh.
inline constexpr Duration kProviderCacheTtl = std::chrono::seconds(300);
inline constexpr Duration kHasCidsLimit = std::chrono::seconds(5);
inline constexpr Duration kNotifyLimit = std::chrono::seconds(6);
inline constexpr Duration kRequestMediaFromAllLimit = std::chrono::seconds(10);

// An item of the download scheduler's queue: fetch `cid` from `peer`.
struct DownloadRequest {
  PeerId peer;
  std::string cid;
};

// A byte offset that playback of `cid` needs next.
struct SeekHint {
  std::string cid;
  std::uint64_t offset = 0;
};

struct ProviderEntry {
  PeerSet peers;
  TimePoint updated_at;
};

// One entry of `recent_entries`: two texts, a number and a flag.
struct RecentEntry {
  std::string key;
  std::string text;
  std::uint64_t value = 0;
  bool flag = false;
};

// The value of `keyed_entries`.
struct KeyedEntry {
  TimePoint at;
  std::uint64_t value = 0;
};

// Per own content id, how much of it the Vezuz replication push has sent.
struct BackupBytes {
  std::uint64_t bytes = 0;
  TimePoint updated_at;
};

// One media piece whose Vezuz backup this node looks after. `own`: this node was
// the first to send it into a group.
struct WatchedPiece {
  std::string cid;
  std::string media_type;
  std::uint64_t size = 0;  // 0 when no size was recorded
  bool own = false;
};

using StringSet = std::unordered_set<std::string>;
using GroupReceiver = runtime::OneshotReceiver<std::optional<wire::Group>>;
using ReplAnswerReceiver = runtime::OneshotReceiver<wire::ReplQueryResponse>;

class NetworkHandle {
 public:
  // The three senders start-up creates. Every table starts empty. `clock` gives
  // the instants of the bookkeeping and the time limits; it must outlive the handle
  // and all its copies.
  static NetworkHandle create(CommandSender command_tx, runtime::UnboundedSender<DownloadRequest> download_queue,
                              runtime::UnboundedSender<SeekHint> seek_hints,
                              runtime::Clock& clock = runtime::system_clock());

  // --- Members, in declaration order (each shared by every copy).
  CommandSender command_tx;
  runtime::UnboundedSender<DownloadRequest> download_queue;
  runtime::UnboundedSender<SeekHint> seek_hints;
  std::shared_ptr<std::array<std::atomic<std::uint64_t>, 4>> shared_counters;
  std::shared_ptr<Locked<StringSet>> nerve_peer_ids;  // peer id texts of nerves
  std::shared_ptr<Locked<StringSet>> media_requested;
  std::shared_ptr<Locked<StringSet>> bootstrap_peer_ids;  // peer id texts of bootstrap nodes
  std::shared_ptr<Locked<StringSet>> desktop_peer_ids;    // peer id texts of desktop (user) nodes
  std::shared_ptr<Locked<std::vector<RecentEntry>>> recent_entries;
  std::shared_ptr<Locked<std::unordered_map<PeerId, std::string>>> peer_texts;
  std::shared_ptr<Locked<std::unordered_map<std::string, ProviderEntry>>> media_provider_cache;
  std::shared_ptr<Locked<std::unordered_map<PeerId, TimePoint>>> peer_last_seen;
  std::shared_ptr<Locked<std::unordered_map<std::string, TimePoint>>> backup_pushes_in_flight;
  std::shared_ptr<Locked<std::unordered_map<std::string, TimePoint>>> timed_entries_b;
  std::shared_ptr<Locked<std::unordered_map<std::string, KeyedEntry>>> keyed_entries;
  std::shared_ptr<Locked<std::unordered_map<std::string, TimePoint>>> timed_entries_c;
  // The confirmed Vezuz replicas of this node's own media: per content id, the
  // storage peers known to hold it (kept by the replication loop, pruned with the
  // registry).
  std::shared_ptr<Locked<std::unordered_map<std::string, PeerSet>>> replica_census;
  // Per own content id, the bytes of it the replication push has sent.
  std::shared_ptr<Locked<std::unordered_map<std::string, BackupBytes>>> backup_bytes;
  // The pieces the replication loop looks after, at most one per CID, in the
  // order they were added; entries are never removed. Appended by the media send
  // path and by the loop's own scan of the store.
  std::shared_ptr<Locked<std::vector<WatchedPiece>>> watched_pieces;
  // Content waiting for a Vezuz storage peer that covers it, and content handed
  // to one for the chunked download (a failed transfer goes back to waiting).
  std::shared_ptr<Locked<StringSet>> lethe_waiting_cids;
  std::shared_ptr<Locked<StringSet>> v2_queued_cids;
  // What the presence cycle last found on disk for each own piece: the files
  // found (with their lengths) and the ones missing. The replication pass pushes
  // only pieces found present.
  media::PresenceMapHandle present_pieces;
  media::PresenceMapHandle missing_pieces;

  // Appends `piece` unless an entry with its CID is already watched; true when
  // it was appended.
  bool watch_piece(WatchedPiece piece) const;

  runtime::Clock& clock() const { return *clock_; }

  // --- Requests to the loop, in their order of declaration.

  // Offered once: a full or closed channel loses the message, with the warning
  // "[NET] Publish dropped (channel full): {}".
  void publish_to_topic(std::string topic, Bytes data) const;
  runtime::Task<Status> subscribe_topic_confirmed(std::string topic) const;
  // Publishes and says whether gossip took the message for at least one peer
  // (kUnavailable when none, or when the loop is gone).
  runtime::Task<Status> publish_confirmed(std::string topic, Bytes data) const;
  runtime::Task<void> subscribe_topic(std::string topic) const;
  runtime::Task<void> unsubscribe_topic(std::string topic) const;
  runtime::Task<Status> dial_address_confirmed(Multiaddr addr) const;
  runtime::Task<void> dial_address(Multiaddr addr) const;
  runtime::Task<void> dial_peer(PeerId peer) const;
  runtime::Task<void> reconnect_peer(PeerId peer) const;
  runtime::Task<void> close_zombie_connection(PeerId peer) const;
  runtime::Task<void> kad_add_address(PeerId peer, Multiaddr addr) const;
  runtime::Task<void> dht_put_record(std::string key, Bytes value) const;
  // The receiver on which the lookup's group will arrive; the caller awaits it
  // under its own limit.
  runtime::Task<Result<GroupReceiver>> dht_get_record(Bytes key) const;
  runtime::Task<std::vector<PeerId>> get_connected_peers() const;
  runtime::Task<std::vector<std::string>> get_listen_addrs() const;
  // The listen addresses followed by the confirmed external ones, where a node
  // behind a mapped router or a NAT is reached.
  runtime::Task<std::vector<std::string>> get_listen_and_external_addrs() const;
  // Waits at most 10 s for room; a request that does not get in is dropped with
  // a warning.
  runtime::Task<void> request_media_from_all(std::string cid) const;
  runtime::Task<std::vector<PeerId>> get_user_peers() const;
  runtime::Task<void> request_media_from(PeerId peer, std::vector<std::string> cids) const;
  runtime::Task<std::vector<ReplAnswerReceiver>> query_replication(std::vector<PeerId> peers,
                                                                   std::string group_id) const;
  runtime::Task<Result<MediaMeta>> request_media_v2_meta(PeerId peer, std::string cid) const;
  runtime::Task<Result<wire::LetheQueryResponse::ListByShardResp>> lethe_list_by_shard(
      PeerId peer, std::string shard_prefix, std::uint8_t shard_bits, std::uint64_t cursor,
      std::uint32_t limit) const;
  // The flags within 5 s, kept only with exactly one flag per CID asked.
  runtime::Task<std::optional<Bytes>> lethe_has_cids(PeerId peer, std::vector<std::string> cids) const;
  // True when the peer itself answers an empty HasCids within 5 s (an answer of
  // any kind); a request that failed on the way is no answer.
  runtime::Task<bool> lethe_probe(PeerId peer) const;
  // True when the storage peer accepts within 6 s.
  runtime::Task<bool> lethe_notify(PeerId peer, std::string cid, std::string mime, std::uint64_t size) const;
  runtime::Task<void> lethe_attestation_query(PeerId peer, std::vector<std::string> cids) const;
  runtime::Task<Result<Bytes>> request_media_v2_chunk(PeerId peer, std::string cid, std::uint64_t offset,
                                                      std::uint32_t length) const;
  runtime::Task<void> provide_media(std::string cid) const;
  runtime::Task<PeerSet> find_media_providers(std::string cid) const;
  runtime::Task<void> provide_group_membership(std::string group_id) const;
  runtime::Task<void> stop_providing_group_membership(std::string group_id) const;
  runtime::Task<PeerSet> find_group_members(std::string group_id) const;
  runtime::Task<void> request_directory(PeerId peer, std::uint64_t after_ts) const;
  runtime::Task<void> request_sync_page(PeerId peer, std::string group_id, std::uint64_t after_ts) const;
  // The group's history may lack what was said after `gap_from`: the network
  // loop asks the connected members for it, one at a time.
  runtime::Task<void> sync_group_from_peers(std::string group_id, std::int64_t gap_from) const;
  runtime::Task<void> request_thumbs(PeerId peer, std::string group_id, std::vector<std::string> cids) const;
  runtime::Task<void> pin_requests(std::vector<PinItem> items) const;

  // --- Peer and media bookkeeping.

  void mark_media_requested(std::string_view cid) const;
  // The peers of the CID's entry while it is fresh (younger than 300 s); a stale
  // entry is left in place and gives nothing. Order unspecified.
  std::vector<PeerId> media_providers(std::string_view cid) const;
  // Drops every stale entry, then makes the CID's entry fresh with the peers added.
  void record_media_provider(std::string_view cid, const PeerId& peer) const;
  void record_media_provider(std::string_view cid, const PeerSet& peers) const;
  void mark_peer_seen(const PeerId& peer) const;
  // True when the peer was seen less than `within` ago.
  bool peer_seen_within(const PeerId& peer, Duration within) const;

 private:
  NetworkHandle() = default;

  // Send in the wait-for-room mode; a closed channel drops the command.
  runtime::Task<Status> send(NetworkCommand command) const;
  runtime::Task<void> post(NetworkCommand command) const;
  runtime::Task<std::vector<std::string>> listen_addrs(bool with_external) const;
  void record_providers(std::string_view cid, const PeerId* peers, std::size_t count) const;

  runtime::Clock* clock_ = nullptr;
};

// One (peer, CID) item per CID on the download queue, in order. Items sent after
// the scheduler is gone are dropped silently.
void queue_downloads_from_peer(const NetworkHandle& handle, const PeerId& peer, std::span<const std::string> cids);

// --- Whole-file fetch over media v2.

inline constexpr std::uint64_t kMaxFetchSize = 53'687'091'200;  // 50 GiB
inline constexpr std::uint32_t kFetchChunkSize = 2'097'152;     // 2 MiB

struct FetchedMedia {
  Bytes data;
  std::string mime;
};

// Asks the preferred peer, then every user peer not yet asked, for META and then
// the chunks; the first complete file wins, else the last candidate's error. The
// bytes are not checked against the CID here.
runtime::Task<Result<FetchedMedia>> fetch_media_v2(NetworkHandle handle, std::string cid,
                                                   std::optional<PeerId> preferred);

// The function object the network loop hands to the Vezuz ingest.
using FetchMediaV2 = std::function<runtime::Task<Result<FetchedMedia>>(std::string, std::optional<PeerId>)>;
FetchMediaV2 make_fetch_media_v2(NetworkHandle handle);

// One step of the content-health pass: the providers of `cid` (empty when the
// request failed), with the CID.
runtime::Task<std::pair<std::string, PeerSet>> lookup_cid_providers(std::string cid, NetworkHandle handle);

}  // namespace quorbelle::desktop::state
