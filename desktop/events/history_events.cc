// History sync ("/qrbl3/sync/1.0.0"): a peer asks for a group's messages newer
// than a time and gets one page from the store, in the messages' own order
// (timestamp, then id); this node, catching up, stores the pages it asked for and
// the catch-up of the loop (network::HistoryCatchUp) decides what to ask next.
//
// A page is the word of one peer and is held to the request: an answer to no
// request of this node is dropped, a page holds at most the rows asked, and its
// rows go through the screening every history source gets (history_intake.h):
// rows about the answering peer itself are its own word, rows about anyone else
// are hearsay that gives way to the sender's own copy. The rows are stored away
// from the loop; the loop hears back what the page brought (HistoryPageTaken).
//
// A peer that asks again from the same start after a page that one second
// filled gets the rest of that second: the start of a request cannot fall
// inside a second.
#include <algorithm>
#include <chrono>
#include <unordered_set>

#include "core/log/log.h"
#include "core/media/media_jobs.h"
#include "core/runtime/runtime.h"
#include "core/runtime/wall_clock.h"
#include "core/ui/message_records.h"
#include "core/ui/to_json.h"
#include "core/wire/group.h"
#include "core/wire/record_batch.h"
#include "desktop/events/deletion.h"
#include "desktop/events/history_intake.h"
#include "desktop/events/sync_events.h"
#include "desktop/network/catch_up_driver.h"

namespace quorbelle::events {

namespace {

using HistoryBehaviour = node::HistorySyncBehaviour;
using network::HistoryCatchUp;
using PageTaken = state::NetworkCommand::HistoryPageTaken;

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
    log::info(kTarget, "[SYNC] {} of group {}: {} of {} fit one answer", kind, short_id(group_id),
              kept.size(), all);
  }
  return kept;
}

bool is_nerve(HandlerContext& ctx, const PeerId& peer) {
  const std::string text = peer.to_base58();
  return ctx.loop.network.nerve_peer_ids->with([&](const state::StringSet& s) { return s.count(text) != 0; });
}

// ---- serving

// Where a served page starts: after the request's second, or, when the same
// requester asks again from a start whose next second filled its last page,
// after the last message that page held.
struct ServeStart {
  wire::SyncRequest asked;
  std::optional<std::string> after_id;  // within the second after asked.after_ts
  PeerId peer;
  runtime::TimePoint now{};
  std::shared_ptr<state::Locked<network::SecondCursors>> cursors;
};

