#include "core/runtime/runtime.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/runtime/clock.h"
#include "core/runtime/lanes.h"
#include "core/runtime/local_loop.h"
#include "core/runtime/notify.h"
#include "core/runtime/task_scope.h"
#include "core/runtime/thread_name.h"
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

// The thread of a one-thread blocking pool.
std::thread::id pool_thread(const Runtime& rt) {
  std::promise<std::thread::id> id;
  boost::asio::post(rt.blocking_executor(), [&id] { id.set_value(std::this_thread::get_id()); });
  return id.get_future().get();
}

TEST(RuntimeTest, SpawnBlockingUsesThePoolOfTheCallersRuntime) {
  Runtime first(1, 1);
  Runtime second(1, 1);  // the newest runtime must not take the first one's jobs
  auto worker = []() -> Task<std::thread::id> {
    co_return co_await spawn_blocking([] { return std::this_thread::get_id(); });
  };
  const std::thread::id first_pool = pool_thread(first);
  const std::thread::id second_pool = pool_thread(second);
  ASSERT_NE(first_pool, second_pool);
  EXPECT_EQ(first.block_on(worker()), first_pool);
  EXPECT_EQ(second.block_on(worker()), second_pool);
  // Once the other runtime stopped, the first one's jobs still run.
  second.stop();
  EXPECT_EQ(first.block_on(worker()), first_pool);
}

// Runs `task` on `executor` and waits here for its result.
template <class T>
T run_on(const Executor& executor, Task<T> task) {
  std::promise<T> out;
  auto result = out.get_future();
  boost::asio::co_spawn(executor, std::move(task), [&out](std::exception_ptr failure, T value) {
    if (failure) {
      out.set_exception(failure);
    } else {
      out.set_value(std::move(value));
    }
  });
  return result.get();
}

Task<std::thread::id> current_thread() { co_return std::this_thread::get_id(); }

TEST(LanesTest, EachIsAThreadOfItsOwnAndBlocksOnItsRuntimesPool) {
  Runtime rt(2, 1);
  const std::vector<Executor> lanes = start_lanes(rt, 2);
  Runtime newer(1, 1);  // created later: it must not take the lanes' blocking jobs
  ASSERT_EQ(lanes.size(), 2u);
  const std::thread::id lane0 = run_on(lanes[0], current_thread());
  const std::thread::id lane1 = run_on(lanes[1], current_thread());
  EXPECT_NE(lane0, lane1);
  EXPECT_EQ(run_on(lanes[0], current_thread()), lane0);  // always the same thread
  const std::thread::id shared = rt.block_on(current_thread());
  EXPECT_NE(shared, lane0);
  EXPECT_NE(shared, lane1);

  const std::thread::id pool = pool_thread(rt);
  ASSERT_NE(pool, pool_thread(newer));
  auto blocking = []() -> Task<std::pair<std::thread::id, std::thread::id>> {
    const std::thread::id worker = co_await spawn_blocking([] { return std::this_thread::get_id(); });
    co_return std::pair{worker, std::this_thread::get_id()};
  };
  const auto [worker, resumed] = run_on(lanes[1], blocking());
  EXPECT_EQ(worker, pool);
  EXPECT_EQ(resumed, lane1);

  // A detached task started with a lane's executor goes to the shared threads;
  // spawn_on keeps it on the lane.
  auto report = [](std::promise<std::thread::id>& where) -> Task<void> {
    where.set_value(std::this_thread::get_id());
    co_return;
  };
  std::promise<std::thread::id> spawned, spawned_on;
  spawn(lanes[0], report(spawned));
  spawn_on(lanes[0], report(spawned_on));
  const std::thread::id detached = spawned.get_future().get();
  EXPECT_NE(detached, lane0);
  EXPECT_NE(detached, lane1);
  EXPECT_EQ(spawned_on.get_future().get(), lane0);

  // Lanes added later are threads of their own too; a stopped runtime gets none.
  const std::vector<Executor> more = start_lanes(rt, 1);
  ASSERT_EQ(more.size(), 1u);
  const std::thread::id lane2 = run_on(more[0], current_thread());
  EXPECT_NE(lane2, lane0);
  EXPECT_NE(lane2, lane1);
  newer.stop();
  EXPECT_TRUE(start_lanes(newer, 1).empty());
}

