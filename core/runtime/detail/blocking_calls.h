#pragma once
// The blocking calls of one context's tasks that are still out on the pool (see
// run_blocking), for a loop that is run by hand.
#include <cstddef>

#include "core/runtime/task.h"

namespace quorbelle::runtime::detail {

// Calls of run_blocking from tasks of `executor`'s context that have not been
// posted back to it yet, and a wait until there are none.
std::size_t blocking_calls_out(const Executor& executor);
void wait_for_blocking_calls(const Executor& executor);

}  // namespace quorbelle::runtime::detail
