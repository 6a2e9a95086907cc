/*
 * Spreads numbered jobs over a few threads that draw their indexes from one shared atomic counter,
 * so a slow job holds up only the thread it runs on.
 */
#include "desktop/tasks/nerve/parallel.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace quorbelle::desktop::tasks::nerve {

void run_parallel(std::size_t count, std::size_t max_parallel, const std::function<void(std::size_t)>& job) {
  if (count == 0) return;
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) job(i);
  };
  const std::size_t threads = std::min(count, std::max<std::size_t>(max_parallel, 1));
  std::vector<std::thread> pool;
  // `threads` is at least 1, so the subtraction cannot wrap; the caller is the missing worker: 10
  // jobs with `max_parallel` 4 start 3 threads.
  pool.reserve(threads - 1);
  for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(worker);
  worker();
  for (auto& thread : pool) thread.join();
}

}  // namespace quorbelle::desktop::tasks::nerve
