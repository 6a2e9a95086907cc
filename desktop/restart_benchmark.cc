// How soon two real quorbelle processes, in network namespaces of their own,
// talk again after a restart (the world of the restart test):
//   1. for each restart (SIGTERM, kill -9, the machine's link down 30 s with its
//      process killed behind it; of A, of B, of both), over TCP and QUIC and over
//      QUIC alone: the time from the restarted node's start to the first message
//      delivered each way, a message sent every 250 ms from that start on;
//   2. B away while A sends 1,000 messages to a group: the time from B's start to
//      the moment it holds all of them.
// Every figure comes from this one run. Without the rights to make network
// namespaces it refuses to run rather than start nodes outside them.
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "desktop/testing/restart_pair.h"

namespace quorbelle::desktop::testing {
namespace {

constexpr auto kAway = 30s;
constexpr auto kGiveUp = 120s;
constexpr int kMissed = 1000;

std::string seconds(const std::optional<Clock::duration>& d) {
  if (!d) return fmt::format("none within {} s", std::chrono::duration_cast<std::chrono::seconds>(kGiveUp).count());
  return fmt::format("{:.2f} s", std::chrono::duration<double>(*d).count());
}

int restart_table(bool quic_only) {
  RestartPair pair(quic_only);
  if (std::string failed = pair.start(); !failed.empty()) {
    std::fprintf(stderr, "%s\n", failed.c_str());
    return 1;
  }
  const char* transports = quic_only ? "QUIC alone" : "TCP and QUIC";
  for (RestartKind kind : {RestartKind::kStop, RestartKind::kKill, RestartKind::kLinkDown}) {
    for (Restarting who : {Restarting::kB, Restarting::kA, Restarting::kBoth}) {
      const std::string name = restart_name(kind, who);
      if (std::string failed = pair.restart(kind, who, kAway); !failed.empty()) {
        std::fprintf(stderr, "%s: %s\n", name.c_str(), failed.c_str());
        return 1;
      }
      const auto until = pair.started_at() + kGiveUp;
      std::vector<std::string> to_b, to_a;
      std::optional<Clock::duration> a_to_b, b_to_a;
      std::thread a_side([&] {
        a_to_b = first_delivery(pair.a(), pair.b(), pair.group(), "a->b " + name, pair.started_at(), until, to_b);
      });
      b_to_a = first_delivery(pair.b(), pair.a(), pair.group(), "b->a " + name, pair.started_at(), until, to_a);
      a_side.join();
      std::printf("%-12s %-18s start to first delivery: A->B %s, B->A %s\n", transports, name.c_str(),
                  seconds(a_to_b).c_str(), seconds(b_to_a).c_str());
      std::fflush(stdout);
      if (std::string failed = pair.settle(); !failed.empty()) std::fprintf(stderr, "%s: %s\n", name.c_str(), failed.c_str());
    }
  }
  return 0;
}

int catch_up() {
  RestartPair pair(false);
  if (std::string failed = pair.start(); !failed.empty()) {
    std::fprintf(stderr, "%s\n", failed.c_str());
    return 1;
  }
  pair.stop_b();
  auto bridge = pair.a().connection();
  for (int i = 0; i < kMissed; ++i) {
    if (!bridge->invoke("send_message", {{"groupId", pair.group()}, {"text", fmt::format("missed {}", i)}}).ok) {
      std::fprintf(stderr, "A refused message %d\n", i);
      return 1;
    }
  }
  const auto back = Clock::now();
  if (std::string failed = pair.start_b(); !failed.empty()) {
    std::fprintf(stderr, "B: %s\n", failed.c_str());
    return 1;
  }
  std::size_t held = 0;
  const bool all = wait_until(
      [&] {
        const auto texts = group_texts(pair.b(), pair.group(), 2 * kMissed);
        if (!texts) return false;
        held = 0;
        for (const auto& t : *texts) held += t.starts_with("missed ");
        return held >= static_cast<std::size_t>(kMissed);
      },
      kGiveUp);
  const double s = std::chrono::duration<double>(Clock::now() - back).count();
  if (all) {
    std::printf("catch-up of %d missed messages: %.2f s from B's start until it held all\n", kMissed, s);
  } else {
    std::printf("catch-up of %d missed messages: B held %zu after %.0f s\n", kMissed, held, s);
  }
  return 0;
}

}  // namespace
}  // namespace quorbelle::desktop::testing

int main(int argc, char** argv) {
  using namespace quorbelle::desktop::testing;
  if (!NamespacePair::available()) {
    std::fprintf(stderr, "needs root and the ip tool: whole nodes run only inside network namespaces\n");
    return 1;
  }
  // "table", "quic", "catchup" run one part; nothing runs them all.
  const std::string only = argc > 1 ? argv[1] : "";
  int rc = 0;
  if (only.empty() || only == "table") rc |= restart_table(false);
  if ((only.empty() || only == "quic") && std::system("nft --version >/dev/null 2>&1") == 0) rc |= restart_table(true);
  if (only.empty() || only == "catchup") rc |= catch_up();
  return rc;
}