// The page answering one history request, read from the store: blocking work,
// run on the blocking pool.
wire::SyncResponse history_page(store::Store& store, const ServeStart& start, const std::string& peer_text) {
  const wire::SyncRequest& asked = start.asked;
  const auto after = static_cast<std::int64_t>(std::min<std::uint64_t>(asked.after_ts, INT64_MAX - 1));
  auto listed = start.after_id
                    ? store.messages().list_messages_after_key(asked.group_id, after + 1, *start.after_id,
                                                               kHistoryPageLimit)
                    : store.messages().list_messages_after(asked.group_id, after, kHistoryPageLimit);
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
  const bool truncated =
      batch.count < page.size() || read_count == static_cast<std::size_t>(kHistoryPageLimit);

  // A cut page that lies wholly in the second after the start: the requester
  // will ask from the same start again, and goes on after its last message.
  const bool one_second =
      batch.count > 0 && page.front().timestamp == after + 1 && page[batch.count - 1].timestamp == after + 1;
  start.cursors->with([&](network::SecondCursors& cursors) {
    if (truncated && one_second) {
      cursors.set(start.peer, asked.group_id, asked.after_ts, page[batch.count - 1].id, start.now);
    } else {
      cursors.clear(start.peer, asked.group_id, asked.after_ts);
    }
  });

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
  log::info(kTarget, "Sending {}/{} msgs + {} likes + {} reports to {}{}", batch.count, read_count,
            likes.size(), reports.size(), peer_text, truncated ? " (TRUNCATED — peer will paginate)" : "");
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
runtime::Task<void> serve_history_page(ServeStart start, HistoryBehaviour::Channel channel,
                                       std::shared_ptr<store::Store> store,
                                       runtime::UnboundedSender<network::PreparedReply> replies) {
  const std::string peer_text = start.peer.to_base58();
  // The job borrows this frame's values: the frame waits for it.
  auto made = co_await media::run_media_job([&] { return history_page(*store, start, peer_text); });
  wire::SyncResponse response = refused_history_page();
  if (made) {
    response = std::move(*made);
  } else {
    log::warn(kTarget, "[SYNC] History page of group {} for {} not made: {}", short_id(start.asked.group_id),
              peer_text, made.error().message());
  }
  // A closed channel means the loop is gone; the answer goes with it.
  (void)replies.send(
      network::PreparedReply{network::PreparedReply::History{std::move(response), std::move(channel)}});
}

// ---- taking a page

struct PageJob {
  PeerId peer;
  Bytes own;
  std::string group_id;
  std::uint64_t after_ts = 0;
  HistoryCatchUp::Admission admission;
  bool from_nerve = false;
  wire::SyncResponse response;
};

struct PageDone {
  PageTaken taken;
  std::vector<std::string> thumb_cids;
  bool stored_any = false;
  bool renamed = false;
  bool moderation = false;
};

// Renames the group after the page while its name is a placeholder.
bool repair_placeholder_name(store::Store& store, const wire::SyncResponse& response,
                             const std::string& group_id) {
  if (response.name.empty() || wire::is_placeholder_name(response.name)) return false;
  auto row = store.groups().get_group(group_id);
  if (!row || !*row || !wire::is_placeholder_name((*row)->name)) return false;
  wire::Group group = std::move(**row);
  group.name = response.name;
  if (!response.description.empty()) group.description = response.description;
  return static_cast<bool>(store.groups().save_group(group));
}

// Marks the group fully synced when a nerve's transfer reached its end.
void note_nerve_end(store::Store& store, const PageJob& job, std::size_t rows) {
  auto needs = store.groups().needs_full_history_sync(job.group_id);
  if (!needs || !*needs) return;
  if (auto marked = store.groups().mark_full_history_synced(job.group_id); !marked) {
    log::warn(kTarget, "[SYNC] Failed to persist full-sync flag for group {}: {}", short_id(job.group_id),
              marked.error().message());
  } else if (rows > 0) {
    log::info(kTarget, "[SYNC] Group {} marked as fully synced (nerve {})", short_id(job.group_id),
              job.peer.to_base58());
  } else {
    log::info(kTarget, "[SYNC] Group {} marked as fully synced (nerve {} had no history)",
              short_id(job.group_id), job.peer.to_base58());
  }
}

// Blocking: decodes, screens and stores one page.
PageDone take_history_page(store::Store& store, PageJob& job, std::int64_t now) {
  PageDone done{PageTaken{.peer = job.peer, .group_id = job.group_id, .after_ts = job.after_ts}};
  PageTaken& taken = done.taken;
  taken.total_messages = job.response.total_messages;
  taken.truncated = job.response.truncated;

  std::vector<wire::ChatMessage> page = wire::decode_message_batch(job.response.messages);
  const std::string source = job.peer.to_base58();
  log::info(kTarget, "Received {} history messages from {}", page.size(), source);
  if (page.size() > job.admission.row_limit) {
    taken.beyond_asked = page.size() - job.admission.row_limit;
    page.resize(job.admission.row_limit);
    log::warn(kTarget, "[SYNC] Page of group {} from {} holds {} rows over the {} asked; they were left out",
              short_id(job.group_id), source, taken.beyond_asked, job.admission.row_limit);
  }
  taken.rows = page.size();

  Screening screening = screen_history_rows(store, job.group_id, page, job.own, now);
  log_screening(screening, kTarget, source, job.group_id);
  if (screening.last) {
    taken.last_ts = screening.last->timestamp;
    taken.last_id = screening.last->id;
    const auto after = static_cast<std::int64_t>(std::min<std::uint64_t>(job.after_ts, INT64_MAX - 1));
    taken.all_in_first_second = screening.last->timestamp == after + 1;
  }

  if (!page.empty()) done.renamed = repair_placeholder_name(store, job.response, job.group_id);

  const auto started = std::chrono::steady_clock::now();
  RowsTaken rows = store_history_rows(store, job.group_id, page, job.peer.to_bytes());
  log_rows_taken(rows, kTarget, source, job.group_id);
  taken.stored = rows.stored.size();
  taken.failed = rows.failed > 0 && rows.failed == page.size();
  done.stored_any = !rows.stored.empty();
  if (page.size() >= HistoryCatchUp::kFollowPageAtLeast) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    log::info(kTarget, "[SYNC] Saved {} msgs in {}ms", rows.stored.size(), ms.count());
  }

  std::unordered_set<std::string> seen;
  for (const wire::ChatMessage& m : page) {
    if (!m.thumb_cid.empty() && seen.insert(m.thumb_cid).second) done.thumb_cids.push_back(m.thumb_cid);
  }
  if (!job.response.likes.empty()) import_history_likes(job.peer, job.response.likes, store);
  if (!job.response.reports.empty()) import_history_reports(job.peer, job.response.reports, store);
  done.moderation = (!job.response.likes.empty() || !job.response.reports.empty()) && !page.empty();

  auto counted = store.messages().count_group_messages(job.group_id);
  taken.held = counted ? *counted : 0;
  auto joined = store.groups().get_group(job.group_id);
  taken.not_joined = joined && !*joined;

  const bool ends =
      HistoryCatchUp::page_ends_transfer(taken.rows, taken.truncated) && taken.beyond_asked == 0;
  if (ends && job.admission.kind == HistoryCatchUp::Kind::kGap) {
    (void)store.history().close_gap(job.group_id, static_cast<std::int64_t>(job.admission.transfer_from),
                                    now);
  }
  if (ends && job.from_nerve) note_nerve_end(store, job, taken.rows);
  return done;
}

