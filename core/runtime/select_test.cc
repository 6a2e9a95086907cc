#include "core/runtime/select.h"

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "core/runtime/local_loop.h"
#include "core/runtime/notify.h"
#include "core/runtime/runtime.h"
#include "core/runtime/timeout.h"

namespace quorbelle::runtime {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

// Both channels get an item in the same handler, so both receive branches are
// woken before either runs. The first branch wins; the other must leave its item.
TEST(SelectTest, LosingReceiveLeavesItsItem) {
  LocalLoop loop;
  // Named halves (not structured bindings): clang 14 cannot capture those.
  auto chan_a = channel<int>(4);
  auto chan_b = channel<int>(4);
  auto& a_tx = chan_a.first;
  auto& a_rx = chan_a.second;
  auto& b_tx = chan_b.first;
  auto& b_rx = chan_b.second;
  std::optional<std::variant<Result<int>, Result<int>>> picked;
  loop.spawn([](Receiver<int>& a, Receiver<int>& b,
                std::optional<std::variant<Result<int>, Result<int>>>& out) -> Task<void> {
    out = co_await (a.recv() || b.recv());
  }(a_rx, b_rx, picked));
  loop.poll();
  boost::asio::post(loop.executor(), [&] {
    ASSERT_TRUE(a_tx.try_send(1));
    ASSERT_TRUE(b_tx.try_send(2));
  });
  loop.poll();
  ASSERT_TRUE(picked.has_value());
  ASSERT_EQ(picked->index(), 0u);
  EXPECT_EQ(std::get<0>(*picked).value(), 1);
  EXPECT_EQ(b_rx.try_recv().value(), 2);
}

// The loop shape the network task uses: commands first, then the timer, then
// events, whatever order they arrived in; wait on all three only when none is ready.
struct Loop {
  Receiver<std::string> commands;
  Receiver<std::string> events;
  Clock& clock;
  std::vector<std::string> log;

  Task<void> run() {
    TimePoint next_tick = clock.now() + 1s;
    for (;;) {
      auto cmd = commands.try_recv();
      if (cmd) {
        log.push_back("cmd:" + *cmd);
        continue;
      }
      if (cmd.error().code() == ErrorCode::kClosed) co_return;
      if (clock.now() >= next_tick) {
        log.push_back("tick");
        next_tick = clock.now() + 1s;
        continue;
      }
      if (auto ev = events.try_recv()) {
        log.push_back("ev:" + *ev);
        continue;
      }
      co_await (commands.wait_ready() || clock.sleep_until(next_tick) || events.wait_ready());
    }
  }
};

TEST(SelectTest, PriorityLoopTakesEveryItemOnceInPriorityOrder) {
  LocalLoop loop;
  ManualClock clock;
  auto cmd = channel<std::string>(8);
  auto ev = unbounded_channel<std::string>();
  auto& cmd_tx = cmd.first;
  auto& ev_tx = ev.first;
  Loop net{std::move(cmd.second), std::move(ev.second), clock, {}};
  loop.spawn(net.run());
  loop.poll();

  ASSERT_TRUE(ev_tx.send("e1"));
  loop.poll();
  // Ready together: commands before the due timer before events.
  boost::asio::post(loop.executor(), [&] {
    ASSERT_TRUE(ev_tx.send("e2"));
    ASSERT_TRUE(cmd_tx.try_send("c1"));
    ASSERT_TRUE(cmd_tx.try_send("c2"));
    clock.advance(1s);
  });
  loop.poll();
  ASSERT_TRUE(cmd_tx.try_send("c3"));
  loop.poll();
  cmd_tx.reset();
  loop.poll();
  EXPECT_EQ(net.log, (std::vector<std::string>{"ev:e1", "cmd:c1", "cmd:c2", "tick", "ev:e2", "cmd:c3"}));
  EXPECT_EQ(net.events.size(), 0u);
}

// The same selection with senders on other threads: nothing is lost or doubled.
TEST(SelectTest, SelectionAcrossThreadsLosesNothing) {
  constexpr int kEach = 3000;
  Runtime rt(4);
  auto [a_tx, a_rx] = channel<int>(4);
  auto [b_tx, b_rx] = channel<int>(4);
  for (auto* tx : {&a_tx, &b_tx}) {
    spawn(rt.executor(), [](Sender<int> s) -> Task<void> {
      for (int i = 0; i < kEach; ++i) {
        Status sent = co_await s.send(i);
        if (!sent) co_return;
      }
    }(*tx));
    tx->reset();
  }
  auto totals = rt.block_on(timeout(120s, [](Receiver<int>& a, Receiver<int>& b) -> Task<std::pair<int, int>> {
    int next_a = 0;
    int next_b = 0;
    bool a_open = true;
    bool b_open = true;
    while (a_open && b_open) {
      auto got = co_await (a.recv() || b.recv());
      if (got.index() == 0) {
        auto& v = std::get<0>(got);
        if (!v) a_open = false;
        else if (*v == next_a) ++next_a;
        else co_return std::pair{-1, -1};
      } else {
        auto& v = std::get<1>(got);
        if (!v) b_open = false;
        else if (*v == next_b) ++next_b;
        else co_return std::pair{-1, -1};
      }
    }
    while (a_open) {
      auto v = co_await a.recv();
      if (!v) break;
      if (*v != next_a++) co_return std::pair{-1, -1};
    }
    while (b_open) {
      auto v = co_await b.recv();
      if (!v) break;
      if (*v != next_b++) co_return std::pair{-1, -1};
    }
    co_return std::pair{next_a, next_b};
  }(a_rx, b_rx)));
  ASSERT_TRUE(totals);
  EXPECT_EQ(*totals, (std::pair<int, int>{kEach, kEach}));
}

}  // namespace
}  // namespace quorbelle::runtime
