// History sync ("/qrbl3/sync/1.0.0"): a peer asks for a group's messages newer
// than a time and gets one page from the store; this node, catching up, stores the
// pages it asked for and pages on until the peer has nothing newer.
//
// A page is the word of one peer and is held to the request: messages of another
// group are dropped, a stored message is never restated (its sender stays), and
// paging stops as soon as the next page would not start later than this one. The
// next page starts at the page's last second rather than after it, so messages of
// that second that did not fit come with the next page; the ones already stored
// are skipped by id.
//
// What no page brings: a message dated more than the tolerance ahead of this
// node's clock (it would move every later catch-up's start past it), and one that
// claims this node as its sender (this node tells its own messages). What a page
// brings is marked for a while, so that a gossip copy of the same id from its
// verified publisher replaces it: a page cannot pre-empt a message's id.
//
// A peer that subscribes to a group this node joined is asked, once per
// connection, for that group's messages since the newest stored one: a member
// that was away gets what was said meanwhile from anyone who was there. The
// groups go one at a time per peer, a bounded number a minute.
#include <algorithm>
#include <chrono>
#include <unordered_set>

#include "core/log/log.h"
#include "core/media/media_jobs.h"
#include "core/runtime/wall_clock.h"
#include "core/wire/group.h"
#include "core/wire/record_batch.h"
#include "desktop/events/deletion.h"
#include "desktop/events/sync_events.h"

