// A message from one node's page to the other's, on two real quorbelle
// processes in network namespaces of their own (the world of the end-to-end
// test):
//   1. send_message on A to "new-message" on B, one message at a time, median,
//      p99 and max over 1,000 messages, the two tail ratios beside their goals,
//      and how much of each figure is A's command (a stall there is A's: its
//      store or its hand-over to gossip; past it, the network and B);
//   2. the rate that phase reached, held for 60 s (or the seconds given as the
//      first argument), with both processes' resident sets at its start and
//      end (their growth) and their peaks.
// Every figure comes from this one run. Without the rights to make network
// namespaces it refuses to run rather than start nodes outside them.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/testing/temp_dir.h"
#include "desktop/testing/two_nodes.h"

namespace quorbelle::desktop::testing {
namespace {

constexpr int kMessages = 1000;
constexpr int kWarmUp = 20;
constexpr std::chrono::seconds kDefaultSustain = 60s;

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / 1048576.0; }

// The anonymous part of a process's resident set (heap, stacks), apart from the
// mapped files (the database, the libraries) that the kernel may take back.
std::uint64_t anonymous_bytes(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("RssAnon:", 0) == 0) return std::strtoull(line.c_str() + 8, nullptr, 10) * 1024;
  }
  return 0;
}

// One message from A to B, timed from the command to the event, and A's part of
// it: the command's round trip (the message stored and handed to gossip).
struct Timing {
  double total_ms = 0;
  double command_ms = 0;
};
std::optional<Timing> one_message(BridgeConnection& a, EventStream& b_events, const std::string& group,
                                  const std::string& text) {
  const auto t0 = Clock::now();
  const Answer sent = a.invoke("send_message", {{"groupId", group}, {"text", text}});
  if (!sent.ok) return std::nullopt;
  const auto t1 = Clock::now();
  auto got = b_events.take(
      "new-message", [&](const nlohmann::json& p) { return p.is_object() && p.value("text", "") == text; },
      10s);
  if (!got) return std::nullopt;
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  return Timing{ms(Clock::now() - t0), ms(t1 - t0)};
}

