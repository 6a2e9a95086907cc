#pragma once
// The nerve health checks: every 30 s each known nerve (the lines of
// "nerve_nodes.txt", then the nerves Nostr discovery found) is asked for
// "/health"; the set of nerves that answered becomes the healthy set, and a file
// line that failed two passes in a row leaves the file. The file is changed by
// removing only the pruned lines from what it holds at that moment, so a line
// another writer added meanwhile stays; a pass in which no nerve could be reached
// at all (the network is down) counts no failure and prunes nothing.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/runtime/clock.h"
#include "core/runtime/task.h"
#include "desktop/nerve/nerve_push.h"
#include "desktop/state/locked.h"

namespace quorbelle::desktop::state {
class AppHandle;
struct NerveEntry;
}  // namespace quorbelle::desktop::state

namespace quorbelle::desktop::tasks::nerve {

inline constexpr std::chrono::seconds kHealthFirstWait{3};
inline constexpr std::chrono::seconds kHealthPeriod{30};
inline constexpr std::chrono::seconds kHealthCheckLimit{5};
inline constexpr std::size_t kMaxParallelHealthChecks = 16;

struct HealthCheckInputs {
  std::filesystem::path data_dir;
  std::shared_ptr<state::AsyncLocked<std::vector<state::NerveEntry>>> discovered;
  desktop::nerve::NerveUrls healthy;
  std::shared_ptr<state::AppHandle> handle;
  runtime::Clock* clock = nullptr;
  std::chrono::milliseconds check_limit = kHealthCheckLimit;
};

class NerveHealthChecker {
 public:
  explicit NerveHealthChecker(HealthCheckInputs in) : in_(std::move(in)) {}
  // One pass.
  runtime::Task<void> pass();
  // Consecutive failures per URL.
  const std::unordered_map<std::string, std::uint32_t>& failure_counts() const { return failures_; }

 private:
  HealthCheckInputs in_;
  std::unordered_map<std::string, std::uint32_t> failures_;
};

// Waits 3 s, then a pass every 30 s after the end of the last, for ever.
runtime::Task<void> nerve_health_check_task(HealthCheckInputs in);

}  // namespace quorbelle::desktop::tasks::nerve
