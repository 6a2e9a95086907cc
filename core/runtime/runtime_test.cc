#include "core/runtime/runtime.h"

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/runtime/notify.h"
#include "core/runtime/timeout.h"

namespace quorbelle::runtime {
namespace {

using namespace std::chrono_literals;

TEST(RuntimeTest, BlockOnReturnsTheTaskResult) {
  Runtime rt(2);
  EXPECT_EQ(rt.thread_count(), 2u);
  auto answer = []() -> Task<std::string> { co_return "done"; };
  EXPECT_EQ(rt.block_on(answer()), "done");
  auto fails = []() -> Task<int> {
    throw std::runtime_error("boom");
    co_return 0;
  };
  EXPECT_THROW(rt.block_on(fails()), std::runtime_error);
}

TEST(RuntimeTest, ExceptionInSpawnedTaskReachesTheHookAndEndsOnlyThatTask) {
  Runtime rt(2);
  std::atomic<int> hooked{0};
  std::string what;
  Notify reported;
  set_uncaught_task_handler([&](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      what = ex.what();
    }
    ++hooked;
    reported.notify_one();
  });
  spawn(rt.executor(), []() -> Task<void> {
    throw std::runtime_error("task failed");
    co_return;
  }());
  ASSERT_TRUE(rt.block_on(timeout(60s, reported.notified())));
  EXPECT_EQ(hooked.load(), 1);
  EXPECT_EQ(what, "task failed");
  // The runtime carries on.
  auto alive = []() -> Task<int> { co_return 5; };
  EXPECT_EQ(rt.block_on(alive()), 5);
  set_uncaught_task_handler(nullptr);
}

TEST(RuntimeTest, SpawnBlockingRunsOnThePoolAndResumesOnTheCallersExecutor) {
  Runtime rt(2, 2);
  struct Seen {
    std::thread::id caller;
    std::thread::id worker;
    std::thread::id resumed;
    int value = 0;
  };
  Seen seen = rt.block_on([]() -> Task<Seen> {
    Seen s;
    s.caller = std::this_thread::get_id();
    s.value = co_await spawn_blocking([&s] {
      s.worker = std::this_thread::get_id();
      return 42;
    });
    s.resumed = std::this_thread::get_id();
    co_return s;
  }());
  EXPECT_EQ(seen.value, 42);
  EXPECT_NE(seen.worker, seen.caller);
  EXPECT_NE(seen.worker, seen.resumed);
}

TEST(RuntimeTest, SpawnBlockingRethrowsInTheCaller) {
  Runtime rt(1, 1);
  auto caught = rt.block_on([]() -> Task<std::string> {
    try {
      co_await spawn_blocking([] { throw std::invalid_argument("bad"); });
    } catch (const std::invalid_argument& e) {
      co_return e.what();
    }
    co_return "nothing";
  }());
  EXPECT_EQ(caught, "bad");
}

TEST(RuntimeTest, StopIsIdempotent) {
  Runtime rt(2);
  rt.stop();
  rt.stop();
}

}  // namespace
}  // namespace quorbelle::runtime
