#pragma once
// Blocking work of the commands (HTTP to nerves, file removal) runs on the
// runtime's blocking pool and resumes its task afterwards. The count of such
// work not yet back with its task lets a test wind its loop down only once
// nothing on the pool still refers to it.
#include <atomic>
#include <cstddef>
#include <type_traits>
#include <utility>

#include "core/runtime/runtime.h"

namespace quorbelle::desktop::commands {

namespace detail {
inline std::atomic<std::size_t> blocking_in_flight{0};
}

inline std::size_t blocking_work_in_flight() { return detail::blocking_in_flight.load(); }

// runtime::spawn_blocking, counted until the calling task has resumed.
template <class F>
auto counted_blocking(F fn) -> runtime::Task<std::invoke_result_t<F&>> {
  detail::blocking_in_flight.fetch_add(1);
  struct Done {
    ~Done() { detail::blocking_in_flight.fetch_sub(1); }
  } done;
  if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
    co_await runtime::spawn_blocking(std::move(fn));
  } else {
    auto out = co_await runtime::spawn_blocking(std::move(fn));
    co_return out;
  }
}

}  // namespace quorbelle::desktop::commands
