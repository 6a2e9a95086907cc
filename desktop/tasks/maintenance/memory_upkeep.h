#pragma once
// Gives memory back once a burst of media is over. Posting, fetching and
// serving media moves large buffers through the allocator, which keeps what
// they freed (the trim limit is raised so that chunk buffers stay in the heap
// while a transfer runs), and HLS objects stay in their cache after the video
// has stopped playing. Every kMemoryUpkeepEvery the task drops the HLS objects
// no one read for kHlsIdleLimit and, once no bulk transfer has been noted for a
// whole period (io::note_memory_churn), has the cached blocks and the
// allocator's free pages returned to the system, on a thread of its own.
#include <cstdint>
#include <functional>

#include "core/media/hls_cache.h"
#include "core/runtime/task.h"
#include "desktop/tasks/maintenance/task_time.h"

namespace quorbelle::desktop::tasks {

inline constexpr runtime::Duration kMemoryUpkeepEvery = std::chrono::seconds(5);
inline constexpr runtime::Duration kHlsIdleLimit = std::chrono::seconds(20);

struct MemoryUpkeepInputs {
  media::HlsCacheHandle hls_cache;  // may be empty
  // Returns the memory to the system; by default io::release_cached_memory_in_background.
  std::function<void()> release;
};

// What one pass did.
struct MemoryUpkeepPass {
  std::uint64_t hls_bytes_dropped = 0;
  bool released = false;
};

// The state kept from one pass to the next: the churn count the last pass saw,
// and whether churn since the last release is still to be answered.
struct MemoryUpkeepState {
  std::uint64_t churn_seen = 0;
  bool owed = false;
};

// One pass: the HLS objects idle by the cache's own clock go, then the release when due.
runtime::Task<MemoryUpkeepPass> memory_upkeep_pass(const MemoryUpkeepInputs& in, MemoryUpkeepState& state);

// Runs for ever, a pass every kMemoryUpkeepEvery.
runtime::Task<void> run_memory_upkeep(MemoryUpkeepInputs in, TaskTime time = {});

}  // namespace quorbelle::desktop::tasks
