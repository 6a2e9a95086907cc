/*
 * Spawns the scan, eviction and sync coroutines on the given executor and returns no handle. A
 * second call would run a second loop, so call each function once.
 */
#include "core/lethe/tasks.h"

#include "core/runtime/runtime.h"

namespace quorbelle::lethe {

void spawn_lethe_bootstrap_scan(const runtime::Executor& executor, BootstrapContext ctx) {
  runtime::spawn(executor, lethe_bootstrap_scan(std::move(ctx)));
}

void spawn_lethe_eviction_loop(const runtime::Executor& executor, EvictionContext ctx) {
  runtime::spawn(executor, lethe_eviction_loop(std::move(ctx)));
}

void spawn_lethe_sync_loop(const runtime::Executor& executor, SyncContext ctx) {
  runtime::spawn(executor, lethe_sync_loop(std::move(ctx)));
}

}  // namespace quorbelle::lethe
