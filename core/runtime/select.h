#pragma once
// Waiting on several sources at once, with a fixed priority.
//
// Asio's awaitable operators do the waiting: `a || b` runs both, returns the
// first to finish (as a std::variant, index = branch) and cancels the other. The
// wrappers of this folder are built so that the cancelled branch gives up nothing:
// a cancelled `recv` leaves its item in the channel, a cancelled `sleep` simply
// ends, a cancelled `notified()` passes its wake-up on. Priority comes from polling
// the ready sources first, in order, and only waiting when none is ready:
//
//   using namespace boost::asio::experimental::awaitable_operators;
//   for (;;) {
//     if (auto cmd = commands.try_recv()) { handle(std::move(*cmd)); continue; }
//     if (clock.now() >= next_tick) { tick(); next_tick = clock.now() + kTick; continue; }
//     if (auto ev = events.try_recv()) { handle(std::move(*ev)); continue; }
//     auto next = co_await (commands.recv() || clock.sleep_until(next_tick) || events.recv());
//     switch (next.index()) {
//       case 0: ...  // Result<Command>: an item, or "channel closed" (stop the loop)
//       case 1: ...  // the timer; the loop's next pass runs tick()
//       case 2: ...  // Result<Event>
//     }
//   }
//
// The branches of one `||` share the task's strand (see runtime.h), so a value is
// taken only by the branch that wins. Each `||` starts its branches as coroutines,
// which costs an allocation or two per wait: fine for a loop that then does real
// work per item; poll with try_recv first, as above, when items come in bursts.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/runtime/channel.h"
#include "core/runtime/clock.h"
#include "core/runtime/task.h"