namespace quorbelle::events {

namespace {

using HistoryBehaviour = node::HistorySyncBehaviour;

bool is_placeholder_name(std::string_view name) { return name.starts_with("grupo_") || name.starts_with("group_"); }

// The records in order while their batch stays within `cap` bytes.
template <class Record>
std::vector<Record> bounded_prefix(std::vector<Record> records, std::size_t cap) {
  std::size_t total = 0;
  std::size_t keep = 0;
  for (const Record& r : records) {
    const std::size_t entry = 4 + r.encoded_size();
    if (total + entry > cap) break;
    total += entry;
    ++keep;
  }
  records.resize(keep);
  return records;
}

template <class Record>
std::vector<Record> moderation_records(Result<std::vector<Record>> listed, std::string_view kind,
                                       const std::string& group_id) {
  if (!listed) return {};
  const std::size_t all = listed->size();
  auto kept = bounded_prefix(std::move(*listed), kHistoryModerationCap);
  if (kept.size() < all) {
    log::info(kTarget, "[SYNC] {} of group {}: {} of {} fit one answer", kind, short_id(group_id), kept.size(), all);
  }
  return kept;
}

bool is_nerve(HandlerContext& ctx, const PeerId& peer) {
  const std::string text = peer.to_base58();
  return ctx.loop.network.nerve_peer_ids->with([&](const state::StringSet& s) { return s.count(text) != 0; });
}

// Where the next page starts: at the page's last second, so that what of it did
// not fit comes again; when the whole page lies in the second after the request's
// start, after that second. Nothing when even that does not move past the start.
std::optional<std::uint64_t> next_page_start(std::int64_t last_ts, std::optional<std::uint64_t> asked_after) {
  const std::int64_t start = asked_after ? static_cast<std::int64_t>(*asked_after) : -1;
  for (std::int64_t candidate : {last_ts - 1, last_ts}) {
    if (candidate >= 0 && candidate > start) return static_cast<std::uint64_t>(candidate);
  }
  return std::nullopt;
}

runtime::Task<void> request_thumbs_for_page(state::NetworkHandle network, PeerId peer, std::string group_id,
                                            std::vector<std::string> cids) {
  log::info(kTarget, "[THUMB] page thumbs: requesting batch of {} from sync peer", cids.size());
  co_await network.request_thumbs(std::move(peer), std::move(group_id), std::move(cids));
}

runtime::Task<void> request_next_history_page(state::NetworkHandle network, std::string group_id, PeerId peer,
                                              std::uint64_t after_ts) {
  (void)co_await runtime::system_clock().sleep(kNextPagePause);
  co_await network.request_sync_page(std::move(peer), std::move(group_id), after_ts);
}

runtime::Task<void> request_full_history_pass(state::NetworkHandle network, std::string group_id, PeerId peer) {
  co_await network.request_sync_page(std::move(peer), std::move(group_id), 0);
}

// One group's catch-up with a peer: after the wait the peer's minute asks for, the
// messages since the newest stored one that is not dated ahead of now, from that
// second itself (what else was said in it comes again and is skipped by id).
runtime::Task<void> request_catch_up_page(state::NetworkHandle network, std::shared_ptr<store::Store> store,
                                          PeerId peer, std::string group_id, Bytes own, runtime::Duration wait) {
  if (wait > runtime::Duration::zero()) {
    const auto slept = co_await network.clock().sleep(wait);
    if (!slept) co_return;
  }
  std::int64_t newest = 0;
  // Our own messages sent while the link was down are newer than the peer's of
  // that time; counting them would skip what the peer said meanwhile.
  if (store) newest = store->messages().latest_message_timestamp_until(group_id, runtime::unix_seconds(), own);
  const std::uint64_t after = newest > 1 ? static_cast<std::uint64_t>(newest - 1) : 0;
  log::info(kTarget, "[SYNC] Catch-up: asking {} for group {} after_ts={}", peer.to_base58(), short_id(group_id),
            after);
  co_await network.request_sync_page(std::move(peer), std::move(group_id), after);
}

// Takes out of the page what no page may bring; logs what went.
void drop_refused(std::vector<wire::ChatMessage>& page, const PeerId& peer, const std::string& group,
                  HandlerContext& ctx) {
  const Bytes& own = ctx.local_peer_id().to_bytes();
  const std::int64_t now = runtime::unix_seconds();
  std::size_t ahead = 0;
  std::vector<std::string> as_own;
  std::erase_if(page, [&](const wire::ChatMessage& m) {
    if (dated_too_far_ahead(m.timestamp, now)) {
      ++ahead;
      return true;
    }
    if (m.sender_peer_id == own) {
      as_own.push_back(m.id);
      return true;
    }
    return false;
  });
  // A page from before our own newest message brings our messages back; those
  // we hold are ours indeed, and only the others are claims worth a warning.
  if (!as_own.empty()) {
    if (auto held = ctx.store().messages().stored_message_ids(group, as_own)) {
      std::erase_if(as_own, [&](const std::string& id) { return std::find(held->begin(), held->end(), id) != held->end(); });
    }
  }
  if (ahead > 0) {
    log::warn(kTarget, "[SYNC] Refused {} messages from {} in the page of group {}: dated more than an hour ahead",
              ahead, peer.to_base58(), short_id(group));
  }
  if (!as_own.empty()) {
    log::warn(kTarget, "[SYNC] Refused {} messages from {} in the page of group {}: they claim this node as sender",
              as_own.size(), peer.to_base58(), short_id(group));
  }
}

// The end of a transfer with the peer: its next catch-up may start.
void transfer_ended(const PeerId& peer, const std::optional<std::string>& asked_group, HandlerContext& ctx) {
  if (asked_group && ctx.loop.peers.catch_ups.finished(peer, *asked_group)) continue_catch_up(peer, ctx);
}

// What a page brought: the messages of the group stored now, and the ids it
// restated (stored here under another sender), which are refused.
struct Intake {
  std::vector<std::size_t> stored;  // indices into the page
  std::size_t failed = 0;
  std::unordered_set<std::string> restated;
};

// One transaction for the page, with the look-ups of its ids inside it; the store
// goes one by one only should that fail, so that one bad message costs only itself.
Intake take_page(const std::vector<wire::ChatMessage>& page, const std::string& group_id, store::Store& store) {
  Intake in;
  if (page.empty()) return in;
  auto sorted = store.messages().store_history_page(group_id, page);
  if (!sorted) {
    log::warn(kTarget, "[SYNC] Page of group {} not stored: {}", short_id(group_id), sorted.error().message());
    return in;
  }
  in.stored.reserve(page.size());
  for (std::size_t i = 0; i < page.size(); ++i) {
    switch ((*sorted)[i]) {
      case store::Received::kStored:
        in.stored.push_back(i);
        break;
      case store::Received::kOtherSender:
        in.restated.insert(page[i].id);
        break;
      case store::Received::kFailed:
        ++in.failed;
        break;
      default:
        break;
    }
  }
  return in;
}

void repair_placeholder_name(const wire::SyncResponse& response, const std::string& group_id, HandlerContext& ctx) {
  auto row = ctx.store().groups().get_group(group_id);
  if (!row || !*row || !is_placeholder_name((*row)->name)) return;
  wire::Group group = std::move(**row);
  group.name = response.name;
  if (!response.description.empty()) group.description = response.description;
  (void)ctx.store().groups().save_group(group);
  (void)emit_text(ctx, "groups-changed", "sync-name");
}

void request_page_thumbs(const std::vector<wire::ChatMessage>& page, const PeerId& peer, const std::string& group_id,
                         HandlerContext& ctx) {
  std::vector<std::string> cids;
  std::unordered_set<std::string> seen;
  for (const auto& m : page) {
    if (!m.thumb_cid.empty() && seen.insert(m.thumb_cid).second) cids.push_back(m.thumb_cid);
  }
  if (cids.empty()) return;
  spawn_task(ctx, request_thumbs_for_page(ctx.network(), peer, group_id, std::move(cids)));
}

// The end of a transfer: one full pass when the peer holds more than this node,
// then the full-sync flag when a nerve gave the answer. True when the pass was
// asked, so that the transfer goes on.
bool end_of_transfer(const PeerId& peer, const std::optional<std::string>& asked_group, const std::string& page_group,
                     std::size_t n, std::uint64_t remote_total, HandlerContext& ctx) {
  store::Store& store = ctx.store();
  const std::string group = asked_group ? *asked_group : page_group;
  bool full_pass = false;
  if (remote_total >= 1 && !group.empty()) {
    auto counted = store.messages().count_group_messages(group);
    const std::int64_t local = counted ? *counted : 0;
    const auto total = static_cast<std::int64_t>(remote_total);
    if (local < total && ctx.loop.peers.sync_mismatch_totals.should_resync(group, total, local)) {
      log::info(kTarget, "[SYNC] Descuadre: {} tiene {} msgs de {} y tenemos {}; pasada completa", peer.to_base58(),
                remote_total, short_id(group), local);
      spawn_task(ctx, request_full_history_pass(ctx.network(), group, peer));
      full_pass = true;
    }
  }
  if (n > 0) {
    if (group.empty()) return full_pass;
    auto needs = store.groups().needs_full_history_sync(group);
    if (!needs || !*needs) return full_pass;
    if (is_nerve(ctx, peer)) {
      if (auto marked = store.groups().mark_full_history_synced(group); !marked) {
        log::warn(kTarget, "[SYNC] Failed to persist full-sync flag for group {}: {}", short_id(group),
                  marked.error().message());
      } else {
        log::info(kTarget, "[SYNC] Group {} marked as fully synced (nerve {})", short_id(group), peer.to_base58());
      }
    } else {
      log::debug(kTarget,
                 "[SYNC] Full-sync response from user peer {} for group {}; keeping flag pending until a nerve "
                 "confirms",
                 peer.to_base58(), short_id(group));
    }
    return full_pass;
  }
  if (!asked_group || !is_nerve(ctx, peer)) return full_pass;
  (void)store.groups().mark_full_history_synced(*asked_group);
  log::info(kTarget, "[SYNC] Group {} marked as fully synced (nerve {} had no history)", short_id(*asked_group),
            peer.to_base58());
  return full_pass;
}

// The page answering one history request, read from the store: blocking work,
// run on the blocking pool.
wire::SyncResponse history_page(store::Store& store, const wire::SyncRequest& asked, const std::string& peer_text) {
  const auto after = static_cast<std::int64_t>(asked.after_ts);
  auto listed = store.messages().list_messages_after(asked.group_id, after, kHistoryPageLimit);
  std::vector<wire::ChatMessage> read = listed ? std::move(*listed) : std::vector<wire::ChatMessage>{};
  const std::size_t read_count = read.size();

  // A message that no answer can carry would be sent alone and refused by the
  // requester for ever, stopping the group's catch-up at it: it is left out.
  std::vector<wire::ChatMessage> page;
  page.reserve(read.size());
  for (wire::ChatMessage& m : read) {
    const std::size_t size = m.encoded_size();
    if (4 + size > wire::SyncCodec::kMaxBatch) {
      log::warn(kTarget, "[SYNC] Skipping message {} of group {} ({} bytes): too large for any answer",
                short_id(m.id), short_id(asked.group_id), size);
      continue;
    }
    page.push_back(std::move(m));
  }
  wire::MessageBatch batch = wire::encode_message_batch(page, wire::kHistoryBatchCap);
  const bool truncated = batch.count < page.size() || read_count == static_cast<std::size_t>(kHistoryPageLimit);

  wire::SyncResponse response;
  if (auto row = store.groups().get_group(asked.group_id); row && *row) {
    response.name = (*row)->name;
    response.description = (*row)->description;
  }
  const bool whole = after <= 0;
  auto likes = moderation_records(whole ? store.moderation().list_group_likes(asked.group_id)
                                        : store.moderation().list_likes_after(asked.group_id, after),
                                  "Likes", asked.group_id);
  auto reports = moderation_records(whole ? store.moderation().list_group_reports(asked.group_id)
                                          : store.moderation().list_reports_after(asked.group_id, after),
                                    "Reports", asked.group_id);
  log::info(kTarget, "Sending {}/{} msgs + {} likes + {} reports to {}{}", batch.count, read_count, likes.size(),
            reports.size(), peer_text, truncated ? " (TRUNCATED — peer will paginate)" : "");
  response.messages = std::move(batch.bytes);
  response.likes = wire::encode_like_batch(likes);
  response.reports = wire::encode_report_batch(reports);
  auto total = store.messages().count_group_messages(asked.group_id);
  response.total_messages = total && *total > 0 ? static_cast<std::uint64_t>(*total) : 0;
  response.truncated = truncated;
  return response;
}

// The answer to one history request, made away from the loop and handed back to
// it to send. A page the store could not make is refused as over the rate is.
runtime::Task<void> serve_history_page(wire::SyncRequest asked, PeerId peer, HistoryBehaviour::Channel channel,
                                       std::shared_ptr<store::Store> store,
                                       runtime::UnboundedSender<network::PreparedReply> replies) {
  const std::string peer_text = peer.to_base58();
  // The job borrows this frame's values: the frame waits for it.
  auto made = co_await media::run_media_job([&] { return history_page(*store, asked, peer_text); });
  wire::SyncResponse response = refused_history_page();
  if (made) {
    response = std::move(*made);
  } else {
    log::warn(kTarget, "[SYNC] History page of group {} for {} not made: {}", short_id(asked.group_id), peer_text,
              made.error().message());
  }
  // A closed channel means the loop is gone; the answer goes with it.
  (void)replies.send(network::PreparedReply{network::PreparedReply::History{std::move(response), std::move(channel)}});
}

}  // namespace

void serve_history_request(const PeerId& peer, HistoryBehaviour::InboundRequest& request, HandlerContext& ctx) {
  network::ServeRates& rates = ctx.loop.peers.serve_rates;
  if (!within_serve_rate(rates.history, rates.history_refused, peer, "history", ctx)) {
    (void)ctx.loop.node.behaviour.history_sync->send_response(request.channel, refused_history_page());
    return;
  }
  log::info(kTarget, "Sync request from {} for group {} (after_ts={})", peer.to_base58(),
            short_id(request.request.group_id), request.request.after_ts);
  spawn_task(ctx, serve_history_page(std::move(request.request), peer, std::move(request.channel), ctx.shared.store,
                                     ctx.loop.prepared_replies));
}

bool within_serve_rate(network::TokenBuckets& buckets, std::uint64_t& refused, const PeerId& peer,
                       std::string_view protocol, const HandlerContext& ctx) {
  if (buckets.take(peer, ctx.loop.clock.now())) return true;
  if (refused++ % network::ServeRates::kLogEvery == 0) {
    log::warn(kTarget, "[RATE-LIMIT] {} over its {} rate ({} refused so far) \u2014 answering empty",
              peer.to_base58(), protocol, refused);
  }
  return false;
}

wire::SyncResponse refused_history_page() {
  wire::SyncResponse page;
  page.truncated = true;
  return page;
}

void handle_history_response(const PeerId& peer, network::RequestId id, wire::SyncResponse response,
                             HandlerContext& ctx) {
  store::Store& store = ctx.store();
  std::optional<network::PendingHistory> asked = ctx.loop.pending.history_sync.take(id);
  std::vector<wire::ChatMessage> page = wire::decode_message_batch(response.messages);
  log::info(kTarget, "Received {} history messages from {}", page.size(), peer.to_base58());

  // The page belongs to the group asked for (to its first message's group when the
  // request is no longer known); messages of any other group are not taken.
  std::string group = asked ? asked->group_id : (page.empty() ? std::string() : page.front().group_id);
  const std::size_t before = page.size();
  std::erase_if(page, [&](const wire::ChatMessage& m) { return m.group_id != group; });
  if (page.size() < before) {
    log::warn(kTarget, "[SYNC] Dropped {} messages of other groups in the page of group {} from {}",
              before - page.size(), short_id(group), peer.to_base58());
  }
  drop_refused(page, peer, group, ctx);

  if (!response.name.empty() && !page.empty()) repair_placeholder_name(response, group, ctx);

  const auto started = std::chrono::steady_clock::now();
  Intake intake = take_page(page, group, store);
  const std::size_t saved = intake.stored.size();
  const runtime::TimePoint taken_at = ctx.loop.clock.now();
  for (std::size_t i : intake.stored) ctx.loop.peers.history_page_rows.mark(page[i].group_id, page[i].id, taken_at);
  if (intake.failed > 0) {
    log::warn(kTarget, "[SYNC] {} messages of the page of group {} from {} could not be stored", intake.failed,
              short_id(group), peer.to_base58());
  }
  if (!intake.restated.empty()) {
    log::warn(kTarget, "[SYNC] Refused {} messages from {} that restate stored messages of group {} under another "
              "sender", intake.restated.size(), peer.to_base58(), short_id(group));
    std::erase_if(page, [&](const wire::ChatMessage& m) { return intake.restated.count(m.id) != 0; });
  }
  if (page.size() >= kFollowPageAtLeast) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    log::info(kTarget, "[SYNC] Saved {} msgs in {}ms", saved, ms.count());
  }

