#pragma once
// Lanes: event loops of one thread each that belong to a Runtime, beside its
// shared threads.
//
//   std::vector<runtime::Executor> lanes = runtime::start_lanes(rt, 6);
//   runtime::spawn_on(lanes[0], serve(connection));   // stays on that one thread
//
// On the shared threads every completion may resume on another thread than the
// one that saw it, and waking that thread costs more than the work of a short
// request. On a lane a socket's completions and the task that awaits them stay
// on one thread. A lane is one thread, so its tasks never run at once, as on a
// strand; spawn_blocking from a lane uses its runtime's blocking pool. Only short
// work belongs on a lane: whatever runs there holds up every other task of it. So
// runtime::spawn given a lane's executor starts the task on the runtime's shared
// threads (the detached work a request starts, a download or a batch, must not
// hold the lane up); runtime::spawn_on keeps a task on the lane.
#include <cstddef>
#include <string_view>
#include <vector>

#include "core/runtime/runtime.h"

namespace quorbelle::runtime {

// Starts `count` lanes on `runtime` and returns their executors. They stop with
// the runtime, and their unfinished tasks are destroyed with its own. Empty once
// the runtime has stopped. Each lane's thread is named `name` ("lane" if empty).
std::vector<Executor> start_lanes(Runtime& runtime, std::size_t count, std::string_view name = {});

}  // namespace quorbelle::runtime
