/*
 * Runs tasks on an io_context that moves only while the calling thread drives it. spawn() queues a
 * task, poll() runs what is ready without waiting, and run_void() blocks until its own task ends,
 * running other queued work along the way.
 */
#include "core/runtime/local_loop.h"

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/runtime/detail/blocking_calls.h"
#include "core/runtime/runtime.h"

namespace quorbelle::runtime {

struct LocalLoop::Impl {
  boost::asio::io_context context{1};
};

LocalLoop::LocalLoop() : impl_(std::make_unique<Impl>()) {}

// Waits while the context still exists, since blocking calls post their completion back to it.
LocalLoop::~LocalLoop() { detail::wait_for_blocking_calls(executor()); }

Executor LocalLoop::executor() const { return impl_->context.get_executor(); }

void LocalLoop::spawn(Task<void> task) { runtime::spawn(executor(), std::move(task)); }

std::size_t LocalLoop::blocking_calls() const { return detail::blocking_calls_out(executor()); }

std::size_t LocalLoop::poll() {
  // A context that ran out of work stays stopped, and poll() would run nothing until restarted.
  impl_->context.restart();
  return impl_->context.poll();
}

void LocalLoop::run_void(Task<void> task) {
  bool done = false;
  std::exception_ptr failure;
  boost::asio::co_spawn(impl_->context, std::move(task), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  impl_->context.restart();
  while (!done) {
    // run_one returns 0 only when no work is left at all: the task can never finish.
    if (impl_->context.run_one() == 0) std::terminate();
  }
  // Rethrown here so that the task's exception reaches the caller after the loop has ended.
  if (failure) std::rethrow_exception(failure);
}

}  // namespace quorbelle::runtime
