#pragma once
// Shared pieces of the state tests: a network handle on a manual clock and a
// single-threaded loop, a stand-in for the network loop that answers commands as
// a test tells it, and an application handle that records what is emitted.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/runtime/clock.h"
#include "core/runtime/local_loop.h"
#include "desktop/state/app_handle.h"
#include "desktop/state/network_handle.h"

namespace quorbelle::desktop::state::testing {

class RecordingAppHandle final : public AppHandle {
 public:
  struct Event {
    std::string name;
    std::string payload;
  };

  Status emit(std::string_view event, std::string payload) override {
    std::lock_guard guard(lock_);
    events_.push_back({std::string(event), std::move(payload)});
    return {};
  }
  std::vector<Event> events() const {
    std::lock_guard guard(lock_);
    return events_;
  }

 private:
  mutable std::mutex lock_;
  std::vector<Event> events_;
};

// Starts `task` on `loop` and keeps its result once it is done.
template <class T>
std::shared_ptr<std::optional<T>> start(runtime::LocalLoop& loop, runtime::Task<T> task) {
  auto out = std::make_shared<std::optional<T>>();
  loop.spawn([](runtime::Task<T> t, std::shared_ptr<std::optional<T>> o) -> runtime::Task<void> {
    o->emplace(co_await std::move(t));
  }(std::move(task), out));
  return out;
}

// A void task's completion.
inline std::shared_ptr<bool> start_void(runtime::LocalLoop& loop, runtime::Task<void> task) {
  auto done = std::make_shared<bool>(false);
  loop.spawn([](runtime::Task<void> t, std::shared_ptr<bool> d) -> runtime::Task<void> {
    co_await std::move(t);
    *d = true;
  }(std::move(task), done));
  return done;
}

struct HandleFixture {
  explicit HandleFixture(std::size_t capacity = kCommandChannelCapacity) {
    auto [tx, rx] = runtime::channel<NetworkCommand>(capacity);
    auto [dtx, drx] = runtime::unbounded_channel<DownloadRequest>();
    auto [stx, srx] = runtime::unbounded_channel<SeekHint>();
    commands = std::move(rx);
    downloads = std::move(drx);
    seeks = std::move(srx);
    handle.emplace(NetworkHandle::create(std::move(tx), std::move(dtx), std::move(stx), clock));
  }

  // The loop is gone: every send fails from now on.
  void stop_loop() { commands.reset(); }

  // Takes every queued command, in order.
  std::vector<NetworkCommand> drain() {
    std::vector<NetworkCommand> out;
    for (;;) {
      auto next = commands.try_recv();
      if (!next) return out;
      out.push_back(std::move(*next));
    }
  }

  // Answers each command as it arrives with `answer` (which may keep or drop the
  // command's reply), until the channel closes.
  void serve(std::function<void(NetworkCommand&)> answer) {
    loop.spawn([](CommandReceiver& rx, std::function<void(NetworkCommand&)> fn) -> runtime::Task<void> {
      for (;;) {
        Result<NetworkCommand> next = co_await rx.recv();
        if (!next) co_return;
        fn(*next);
      }
    }(commands, std::move(answer)));
  }

  runtime::LocalLoop loop;
  runtime::ManualClock clock;
  CommandReceiver commands;
  runtime::Receiver<DownloadRequest> downloads;
  runtime::Receiver<SeekHint> seeks;
  std::optional<NetworkHandle> handle;
};

}  // namespace quorbelle::desktop::state::testing