TEST(LanesTest, ATaskWokenFromTheSharedThreadsResumesOnItsLane) {
  Runtime rt(2, 1);
  const Executor lane = start_lanes(rt, 1).at(0);
  const std::thread::id lane_thread = run_on(lane, current_thread());
  Notify ready;
  std::atomic<bool> parked{false};
  auto waiter = [&]() -> Task<std::thread::id> {
    auto wait = ready.notified();
    parked = true;
    Status st = co_await std::move(wait);
    EXPECT_TRUE(st);
    co_return std::this_thread::get_id();
  };
  std::promise<std::thread::id> woke_on;
  auto resumed = woke_on.get_future();
  boost::asio::co_spawn(lane, waiter(), [&woke_on](std::exception_ptr, std::thread::id id) { woke_on.set_value(id); });
  while (!parked) std::this_thread::yield();
  std::this_thread::sleep_for(20ms);  // most likely parked by now; a stored permit would do as well
  rt.block_on([&]() -> Task<void> {
    ready.notify_one();
    co_return;
  }());
  EXPECT_EQ(resumed.get(), lane_thread);
}

// Marks, when it is destroyed with its loop, that the loop is gone.
class GoneMark : public boost::asio::execution_context::service {
 public:
  using key_type = GoneMark;
  static inline boost::asio::execution_context::id id;
  explicit GoneMark(boost::asio::execution_context& context) : service(context) {}
  GoneMark(boost::asio::execution_context& context, std::atomic<bool>* gone) : service(context), gone_(gone) {}
  ~GoneMark() override {
    if (gone_ != nullptr) *gone_ = true;
  }

 private:
  void shutdown() override {}
  std::atomic<bool>* gone_ = nullptr;
};

// Held by a task's frame: notes whether another loop was already gone when the
// frame (and whatever of that loop it might own) was destroyed.
struct Witness {
  const std::atomic<bool>* other_gone;
  std::atomic<bool>* saw_it_gone;
  ~Witness() {
    if (*other_gone) *saw_it_gone = true;
  }
};

TEST(LanesTest, NoLoopIsDestroyedBeforeEveryLoopsTasksAre) {
  auto rt = std::make_unique<Runtime>(1, 1);
  const Executor lane = start_lanes(*rt, 1).at(0);
  std::atomic<bool> shared_gone{false}, lane_gone{false}, saw_gone{false};
  boost::asio::make_service<GoneMark>(boost::asio::query(rt->executor(), boost::asio::execution::context), &shared_gone);
  boost::asio::make_service<GoneMark>(boost::asio::query(lane, boost::asio::execution::context), &lane_gone);
  std::atomic<int> waiting{0};
  // Each task waits for ever on its own loop while it stands for an object of the
  // other loop (a lane's connection holding an acceptor of the shared threads).
  auto wait = [&](const std::atomic<bool>* other_gone) -> Task<void> {
    Witness witness{other_gone, &saw_gone};
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                    boost::asio::steady_timer::time_point::max());
    ++waiting;
    co_await timer.async_wait(boost::asio::use_awaitable);
  };
  spawn_on(rt->executor(), wait(&lane_gone));
  spawn_on(lane, wait(&shared_gone));
  while (waiting < 2) std::this_thread::yield();
  rt.reset();
  EXPECT_TRUE(shared_gone);
  EXPECT_TRUE(lane_gone);
  EXPECT_FALSE(saw_gone);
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

