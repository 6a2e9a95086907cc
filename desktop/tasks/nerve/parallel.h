#pragma once
// Blocking probes of many addresses at once, at most a few at a time: each job
// runs on a thread of its own, the caller (on the blocking pool) waits for all.
#include <cstddef>
#include <functional>

namespace quorbelle::desktop::tasks::nerve {

// Calls job(0) ... job(count - 1), at most `max_parallel` at once, and returns when
// all have returned.
void run_parallel(std::size_t count, std::size_t max_parallel, const std::function<void(std::size_t)>& job);

}  // namespace quorbelle::desktop::tasks::nerve
