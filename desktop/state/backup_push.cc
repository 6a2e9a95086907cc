/*
 * Sends backup notices to storage peers and asks peers which pieces they hold, one peer at a time
 * or in bounded batches. Both batch functions wrap their single-peer operation in a callable and
 * hand it to one shared scheduler, which starts a task per item and refills a slot whenever a
 * result arrives. A push first checks the shared deadline, then records its attempt, then waits
 * for the peer, and only after that may emit an event.
 */
#include "desktop/state/backup_push.h"

#include <boost/asio/this_coro.hpp>

#include "core/runtime/runtime.h"
#include "core/ui/json_writer.h"

namespace quorbelle::desktop::state {
namespace {

using runtime::Task;

// A clock set before 1970 gives a negative time, which would become a huge unsigned number and
// pass any deadline; it is clamped to 0 instead.
std::uint64_t wall_clock_millis() {
  const std::int64_t now = runtime::unix_millis();
  return now < 0 ? 0 : static_cast<std::uint64_t>(now);
}

// Runs `op` over `items` with at most kBackupBatchParallelism in flight, each as a
// task of its own, and gathers the results as they finish.
template <class Item, class R, class Op>
Task<std::vector<R>> run_bounded(std::vector<Item> items, Op op) {
  auto executor = co_await boost::asio::this_coro::executor;
  // Named members, not a structured binding: clang 14 cannot capture those.
  auto results = runtime::unbounded_channel<R>();
  auto& results_tx = results.first;
  auto& results_rx = results.second;
  std::size_t next = 0;
  std::size_t running = 0;
  auto start_next = [&] {
    // The lambda captures nothing and takes all it needs as parameters, which the coroutine frame
    // keeps. Captures would dangle, since the lambda object is gone before the task ends.
    runtime::spawn(executor, [](Op fn, Item item, runtime::UnboundedSender<R> tx) -> Task<void> {
      R result = co_await fn(std::move(item));
      (void)tx.send(std::move(result));
    }(op, std::move(items[next]), results_tx));
    ++next;
    ++running;
  };
  while (next < items.size() && running < kBackupBatchParallelism) start_next();
  std::vector<R> out;
  out.reserve(items.size());
  // With 12 items, 10 start at once; the first two results each start one more, and the remaining
  // ten only drain. Empty input skips both loops and gives an empty vector.
  while (running > 0) {
    Result<R> done = co_await results_rx.recv();
    // A closed channel ends the wait, and the results gathered so far are returned, so the output
    // can be shorter than the input.
    if (!done) break;
    --running;
    out.push_back(std::move(*done));
    if (next < items.size()) start_next();
  }
  co_return out;
}

}  // namespace

Task<PushResult> push_to_lethe_peer(BackupPushItem item, NetworkHandle handle, std::shared_ptr<AppHandle> app,
                                    std::shared_ptr<const std::atomic<std::uint64_t>> not_before_ms) {
  // The deadline is read once per push, when its task runs, so a change made during a batch
  // applies to the items still waiting for a slot.
  const std::uint64_t deadline = not_before_ms ? not_before_ms->load() : 0;
  if (wall_clock_millis() < deadline) {
    co_return PushResult{std::move(item.cid), std::move(item.peer), PushOutcome::kDeferred};
  }
  const TimePoint attempt = handle.clock().now();
  // Recorded before the wait, so the attempt is visible while the peer is still deciding. A
  // repeated push of the same CID overwrites the time, and a refusal does not remove the entry
  // here.
  handle.backup_pushes_in_flight->with([&](auto& pushes) { pushes.insert_or_assign(item.cid, attempt); });

  const bool accepted = co_await handle.lethe_notify(item.peer, item.cid, item.mime, item.size);
  // The page shows a copy in progress only when a storage peer took the piece on.
  if (accepted && item.announce && app) {
    std::string payload;
    ui::append_json_string(payload, item.cid);
    (void)app->emit(kBackupPushStartedEvent, std::move(payload));
  }
  co_return PushResult{std::move(item.cid), std::move(item.peer),
                       accepted ? PushOutcome::kAccepted : PushOutcome::kRefused};
}

Task<HoldingsResult> ask_lethe_peer_holdings(PeerId peer, std::vector<std::string> cids, NetworkHandle handle) {
  // The list is passed as a copyable value and moved only afterwards, because the result must pair
  // the flags with the CIDs in the order asked.
  std::optional<Bytes> flags = co_await handle.lethe_has_cids(peer, cids);
  co_return HoldingsResult{std::move(peer), std::move(cids), std::move(flags)};
}

Task<std::vector<PushResult>> run_push_batch(std::vector<BackupPushItem> items, NetworkHandle handle,
                                             std::shared_ptr<AppHandle> app,
                                             std::shared_ptr<const std::atomic<std::uint64_t>> not_before_ms) {
  // Captured by value, since each task works on its own copy of this callable.
  auto op = [handle, app, not_before_ms](BackupPushItem item) {
    return push_to_lethe_peer(std::move(item), handle, app, not_before_ms);
  };
  co_return co_await run_bounded<BackupPushItem, PushResult>(std::move(items), std::move(op));
}

Task<std::vector<HoldingsResult>> run_holdings_batch(std::vector<HoldingsQuery> queries, NetworkHandle handle) {
  auto op = [handle](HoldingsQuery query) {
    return ask_lethe_peer_holdings(std::move(query.peer), std::move(query.cids), handle);
  };
  co_return co_await run_bounded<HoldingsQuery, HoldingsResult>(std::move(queries), std::move(op));
}

}  // namespace quorbelle::desktop::state
