#include "desktop/network/catch_up_driver.h"

#include <algorithm>
#include <unordered_set>

#include "core/log/log.h"
#include "core/runtime/runtime.h"
#include "core/runtime/wall_clock.h"
#include "core/wire/group.h"

namespace quorbelle::network {

namespace {

// A wake-up never comes sooner than this after the last: nothing the catch-up
// waits for is that short.
constexpr Duration kShortestWake = std::chrono::milliseconds(20);

// Values are named before they are awaited or sent: g++ 12 destroys a
// temporary of a coroutine's full expression twice.
runtime::Task<void> wake_at(runtime::Clock& clock, state::NetworkHandle network, TimePoint at) {
  const Status slept = co_await clock.sleep_until(at);
  if (!slept) co_return;
  // A full channel drops the wake-up; the next event of the catch-up sets another.
  state::NetworkCommand wake{state::NetworkCommand::CatchUpWake{}};
  const Status sent = network.command_tx.try_send(std::move(wake));
  (void)sent;
}

runtime::Task<void> mark_whole(std::shared_ptr<store::Store> store, std::vector<std::string> groups) {
  const std::int64_t now = runtime::unix_seconds();
  co_await runtime::spawn_blocking([&] { (void)store->history().mark_whole(groups, now); });
}

}  // namespace

void drive_catch_up(LoopContext& loop) {
  HistoryCatchUp& catch_up = loop.peers.history_catch_up;
  const TimePoint now = loop.clock.now();
  for (const HistoryCatchUp::Request& r : catch_up.take_due(now)) {
    if (!loop.node.swarm->is_connected(r.peer)) {
      catch_up.request_failed(r.peer, r.group_id, now);
      continue;
    }
    if (r.kind != HistoryCatchUp::Kind::kAsked) {
      log::info(kSwarmTaskLogTarget, "[SYNC] Catch-up: asking {} for group {} after_ts={}",
                r.peer.to_base58(), r.group_id.substr(0, 8), r.after_ts);
    }
    const RequestId id =
        loop.node.behaviour.history_sync->send_request(r.peer, wire::SyncRequest{r.group_id, r.after_ts});
    loop.pending.history_sync.insert(id, PendingHistory{r.group_id, r.after_ts}, now);
  }
  auto next = catch_up.next_due(now);
  if (!next) return;
  const TimePoint at = std::max(*next, now + kShortestWake);
  std::optional<TimePoint>& set = catch_up.wake_set();
  // One already set for that time or sooner serves; a later one is replaced by
  // an earlier (the later still comes, and finds nothing new to do).
  if (set && *set > now && *set <= at) return;
  set = at;
  runtime::spawn(loop.node.swarm->get_executor(), wake_at(loop.clock, loop.network, at));
}

void handle_history_page_taken(state::NetworkCommand::HistoryPageTaken& page, LoopContext& loop) {
  loop.peers.history_catch_up.page_taken(page, runtime::unix_seconds(), loop.clock.now());
  drive_catch_up(loop);
}

void handle_catch_up_wake(LoopContext& loop) {
  std::optional<TimePoint>& set = loop.peers.history_catch_up.wake_set();
  if (set && *set <= loop.clock.now()) set.reset();
  drive_catch_up(loop);
}

void handle_sync_group_from_peers(state::NetworkCommand::SyncGroupFromPeers& command, LoopContext& loop) {
  log::info(kSwarmTaskLogTarget, "[NET] Group {}: asking the connected members for its history after_ts={}",
            command.group_id.substr(0, 8), command.gap_from);
  HistoryCatchUp& catch_up = loop.peers.history_catch_up;
  catch_up.gap_opened(command.group_id, command.gap_from);
  // The members already connected took up the group's topic before this node
  // held it: their subscriptions are known, and make them members now.
  const std::string topic = wire::group_topic(command.group_id);
  const auto bootstrap = copy_peer_set(*loop.network.bootstrap_peer_ids);
  const std::int64_t wall = runtime::unix_seconds();
  const TimePoint now = loop.clock.now();
  for (const PeerId& peer : loop.node.swarm->connected_peers()) {
    if (bootstrap.count(peer.to_base58()) != 0) continue;
    const std::vector<std::string> topics = loop.node.behaviour.gossipsub->router().peer_topics(peer);
    if (std::find(topics.begin(), topics.end(), topic) != topics.end()) {
      catch_up.peer_shares(peer, command.group_id, wall, now);
    }
  }
  drive_catch_up(loop);
}

std::vector<store::GapState> open_start_up_gaps(store::Store& store, ByteView own, std::int64_t now) {
  auto groups = store.groups().list_groups();
  if (!groups) {
    log::warn(kSwarmTaskLogTarget, "[SYNC] Joined groups not read at start-up: {}", groups.error().message());
    return {};
  }
  for (const wire::Group& g : *groups) {
    auto gap = store.history().gap(g.id);
    std::int64_t from = 0;
    if (gap && *gap && (*gap)->gap_from) {
      from = *(*gap)->gap_from;
    } else if (gap && *gap && (*gap)->whole_until > 0) {
      from = (*gap)->whole_until - HistoryCatchUp::kLookbackSeconds;
    } else if (const std::int64_t newest = store.messages().latest_message_timestamp_until(g.id, now, own);
               newest > 0) {
      from = newest - HistoryCatchUp::kLookbackSeconds;
    }
    if (auto opened = store.history().open_gap(g.id, from); !opened) {
      log::warn(kSwarmTaskLogTarget, "[SYNC] Gap of group {} not recorded: {}", g.id.substr(0, 8),
                opened.error().message());
    }
  }
  auto gaps = store.history().list_gaps();
  if (!gaps) return {};
  // Only the joined groups' (a left group's row goes with it; one left behind
  // by an older version names nothing to fetch).
  std::unordered_set<std::string> joined;
  for (const wire::Group& g : *groups) joined.insert(g.id);
  std::erase_if(*gaps, [&](const store::GapState& s) { return joined.count(s.group_id) == 0; });
  return std::move(*gaps);
}

void record_whole_groups(LoopContext& loop, std::shared_ptr<store::Store> store) {
  if (!store) return;
  std::vector<std::string> whole = loop.peers.history_catch_up.whole_groups();
  if (whole.empty()) return;
  runtime::spawn(loop.node.swarm->get_executor(), mark_whole(std::move(store), std::move(whole)));
}

}  // namespace quorbelle::network
