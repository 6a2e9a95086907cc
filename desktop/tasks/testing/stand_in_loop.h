#pragma once
// A network handle whose commands a test answers itself, on a real runtime: the
// tasks under test run on the runtime (their blocking jobs on its pool) and on a
// manual clock the test moves, while `answer` sees every command they queue. For
// counting what a task asks of the network; whole-node behaviour is tested
// against real nodes.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "core/runtime/clock.h"
#include "core/runtime/runtime.h"
#include "desktop/state/network_handle.h"

namespace quorbelle::desktop::tasks::testing {

class StandInLoop {
 public:
  using Answer = std::function<void(state::NetworkCommand&)>;

  explicit StandInLoop(Answer answer) : answer_(std::move(answer)) {
    auto [tx, rx] = state::command_channel();
    auto [dtx, drx] = runtime::unbounded_channel<state::DownloadRequest>();
    auto [stx, srx] = runtime::unbounded_channel<state::SeekHint>();
    downloads_ = std::move(drx);
    seeks_ = std::move(srx);
    handle.emplace(state::NetworkHandle::create(std::move(tx), std::move(dtx), std::move(stx)));
    runtime::spawn(rt.executor(), serve(std::move(rx), this));
  }
  ~StandInLoop() { rt.stop(); }

  // Returns once every command queued before it has been answered.
  void barrier() { (void)rt.block_on(handle->get_listen_addrs()); }

  // Runs `fn` under the lock the answers hold.
  template <class F>
  auto with_lock(F fn) {
    std::lock_guard guard(lock_);
    return fn();
  }

  runtime::Runtime rt{2};
  runtime::ManualClock clock;
  std::optional<state::NetworkHandle> handle;

 private:
  static runtime::Task<void> serve(state::CommandReceiver rx, StandInLoop* self) {
    for (;;) {
      Result<state::NetworkCommand> next = co_await rx.recv();
      if (!next) co_return;
      std::lock_guard guard(self->lock_);
      self->answer_(*next);
    }
  }

  std::mutex lock_;
  Answer answer_;
  runtime::Receiver<state::DownloadRequest> downloads_;
  runtime::Receiver<state::SeekHint> seeks_;
};

// Polls `done` every 5 ms for at most `limit` of real time.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace quorbelle::desktop::tasks::testing
