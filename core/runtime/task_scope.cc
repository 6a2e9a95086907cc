/*
 * Starts detached tasks on one executor and keeps a list entry with a cancellation signal for
 * each, so that all can be cancelled together. A task's completion handler removes its entry and
 * reports unexpected exceptions. The handler shares ownership of the state, so tasks may finish
 * after the scope object is destroyed, whose destructor only requests cancellation and does not
 * wait.
 */
#include "core/runtime/task_scope.h"

#include <list>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "core/runtime/runtime.h"

namespace quorbelle::runtime {

namespace {

struct Running {
  boost::asio::cancellation_signal signal;
  bool cancelled = false;
  // The entry's own place in the list, for removal without a search; it equals end() once the
  // entry has been removed.
  std::list<std::shared_ptr<Running>>::iterator position;
};

bool is_abort(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& e) {
    return e.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace

struct TaskScope::State {
  explicit State(Executor ex) : executor(std::move(ex)) {}
  Executor executor;
  bool cancelled = false;
  std::list<std::shared_ptr<Running>> running;
};

TaskScope::TaskScope(Executor executor) : state_(std::make_shared<State>(std::move(executor))) {}

TaskScope::~TaskScope() { cancel(); }

void TaskScope::spawn(Task<void> task) {
  if (state_->cancelled) return;
  auto entry = std::make_shared<Running>();
  // The entry is listed before the task is spawned, so cancel() and the completion handler both
  // find it in place.
  state_->running.push_front(entry);
  entry->position = state_->running.begin();
  auto slot = entry->signal.slot();
  boost::asio::co_spawn(
      state_->executor, std::move(task),
      boost::asio::bind_cancellation_slot(slot, [state = state_, entry](std::exception_ptr failure) {
        // An abort is expected only if this scope cancelled the task. An operation_aborted that
        // escapes without that, or a different exception after it, is still reported.
        bool expected = entry->cancelled && failure && is_abort(failure);
        if (entry->position != state->running.end()) {
          state->running.erase(entry->position);
          entry->position = state->running.end();
        }
        // The spawn machinery still refers to the signal's slot until this
        // handler has returned; let the entry go a turn later.
        boost::asio::post(state->executor, [entry] {});
        if (failure && !expected) detail::report_uncaught(failure);
      }));
}

void TaskScope::cancel() {
  state_->cancelled = true;
  // Emitting may finish a task at once; take the list first.
  auto running = state_->running;
  for (auto& entry : running) {
    if (entry->cancelled) continue;
    // Set before emitting, because the task may finish inside emit() and its handler reads this
    // flag.
    entry->cancelled = true;
    entry->signal.emit(boost::asio::cancellation_type::terminal);
  }
}

bool TaskScope::cancelled() const { return state_->cancelled; }

std::size_t TaskScope::size() const { return state_->running.size(); }

const Executor& TaskScope::executor() const { return state_->executor; }

}  // namespace quorbelle::runtime
