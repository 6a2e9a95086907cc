// Speed of the network loop, two real loops on 127.0.0.1 in one process:
//   throughput: N Publish commands to a topic both nodes follow, through A's loop
//     (each one published by gossipsub), beside N bare sends and receives of the
//     same commands on a channel of the same kind;
//   latency: one GetConnectedPeers at a time through A's loop, beside the same
//     round trip to a task that only answers it; the loop's part is the difference
//     of the medians (and of the 99th percentiles).
// Ratios are taken from figures of this run. Built with the tree, never run by CI:
//   desktop_network_loop_benchmark [--count N] [--round-trips M]
// (defaults: a million commands, 20,000 round trips; --quick for 20,000 and 2,000)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/wire/group.h"
#include "desktop/network/testing/loop_fixture.h"
#include "p2p/tcp/dial_filter.h"

namespace quorbelle::network {
namespace {

using Clock = std::chrono::steady_clock;
using state::NetworkCommand;
using testing::LoopNode;
using testing::wait_until;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

state::NetworkCommand publish_command(const std::string& topic, std::uint64_t i) {
  Bytes data(16, 0);
  std::memcpy(data.data(), &i, sizeof i);  // a message id of its own for each
  return NetworkCommand{NetworkCommand::Publish{topic, std::move(data)}};
}

// Bare channel: N sends into a command channel and N receives on another task.
double bare_channel_seconds(runtime::Runtime& rt, const std::string& topic, std::uint64_t n) {
  auto [tx, rx] = state::command_channel();
  auto receiver = std::make_shared<state::CommandReceiver>(std::move(rx));
  std::atomic<bool> done{false};
  runtime::spawn(rt.executor(), [](std::shared_ptr<state::CommandReceiver> r, std::uint64_t count,
                                   std::atomic<bool>* finished) -> runtime::Task<void> {
    for (std::uint64_t got = 0; got < count;) {
      auto c = co_await r->recv();
      if (!c) break;
      ++got;
    }
    finished->store(true);
  }(receiver, n, &done));
  const auto start = Clock::now();
  for (std::uint64_t i = 0; i < n; ++i) (void)tx.try_send(publish_command(topic, i));
  while (!done.load()) std::this_thread::yield();
  return seconds_since(start);
}

// Through A's loop: N Publish commands, then one answered command behind them.
double loop_seconds(runtime::Runtime& rt, LoopNode& a, const std::string& topic, std::uint64_t n) {
  const auto start = Clock::now();
  for (std::uint64_t i = 0; i < n; ++i) (void)a.network().command_tx.try_send(publish_command(topic, i));
  (void)rt.block_on(a.network().get_connected_peers());
  return seconds_since(start);
}

struct Percentiles {
  double median_us = 0;
  double p99_us = 0;
};

Percentiles percentiles(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

// M round trips, one at a time, from a task on the runtime.
std::vector<double> loop_round_trips(runtime::Runtime& rt, LoopNode& a, int m) {
  return rt.block_on([](state::NetworkHandle handle, int count) -> runtime::Task<std::vector<double>> {
    std::vector<double> out;
    out.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      const auto start = Clock::now();
      auto peers = co_await handle.get_connected_peers();
      (void)peers;
      out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    co_return out;
  }(a.network(), m));
}

// The same round trips to a task that only answers them.
std::vector<double> bare_round_trips(runtime::Runtime& rt, int m) {
  auto [tx, rx] = state::command_channel();
  auto receiver = std::make_shared<state::CommandReceiver>(std::move(rx));
  runtime::spawn(rt.executor(), [](std::shared_ptr<state::CommandReceiver> r) -> runtime::Task<void> {
    for (;;) {
      auto c = co_await r->recv();
      if (!c) co_return;
      if (auto* g = std::get_if<NetworkCommand::GetConnectedPeers>(&c->kind)) (void)g->reply.send({});
    }
  }(receiver));
  auto out = rt.block_on([](state::CommandSender sender, int count) -> runtime::Task<std::vector<double>> {
    std::vector<double> times;
    times.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      const auto start = Clock::now();
      auto [reply, answer] = runtime::oneshot<std::vector<PeerId>>();
      NetworkCommand command{NetworkCommand::GetConnectedPeers{std::move(reply)}};
      (void)co_await sender.send(std::move(command));
      auto got = co_await answer.recv();
      (void)got;
      times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    co_return times;
  }(tx, m));
  receiver->close();
  return out;
}

int run(int argc, char** argv) {
  std::uint64_t count = 1'000'000;
  int trips = 20'000;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      count = 20'000;
      trips = 2'000;
    } else if (std::strcmp(argv[i], "--count") == 0 && i + 1 < argc) {
      count = std::strtoull(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--round-trips") == 0 && i + 1 < argc) {
      trips = std::atoi(argv[++i]);
    }
  }
  ::setenv(p2p::tcp::kAllowLoopbackEnv, "", 1);
  runtime::Runtime rt(4);
  LoopNode a(rt);
  LoopNode b(rt);
  if (!rt.block_on(a.network().dial_address_confirmed(b.tcp_address()))) {
    std::fprintf(stderr, "dial failed\n");
    return 1;
  }
  const std::string topic = wire::group_topic("bench");
  (void)rt.block_on(a.network().subscribe_topic_confirmed(topic));
  (void)rt.block_on(b.network().subscribe_topic_confirmed(topic));
  // Wait until A knows B follows the topic: a publish then reaches one peer.
  if (!wait_until([&] {
        return testing::on_strand(a.strand(), [&] {
          return !a.node().behaviour.gossipsub->router().topic_peers(topic).empty();
        });
      })) {
    std::fprintf(stderr, "B's subscription never reached A\n");
    return 1;
  }

  const double bare = bare_channel_seconds(rt, topic, count);
  const double looped = loop_seconds(rt, a, topic, count);
  fmt::print("commands: {}\n", count);
  fmt::print("bare channel:  {:.3f} s  ({:.0f} commands/s)\n", bare, count / bare);
  fmt::print("through loop:  {:.3f} s  ({:.0f} Publish/s, {:.2f} us each)\n", looped, count / looped,
             looped * 1e6 / static_cast<double>(count));
  fmt::print("ratio loop/bare time: {:.1f}\n", looped / bare);

  const Percentiles direct = percentiles(bare_round_trips(rt, trips));
  const Percentiles loop = percentiles(loop_round_trips(rt, a, trips));
  fmt::print("round trips: {}\n", trips);
  fmt::print("bare answer:   median {:.1f} us, p99 {:.1f} us\n", direct.median_us, direct.p99_us);
  fmt::print("through loop:  median {:.1f} us, p99 {:.1f} us\n", loop.median_us, loop.p99_us);
  fmt::print("loop adds:     median {:.1f} us (goal < 20), p99 {:.1f} us\n", loop.median_us - direct.median_us,
             loop.p99_us - direct.p99_us);
  return 0;
}

}  // namespace
}  // namespace quorbelle::network

int main(int argc, char** argv) { return quorbelle::network::run(argc, argv); }
