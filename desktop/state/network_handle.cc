/*
 * Lets code outside the network loop send it requests and share bookkeeping about peers and media.
 * A request method moves its arguments into a command and waits for room in the channel; where an
 * answer is wanted, it then waits on a one-shot whose sending half travelled inside the command. A
 * lost command or reply turns into an error, an empty collection, nullopt or false, depending on
 * the return type. The bookkeeping methods work on locked tables held by shared pointers, so
 * copies of a handle see the same data. The whole-file fetch at the end is built on these
 * requests.
 */
#include "desktop/state/network_handle.h"

#include <algorithm>

#include "core/log/log.h"
#include "core/runtime/timeout.h"

#include <fmt/format.h>

namespace quorbelle::desktop::state {
namespace {

using runtime::Task;
using C = NetworkCommand;

// One error covers both ways of losing an answer: the channel refused the command, or the reply
// was dropped unanswered. The caller cannot tell which it was.
Error network_task_dropped() { return {ErrorCode::kClosed, std::string(kNetworkTaskDropped)}; }

// The lock and its table sit together behind a shared pointer, which is why const methods of the
// handle can still change the contents.
template <class T>
std::shared_ptr<Locked<T>> empty_table() {
  return std::make_shared<Locked<T>>();
}

// Room reserved before the first chunk of a fetch.
constexpr std::uint64_t kFetchReserveLimit = 64ull << 20;

// An entry whose age is exactly kProviderCacheTtl is already stale.
bool is_fresh(const ProviderEntry& entry, TimePoint now) { return now - entry.updated_at < kProviderCacheTtl; }

}  // namespace

// Builds a handle whose tables all exist and are empty. The methods use these pointers without a
// check, so a new table member needs its line here too. Only the address of `clock` is kept: the
// clock must outlive the handle and every copy of it.
NetworkHandle NetworkHandle::create(CommandSender command_tx, runtime::UnboundedSender<DownloadRequest> download_queue,
                                    runtime::UnboundedSender<SeekHint> seek_hints, runtime::Clock& clock) {
  NetworkHandle h;
  h.command_tx = std::move(command_tx);
  h.download_queue = std::move(download_queue);
  h.seek_hints = std::move(seek_hints);
  // The four counters start at zero, since make_shared value-initialises the array.
  h.shared_counters = std::make_shared<std::array<std::atomic<std::uint64_t>, 4>>();
  h.nerve_peer_ids = empty_table<StringSet>();
  h.media_requested = empty_table<StringSet>();
  h.bootstrap_peer_ids = empty_table<StringSet>();
  h.desktop_peer_ids = empty_table<StringSet>();
  h.recent_entries = empty_table<std::vector<RecentEntry>>();
  h.peer_texts = empty_table<std::unordered_map<PeerId, std::string>>();
  h.media_provider_cache = empty_table<std::unordered_map<std::string, ProviderEntry>>();
  h.peer_last_seen = empty_table<std::unordered_map<PeerId, TimePoint>>();
  h.backup_pushes_in_flight = empty_table<std::unordered_map<std::string, TimePoint>>();
  h.timed_entries_b = empty_table<std::unordered_map<std::string, TimePoint>>();
  h.keyed_entries = empty_table<std::unordered_map<std::string, KeyedEntry>>();
  h.timed_entries_c = empty_table<std::unordered_map<std::string, TimePoint>>();
  h.replica_census = empty_table<std::unordered_map<std::string, PeerSet>>();
  h.backup_bytes = empty_table<std::unordered_map<std::string, BackupBytes>>();
  h.watched_pieces = empty_table<std::vector<WatchedPiece>>();
  h.lethe_waiting_cids = empty_table<StringSet>();
  h.v2_queued_cids = empty_table<StringSet>();
  h.present_pieces = std::make_shared<media::PresenceMap>();
  h.missing_pieces = std::make_shared<media::PresenceMap>();
  h.clock_ = &clock;
  return h;
}

// Returns false when the cid is already watched and then leaves the earlier entry as it was. The
// search and the append share one `with` call, so two callers with the same cid cannot both add
// it.
bool NetworkHandle::watch_piece(WatchedPiece piece) const {
  return watched_pieces->with([&](std::vector<WatchedPiece>& list) {
    for (const WatchedPiece& p : list) {
      if (p.cid == piece.cid) return false;
    }
    list.push_back(std::move(piece));
    return true;
  });
}

// Commands are built into named locals before they are awaited: g++ 12 destroys
// a braced temporary inside a co_await expression twice.
Task<Status> NetworkHandle::send(NetworkCommand command) const {
  // A success says that the command was queued, not that the loop has acted on it.
  Status sent = co_await command_tx.send(std::move(command));
  co_return sent;
}

// For commands without an answer. It waits for room just as `send` does, but drops the failure of
// a closed channel, so the caller never learns that the command was lost.
Task<void> NetworkHandle::post(NetworkCommand command) const {
  Status ignored = co_await command_tx.send(std::move(command));
}

// --- Requests.

void NetworkHandle::publish_to_topic(std::string topic, Bytes data) const {
  // Offers the message once and returns without waiting, so this can be called outside a
  // coroutine. The command's `reply` stays empty, and a message refused by a full or closed
  // channel is not kept for another attempt.
  Status sent = command_tx.try_send(NetworkCommand{C::Publish{std::move(topic), std::move(data)}});
  if (!sent) quorbelle::log::warn(kStateLogTarget, "[NET] Publish dropped (channel full): {}", sent.error().message());
}

// Shows the pattern of the requests with an answer. There are two layers of failure: the outer
// Result tells whether a reply came at all, and the Status inside it is the loop's own verdict,
// passed on unchanged.
Task<Status> NetworkHandle::publish_confirmed(std::string topic, Bytes data) const {
  auto [tx, rx] = runtime::oneshot<Status>();
  // The sending half must move into the command. When the command is dropped, its reply goes with
  // it and the wait on `rx` ends with an error; a sender kept alive here would leave that wait
  // open.
  NetworkCommand cmd{C::Publish{std::move(topic), std::move(data), std::move(tx)}};
  Status sent = co_await send(std::move(cmd));
  if (!sent) co_return network_task_dropped();
  // This wait has no time limit: it lasts as long as the loop holds on to the reply.
  Result<Status> answer = co_await rx.recv();
  if (!answer) co_return network_task_dropped();
  co_return std::move(*answer);
}

Task<Status> NetworkHandle::subscribe_topic_confirmed(std::string topic) const {
  auto [tx, rx] = runtime::oneshot<Status>();
  NetworkCommand cmd{C::Subscribe{std::move(topic), std::move(tx)}};
  Status sent = co_await send(std::move(cmd));
  if (!sent) co_return network_task_dropped();
  Result<Status> answer = co_await rx.recv();
  if (!answer) co_return network_task_dropped();
  co_return std::move(*answer);
}

Task<void> NetworkHandle::subscribe_topic(std::string topic) const {
  // Without a reply the text of a subscription error has no way back; a caller that must know uses
  // subscribe_topic_confirmed.
  NetworkCommand cmd{C::Subscribe{std::move(topic), std::nullopt}};
  co_await post(std::move(cmd));
}

Task<void> NetworkHandle::unsubscribe_topic(std::string topic) const {
  NetworkCommand cmd{C::Unsubscribe{std::move(topic)}};
  co_await post(std::move(cmd));
}

// Suspends until the loop answers for the dial, which has no limit of its own here. dial_address
// only waits for room in the channel.
Task<Status> NetworkHandle::dial_address_confirmed(Multiaddr addr) const {
  auto [tx, rx] = runtime::oneshot<Status>();
  NetworkCommand cmd{C::Dial{std::move(addr), std::move(tx)}};
  Status sent = co_await send(std::move(cmd));
  if (!sent) co_return network_task_dropped();
  Result<Status> answer = co_await rx.recv();
  if (!answer) co_return network_task_dropped();
  co_return std::move(*answer);
}

Task<void> NetworkHandle::dial_address(Multiaddr addr) const {
  NetworkCommand cmd{C::Dial{std::move(addr), std::nullopt}};
  co_await post(std::move(cmd));
}

Task<void> NetworkHandle::dial_peer(PeerId peer) const {
  NetworkCommand cmd{C::DialPeer{std::move(peer)}};
  co_await post(std::move(cmd));
}

Task<void> NetworkHandle::reconnect_peer(PeerId peer) const {
  NetworkCommand cmd{C::ReconnectPeer{std::move(peer)}};
  co_await post(std::move(cmd));
}

Task<void> NetworkHandle::close_zombie_connection(PeerId peer) const {
  NetworkCommand cmd{C::CloseZombieConnection{std::move(peer)}};
  co_await post(std::move(cmd));
}

Task<void> NetworkHandle::kad_add_address(PeerId peer, Multiaddr addr) const {
  NetworkCommand cmd{C::KadAddAddress{std::move(peer), std::move(addr)}};
  co_await post(std::move(cmd));
}

Task<void> NetworkHandle::dht_put_record(std::string key, Bytes value) const {
  NetworkCommand cmd{C::PutRecord{std::move(key), std::move(value)}};
  co_await post(std::move(cmd));
}

// Returns a receiver, not the group: the loop answers at once with the receiver on which the
// lookup's result will arrive, and the caller awaits that separately. An error here means that the
// loop gave no answer and says nothing about whether the record exists.
Task<Result<GroupReceiver>> NetworkHandle::dht_get_record(Bytes key) const {
  auto [tx, rx] = runtime::oneshot<GroupReceiver>();
  NetworkCommand cmd{C::GetRecord{std::move(key), std::move(tx)}};
  Status sent = co_await send(std::move(cmd));
  if (!sent) co_return network_task_dropped();
  Result<GroupReceiver> answer = co_await rx.recv();
  if (!answer) co_return network_task_dropped();
  co_return std::move(*answer);
}

// An empty list can mean that no peer is connected or that the loop is gone; the caller cannot
// tell these apart.
Task<std::vector<PeerId>> NetworkHandle::get_connected_peers() const {
  auto [tx, rx] = runtime::oneshot<std::vector<PeerId>>();
  NetworkCommand cmd{C::GetConnectedPeers{std::move(tx)}};
  Status sent = co_await send(std::move(cmd));
  if (!sent) co_return std::vector<PeerId>{};
  Result<std::vector<PeerId>> answer = co_await rx.recv();
  if (!answer) co_return std::vector<PeerId>{};
  co_return std::move(*answer);
}

Task<std::vector<std::string>> NetworkHandle::get_listen_addrs() const { return listen_addrs(false); }

Task<std::vector<std::string>> NetworkHandle::get_listen_and_external_addrs() const { return listen_addrs(true); }

// Serves both public getters, which differ only in the flag. As with the peer lists, a lost
// command or reply gives an empty list.
Task<std::vector<std::string>> NetworkHandle::listen_addrs(bool with_external) const {
  auto [tx, rx] = runtime::oneshot<std::vector<std::string>>();
  NetworkCommand cmd{C::GetListenAddrs{std::move(tx), with_external}};
  Status sent = co_await send(std::move(cmd));
  if (!sent) co_return std::vector<std::string>{};
  Result<std::vector<std::string>> answer = co_await rx.recv();
  if (!answer) co_return std::vector<std::string>{};
  co_return std::move(*answer);
}

Task<void> NetworkHandle::request_media_from_all(std::string cid) const {
  NetworkCommand cmd{C::RequestMediaFromAll{std::move(cid)}};
  Task<Status> sending = command_tx.send(std::move(cmd));
  // The limit covers only the wait for room in the channel, not the search for the media, which
  // goes on in the loop after this returns.
  Status sent = co_await runtime::timeout(*clock_, kRequestMediaFromAllLimit, std::move(sending));
  if (sent) co_return;
  // Only these two failures are logged, and neither reaches the caller, who gets no result in any
  // case.
  if (sent.error().code() == ErrorCode::kTimeout) {
    quorbelle::log::warn(kStateLogTarget, "[NET] RequestMediaFromAll timed out after 10s (network thread saturated)");
  } else if (sent.error().code() == ErrorCode::kClosed) {
    quorbelle::log::warn(kStateLogTarget, "[NET] RequestMediaFromAll failed (channel closed): {}",
                         sent.error().message());
  }
}

Task<std::vector<PeerId>> NetworkHandle::get_user_peers() const {
  auto [tx, rx] = runtime::oneshot<std::vector<PeerId>>();
  NetworkCommand cmd{C::GetUserPeers{std::move(tx)}};
  Status sent = co_await send(std::move(cmd));
  if (!sent) co_return std::vector<PeerId>{};
  Result<std::vector<PeerId>> answer = co_await rx.recv();
  if (!answer) co_return std::vector<PeerId>{};
  co_return std::move(*answer);
}

Task<void> NetworkHandle::request_media_from(PeerId peer, std::vector<std::string> cids) const {
  NetworkCommand cmd{C::RequestMediaFrom{std::move(peer), std::move(cids)}};
  co_await post(std::move(cmd));
}

// The list comes back as soon as the loop has replied, before the peers' own answers, which still
// have to be awaited on the receivers one by one. An empty list also stands for a loop that is
// gone.
Task<std::vector<ReplAnswerReceiver>> NetworkHandle::query_replication(std::vector<PeerId> peers,
                                                                       std::string group_id) const {
  auto [tx, rx] = runtime::oneshot<std::vector<ReplAnswerReceiver>>();
  NetworkCommand cmd{C::ReplQuery{std::move(peers), std::move(group_id), std::move(tx)}};
  Status sent = co_await send(std::move(cmd));
  if (!sent) co_return std::vector<ReplAnswerReceiver>{};
  Result<std::vector<ReplAnswerReceiver>> answer = co_await rx.recv();
  if (!answer) co_return std::vector<ReplAnswerReceiver>{};
  co_return std::move(*answer);
}

// The answer is a Result within a Result. The outer one fails when the reply was dropped and
// becomes the closed error; the inner one carries the outcome of the request to the peer and is
// returned as it is.
Task<Result<MediaMeta>> NetworkHandle::request_media_v2_meta(PeerId peer, std::string cid) const {
  auto [tx, rx] = runtime::oneshot<Result<MediaMeta>>();
  NetworkCommand cmd{C::MediaV2Meta{std::move(peer), std::move(cid), std::move(tx)}};
  Status sent = co_await send(std::move(cmd));
  if (!sent) co_return network_task_dropped();
  Result<Result<MediaMeta>> answer = co_await rx.recv();
  if (!answer) co_return network_task_dropped();
  co_return std::move(*answer);
}

Task<Result<wire::LetheQueryResponse::ListByShardResp>> NetworkHandle::lethe_list_by_shard(
    PeerId peer, std::string shard_prefix, std::uint8_t shard_bits, std::uint64_t cursor,
    std::uint32_t limit) const {
  using Page = Result<wire::LetheQueryResponse::ListByShardResp>;
  // The reply type is itself a Result, so a failure of the request reaches the caller with its own
  // error, apart from the one for a lost reply.
  auto [tx, rx] = runtime::oneshot<Page>();
  NetworkCommand cmd{
      C::ListByShard{std::move(peer), std::move(shard_prefix), shard_bits, cursor, limit, std::move(tx)}};
  Status sent = co_await send(std::move(cmd));
  if (!sent) co_return network_task_dropped();
  Result<Page> answer = co_await rx.recv();
  if (!answer) co_return network_task_dropped();
  co_return std::move(*answer);
}

Task<std::optional<Bytes>> NetworkHandle::lethe_has_cids(PeerId peer, std::vector<std::string> cids) const {
  // Counted before `cids` is moved into the command, since the vector can no longer be relied on
  // for its size afterwards.
  const std::size_t asked = cids.size();
  auto [tx, rx] = runtime::oneshot<std::optional<Bytes>>();
  NetworkCommand cmd{C::HasCids{std::move(peer), std::move(cids), std::move(tx)}};
  Status sent = co_await send(std::move(cmd));
  if (!sent) co_return std::nullopt;
  Task<Result<std::optional<Bytes>>> receiving = rx.recv();
  // The clock for this limit starts once the command is in the channel; time spent waiting for
  // room comes on top.
  Result<std::optional<Bytes>> answer = co_await runtime::timeout(*clock_, kHasCidsLimit, std::move(receiving));
  // Nullopt covers a late or lost reply, a request that failed before the peer answered, and a
  // wrong number of flags. The flags belong to the cids by position, so two flags for three cids
  // could not be matched up and are refused as a whole.
  if (!answer || !*answer || (**answer).size() != asked) co_return std::nullopt;
  co_return std::move(**answer);
}

// Asks for no content ids at all, because any answer proves that the peer is alive. The flags are
// then an empty but present value, which counts as true, whereas lethe_has_cids would go on to
// compare the number of flags.
Task<bool> NetworkHandle::lethe_probe(PeerId peer) const {
  auto [tx, rx] = runtime::oneshot<std::optional<Bytes>>();
  NetworkCommand cmd{C::HasCids{std::move(peer), {}, std::move(tx)}};
  Status sent = co_await send(std::move(cmd));
  if (!sent) co_return false;
  Task<Result<std::optional<Bytes>>> receiving = rx.recv();
  Result<std::optional<Bytes>> answer = co_await runtime::timeout(*clock_, kHasCidsLimit, std::move(receiving));
  // A request that failed on the way (the peer's connection closed, it refused
  // the stream) is no sign of life: only an answer of the peer is.
  co_return answer.has_value() && answer->has_value();
}

// False covers a refusal, a lost command or reply and an answer later than kNotifyLimit, so it
// does not prove that the peer never got the notice.
Task<bool> NetworkHandle::lethe_notify(PeerId peer, std::string cid, std::string mime, std::uint64_t size) const {
  auto [tx, rx] = runtime::oneshot<bool>();
  NetworkCommand cmd{C::Notify{std::move(peer), std::move(cid), std::move(mime), size, std::move(tx)}};
  Status sent = co_await send(std::move(cmd));
  if (!sent) co_return false;
  Task<Result<bool>> receiving = rx.recv();
  Result<bool> answer = co_await runtime::timeout(*clock_, kNotifyLimit, std::move(receiving));
  co_return answer.has_value() && *answer;
}

Task<void> NetworkHandle::lethe_attestation_query(PeerId peer, std::vector<std::string> cids) const {
  NetworkCommand cmd{C::AttestationQuery{std::move(peer), std::move(cids)}};
  co_await post(std::move(cmd));
}

// Hands back whatever bytes the reply held, without comparing their number with `length`. The
// caller must do that, as fetch_media_v2 does.
Task<Result<Bytes>> NetworkHandle::request_media_v2_chunk(PeerId peer, std::string cid, std::uint64_t offset,
                                                          std::uint32_t length) const {
  auto [tx, rx] = runtime::oneshot<Result<Bytes>>();
  NetworkCommand cmd{C::MediaV2Chunk{std::move(peer), std::move(cid), offset, length, std::move(tx)}};
  Status sent = co_await send(std::move(cmd));
  if (!sent) co_return network_task_dropped();
  Result<Result<Bytes>> answer = co_await rx.recv();
  if (!answer) co_return network_task_dropped();
  co_return std::move(*answer);
}

Task<void> NetworkHandle::provide_media(std::string cid) const {
  NetworkCommand cmd{C::ProvideMedia{std::move(cid)}};
  co_await post(std::move(cmd));
}

// An empty set stands both for a search that found nobody and for a loop that is gone.
Task<PeerSet> NetworkHandle::find_media_providers(std::string cid) const {
  auto [tx, rx] = runtime::oneshot<PeerSet>();
  NetworkCommand cmd{C::FindMediaProviders{std::move(cid), std::move(tx)}};
  Status sent = co_await send(std::move(cmd));
  if (!sent) co_return PeerSet{};
  Result<PeerSet> answer = co_await rx.recv();
  if (!answer) co_return PeerSet{};
  co_return std::move(*answer);
}

Task<void> NetworkHandle::provide_group_membership(std::string group_id) const {
  NetworkCommand cmd{C::ProvideGroupMembership{std::move(group_id)}};
  co_await post(std::move(cmd));
}

Task<void> NetworkHandle::stop_providing_group_membership(std::string group_id) const {
  NetworkCommand cmd{C::StopProvidingGroupMembership{std::move(group_id)}};
  co_await post(std::move(cmd));
}

// Fails in the same quiet way as the provider search: a lost command or reply looks like a group
// without members.
Task<PeerSet> NetworkHandle::find_group_members(std::string group_id) const {
  auto [tx, rx] = runtime::oneshot<PeerSet>();
  NetworkCommand cmd{C::FindGroupMembers{std::move(group_id), std::move(tx)}};
  Status sent = co_await send(std::move(cmd));
  if (!sent) co_return PeerSet{};
  Result<PeerSet> answer = co_await rx.recv();
  if (!answer) co_return PeerSet{};
  co_return std::move(*answer);
}

Task<void> NetworkHandle::request_directory(PeerId peer, std::uint64_t after_ts) const {
  NetworkCommand cmd{C::RequestDirectory{std::move(peer), after_ts}};
  co_await post(std::move(cmd));
}

Task<void> NetworkHandle::request_sync_page(PeerId peer, std::string group_id, std::uint64_t after_ts) const {
  NetworkCommand cmd{C::RequestSyncPage{std::move(peer), std::move(group_id), after_ts}};
  co_await post(std::move(cmd));
}

Task<void> NetworkHandle::sync_group_from_peers(std::string group_id, std::int64_t gap_from) const {
  NetworkCommand cmd{C::SyncGroupFromPeers{std::move(group_id), gap_from}};
  co_await post(std::move(cmd));
}

Task<void> NetworkHandle::request_thumbs(PeerId peer, std::string group_id, std::vector<std::string> cids) const {
  NetworkCommand cmd{C::RequestThumbs{std::move(peer), std::move(group_id), std::move(cids)}};
  co_await post(std::move(cmd));
}

Task<void> NetworkHandle::pin_requests(std::vector<PinItem> items) const {
  NetworkCommand cmd{C::PinRequests{std::move(items)}};
  co_await post(std::move(cmd));
}

// --- Bookkeeping.

void NetworkHandle::mark_media_requested(std::string_view cid) const {
  // Marking the same cid again changes nothing, as the table is a set.
  media_requested->with([&](StringSet& set) { set.emplace(cid); });
}

// Returns a copy, so the caller can use the list after the lock is released. A stale entry reads
// as no providers but stays in the table until the next record_providers call removes it.
std::vector<PeerId> NetworkHandle::media_providers(std::string_view cid) const {
  const TimePoint now = clock_->now();
  return media_provider_cache->with([&](auto& cache) {
    std::vector<PeerId> out;
    auto it = cache.find(std::string(cid));
    if (it != cache.end() && is_fresh(it->second, now)) out.assign(it->second.peers.begin(), it->second.peers.end());
    return out;
  });
}

void NetworkHandle::record_providers(std::string_view cid, const PeerId* peers, std::size_t count) const {
  const TimePoint now = clock_->now();
  media_provider_cache->with([&](auto& cache) {
    // Stale entries have to go before the lookup below. Otherwise an old entry for this cid would
    // get a new time, and peers recorded long ago would pass as current again.
    std::erase_if(cache, [&](const auto& item) { return !is_fresh(item.second, now); });
    ProviderEntry& entry = cache[std::string(cid)];
    // The time belongs to the whole entry, so news of one peer also prolongs the others: if A is
    // recorded at second 0 and B shortly before A's entry expires, both stay listed for a full
    // kProviderCacheTtl after B. A count of zero still creates or renews the entry.
    entry.updated_at = now;
    for (std::size_t i = 0; i < count; ++i) entry.peers.insert(peers[i]);
  });
}

void NetworkHandle::record_media_provider(std::string_view cid, const PeerId& peer) const {
  // A single peer is passed as an array of length one.
  record_providers(cid, &peer, 1);
}

void NetworkHandle::record_media_provider(std::string_view cid, const PeerSet& peers) const {
  // A hash set does not store its elements side by side, so they are copied into a vector to
  // obtain the pointer and count.
  std::vector<PeerId> list(peers.begin(), peers.end());
  record_providers(cid, list.data(), list.size());
}

void NetworkHandle::mark_peer_seen(const PeerId& peer) const {
  const TimePoint now = clock_->now();
  // Each peer keeps only its latest time, and this method removes none, so the table grows with
  // the number of different peers seen.
  peer_last_seen->with([&](auto& seen) { seen.insert_or_assign(peer, now); });
}

bool NetworkHandle::peer_seen_within(const PeerId& peer, Duration within) const {
  const TimePoint now = clock_->now();
  return peer_last_seen->with([&](const auto& seen) {
    auto it = seen.find(peer);
    // A peer that was never seen gives false, and so does one last seen exactly `within` ago.
    return it != seen.end() && now - it->second < within;
  });
}

void queue_downloads_from_peer(const NetworkHandle& handle, const PeerId& peer, std::span<const std::string> cids) {
  // Queues one request per cid in the order given, repeated cids included. The result of `send` is
  // discarded, so a request the queue refuses is lost without a report.
  for (const std::string& cid : cids) (void)handle.download_queue.send(DownloadRequest{peer, cid});
}

// --- Whole-file fetch.

Task<Result<FetchedMedia>> fetch_media_v2(NetworkHandle handle, std::string cid, std::optional<PeerId> preferred) {
  // Candidates are asked one after another, the preferred peer first and then the user peers in
  // the order the loop lists them. The handle and the cid are taken by value, so they stay valid
  // in the coroutine while it is suspended.
  std::vector<PeerId> candidates;
  if (preferred) candidates.push_back(*preferred);
  std::vector<PeerId> user_peers = co_await handle.get_user_peers();
  for (PeerId& peer : user_peers) {
    // Keeps a peer from being asked twice, above all the preferred one, which may well be among
    // the user peers.
    if (std::find(candidates.begin(), candidates.end(), peer) == candidates.end()) candidates.push_back(std::move(peer));
  }
  // Also reached when the loop is gone and no peer was preferred, since get_user_peers then
  // returns an empty list.
  if (candidates.empty()) co_return Error(ErrorCode::kNotFound, "no peers to ask");

  // Holds the latest failure only. There is at least one candidate, and each either returns the
  // file or sets this error, so it is always filled in when the loop below ends.
  Error last_error;
  for (const PeerId& peer : candidates) {
    Result<MediaMeta> meta = co_await handle.request_media_v2_meta(peer, cid);
    if (!meta) {
      last_error = meta.error();
      continue;
    }
    const std::uint64_t total = meta->total_size;
    // A size of zero would skip the chunk loop and pass an empty file off as a success; the upper
    // limit bounds how much memory one peer can make this fetch use.
    if (total < 1 || total > kMaxFetchSize) {
      last_error = invalid_data(fmt::format("unexpected size {}", total));
      continue;
    }
    // The size is the peer's claim: room is made as the chunks arrive, so a false
    // claim costs nothing up front.
    Bytes data;
    data.reserve(std::min<std::uint64_t>(total, kFetchReserveLimit));
    bool failed = false;
    while (data.size() < total) {
      // The bytes gathered so far are also the next offset, so no separate position can drift from
      // the data. A file of two and a half chunks takes three requests: two of kFetchChunkSize and
      // one of the remaining half.
      const std::uint64_t offset = data.size();
      const auto length = static_cast<std::uint32_t>(std::min<std::uint64_t>(kFetchChunkSize, total - offset));
      Result<Bytes> chunk = co_await handle.request_media_v2_chunk(peer, cid, offset, length);
      if (!chunk) {
        last_error = chunk.error();
        failed = true;
        break;
      }
      // Only the exact length will do. A longer chunk could push the data past `total`, and an
      // empty one would leave the offset where it was and repeat the same request without end.
      if (chunk->size() != length) {
        last_error = invalid_data(fmt::format("chunk len mismatch {} vs {}", chunk->size(), length));
        failed = true;
        break;
      }
      data.insert(data.end(), chunk->begin(), chunk->end());
    }
    // The part already received is thrown away and the next candidate starts at offset zero, so a
    // finished file never mixes bytes from two peers.
    if (failed) continue;
    co_return FetchedMedia{std::move(data), std::move(meta->mime)};
  }
  co_return last_error;
}

// The returned function owns a copy of the handle and passes a further copy into each fetch, so it
// can be called repeatedly and a running fetch does not depend on the function object.
FetchMediaV2 make_fetch_media_v2(NetworkHandle handle) {
  return [handle = std::move(handle)](std::string cid, std::optional<PeerId> preferred) {
    return fetch_media_v2(handle, std::move(cid), std::move(preferred));
  };
}

// Returns the cid along with its providers, so that the results of several lookups can be told
// apart. The handle is moved into a local that ends at once: as a parameter it would otherwise
// live until the coroutine itself is destroyed, which may be long after the result is ready.
Task<std::pair<std::string, PeerSet>> lookup_cid_providers(std::string cid, NetworkHandle handle) {
  // The cid is copied into the request because it is needed again for the result.
  PeerSet providers = co_await handle.find_media_providers(cid);
  { NetworkHandle released = std::move(handle); }
  co_return std::pair{std::move(cid), std::move(providers)};
}

}  // namespace quorbelle::desktop::state
