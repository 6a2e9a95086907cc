/*
 * Keeps a process-wide list of release functions and runs them on request, on the calling thread
 * or on a detached one. A relaxed counter beside it tallies churn notes and orders no other
 * memory.
 */
#include "core/io/block_cache.h"

#include <pthread.h>

#include <atomic>
#include <system_error>
#include <thread>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace quorbelle::io {

namespace {
std::atomic<std::uint64_t> g_churn{0};

struct Registry {
  std::mutex lock;
  std::vector<void (*)()> releases;
};
Registry& registry() {
  // Never destroyed, so it stays usable during static destruction.
  static Registry* r = new Registry;
  return *r;
}
}  // namespace

void detail::register_block_cache(void (*release)()) {
  auto& r = registry();
  std::lock_guard guard(r.lock);
  r.releases.push_back(release);
}

void release_cached_memory() {
  std::vector<void (*)()> releases;
  {
    auto& r = registry();
    std::lock_guard guard(r.lock);
    // Copied so that no release function runs under the registry lock.
    releases = r.releases;
  }
  for (auto release : releases) release();
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

void note_memory_churn() { g_churn.fetch_add(1, std::memory_order_relaxed); }

std::uint64_t memory_churn_count() { return g_churn.load(std::memory_order_relaxed); }

bool release_cached_memory_in_background() {
  static std::atomic<bool> running{false};
  // Test and set in one step: of two simultaneous callers, one starts a thread.
  if (running.exchange(true)) return false;
  try {
    std::thread([] {
      (void)pthread_setname_np(pthread_self(), "memory-release");
      release_cached_memory();
      running = false;
    }).detach();
  } catch (const std::system_error&) {
    running = false;  // no thread to be had: the memory stays cached, nothing else
    return false;
  }
  return true;
}

}  // namespace quorbelle::io
