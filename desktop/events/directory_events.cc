// Directory sync ("/qrbl3/dir-sync/1.0.0"): a node catches up on the groups it
// missed by asking a peer for every group created after a time, joined or only
// listed there.
//
// A requester refuses an answer past its bound, so a node that knows many groups
// would leave a newcomer asking from 0 with nothing. An answer that would not fit
// carries the oldest groups that fit instead, and a requester given a full answer
// asks again from the last creation time it got, until an answer is not full, the
// peer has given its pages (DirectoryPages) or its new groups are no longer taken.
//
// An answer is taken in away from the network loop, in writes of a bounded number
// of records; the answering peer speaks of others' groups, so its records name a
// creator only where the group's id proves it.
#include <algorithm>
#include <unordered_set>

#include "core/base/encoding.h"
#include "core/log/log.h"
#include "core/ui/to_json.h"
#include "core/media/media_jobs.h"
#include "core/wire/record_batch.h"
#include "desktop/events/gossip.h"
#include "desktop/events/groups.h"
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

// One answer holds at most this many groups for this node to look at (an answer
// of this version holds some 5,000 at most); the rest come with the next page.
constexpr std::size_t kMaxGroupsPerAnswer = 8192;
// Records saved per write, so that the loop's own writes never wait long for
// the write connection.
constexpr std::size_t kGroupsPerWrite = 256;

// What one answer did to the store.
struct TakenAnswer {
  std::size_t decoded = 0;
  std::size_t malformed = 0;
  std::size_t left = 0;  // past kMaxGroupsPerAnswer
  std::size_t stored = 0;
  std::size_t refused = 0;  // new groups past the peer's share or the directory's bound
  std::vector<std::string> added;
  std::size_t proven = 0;  // joined groups whose creator the answer proved
  std::int64_t last_created_at = 0;
};

// Blocking work, run on the blocking pool. The answering peer speaks of others'
// groups: its records fill the directory, and name a creator only where the
// group's id proves it, which then also settles a joined group's creator.
TakenAnswer take_directory_answer(store::Store& store, DirectoryAdmissions& admissions, const PeerId& peer,
                                  const Bytes& batch) {
  TakenAnswer out;
  std::vector<wire::Group> groups = wire::decode_group_batch(batch);
  out.decoded = groups.size();
  if (groups.size() > kMaxGroupsPerAnswer) {
    out.left = groups.size() - kMaxGroupsPerAnswer;
    groups.resize(kMaxGroupsPerAnswer);
  }
  for (const auto& g : groups) out.last_created_at = std::max(out.last_created_at, g.created_at);
  const auto malformed = std::remove_if(groups.begin(), groups.end(),
                                        [](const wire::Group& g) { return !is_lower_hex_id(g.id); });
  out.malformed = static_cast<std::size_t>(groups.end() - malformed);
  groups.erase(malformed, groups.end());

  auto rows = [&store]() -> std::size_t {
    auto count = store.groups().count_directory();
    return count && *count > 0 ? static_cast<std::size_t>(*count) : 0;
  };
  const std::function<bool()> admit = [&] {
    if (admissions.admit(peer, rows)) return true;
    ++out.refused;
    return false;
  };
  for (std::size_t start = 0; start < groups.size(); start += kGroupsPerWrite) {
    const std::size_t n = std::min(kGroupsPerWrite, groups.size() - start);
    auto saved = store.groups().save_directory_entries(std::span(groups).subspan(start, n), {}, admit);
    if (!saved) continue;
    out.stored += saved->saved;
    out.added.insert(out.added.end(), saved->added.begin(), saved->added.end());
  }

  std::unordered_set<std::string> unproven;
  if (auto joined = store.groups().list_groups()) {
    for (const auto& g : *joined) {
      if (!wire::creator_is_proven(g)) unproven.insert(g.id);
    }
  }
  for (const auto& g : groups) {
    if (unproven.count(g.id) != 0 && wire::creator_is_proven(g) && store.groups().prove_group_creator(g)) {
      ++out.proven;
    }
  }
  return out;
}

// What the intake needs of the handler, copied: it runs after the event.
struct DirectoryIntake {
  std::shared_ptr<store::Store> store;
  std::shared_ptr<DirectoryAdmissions> admissions;
  std::shared_ptr<DirectoryPages> pages;
  std::shared_ptr<state::AppHandle> app;
  std::function<void(const std::string&)> new_groups;
  state::NetworkHandle network;
};

// An answer is taken in away from the loop: thousands of records to read and
// write would hold every other event and command as long.
runtime::Task<void> take_answer(PeerId peer, Bytes batch, DirectoryIntake in) {
  const std::size_t size = batch.size();
  auto job = [store = in.store, admissions = in.admissions, peer, batch = std::move(batch)] {
    return take_directory_answer(*store, *admissions, peer, batch);
  };
  auto taken = co_await media::run_media_job(std::move(job));
  if (!taken) {
    log::warn(kTarget, "[DIR-SYNC] Answer from {} not taken in: {}", peer.to_base58(), taken.error().message());
    in.pages->end(peer);
    co_return;
  }
  if (in.new_groups) {
    for (const std::string& id : taken->added) in.new_groups(id);
  }
  if (taken->stored > 0 && in.app) (void)in.app->emit("directory-updated", ui::to_json(std::string_view("dir-sync")));
  if (taken->proven > 0 && in.app) (void)in.app->emit("groups-changed", ui::to_json(std::string_view("name-updated")));
  if (taken->malformed > 0) {
    log::warn(kTarget, "[DIR-SYNC] Dropped {} groups from {}: their ids are not 64 lower-case hex digits",
              taken->malformed, peer.to_base58());
  }
  if (taken->left > 0) {
    log::info(kTarget, "[DIR-SYNC] Answer from {} holds {} groups; the {} past the first {} wait for the next page",
              peer.to_base58(), taken->decoded, taken->left, kMaxGroupsPerAnswer);
  }
  log::info(kTarget, "[DIR-SYNC] Received {} groups from {} ({} new/updated)", taken->decoded, peer.to_base58(),
            taken->stored);
  if ((size < kDirAnswerFull && taken->left == 0) || taken->decoded == 0) {
    in.pages->end(peer);
    co_return;
  }
  // A peer past its share would only send groups that are not taken.
  if (taken->refused > 0) {
    log::info(kTarget, "[DIR-SYNC] Answer from {} was full, but {} of its new groups were not taken; not asking on",
              peer.to_base58(), taken->refused);
    in.pages->end(peer);
    co_return;
  }
  const std::optional<std::uint64_t> next = in.pages->next(peer, taken->last_created_at);
  if (!next) co_return;
  log::info(kTarget, "[DIR-SYNC] Answer from {} was full; requesting groups after_ts={}", peer.to_base58(), *next);
  co_await in.network.request_directory(std::move(peer), *next);
}

void handle_directory_response(const PeerId& peer, wire::DirSyncResponse& response, HandlerContext& ctx) {
  if (!ctx.shared.directory_admissions) ctx.shared.directory_admissions = std::make_shared<DirectoryAdmissions>();
  if (!ctx.shared.directory_pages) ctx.shared.directory_pages = std::make_shared<DirectoryPages>();
  DirectoryIntake in{ctx.shared.store,     ctx.shared.directory_admissions,  ctx.shared.directory_pages,
                     ctx.shared.app_handle, ctx.shared.new_directory_groups, ctx.network()};
  spawn_task(ctx, take_answer(peer, std::move(response.groups), std::move(in)));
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
