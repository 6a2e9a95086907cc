/*
 * Two endless coroutines share one pattern: wait on an Interval, take whatever shared state has
 * gathered since the last tick, and emit it to the page. A tick that finds nothing emits nothing,
 * and a failed tick ends the loop.
 */
#include "desktop/tasks/maintenance/pumps.h"

#include <nlohmann/json.hpp>

namespace quorbelle::desktop::tasks {

runtime::Task<Status> Interval::tick() {
  Status slept = co_await clock_.sleep_until(due_);
  if (!slept) co_return slept;
  // The clock is read again because the task can resume later than due_. With a 2 s period, a tick
  // due at 2 s that runs at 5 s sets the next one to 7 s, not 4 s.
  const runtime::TimePoint now = clock_.now();
  // A late tick moves the schedule: the next one comes a full period after it.
  due_ = (now > due_ ? now : due_) + period_;
  co_return Status{};
}

runtime::Task<void> run_peers_pump(std::shared_ptr<state::AppHandle> app,
                                   std::shared_ptr<state::Locked<state::StringSet>> tracked_peers,
                                   std::shared_ptr<std::atomic<bool>> peers_changed, TaskTime time) {
  Interval interval(time.steady(), kPeersPumpPeriod);
  for (;;) {
    Status ticked = co_await interval.tick();
    if (!ticked) co_return;
    // The exchange reads and lowers the flag in one atomic step, so a raise that lands at this
    // moment is kept for the next tick.
    if (!peers_changed->exchange(false)) continue;
    const std::size_t count = tracked_peers->with([](const state::StringSet& peers) { return peers.size(); });
    (void)app->emit(kPeersChangedEvent, std::to_string(count));
  }
}

runtime::Task<void> run_attestations_pump(std::shared_ptr<state::AppHandle> app,
                                          std::shared_ptr<AttestationBatch> batch, TaskTime time) {
  Interval interval(time.steady(), kAttestationsPumpPeriod);
  for (;;) {
    Status ticked = co_await interval.tick();
    if (!ticked) co_return;
    std::map<std::string, std::uint32_t> taken;
    // Swapping with an empty map takes the whole batch in one step, so no count is emitted twice
    // and the JSON is built outside the `with` call.
    batch->with([&](auto& map) { taken.swap(map); });
    if (taken.empty()) continue;
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [key, count] : taken) object[key] = count;
    (void)app->emit(kAttestationsBatchEvent, object.dump());
  }
}

}  // namespace quorbelle::desktop::tasks
