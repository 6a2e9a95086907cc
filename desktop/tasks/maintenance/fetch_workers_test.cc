#include "desktop/tasks/maintenance/fetch_workers.h"

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/runtime/local_loop.h"
#include "core/runtime/oneshot.h"
#include "core/testing/log_capture.h"
#include "desktop/state/testing/state_fixture.h"

namespace quorbelle::desktop::tasks {
namespace {

using quorbelle::testing::count_containing;
using quorbelle::testing::LogCapture;

// A fetch that the test finishes by hand, one call at a time.
struct HeldFetches {
  std::vector<std::string> started;
  std::deque<runtime::OneshotSender<Status>> open;

  OnDemandFetch fetch() {
    return [this](std::string cid) -> runtime::Task<Status> {
      started.push_back(cid);
      auto [tx, rx] = runtime::oneshot<Status>();
      open.push_back(std::move(tx));
      auto done = co_await rx.recv();
      co_return done ? *done : Status(Error(ErrorCode::kClosed, "dropped"));
    };
  }
  void finish(Status result = {}) {
    ASSERT_FALSE(open.empty());
    (void)open.front().send(std::move(result));
    open.pop_front();
  }
};

class FetchWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)LogCapture::instance().take();
    auto [t, r] = runtime::unbounded_channel<std::string>();
    tx = std::move(t);
    done = state::testing::start_void(loop, run_hls_fetch_worker(std::move(r), held.fetch()));
    loop.poll();
  }
  runtime::LocalLoop loop;
  HeldFetches held;
  runtime::UnboundedSender<std::string> tx;
  std::shared_ptr<bool> done;
};

TEST_F(FetchWorker, FetchesOneAtATimeInArrivalOrder) {
  const std::string a(64, 'a'), b(64, 'b');
  ASSERT_TRUE(tx.send(a));
  ASSERT_TRUE(tx.send(b));
  loop.poll();
  EXPECT_EQ(held.started, std::vector<std::string>{a});  // b waits for a
  held.finish();
  loop.poll();
  EXPECT_EQ(held.started, (std::vector<std::string>{a, b}));
  held.finish(Error(ErrorCode::kNotFound, "no peer has it"));
  loop.poll();
  const auto lines = LogCapture::instance().take();
  // A 64-character id is logged by its first 16.
  EXPECT_EQ(count_containing(lines, "[HLS-FETCH] on-demand fetch for segment aaaaaaaaaaaaaaaa"), 1);
  EXPECT_EQ(count_containing(lines, "[HLS-FETCH] on-demand fetch for segment aaaaaaaaaaaaaaaaa"), 0);
  EXPECT_EQ(count_containing(lines, "[HLS-FETCH] bbbbbbbbbbbbbbbb error: no peer has it"), 1);
}

// A player retrying one missing segment queues it once while it is queued or
// being fetched; once fetched, it may be asked for again.
TEST_F(FetchWorker, AnIdAlreadyQueuedOrInFlightIsNotQueuedAgain) {
  const std::string a(64, 'a'), b(64, 'b');
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(tx.send(a));
    ASSERT_TRUE(tx.send(b));
  }
  loop.poll();
  held.finish();
  loop.poll();
  held.finish();
  loop.poll();
  EXPECT_EQ(held.started, (std::vector<std::string>{a, b}));
  EXPECT_TRUE(held.open.empty());
  ASSERT_TRUE(tx.send(a));
  loop.poll();
  EXPECT_EQ(held.started.size(), 3u);
}

TEST_F(FetchWorker, AFullQueueDropsTheRequestWithADebugLine) {
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(tx.send(fmt::format("{:064x}", i)));
  loop.poll();
  // The channel is drained at once: 256 wait, the other 44 are dropped.
  int fetched = 0;
  while (!held.open.empty()) {
    held.finish();
    ++fetched;
    loop.poll();
  }
  EXPECT_EQ(fetched, 256);
  EXPECT_EQ(held.started.back(), fmt::format("{:064x}", 255));
  EXPECT_EQ(count_containing(LogCapture::instance().take(), "not queued: queue full"), 44);
}

TEST_F(FetchWorker, EndsOnceEverySenderIsGoneAndTheQueueIsEmpty) {
  ASSERT_TRUE(tx.send("c1"));
  loop.poll();
  tx.reset();
  loop.poll();
  EXPECT_FALSE(*done);  // c1 is still being fetched
  held.finish();
  loop.poll();
  EXPECT_TRUE(*done);
}

}  // namespace
}  // namespace quorbelle::desktop::tasks
