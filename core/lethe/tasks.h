#pragma once
// The start functions of the Vezuz background loops the network loop starts once,
// whether Vezuz is on or not (each reads the settings at every turn). Each moves
// its handles into a detached task that lives as long as the process.
#include "core/lethe/bootstrap.h"
#include "core/lethe/eviction.h"
#include "core/lethe/sync.h"
#include "core/ui/lethe_records.h"

namespace quorbelle::lethe {

// The statistics record of the Vezuz command; LetheStatus::make derives used_gb,
// coverage_fraction and coverage_label.
using ui::LetheStatus;

void spawn_lethe_bootstrap_scan(const runtime::Executor& executor, BootstrapContext ctx);
void spawn_lethe_eviction_loop(const runtime::Executor& executor, EvictionContext ctx);
void spawn_lethe_sync_loop(const runtime::Executor& executor, SyncContext ctx);

}  // namespace quorbelle::lethe
