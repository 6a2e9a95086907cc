#pragma once
// The interface pumps turn shared state that the swarm event handler changes as
// events arrive into at most one event per period for the page:
//
//   run_peers_pump         every 2 s: when the desktop-users flag was raised,
//                          lowers it and emits "peers-changed" with the size of
//                          the desktop-users set
//   run_attestations_pump  every 1 s: takes the attestation batch gathered since
//                          the last tick and emits it as "attestations-batch"
//
// Both tick on a fixed schedule that, after a late tick, re-arms a full period
// later rather than bunching the missed ticks. The flag is lowered before the
// size is read, so a change made in between is reported now or at the next tick.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/runtime/task.h"
#include "desktop/state/app_handle.h"
#include "desktop/state/locked.h"
#include "desktop/state/network_handle.h"
#include "desktop/tasks/maintenance/task_time.h"

namespace quorbelle::desktop::tasks {

inline constexpr std::string_view kPeersChangedEvent = "peers-changed";
inline constexpr std::string_view kAttestationsBatchEvent = "attestations-batch";
inline constexpr runtime::Duration kPeersPumpPeriod = std::chrono::seconds(2);
inline constexpr runtime::Duration kAttestationsPumpPeriod = std::chrono::seconds(1);

using AttestationBatch = state::Locked<std::map<std::string, std::uint32_t>>;

// Ticks at once, then every `period`; after a tick that came late (the task was
// held up) the next one is a full period after it.
class Interval {
 public:
  Interval(runtime::Clock& clock, runtime::Duration period) : clock_(clock), period_(period), due_(clock.now()) {}
  // Waits for the next tick; fails only when cancelled.
  runtime::Task<Status> tick();

 private:
  runtime::Clock& clock_;
  runtime::Duration period_;
  runtime::TimePoint due_;
};

runtime::Task<void> run_peers_pump(std::shared_ptr<state::AppHandle> app,
                                   std::shared_ptr<state::Locked<state::StringSet>> tracked_peers,
                                   std::shared_ptr<std::atomic<bool>> peers_changed, TaskTime time = {});

runtime::Task<void> run_attestations_pump(std::shared_ptr<state::AppHandle> app,
                                          std::shared_ptr<AttestationBatch> batch, TaskTime time = {});

}  // namespace quorbelle::desktop::tasks
