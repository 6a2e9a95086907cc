#pragma once
// The outbox retry: every minute, the next rows of the nerve outbox are posted
// again, on a schedule that thins out with their attempts. Each pass goes on
// where the last one stopped (in queue order, wrapping at the end), so rows that a
// nerve always refuses cannot keep newer ones from ever being retried; only an
// acknowledgement removes a row.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime/clock.h"
#include "core/runtime/task.h"
#include "core/store/messages.h"
#include "desktop/nerve/nerve_push.h"

namespace quorbelle::store {
class Store;
}

namespace quorbelle::desktop::tasks::nerve {

inline constexpr std::chrono::seconds kOutboxFirstWait{45};
inline constexpr std::chrono::seconds kOutboxPeriod{60};
inline constexpr std::int64_t kOutboxRowsPerPass = 25;
// Beyond this many attempts an unacknowledged post is logged as a warning.
inline constexpr std::int64_t kOutboxWarnAttempts = 200;

// Posted on every pass for its first ten attempts, then when the count is a
// multiple of 2, 3, 4, 5 and from 50 on 6.
bool outbox_row_due(std::int64_t attempts);

// One pass over the next rows after `cursor` (moved to the last row looked at).
// Blocks: run it on the blocking pool.
void run_outbox_pass(store::Store& store, const std::vector<std::string>& nerves,
                     std::optional<store::OutboxCursor>& cursor);

// The retry loop, for the life of the process: waits 45 s, then a pass every 60 s
// after the end of the last.
runtime::Task<void> run_nerve_outbox_retry(std::shared_ptr<store::Store> store, desktop::nerve::NerveUrls nerve_urls,
                                           runtime::Clock& clock);

}  // namespace quorbelle::desktop::tasks::nerve