TEST(RuntimeTest, SpawnOnKeepsTheStrandItIsGiven) {
  Runtime rt(4);
  auto strand = as_strand(rt.executor());
  EXPECT_TRUE(strand.target<boost::asio::strand<Executor>>() != nullptr);
  // A strand stays itself; an io_context's strand too.
  EXPECT_TRUE(as_strand(strand) == strand);
  boost::asio::io_context io;
  Executor io_strand = boost::asio::make_strand(io);
  EXPECT_TRUE(as_strand(io_strand) == io_strand);
  EXPECT_FALSE(as_strand(Executor(io.get_executor())) == Executor(io.get_executor()));

  // spawn_on runs the task on that very strand; spawn gives it a new one.
  auto where = [](Executor expected, bool& same, Notify& done) -> Task<void> {
    Executor here = co_await boost::asio::this_coro::executor;
    same = here == expected;
    done.notify_one();
  };
  bool kept = false, fresh = true;
  Notify done;
  spawn_on(strand, where(strand, kept, done));
  ASSERT_TRUE(rt.block_on(timeout(60s, done.notified())));
  spawn(strand, where(strand, fresh, done));
  ASSERT_TRUE(rt.block_on(timeout(60s, done.notified())));
  EXPECT_TRUE(kept);
  EXPECT_FALSE(fresh);
}

// A blocking call of a task on a LocalLoop counts until its work has been posted
// back, and the loop waits for work still out before it goes: the work may use
// what the task owns, and comes back through the loop.
TEST(LocalLoopTest, BlockingCallsCountUntilBackAndTheLoopWaitsForThem) {
  auto call = [](std::shared_future<void> go, std::atomic<bool>& finished, bool& resumed) -> Task<void> {
    auto work = [go, &finished] {
      go.wait();
      finished = true;
    };
    co_await spawn_blocking(std::move(work));
    resumed = true;
  };
  std::atomic<bool> finished{false};
  bool resumed = false;
  {
    LocalLoop loop;
    std::promise<void> release;
    loop.spawn(call(release.get_future().share(), finished, resumed));
    loop.poll();
    EXPECT_EQ(loop.blocking_calls(), 1u);
    release.set_value();
    while (loop.blocking_calls() > 0) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(finished);
    EXPECT_GT(loop.poll(), 0u);
    EXPECT_TRUE(resumed);
  }
  finished = false;
  resumed = false;
  std::promise<void> release;
  std::thread later;
  {
    LocalLoop loop;
    loop.spawn(call(release.get_future().share(), finished, resumed));
    loop.poll();
    later = std::thread([&release] {
      std::this_thread::sleep_for(100ms);
      release.set_value();
    });
  }
  EXPECT_TRUE(finished);
  EXPECT_FALSE(resumed);  // the task went with the loop
  later.join();
}

TEST(TaskScopeTest, CancelEndsWaitingTasksWithoutReportingThem) {
  LocalLoop loop;
  ManualClock clock;
  std::atomic<int> hooked{0};
  set_uncaught_task_handler([&](std::exception_ptr) { ++hooked; });
  int ended = 0;
  {
    TaskScope scope(loop.executor());
    Notify never;
    struct Count {
      int& n;
      ~Count() { ++n; }
    };
    // One waits on a notification, one on the clock, one loops on a clock that
    // fails with kCancelled and would otherwise go on for ever.
    scope.spawn([](Notify& n, int& e) -> Task<void> {
      Count c{e};
      (void)co_await n.notified();
      (void)co_await n.notified();
    }(never, ended));
    scope.spawn([](ManualClock& clk, int& e) -> Task<void> {
      Count c{e};
      (void)co_await clk.sleep(std::chrono::hours(1));
      (void)co_await clk.sleep(std::chrono::hours(1));
    }(clock, ended));
    scope.spawn([](ManualClock& clk, int& e) -> Task<void> {
      Count c{e};
      for (;;) (void)co_await clk.sleep(std::chrono::hours(1));
    }(clock, ended));
    loop.poll();
    EXPECT_EQ(scope.size(), 3u);
    EXPECT_EQ(clock.sleepers(), 2u);
    scope.cancel();
    loop.poll();
    EXPECT_EQ(ended, 3);
    EXPECT_EQ(scope.size(), 0u);
    EXPECT_EQ(clock.sleepers(), 0u);
    // Nothing starts once cancelled.
    bool started = false;
    scope.spawn([](bool& s) -> Task<void> {
      s = true;
      co_return;
    }(started));
    loop.poll();
    EXPECT_FALSE(started);
  }
  EXPECT_EQ(hooked.load(), 0);
  set_uncaught_task_handler(nullptr);
}