runtime::Task<void> take_page(PageJob job, std::shared_ptr<store::Store> store,
                              std::shared_ptr<state::AppHandle> app, state::NetworkHandle network) {
  const std::int64_t now = runtime::unix_seconds();
  PageDone done = co_await runtime::spawn_blocking([&] { return take_history_page(*store, job, now); });
  if (app) {
    if (done.renamed) (void)app->emit("groups-changed", ui::to_json(std::string_view("sync-name")));
    if (done.moderation) (void)app->emit("moderation-updated", ui::to_json(std::string_view(job.group_id)));
    if (done.stored_any) (void)app->emit("new-message", ui::to_json(std::string_view("p2p-sync")));
  }
  if (!done.thumb_cids.empty()) {
    log::info(kTarget, "[THUMB] page thumbs: requesting batch of {} from sync peer", done.thumb_cids.size());
    co_await network.request_thumbs(job.peer, job.group_id, std::move(done.thumb_cids));
  }
  // The channel holds a million commands: should it be full all the same, the
  // transfer counts as stuck after a while and goes on from there.
  state::NetworkCommand taken{std::move(done.taken)};
  const Status told = network.command_tx.try_send(std::move(taken));
  if (!told) log::warn(kTarget, "[SYNC] Page of group {} taken, but the loop was not told: {}", short_id(job.group_id),
                       told.error().message());
}

}  // namespace

