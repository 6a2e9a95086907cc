// Directory sync ("/qrbl3/dir-sync/1.0.0"): a node catches up on the groups it
// missed by asking a peer for every group created after a time, joined or only
// listed there.
//
// A requester refuses an answer past its bound, so a node that knows many groups
// would leave a newcomer asking from 0 with nothing. An answer that would not fit
// carries the oldest groups that fit instead, and a requester given a full answer
// asks again from the last creation time it got, until an answer is not full.
#include <algorithm>
#include <unordered_set>

#include "core/log/log.h"
#include "core/media/media_jobs.h"
#include "core/wire/record_batch.h"
#include "desktop/events/gossip.h"
#include "desktop/events/sync_events.h"

namespace quorbelle::events {

namespace {

using DirBehaviour = node::DirSyncBehaviour;

// What one answer holds at most (the requester reads up to 2 MiB), and the size
// from which a requester takes an answer as cut and asks on.
constexpr std::size_t kDirAnswerCap = 1024 * 1024;
constexpr std::size_t kDirAnswerFull = kDirAnswerCap / 2;

std::size_t batch_size(const std::vector<wire::Group>& groups) {
  std::size_t total = 0;
  for (const auto& g : groups) total += 4 + g.encoded_size();
  return total;
}

// The answer to one directory request, read from the store: blocking work, run
// on the blocking pool.
wire::DirSyncResponse directory_answer(store::Store& store, std::uint64_t after_ts, const std::string& peer_text) {
  const auto after = static_cast<std::int64_t>(after_ts);
  auto joined = store.groups().list_groups();
  auto listed = store.groups().list_directory();
  std::vector<wire::Group> all = joined ? std::move(*joined) : std::vector<wire::Group>{};
  std::unordered_set<std::string> ids;
  for (const auto& g : all) ids.insert(g.id);
  if (listed) {
    for (auto& g : *listed) {
      if (ids.count(g.id) == 0) all.push_back(std::move(g));
    }
  }
  std::vector<wire::Group> kept;
  for (auto& g : all) {
    if (g.created_at > after) kept.push_back(std::move(g));
  }
  if (batch_size(kept) > kDirAnswerCap) {
    const std::size_t whole = kept.size();
    std::stable_sort(kept.begin(), kept.end(),
                     [](const wire::Group& a, const wire::Group& b) { return a.created_at < b.created_at; });
    std::size_t total = 0;
    std::size_t fit = 0;
    for (const auto& g : kept) {
      const std::size_t entry = 4 + g.encoded_size();
      if (fit > 0 && total + entry > kDirAnswerCap) break;
      total += entry;
      ++fit;
    }
    kept.resize(fit);
    log::info(kTarget, "[DIR-SYNC] Answer to {} holds the oldest {} of {} groups; the rest on request", peer_text,
              fit, whole);
  }
  log::info(kTarget, "[DIR-SYNC] Serving {} groups to {} (after_ts={})", kept.size(), peer_text, after_ts);
  return wire::DirSyncResponse{wire::encode_group_batch(kept)};
}

// Made away from the loop and handed back to it to send; a failed read answers
// with no groups.
runtime::Task<void> serve_directory_page(std::uint64_t after_ts, PeerId peer, DirBehaviour::Channel channel,
                                         std::shared_ptr<store::Store> store,
                                         runtime::UnboundedSender<network::PreparedReply> replies) {
  const std::string peer_text = peer.to_base58();
  auto made = co_await media::run_media_job([&] { return directory_answer(*store, after_ts, peer_text); });
  wire::DirSyncResponse response;
  if (made) {
    response = std::move(*made);
  } else {
    log::warn(kTarget, "[DIR-SYNC] Answer to {} not made: {}", peer_text, made.error().message());
  }
  // A closed channel means the loop is gone; the answer goes with it.
  (void)replies.send(
      network::PreparedReply{network::PreparedReply::Directory{std::move(response), std::move(channel)}});
}

void serve_directory_request(const PeerId& peer, DirBehaviour::InboundRequest& request, HandlerContext& ctx) {
  network::ServeRates& rates = ctx.loop.peers.serve_rates;
  if (!within_serve_rate(rates.directory, rates.directory_refused, peer, "directory", ctx)) {
    (void)ctx.loop.node.behaviour.dir_sync->send_response(request.channel, wire::DirSyncResponse{});
    return;
  }
  spawn_task(ctx, serve_directory_page(request.request.after_ts, peer, std::move(request.channel), ctx.shared.store,
                                       ctx.loop.prepared_replies));
}

runtime::Task<void> request_next_directory_page(state::NetworkHandle network, PeerId peer, std::uint64_t after_ts) {
  co_await network.request_directory(std::move(peer), after_ts);
}

// After a full answer: the next page from the answer's last creation time (that
// second again, for groups of it that did not fit), always later than the page
// asked last of this peer, so that a peer cannot keep the requests going in place.
void ask_next_page(const PeerId& peer, const std::vector<wire::Group>& groups, HandlerContext& ctx) {
  auto& asked = ctx.loop.peers.dir_sync_pages;
  std::int64_t last = 0;
  for (const auto& g : groups) last = std::max(last, g.created_at);
  auto it = asked.find(peer);
  const std::int64_t floor = it == asked.end() ? -1 : static_cast<std::int64_t>(it->second);
  std::optional<std::uint64_t> next;
  for (std::int64_t candidate : {last - 1, last}) {
    if (candidate >= 0 && candidate > floor) {
      next = static_cast<std::uint64_t>(candidate);
      break;
    }
  }
  if (!next) {
    asked.erase(peer);
    log::warn(kTarget, "[DIR-SYNC] Full answer from {} does not move past the last page; not asking on",
              peer.to_base58());
    return;
  }
  if (asked.size() >= network::LoopPeerTables::kDirSyncPagesLimit) asked.clear();
  asked[peer] = *next;
  log::info(kTarget, "[DIR-SYNC] Answer from {} was full; requesting groups after_ts={}", peer.to_base58(), *next);
  spawn_task(ctx, request_next_directory_page(ctx.network(), peer, *next));
}

void handle_directory_response(const PeerId& peer, const wire::DirSyncResponse& response, HandlerContext& ctx) {
  store::Store& store = ctx.store();
  const std::vector<wire::Group> groups = wire::decode_group_batch(response.groups);
  std::size_t stored = 0;
  // The answering peer vouches for its answer: a group it names itself the
  // creator of is the creator's own record, any other only fills gaps.
  const Bytes& publisher = peer.to_bytes();
  for (const wire::Group& g : groups) {
    auto existing = store.groups().get_directory_entry(g.id);
    const bool is_new = existing && !*existing;
    if (is_new && !admit_directory_entry(ctx.shared, peer)) continue;
    if (store.groups().save_directory_entry(g, publisher)) ++stored;
    if (is_new && ctx.shared.new_directory_groups) ctx.shared.new_directory_groups(g.id);
  }
  if (stored > 0) (void)emit_text(ctx, "directory-updated", "dir-sync");
  log::info(kTarget, "[DIR-SYNC] Received {} groups from {} ({} new/updated)", groups.size(), peer.to_base58(),
            stored);
  if (response.groups.size() >= kDirAnswerFull && !groups.empty()) {
    ask_next_page(peer, groups, ctx);
  } else {
    ctx.loop.peers.dir_sync_pages.erase(peer);
  }
}

}  // namespace

void handle_dir_sync_event(DirBehaviour::Event event, HandlerContext& ctx) {
  if (auto* m = std::get_if<DirBehaviour::Message>(&event)) {
    if (auto* in = std::get_if<DirBehaviour::InboundRequest>(&m->message)) {
      serve_directory_request(m->peer, *in, ctx);
    } else if (auto* out = std::get_if<DirBehaviour::OutboundResponse>(&m->message)) {
      handle_directory_response(m->peer, out->response, ctx);
    }
    return;
  }
  if (auto* f = std::get_if<DirBehaviour::OutboundFailureEvent>(&event)) {
    log::debug(kTarget, "[DIR-SYNC] Request to {} failed: {} (peer may not support dir-sync)", f->peer.to_base58(),
               f->error.to_string());
    return;
  }
  if (auto* f = std::get_if<DirBehaviour::InboundFailureEvent>(&event)) {
    log::debug(kTarget, "[DIR-SYNC] Serve to {} failed: {}", f->peer.to_base58(), f->error.to_string());
  }
}

}  // namespace quorbelle::events
