#pragma once
// The coroutine type every asynchronous function of the system returns, and the
// executor it runs on. Kept in a header of its own so that code which only declares
// coroutines pulls in nothing more than Asio's awaitable.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace quorbelle::runtime {

// `co_await`-able result of an asynchronous function.
template <class T>
using Task = boost::asio::awaitable<T>;

// g++ 12 miscompiles a `co_await` written inside an `if` or `while` condition, or
// inside `?:`, when the awaited value has a non-trivial destructor (Status,
// Result<T>): the frame is corrupted. Bind the result first:
// `Status st = co_await f(); if (!st) ...` (an init-statement,
// `if (auto st = co_await f(); !st)`, binds it too). scripts/check_co_await.mjs,
// run by ctest, finds the forbidden forms.

// Type-erased executor that tasks run on (in practice a strand of the runtime).
using Executor = boost::asio::any_io_executor;

}  // namespace quorbelle::runtime