void serve_history_request(const PeerId& peer, HistoryBehaviour::InboundRequest& request,
                           HandlerContext& ctx) {
  network::ServeRates& rates = ctx.loop.peers.serve_rates;
  if (!within_serve_rate(rates.history, rates.history_refused, peer, "history", ctx)) {
    (void)ctx.loop.node.behaviour.history_sync->send_response(request.channel, refused_history_page());
    return;
  }
  log::info(kTarget, "Sync request from {} for group {} (after_ts={})", peer.to_base58(),
            short_id(request.request.group_id), request.request.after_ts);
  const runtime::TimePoint now = ctx.loop.clock.now();
  auto cursors = ctx.loop.peers.second_cursors;
  std::optional<std::string> after_id = cursors->with([&](const network::SecondCursors& c) {
    return c.find(peer, request.request.group_id, request.request.after_ts, now);
  });
  ServeStart start{std::move(request.request), std::move(after_id), peer, now, std::move(cursors)};
  spawn_task(ctx, serve_history_page(std::move(start), std::move(request.channel), ctx.shared.store,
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
  std::optional<network::PendingHistory> asked = ctx.loop.pending.history_sync.take(id);
  if (!asked) {
    log::warn(kTarget, "[SYNC] Dropped a history page from {} that answers no request of this node",
              peer.to_base58());
    return;
  }
  HistoryCatchUp::Admission admission =
      ctx.loop.peers.history_catch_up.answer(peer, asked->group_id, asked->after_ts, ctx.loop.clock.now());
  if (!admission.take) return;
  PageJob job{peer,
              ctx.local_peer_id().to_bytes(),
              asked->group_id,
              asked->after_ts,
              admission,
              is_nerve(ctx, peer),
              std::move(response)};
  spawn_task(ctx, take_page(std::move(job), ctx.shared.store, ctx.shared.app_handle, ctx.network()));
}

void handle_history_outbound_failure(const PeerId& peer, network::RequestId id, const std::string& failure,
                                     HandlerContext& ctx) {
  std::optional<network::PendingHistory> asked = ctx.loop.pending.history_sync.take(id);
  log::warn(kTarget, "Sync request to {} failed: {}", peer.to_base58(), failure);
  if (!asked) return;
  ctx.loop.peers.history_catch_up.request_failed(peer, asked->group_id, ctx.loop.clock.now());
  network::drive_catch_up(ctx.loop);
}

void note_peer_topic(const PeerId& peer, const std::string& topic, HandlerContext& ctx) {
  const std::string prefix = wire::group_topic("");
  if (!topic.starts_with(prefix)) return;
  const std::string group_id = topic.substr(prefix.size());
  if (group_id.empty() || !ctx.swarm().is_connected(peer)) return;
  const std::string text = peer.to_base58();
  if (ctx.loop.network.bootstrap_peer_ids->with(
          [&](const state::StringSet& s) { return s.count(text) != 0; }))
    return;
  auto joined = ctx.store().groups().get_group(group_id);
  if (!joined || !*joined) return;
  const runtime::TimePoint now = ctx.loop.clock.now();
  ctx.loop.peers.history_catch_up.prefer(ctx.shared.active_group->get());
  ctx.loop.peers.history_catch_up.peer_shares(peer, group_id, runtime::unix_seconds(), now);
  network::drive_catch_up(ctx.loop);
  // A member back in the group hears this node's deletions it may have missed.
  // One resend per group at a time: a member back soon after the last one
  // waits for the next, which is set, never dropped.
  auto& resent = ctx.loop.peers.deletion_resent_at;
  auto last = resent.find(group_id);
  runtime::TimePoint at = now;
  if (last != resent.end()) {
    if (last->second > now) return;  // one is set already
    if (now - last->second < kDeletionResendEvery) at = last->second + kDeletionResendEvery;
  }
  if (resent.size() >= network::LoopPeerTables::kDeletionResendsLimit) resent.clear();
  resent[group_id] = at;
  spawn_task(ctx, resend_own_deletions(ctx.shared.store, ctx.network(), ctx.shared.node_keypair,
                                       ctx.local_peer_id(), group_id, at - now));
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