  request_page_thumbs(page, peer, group, ctx);
  if (!response.likes.empty()) import_history_likes(peer, response.likes, ctx);
  if (!response.reports.empty()) import_history_reports(peer, response.reports, ctx);
  if ((!response.likes.empty() || !response.reports.empty()) && !page.empty()) {
    (void)emit_text(ctx, "moderation-updated", group);
  }
  if (!page.empty()) (void)emit_text(ctx, "new-message", "p2p-sync");

  const std::size_t n = page.size();
  const bool next = n > 0 && (response.truncated || n >= kFollowPageAtLeast);
  const std::optional<std::string> asked_group =
      asked ? std::optional<std::string>(asked->group_id) : std::nullopt;
  if (!next) {
    // A truncated empty page: nothing follows.
    if (response.truncated || !end_of_transfer(peer, asked_group, group, n, response.total_messages, ctx)) {
      transfer_ended(peer, asked_group, ctx);
    }
    return;
  }
  std::int64_t last_ts = page.front().timestamp;
  for (const auto& m : page) last_ts = std::max(last_ts, m.timestamp);
  auto after = next_page_start(last_ts, asked ? std::optional<std::uint64_t>(asked->after_ts) : std::nullopt);
  if (!after) {
    log::warn(kTarget, "[SYNC-PAGE] Page of group {} from {} does not move past after_ts={}; paging stops",
              short_id(group), peer.to_base58(), asked ? asked->after_ts : 0);
    transfer_ended(peer, asked_group, ctx);
    return;
  }
  log::info(kTarget, "[SYNC-PAGE] Got {} msgs, requesting next page after_ts={} from {}", n, *after, peer.to_base58());
  spawn_task(ctx, request_next_history_page(ctx.network(), group, peer, *after));
}

