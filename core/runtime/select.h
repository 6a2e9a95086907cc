#pragma once
// Waiting on several sources at once, with a fixed priority.
//
// Asio's awaitable operators do the waiting: `a || b` runs both, returns the
// first to finish (as a std::variant, index = branch) and cancels the other. The
// wrappers of this folder are built so that a cancelled branch gives up nothing: a
// cancelled `recv` leaves its item in the channel, a cancelled `send` did not queue
// its item, a cancelled `sleep` simply ends, a cancelled `notified()` passes its
// wake-up on. Inside a `||` these operations always suspend once before taking
// anything, so that only the winning branch takes.
//
// Fixed priority: poll the sources in order without waiting; when none is ready,
// wait until any is ready with Receiver::wait_ready() (which takes nothing), and
// poll again:
//
//   using namespace boost::asio::experimental::awaitable_operators;
//   for (;;) {
//     if (auto cmd = commands.try_recv()) { handle(std::move(*cmd)); continue; }
//     else if (cmd.error().code() == ErrorCode::kClosed) co_return;
//     if (clock.now() >= next_tick) { tick(); next_tick = clock.now() + kTick; continue; }
//     if (auto ev = events.try_recv()) { handle(std::move(*ev)); continue; }
//     co_await (commands.wait_ready() || clock.sleep_until(next_tick) || events.wait_ready());
//   }
//
// (`co_await (a.recv() || b.recv())` is also safe, but when both become ready while
// waiting it takes whichever was woken first rather than the higher priority.)
//
// A `||` resumes its task only once every losing branch, each a coroutine of its
// own, has been cancelled and has wound down on the task's strand. A hot loop
// with several channels pays that for every source on every wake; it waits on
// one Notify instead, which each channel rings (Receiver::ring_when_ready):
// `co_await (bell.notified() || clock.sleep_until(next_tick))`, two branches
// however many sources.
//
// The branches of one `||` share the task's strand (see runtime.h). Each `||`
// starts its branches as coroutines, which costs a few allocations per wait: poll
// with try_recv first, as above, when items come in bursts.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/runtime/channel.h"
#include "core/runtime/clock.h"
#include "core/runtime/task.h"