int run(std::chrono::seconds sustain) {
  NamespacePair net;
  if (!net.ok()) {
    std::fprintf(stderr, "the network namespaces could not be made\n");
    return 1;
  }
  quorbelle::testing::TempDir dir;
  Node a(net.name(0), dir.path(), dir / "a");
  Node b(net.name(1), dir.path(), dir / "b");
  if (std::string failed = start_connected_pair(net, a, b); !failed.empty()) {
    std::fprintf(stderr, "%s\n", failed.c_str());
    return 1;
  }
  const std::optional<std::string> joined = join_new_group(a, b, "bench");
  if (!joined) return 1;
  const std::string& group = *joined;
  auto b_events = b.events({"new-message"});
  auto a_bridge = a.connection();
  if (!b_events->ok()) return 1;
  // Until the group's gossip mesh holds B, A's messages may not reach it.
  bool through = false;
  for (int i = 0; i < 20 && !through; ++i)
    through = one_message(*a_bridge, *b_events, group, fmt::format("probe {}", i)).has_value();
  if (!through) {
    std::fprintf(stderr, "no message reached B\n");
    return 1;
  }

  // 1. Latency, one message at a time.
  for (int i = 0; i < kWarmUp; ++i) (void)one_message(*a_bridge, *b_events, group, fmt::format("warm {}", i));
  std::vector<double> latencies, on_a, past_a;
  const auto phase_start = Clock::now();
  for (int i = 0; i < kMessages; ++i) {
    auto timing = one_message(*a_bridge, *b_events, group, fmt::format("latency {}", i));
    if (!timing) {
      std::fprintf(stderr, "message %d did not arrive within 10 s\n", i);
      return 1;
    }
    latencies.push_back(timing->total_ms);
    on_a.push_back(timing->command_ms);
    past_a.push_back(timing->total_ms - timing->command_ms);
  }
  const double phase_s = std::chrono::duration<double>(Clock::now() - phase_start).count();
  const double rate = kMessages / phase_s;
  std::printf(
      "send_message on A to new-message on B, %d messages one at a time: median %.2f ms, p99 %.2f ms, "
      "max %.2f ms (%.0f messages/s)\n",
      kMessages, percentile(latencies, 0.5), percentile(latencies, 0.99), percentile(latencies, 1.0), rate);
  const double median = percentile(latencies, 0.5);
  std::printf("  p99 / median %.2f (goal <= 3), max / median %.2f (goal <= 10)\n", percentile(latencies, 0.99) / median,
              percentile(latencies, 1.0) / median);
  std::printf("  of which the command on A (stored, handed to gossip): median %.2f ms, p99 %.2f ms, max %.2f ms;"
              " the rest (gossip to B, B's store and event): median %.2f ms, p99 %.2f ms, max %.2f ms\n",
              percentile(on_a, 0.5), percentile(on_a, 0.99), percentile(on_a, 1.0), percentile(past_a, 0.5),
              percentile(past_a, 0.99), percentile(past_a, 1.0));

  // 2. The same rate for 60 s; B's events are taken as they come.
  const std::uint64_t a_rss_start = a.memory().first;
  const std::uint64_t b_rss_start = b.memory().first;
  const auto interval =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
  const auto start = Clock::now();
  auto next = start;
  int sent = 0, arrived = 0, lost_sends = 0;
  // Both resident sets at ten points of the run (every 10 s at least), to tell
  // a cache filling up to its bound from a steady growth.
  std::string series, anonymous = fmt::format(" {:.1f}/{:.1f}", mib(anonymous_bytes(a.pid())),
                                                mib(anonymous_bytes(b.pid())));
  const std::chrono::seconds sample_every = std::max<std::chrono::seconds>(10s, sustain / 10);
  auto sample_at = start + sample_every;
  while (Clock::now() - start < sustain) {
    if (Clock::now() >= sample_at) {
      series += fmt::format(" {:.0f}/{:.0f}", mib(a.memory().first), mib(b.memory().first));
      anonymous += fmt::format(" {:.1f}/{:.1f}", mib(anonymous_bytes(a.pid())), mib(anonymous_bytes(b.pid())));
      sample_at += sample_every;
    }
    std::this_thread::sleep_until(next);
    next += interval;
    if (a_bridge->invoke("send_message", {{"groupId", group}, {"text", fmt::format("sustained {}", sent)}})
            .ok) {
      ++sent;
    } else {
      ++lost_sends;
    }
    arrived += b_events->take_many("new-message", sent + 1, 0ms);
  }
  arrived += b_events->take_many("new-message", sent - arrived, 10s);
  const double held_s = std::chrono::duration<double>(Clock::now() - start).count();
  const auto [a_rss_end, a_peak] = a.memory();
  const auto [b_rss_end, b_peak] = b.memory();
  std::printf("sustained %.0f messages/s for %.0f s: %d sent (%d refused), %d arrived at B\n", rate, held_s,
              sent, lost_sends, arrived);
  std::printf("resident MiB (A/B) every %lld s:%s\n", static_cast<long long>(sample_every.count()),
              series.c_str());
  std::printf("of which anonymous (heap, stacks), MiB (A/B), at the start and then:%s\n", anonymous.c_str());
  std::printf("A resident: %.1f MiB at the start, %.1f MiB at the end (ratio %.2f); peak %.1f MiB\n",
              mib(a_rss_start), mib(a_rss_end),
              static_cast<double>(a_rss_end) / static_cast<double>(a_rss_start), mib(a_peak));
  std::printf("B resident: %.1f MiB at the start, %.1f MiB at the end (ratio %.2f); peak %.1f MiB\n",
              mib(b_rss_start), mib(b_rss_end),
              static_cast<double>(b_rss_end) / static_cast<double>(b_rss_start), mib(b_peak));
  return 0;
}

}  // namespace
}  // namespace quorbelle::desktop::testing

int main(int argc, char** argv) {
  using namespace quorbelle::desktop::testing;
  return benchmark_main(argc, argv, kDefaultSustain, "seconds to hold the rate", run);
}