void handle_history_outbound_failure(const PeerId& peer, network::RequestId id, const std::string& failure,
                                     HandlerContext& ctx) {
  std::optional<network::PendingHistory> asked = ctx.loop.pending.history_sync.take(id);
  if (asked) {
    log::debug(kTarget, "[SYNC] Full-sync request for group {} to {} failed ({}); will retry on next peer connection",
               short_id(asked->group_id), peer.to_base58(), failure);
  }
  log::warn(kTarget, "Sync request to {} failed: {}", peer.to_base58(), failure);
  transfer_ended(peer, asked ? std::optional<std::string>(asked->group_id) : std::nullopt, ctx);
}

void note_peer_topic(const PeerId& peer, const std::string& topic, HandlerContext& ctx) {
  const std::string prefix = wire::group_topic("");
  if (!topic.starts_with(prefix)) return;
  const std::string group_id = topic.substr(prefix.size());
  if (group_id.empty() || !ctx.swarm().is_connected(peer)) return;
  const std::string text = peer.to_base58();
  if (ctx.loop.network.bootstrap_peer_ids->with([&](const state::StringSet& s) { return s.count(text) != 0; })) return;
  auto joined = ctx.store().groups().get_group(group_id);
  if (!joined || !*joined) return;
  if (ctx.loop.peers.catch_ups.add(peer, group_id)) continue_catch_up(peer, ctx);
}

