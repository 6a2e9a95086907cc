// Two real quorbelle processes in namespaces of their own, on a link addressed
// from a documentation range (TEST-NET-1): public enough for the address
// filters, which keep private ranges out of the saved peer lists, and routed
// nowhere. A knows B only from its "known_peers.txt". The link goes down with
// the connection killed on both ends (an unreachable peer's TCP connection would
// otherwise linger in both kernels and carry on afterwards, and the network loop
// closes only bootstrap connections after failed pings). A's rendezvous loop
// dials B while it is unreachable; the link comes back at once, and after its
// back-off the loop dials B again from the saved list and reaches it. The
// back-off's whole schedule is the loop's own test, on the manual clock: here
// one failed dial and its 60 s are enough to show the saved peer coming back.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/testing/temp_dir.h"
#include "desktop/testing/two_nodes.h"

namespace quorbelle::desktop::testing {
namespace {

using Wall = std::chrono::system_clock;

bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

std::vector<std::string> log_lines(const Node& node) {
  std::ifstream in(node.data_dir() / "quorbelle.log");
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The stamp a log line starts with ("YYYY-MM-DDTHH:MM:SS.uuuuuuZ", UTC).
std::optional<Wall::time_point> stamp_of(const std::string& line) {
  std::tm tm{};
  int micros = 0;
  if (std::sscanf(line.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%6dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &micros) != 7) {
    return std::nullopt;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return Wall::from_time_t(::timegm(&tm)) + std::chrono::microseconds(micros);
}

struct Tick {
  Wall::time_point at;
  int fired = 0;
  std::string line;
};

// The rendezvous loop's pass lines written from `since` on.
std::vector<Tick> ticks_since(const Node& node, Wall::time_point since) {
  std::vector<Tick> out;
  for (const std::string& line : log_lines(node)) {
    const auto at = stamp_of(line);
    const auto tick = line.find("[RENDEZVOUS] Tick: ");
    const auto fired = line.find("fired ");
    if (!at || *at < since || tick == std::string::npos || fired == std::string::npos) continue;
    out.push_back({*at, std::atoi(line.c_str() + fired + 6), line});
  }
  return out;
}

// The lines holding every one of `parts`, from `since` on.
std::vector<std::string> lines_with(const Node& node, const std::vector<std::string>& parts,
                                    Wall::time_point since = {}) {
  std::vector<std::string> out;
  for (const std::string& line : log_lines(node)) {
    const auto at = stamp_of(line);
    if (!at || *at < since) continue;
    bool all = true;
    for (const auto& p : parts) all = all && line.find(p) != std::string::npos;
    if (all) out.push_back(line);
  }
  return out;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

std::string describe(const std::vector<Tick>& ticks) {
  std::string out;
  for (const Tick& t : ticks) out += t.line + "\n";
  return out;
}

TEST(RendezvousNodesTest, ASavedPeerIsDialledAgainFromKnownPeersAfterItsLinkWasDown) {
  if (!NamespacePair::available()) {
    GTEST_SKIP() << "this machine does not let the test make network namespaces (needs root and the ip tool); "
                    "whole nodes are never run outside them";
  }
  NamespacePair net("192.0.2");
  ASSERT_TRUE(net.ok()) << "the namespaces and their link could not be made";
  quorbelle::testing::TempDir dir;
  Node a(net.name(0), dir.path(), dir / "a");
  Node b(net.name(1), dir.path(), dir / "b");
  const std::string filter = "QUORBELLE_LOG=quorbelle=info,libp2p=info,quorbelle_desktop::net_discovery=info";
  a.add_env(filter);
  b.add_env(filter);

  // A's store exists before its list is written: the first open of a store
  // clears the peer lists.
  ASSERT_TRUE(prepare_data_dir(a.data_dir(), {}));
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(a.wait_log("[SETUP] run_network_loop started"));
  a.stop();
  ASSERT_TRUE(prepare_data_dir(b.data_dir(), {}));
  ASSERT_TRUE(b.start());
  const auto b_peer = b.peer_id();
  const auto b_listen = b.tcp_listen_address(net.address(1));
  ASSERT_TRUE(b_peer && b_listen);
  const std::string b_address = *b_listen + "/p2p/" + *b_peer;
  std::ofstream(a.data_dir() / "known_peers.txt") << b_address << "\n";

  ASSERT_TRUE(a.start());
  const auto a_peer = a.peer_id();
  ASSERT_TRUE(a_peer);
  // A first dial that fails on a loaded machine is tried again by the rendezvous
  // loop after its 60 s back-off, so the wait covers one retry.
  ASSERT_TRUE(wait_until([&] { return connected_peers(a) >= 1 && connected_peers(b) >= 1; }, 150s))
      << "A did not reach B at its saved address " << b_address << "\n"
      << joined(lines_with(a, {"[RENDEZVOUS]"})) << joined(lines_with(a, {"CONNECTION"}))
      << joined(lines_with(a, {*b_peer}));
  ASSERT_FALSE(lines_with(a, {"CONNECTION OK [outbound] [DIRECT]", "peer " + *b_peer + " via " + b_address}).empty());
  // B saves where A listens as well, and would dial A itself once the link is
  // back; the test follows A's dials alone, so B forgets A's address.
  ASSERT_TRUE(b.wait_log("[PEER-PERSIST] Saved known peer: ", 30s));
  std::filesystem::remove(b.data_dir() / "known_peers.txt");

  // The loop's passes come 5 s after its start and then every 30 s: the link
  // goes down just before one, so the first dial to the unreachable B is at once.
  // (The log holds A's first start too: its last start is this one.)
  const auto started = lines_with(a, {"[RENDEZVOUS] Peer rendezvous loop started (tick=30s)"});
  ASSERT_EQ(started.size(), 2u);
  const auto loop_start = stamp_of(started.back());
  ASSERT_TRUE(loop_start);
  auto next_pass = *loop_start + 5s;
  while (next_pass < Wall::now() + 4s) next_pass += 30s;
  std::this_thread::sleep_until(next_pass - 2s);

  const auto down = Wall::now();
  ASSERT_TRUE(sh("ip -n " + net.name(0) + " link set " + net.device(0) + " down") &&
              sh("ip -n " + net.name(1) + " link set " + net.device(1) + " down"));
  ASSERT_TRUE(sh("ip netns exec " + net.name(0) + " ss -K -tn dst " + net.address(1)) &&
              sh("ip netns exec " + net.name(1) + " ss -K -tn dst " + net.address(0)));
  ASSERT_TRUE(wait_until([&] { return connected_peers(a) == 0 && connected_peers(b) == 0; }, 20s))
      << "the killed connection is still counted";
  // A pass that comes while A still counts the connection rightly dials no one;
  // on a loaded machine letting go of it can take longer than the 2 s above.
  const auto gone = Wall::now();
  // While B is unreachable A dials it, and the link comes back once that dial
  // has failed.
  ASSERT_TRUE(wait_until(
      [&] {
        const auto ticks = ticks_since(a, down);
        const bool dialled = std::any_of(ticks.begin(), ticks.end(), [](const Tick& t) { return t.fired > 0; });
        return dialled && !lines_with(a, {"CONNECTION FAILED [outbound]", *b_peer}, down).empty();
      },
      60s))
      << describe(ticks_since(a, down));
  ASSERT_TRUE(sh("ip -n " + net.name(0) + " link set " + net.device(0) + " up") &&
              sh("ip -n " + net.name(1) + " link set " + net.device(1) + " up"));
  const auto up = Wall::now();

  // Back-off after one failed dial: 60 s, two passes.
  ASSERT_TRUE(wait_until(
      [&] {
        return !lines_with(a, {"CONNECTION OK [outbound] [DIRECT]", "peer " + *b_peer + " via " + b_address}, up)
                    .empty();
      },
      120s))
      << describe(ticks_since(a, down));
  EXPECT_TRUE(wait_until([&] { return connected_peers(a) >= 1 && connected_peers(b) >= 1; }, 30s));

  // The passes that dialled B: the first after the link went down, while it was
  // down, and the one 60 s later that reached it; the pass between them skipped
  // B for its back-off.
  std::vector<Tick> dials;
  for (const Tick& t : ticks_since(a, down)) {
    if (t.fired > 0) dials.push_back(t);
  }
  ASSERT_EQ(dials.size(), 2u) << describe(ticks_since(a, down));
  for (const Tick& t : dials) {
    EXPECT_NE(t.line.find("1 saved known"), std::string::npos) << t.line;
    EXPECT_NE(t.line.find("fired 1 dials"), std::string::npos) << t.line;
  }
  EXPECT_LT(dials[0].at, gone + 31s) << describe(dials);
  EXPECT_LT(dials[0].at, up) << describe(dials);
  EXPECT_GE(dials[1].at - dials[0].at, 59s) << describe(dials);
  EXPECT_GT(dials[1].at, up) << describe(dials);
  EXPECT_FALSE(lines_with(a, {"[RENDEZVOUS] Tick: ", "skipped by backoff"}, down).empty());
  // A failed dial does not make B a dead peer.
  for (const Tick& t : ticks_since(a, down)) EXPECT_NE(t.line.find(" 0 skipped dead"), std::string::npos) << t.line;

  // It was A that came back, not B dialling in.
  EXPECT_TRUE(lines_with(b, {"CONNECTION OK [outbound]", *a_peer}, up).empty());
  a.stop();
  b.stop();
}

}  // namespace
}  // namespace quorbelle::desktop::testing