TEST(TaskScopeTest, OtherExceptionsReachTheHookAndDestroyingTheScopeCancels) {
  LocalLoop loop;
  std::atomic<int> hooked{0};
  set_uncaught_task_handler([&](std::exception_ptr) { ++hooked; });
  Notify never;
  bool unwound = false;
  {
    TaskScope scope(loop.executor());
    scope.spawn([]() -> Task<void> {
      throw std::runtime_error("broken");
      co_return;
    }());
    scope.spawn([](Notify& n, bool& u) -> Task<void> {
      struct Mark {
        bool& b;
        ~Mark() { b = true; }
      } mark{u};
      (void)co_await n.notified();
      (void)co_await n.notified();
    }(never, unwound));
    loop.poll();
    EXPECT_EQ(hooked.load(), 1);
    EXPECT_EQ(scope.size(), 1u);
  }
  loop.poll();
  EXPECT_TRUE(unwound);
  EXPECT_EQ(hooked.load(), 1);
  set_uncaught_task_handler(nullptr);
}

// The blocking pool starts a thread for each job that finds none free, up to its
// bound, and each thread ends once it has waited the keep-alive without a job.
TEST(RuntimeTest, BlockingThreadsComeWithWorkAndEndAfterTheKeepAlive) {
  Runtime rt(RuntimeOptions{.threads = 1,
                            .blocking_threads = 3,
                            .blocking_keep_alive = 50ms,
                            .thread_name = "test-worker",
                            .blocking_thread_name = "test-blocking"});
  EXPECT_EQ(rt.blocking_thread_count(), 0u);
  // Four jobs at once, each held until the test lets go: three threads, the
  // fourth job waits for one of them.
  std::mutex lock;
  std::condition_variable changed;
  int running = 0;
  bool go = false;
  std::vector<pid_t> tids;
  std::vector<std::string> names;
  std::atomic<int> done{0};
  auto job = [&]() -> Task<void> {
    co_await spawn_blocking([&] {
      std::unique_lock guard(lock);
      ++running;
      tids.push_back(::gettid());
      names.push_back(this_thread_name());
      changed.notify_all();
      changed.wait(guard, [&] { return go; });
    });
    ++done;
  };
  for (int i = 0; i < 4; ++i) spawn(rt.executor(), job());
  {
    std::unique_lock guard(lock);
    EXPECT_TRUE(changed.wait_for(guard, 10s, [&] { return running == 3; }));
    EXPECT_EQ(rt.blocking_thread_count(), 3u);
    go = true;
    changed.notify_all();
  }
  // The threads are gone from the process, not only from the pool's count.
  const auto any_left = [&] {
    std::lock_guard guard(lock);
    return std::any_of(tids.begin(), tids.end(), [](pid_t tid) {
      return std::filesystem::exists("/proc/self/task/" + std::to_string(tid));
    });
  };
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while ((done < 4 || rt.blocking_thread_count() != 0 || any_left()) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(done.load(), 4);
  EXPECT_EQ(rt.blocking_thread_count(), 0u);
  EXPECT_FALSE(any_left());
  ASSERT_EQ(tids.size(), 4u);
  std::sort(tids.begin(), tids.end());
  EXPECT_EQ(std::unique(tids.begin(), tids.end()) - tids.begin(), 3);
  for (const std::string& name : names) EXPECT_EQ(name, "test-blocking");
  // Work after the pool emptied gets a thread again.
  auto again = []() -> Task<int> {
    const int seven = co_await spawn_blocking([] { return 7; });
    co_return seven;
  };
  EXPECT_EQ(rt.block_on(again()), 7);
  EXPECT_EQ(rt.block_on([]() -> Task<std::string> { co_return this_thread_name(); }()), "test-worker");
  const Executor lane = start_lanes(rt, 1, "test-lane").at(0);
  EXPECT_EQ(run_on(lane, []() -> Task<std::string> { co_return this_thread_name(); }()), "test-lane");
}

// Work that comes more often than the keep-alive but one job at a time needs one
// thread; a thread the pool started for a moment of two jobs at once must end.
TEST(RuntimeTest, BlockingThreadsBeyondWhatSteadyWorkNeedsEndAfterTheKeepAlive) {
  constexpr auto kKeepAlive = 300ms;
  Runtime rt(RuntimeOptions{.threads = 1, .blocking_threads = 2, .blocking_keep_alive = kKeepAlive});
  // Two jobs at once: two threads.
  std::mutex lock;
  std::condition_variable changed;
  int running = 0;
  bool go = false;
  std::atomic<int> done{0};
  auto held = [&]() -> Task<void> {
    co_await spawn_blocking([&] {
      std::unique_lock guard(lock);
      ++running;
      changed.notify_all();
      changed.wait(guard, [&] { return go; });
    });
    ++done;
  };
  for (int i = 0; i < 2; ++i) spawn(rt.executor(), held());
  {
    std::unique_lock guard(lock);
    ASSERT_TRUE(changed.wait_for(guard, 10s, [&] { return running == 2; }));
    go = true;
    changed.notify_all();
  }
  auto one_job = [&rt] {
    return rt.block_on([]() -> Task<pid_t> { co_return co_await spawn_blocking([] { return ::gettid(); }); }());
  };
  // Then a short job every few milliseconds, far more often than the keep-alive.
  const auto give_up = std::chrono::steady_clock::now() + 10 * kKeepAlive;
  while ((done < 2 || rt.blocking_thread_count() > 1) && std::chrono::steady_clock::now() < give_up) {
    (void)one_job();
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(done.load(), 2);
  EXPECT_EQ(rt.blocking_thread_count(), 1u);
  // The thread left takes the work, even a job handed over the moment the one
  // before it returns, before that thread could wait for another.
  const pid_t warm = one_job();
  const std::vector<pid_t> chain = rt.block_on([]() -> Task<std::vector<pid_t>> {
    std::vector<pid_t> tids;
    for (int i = 0; i < 200; ++i) tids.push_back(co_await spawn_blocking([] { return ::gettid(); }));
    co_return tids;
  }());
  EXPECT_EQ(std::count(chain.begin(), chain.end(), warm), 200);
  EXPECT_EQ(rt.blocking_thread_count(), 1u);
}

TEST(ThreadNameTest, ANameIsCutToWhatTheKernelKeeps) {
  struct Case {
    std::string given;
    std::string kept;
  };
  const Case cases[] = {
      {"net-loop-keepalive", "net-loop-keepal"},
      {"media-server-worker", "media-server-wo"},
      {"page-lane", "page-lane"},
      {"exactly-fifteen", "exactly-fifteen"},
  };
  for (const Case& c : cases) {
    std::string seen;
    std::thread([&] {
      name_this_thread(c.given);
      seen = this_thread_name();
    }).join();
    EXPECT_EQ(seen, c.kept) << c.given;
  }
}

TEST(RuntimeTest, StopIsIdempotent) {
  Runtime rt(2);
  rt.stop();
  rt.stop();
}

}  // namespace
}  // namespace quorbelle::runtime
