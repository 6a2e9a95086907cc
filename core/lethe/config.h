#pragma once
// What the Vezuz tasks read of the node's own settings. The settings live in the
// application state behind an asynchronous lock; every task reads them afresh at
// each turn through a source that copies the fields under that lock and releases
// it before returning, so no lock is held across store, disk or network work.
#include <functional>

#include "core/runtime/task.h"
#include "core/ui/lethe_records.h"

namespace quorbelle::lethe {

using ui::LetheConfig;

// Yields a copy of the current settings.
using LetheConfigSource = std::function<runtime::Task<LetheConfig>()>;

}  // namespace quorbelle::lethe
