// Speed of the Vezuz HasCids answers, in one process: one node holds half of the
// 1,000 CIDs asked (250 as Vezuz fragment rows, 250 as stored media files) and
// answers HasCids requests of all 1,000 from four peers on the loopback, each peer
// with 4 requests in flight; requests answered per second, beside the same
// lookups done in-process one after another through Store::has_lethe_fragment and
// the media index (Store::get_media_path) alone. The ratio of the two rates is
// taken from this run (goal: at least 0.5), with the answering loop's statistics
// over the run (slow handlings, the longest handling). Built with the tree, never
// run by CI:
//   desktop_lethe_queries_benchmark [--requests N]   (default 400)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/base/sha256.h"
#include "core/log/log.h"
#include "core/media/media_store.h"
#include "core/store/store.h"
#include "core/testing/temp_dir.h"
#include "desktop/events/testing/events_fixture.h"
#include "desktop/network/command_handler.h"
#include "desktop/network/loop_events.h"
#include "p2p/tcp/dial_filter.h"

namespace quorbelle::events {
namespace {

using Clock = std::chrono::steady_clock;
using L = p2p::node::LetheQueryBehaviour;
using Q = wire::LetheQueryRequest;
using testing::EventNode;
using testing::on_strand;
using testing::wait_until;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// A peer that only asks: it counts the HasCids answers it gets.
network::SwarmEventHandler counting_handler(std::shared_ptr<std::atomic<std::size_t>> answers,
                                            std::shared_ptr<std::atomic<std::size_t>> failures) {
  return [answers, failures](p2p::SwarmEvent event, network::LoopContext& loop) -> runtime::Task<void> {
    auto* b = std::get_if<p2p::BehaviourEvent>(&event);
    auto* e = b && b->behaviour == "lethe_query" ? std::any_cast<L::Event>(&b->event) : nullptr;
    if (e) {
      if (auto* m = std::get_if<L::Message>(e); m && std::holds_alternative<L::OutboundResponse>(m->message)) {
        answers->fetch_add(1);
      } else if (std::holds_alternative<L::OutboundFailureEvent>(*e)) {
        failures->fetch_add(1);
      }
      co_return;
    }
    network::answer_unserved_request(event, loop);
  };
}

void run(std::size_t requests) {
  ::setenv(p2p::tcp::kAllowLoopbackEnv, "", 1);
  runtime::Runtime runtime(4);
  EventNode a(runtime);

  std::vector<std::string> asked;
  for (int i = 0; i < 1000; ++i) {
    const std::string seed = "benchmark piece " + std::to_string(i);
    if (i % 4 == 0) {
      asked.push_back(sha256_hex(Bytes(seed.begin(), seed.end())));
      if (!a.store().lethe().save_lethe_fragment(asked.back(), "image/jpeg", 1000, "", 0)) fail("fragment row");
    } else if (i % 4 == 1) {
      auto cid = media::store_media_bytes(a.data_dir(), Bytes(seed.begin(), seed.end()), "image/png");
      if (!cid) fail("media file: " + cid.error().message());
      asked.push_back(*cid);
    } else {
      asked.push_back(sha256_hex(Bytes(seed.begin(), seed.end())));
    }
  }

  // The same lookups in-process, one after another.
  const std::size_t bare_requests = std::max<std::size_t>(requests / 8, 10);
  std::size_t bare_held = 0;
  auto start = Clock::now();
  for (std::size_t r = 0; r < bare_requests; ++r) {
    for (const std::string& cid : asked) {
      auto fragment = a.store().lethe().has_lethe_fragment(cid);
      if (fragment && *fragment) {
        ++bare_held;
        continue;
      }
      auto path = a.store().media().get_media_path(cid);
      if (path && *path) ++bare_held;
    }
  }
  const double bare_rate = static_cast<double>(bare_requests) / seconds_since(start);

  auto answers = std::make_shared<std::atomic<std::size_t>>(0);
  auto failures = std::make_shared<std::atomic<std::size_t>>(0);
  std::vector<std::unique_ptr<network::testing::LoopNode>> peers;
  for (int i = 0; i < 4; ++i) {
    peers.push_back(std::make_unique<network::testing::LoopNode>(
        runtime, network::testing::LoopNodeOptions{.event_handler = counting_handler(answers, failures)}));
    (void)runtime.block_on(peers.back()->network().dial_address_confirmed(a.loop_node().tcp_address()));
    if (!wait_until([&] {
          return on_strand(peers.back()->strand(), [&] { return peers.back()->node().swarm->is_connected(a.peer()); });
        })) {
      fail("connect");
    }
  }
  constexpr std::size_t kInFlight = 4;
  const std::size_t rounds = std::max<std::size_t>(requests / (peers.size() * kInFlight), 1);
  std::uint64_t slow = 0;
  std::uint64_t max_ms = 0;
  start = Clock::now();
  for (std::size_t round = 0; round < rounds; ++round) {
    const std::size_t before = answers->load() + failures->load();
    for (auto& p : peers) {
      on_strand(p->strand(), [&] {
        for (std::size_t k = 0; k < kInFlight; ++k) {
          (void)network::send_lethe_query(*p->node().behaviour.lethe_query, a.peer(), Q{Q::HasCids{asked}});
        }
      });
    }
    const std::size_t expected = before + peers.size() * kInFlight;
    if (!wait_until([&] { return answers->load() + failures->load() >= expected; }, std::chrono::seconds(120))) {
      fail("answers did not come");
    }
    const auto [s, m] = on_strand(a.loop_node().strand(), [&] {
      const auto& stats = a.loop_node().loop().stats();
      return std::pair(stats.slow(), stats.max_ms());
    });
    slow = std::max(slow, s);
    max_ms = std::max(max_ms, m);
  }
  const double elapsed = seconds_since(start);
  const std::size_t served = rounds * peers.size() * kInFlight;
  const double served_rate = static_cast<double>(served) / elapsed;
  std::printf("HasCids of 1,000 CIDs (500 held: 250 fragment rows, 250 files), four peers, %zu in flight each\n",
              kInFlight);
  std::printf("  in-process Store::has_lethe_fragment + media index: %8.1f requests/s  (%zu requests, %zu held)\n",
              bare_rate, bare_requests, bare_held / bare_requests);
  std::printf("  answered to the four peers                       : %8.1f requests/s  (%zu requests, %zu failed)\n",
              served_rate, served, failures->load());
  std::printf("  ratio answered / in-process lookups: %.2f  (goal >= 0.50)\n", served_rate / bare_rate);
  std::printf("  answering loop: %llu slow handlings in the windows seen, longest %llu ms\n",
              static_cast<unsigned long long>(slow), static_cast<unsigned long long>(max_ms));
  peers.clear();
  ::unsetenv(p2p::tcp::kAllowLoopbackEnv);
}

}  // namespace
}  // namespace quorbelle::events

int main(int argc, char** argv) {
  std::size_t requests = 400;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--requests") == 0) requests = std::strtoull(argv[i + 1], nullptr, 10);
  }
  // Logged to a file as the application does.
  quorbelle::testing::TempDir log_dir;
  if (auto installed = quorbelle::log::install(quorbelle::log::LogConfig{.directory = log_dir.path()}); !installed) {
    std::fprintf(stderr, "log: %s\n", installed.error().message().c_str());
    return 1;
  }
  quorbelle::events::run(requests);
  quorbelle::log::shutdown();
  return 0;
}