void continue_catch_up(const PeerId& peer, HandlerContext& ctx) {
  if (!ctx.swarm().is_connected(peer)) {
    ctx.loop.peers.catch_ups.forget(peer);
    return;
  }
  const runtime::TimePoint now = ctx.loop.clock.now();
  auto start = ctx.loop.peers.catch_ups.next(peer, now, ctx.shared.active_group->get());
  if (!start) return;
  const runtime::Duration wait = start->at > now ? start->at - now : runtime::Duration::zero();
  spawn_task(ctx, request_catch_up_page(ctx.network(), ctx.shared.store, peer, std::move(start->group_id),
                                        ctx.local_peer_id().to_bytes(), wait));
}

bool history_page_row_gives_way(const wire::ChatMessage& m, HandlerContext& ctx) {
  return ctx.loop.peers.history_page_rows.take(m.group_id, m.id, ctx.loop.clock.now());
}

void handle_history_sync_event(HistoryBehaviour::Event event, HandlerContext& ctx) {
  if (auto* m = std::get_if<HistoryBehaviour::Message>(&event)) {
    if (auto* in = std::get_if<HistoryBehaviour::InboundRequest>(&m->message)) {
      serve_history_request(m->peer, *in, ctx);
    } else if (auto* out = std::get_if<HistoryBehaviour::OutboundResponse>(&m->message)) {
      handle_history_response(m->peer, out->request_id, std::move(out->response), ctx);
    }
    return;
  }
  if (auto* f = std::get_if<HistoryBehaviour::OutboundFailureEvent>(&event)) {
    handle_history_outbound_failure(f->peer, f->request_id, f->error.to_string(), ctx);
    return;
  }
  if (auto* f = std::get_if<HistoryBehaviour::InboundFailureEvent>(&event)) {
    log::warn(kTarget, "Sync serve to {} failed: {}", f->peer.to_base58(), f->error.to_string());
  }
  // ResponseSent: nothing to do.
}

}  // namespace quorbelle::events
