/*
 * Drops idle cached HLS objects and decides when freed memory goes back to the system. The loop
 * owns the state in which each pass leaves its churn count for the next, so a release waits for a
 * pass that sees no new churn, unless the cache itself gave up bytes.
 */
#include "desktop/tasks/maintenance/memory_upkeep.h"

#include "core/io/block_cache.h"
#include "core/log/log.h"

namespace quorbelle::desktop::tasks {

runtime::Task<MemoryUpkeepPass> memory_upkeep_pass(const MemoryUpkeepInputs& in, MemoryUpkeepState& state) {
  MemoryUpkeepPass pass;
  if (in.hls_cache) {
    auto guard = co_await in.hls_cache->mutex.lock();
    if (guard) pass.hls_bytes_dropped = in.hls_cache->cache.drop_idle(kHlsIdleLimit);
  }
  // With counts of 7, 9 and 9 on successive passes and nothing dropped from the cache, the second
  // pass records the debt and the third releases.
  const std::uint64_t churn = io::memory_churn_count();
  const bool quiet = churn == state.churn_seen;
  if (!quiet) state.owed = true;
  state.churn_seen = churn;
  // During a transfer the buffers come back at once; a release then would only
  // make the next ones fault in fresh pages.
  if ((state.owed && quiet) || pass.hls_bytes_dropped > 0) {
    state.owed = false;
    pass.released = true;
    if (in.release) {
      in.release();
    } else {
      (void)io::release_cached_memory_in_background();
    }
  }
  if (pass.hls_bytes_dropped > 0) {
    log::debug(kMaintenanceTarget, "[MEMORY] {} bytes of HLS objects unread for {} s dropped",
               pass.hls_bytes_dropped, std::chrono::duration_cast<std::chrono::seconds>(kHlsIdleLimit).count());
  }
  co_return pass;
}

runtime::Task<void> run_memory_upkeep(MemoryUpkeepInputs in, TaskTime time) {
  MemoryUpkeepState state;
  // Starting from the current count keeps churn from before the task out of the debt.
  state.churn_seen = io::memory_churn_count();
  for (;;) {
    Status slept = co_await time.steady().sleep(kMemoryUpkeepEvery);
    if (!slept) co_return;
    (void)co_await memory_upkeep_pass(in, state);
  }
}

}  // namespace quorbelle::desktop::tasks
