// The registry's upkeep: the autosave in a child process killed while it writes,
// the prune and its census pairs at the 1800 s edge, and the warm-up's address
// filter against a recorded network loop, all on the manual clock.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/lethe/registry.h"
#include "core/testing/log_capture.h"
#include "core/testing/temp_dir.h"
#include "desktop/state/testing/state_fixture.h"
#include "desktop/tasks/lethe_registry.h"

// POSIX leaves it to the program to declare this variable. It is passed to posix_spawn so that the
// helper inherits the test's environment.
extern char** environ;

namespace quorbelle::desktop::tasks {
namespace {

using crypto::PeerId;
using quorbelle::testing::count_containing;
using quorbelle::testing::LogCapture;
using state::NetworkCommand;
using namespace std::chrono_literals;

// A file that can't be opened reads as an empty string.
std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The peer ids a registry file names, or nothing when it does not parse.
std::optional<std::set<std::string>> ids_in(const std::filesystem::path& p) {
  auto entries = lethe::parse_lethe_registry(read_all(p));
  if (!entries) return std::nullopt;
  std::set<std::string> out;
  // Collecting the ids in a set makes the comparison independent of the order of the records in
  // the file.
  for (const auto& e : *entries) out.insert(e.peer_id.to_base58());
  return out;
}

wire::LethePeer entry(const PeerId& id, std::uint64_t last_seen, std::vector<std::string> addrs = {}) {
  wire::LethePeer p{id};
  p.last_seen = last_seen;
  p.multiaddrs = std::move(addrs);
  return p;
}

// Each round starts the helper in its own directory, kills it and compares the ids left in the
// registry file with the two complete lists. A file cut short would fail to parse, and a mixture
// would equal neither list.
TEST(LetheRegistryAutosave, AKillWhileWritingLeavesTheOldOrTheNewFile) {
  quorbelle::testing::TempDir dir;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    const std::filesystem::path here = dir.path() / std::to_string(round);
    std::filesystem::create_directories(here);
    const std::filesystem::path file = here / "lethe_registry.json";
    std::string dir_arg = here.string();
    // posix_spawn wants an array of mutable char pointers ended by a null pointer, hence the cast
    // and data().
    char* argv[] = {const_cast<char*>(QB_LETHE_REGISTRY_CRASH_HELPER), dir_arg.data(), nullptr};
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, QB_LETHE_REGISTRY_CRASH_HELPER, nullptr, nullptr, argv, environ), 0);
    // The helper is saving once its first file is in place; it is killed at a
    // moment that moves from round to round, mostly inside a later write.
    const auto give_up = std::chrono::steady_clock::now() + 120s;
    while (!std::filesystem::exists(file) && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
    // The delay grows by 7 ms a round, from 3 ms in round 0 to 80 ms in round 11.
    std::this_thread::sleep_for(std::chrono::milliseconds(3 + 7 * round));
    ::kill(child, SIGKILL);
    // waitpid also reaps the child. The signal check rules out a helper that had already exited,
    // for instance after failing to write its reference files.
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the helper ended by itself";
    // The helper finishes both reference files before it starts the autosave, so they are complete
    // once the registry file exists.
    const auto a = ids_in(here / "a.json"), b = ids_in(here / "b.json");
    ASSERT_TRUE(a && b);
    // These sizes must match the ones the helper passes to make_registry.
    ASSERT_EQ(a->size(), 3000u);
    ASSERT_EQ(b->size(), 2000u);
    const auto found = ids_in(file);
    ASSERT_TRUE(found.has_value()) << "the registry file does not parse";
    EXPECT_TRUE(*found == *a || *found == *b) << found->size() << " entries";
  }
}

class LetheRegistryTasksTest : public ::testing::Test {
 protected:
  state::LetheRegistry registry_of(std::vector<wire::LethePeer> peers) {
    state::LetheRegistry out;
    for (auto& p : peers) {
      // The key is copied first because the record that holds it is moved in the same call.
      PeerId id = p.peer_id;
      out.emplace(std::move(id), std::move(p));
    }
    return out;
  }

  // Supplies the event loop, the manual clock and the network handle. Time moves only through
  // advance, and tasks run only while the loop is polled.
  state::testing::HandleFixture net;
};

// With now at 10000, the peer seen at 8200 is exactly 1800 s old and stays, and the one seen at
// 8199 goes. The one stamped 10100 lies in the future and must stay too, which an unsigned
// subtraction that wrapped round would break.
TEST_F(LetheRegistryTasksTest, PruneDropsPeersSeenMoreThanHalfAnHourAgoWithTheirReplicas) {
  const std::uint64_t now = 10'000;
  const PeerId edge = PeerId::random(), stale = PeerId::random(), future = PeerId::random();
  auto registry = std::make_shared<Registry>(
      registry_of({entry(edge, now - 1800), entry(stale, now - 1801), entry(future, now + 100)}));
  auto census = std::make_shared<ReplicaCensus>();
  const std::string only_stale(64, 'a'), shared(64, 'b');
  census->with([&](auto& c) {
    // One key is held by the stale peer alone and must vanish; the other is shared and must
    // survive with the edge peer as its only holder.
    c[only_stale] = {stale};
    c[shared] = {stale, edge};
  });
  RegistryPrune prune{registry, census, &net.clock, [&] { return now; }};
  net.loop.spawn(run_lethe_registry_prune(prune));
  // This poll brings the task to its first sleep before the clock moves, so the 60 s are counted
  // from the starting time.
  net.loop.poll();
  net.clock.advance(59s);
  net.loop.poll();
  EXPECT_EQ(registry->try_lock().value()->size(), 3u);  // not yet
  net.clock.advance(1s);
  // Polls until nothing is left to run, as the woken task may need several steps to finish the
  // prune and go back to sleep.
  while (net.loop.poll() > 0) {
  }
  std::set<PeerId> left;
  {
    auto guard = registry->try_lock();
    ASSERT_TRUE(guard);
    for (const auto& item : **guard) left.insert(item.first);
  }
  EXPECT_EQ(left, (std::set<PeerId>{edge, future}));
  census->with([&](auto& c) {
    EXPECT_FALSE(c.contains(only_stale));
    EXPECT_EQ(c.at(shared), state::PeerSet{edge});
  });
}

// The single peer is 100 s old (seen at 500, now 600), so the prune drops nothing and must finish
// while another thread holds the census lock.
TEST_F(LetheRegistryTasksTest, APruneThatRemovesNothingNeverTakesTheCensusLock) {
  auto registry = std::make_shared<Registry>(registry_of({entry(PeerId::random(), 500)}));
  auto census = std::make_shared<ReplicaCensus>();
  // held shows that the thread really owns the lock before the prune starts; release lets it go at
  // the end.
  std::atomic<bool> held{false}, release{false};
  std::thread holder([&] {
    census->with([&](auto&) {
      held = true;
      while (!release) std::this_thread::sleep_for(1ms);
    });
  });
  while (!held) std::this_thread::sleep_for(1ms);
  RegistryPrune prune{registry, census, &net.clock, [] { return std::uint64_t{600}; }};
  auto done = state::testing::start_void(net.loop, prune_lethe_registry_once(prune));
  const auto give_up = std::chrono::steady_clock::now() + 5s;
  while (!*done && std::chrono::steady_clock::now() < give_up) {
    if (net.loop.poll() == 0) std::this_thread::sleep_for(1ms);
  }
  // An EXPECT, not an ASSERT: leaving the test here would destroy a thread not yet joined, which
  // terminates the process.
  EXPECT_TRUE(*done) << "the prune waited for the census lock";
  release = true;
  holder.join();
}

TEST_F(LetheRegistryTasksTest, WarmUpGivesPublicAddressesToTheDhtAndDialsOnlyDirectOnes) {
  // Keeps the commands in the order they arrive, so the checks also cover the DHT being told of an
  // address before it is dialled.
  std::vector<std::pair<std::string, std::string>> sent;  // (command, address)
  net.serve([&](NetworkCommand& c) {
    if (auto* k = std::get_if<NetworkCommand::KadAddAddress>(&c.kind)) sent.emplace_back("kad", k->addr.to_string());
    if (auto* d = std::get_if<NetworkCommand::Dial>(&c.kind)) sent.emplace_back("dial", d->addr.to_string());
  });
  const PeerId own = PeerId::random(), relayed_only = PeerId::random(), open = PeerId::random();
  const PeerId relay = PeerId::random();
  // The address in front of the circuit is not a private one, so the text passes the private
  // filter and only the relay check keeps it from being dialled.
  const std::string circuit = "/ip4/198.51.100.7/tcp/4001/p2p/" + relay.to_base58() + "/p2p-circuit";
  const std::string direct = "/ip4/198.51.100.9/tcp/4001";
  auto run = [&](state::LetheRegistry reg) {
    auto registry = std::make_shared<Registry>(std::move(reg));
    auto dialled = state::testing::start(net.loop, run_lethe_warmup({registry, *net.handle, own, &net.clock}));
    net.loop.poll();
    // 1900 ms must not be enough; the further 100 ms complete the 2 s delay.
    net.clock.advance(1900ms);
    net.loop.poll();
    EXPECT_FALSE(dialled->has_value());
    net.clock.advance(100ms);
    while (net.loop.poll() > 0) {
    }
    // 999 stands for a task that has not finished and matches none of the expected counts.
    return dialled->value_or(999);
  };

  // Empties the log capture, so the later counts see only lines from these runs.
  LogCapture::instance().take();
  EXPECT_EQ(run({}), 0u);
  EXPECT_TRUE(sent.empty());
  // A private address and a relayed one: the DHT learns the relayed one, nothing
  // is dialled, nothing logged.
  EXPECT_EQ(run(registry_of({entry(relayed_only, 1, {"/ip4/192.168.1.20/tcp/4001", circuit})})), 0u);
  EXPECT_EQ(sent, (std::vector<std::pair<std::string, std::string>>{{"kad", circuit}}));
  EXPECT_EQ(count_containing(LogCapture::instance().take(), "Warm-up"), 0);
  sent.clear();
  // The own entry has an address that could be dialled, so skipping it shows in the result. The
  // unreadable text must not stop the address after it from being used.
  EXPECT_EQ(run(registry_of({entry(own, 1, {direct}), entry(open, 1, {"not an address", direct})})), 1u);
  EXPECT_EQ(sent, (std::vector<std::pair<std::string, std::string>>{{"kad", direct}, {"dial", direct}}));
  EXPECT_EQ(count_containing(LogCapture::instance().take(),
                             "[LETHE] Warm-up cold-start: 1 Vezuz(s) conocidos pre-conectados desde disco"),
            1);

  // A flooded registry: 40 peers of 3 direct addresses each. Every address
  // reaches the DHT; only kMaxWarmupDials are dialled.
  sent.clear();
  std::vector<wire::LethePeer> many;
  for (int p = 0; p < 40; ++p) {
    std::vector<std::string> addrs;
    // Gives hosts 1 to 40 with ports 4001 to 4003, 120 different addresses.
    for (int a = 0; a < 3; ++a) addrs.push_back(fmt::format("/ip4/198.51.100.{}/tcp/{}", p + 1, 4001 + a));
    many.push_back(entry(PeerId::random(), 1, addrs));
  }
  // 32 dials at three per peer cover ten peers fully and two addresses of an eleventh, so the
  // division rounds up: (32 + 2) / 3 = 11. The order of the map doesn't matter, since the peers
  // all have three addresses.
  EXPECT_EQ(run(registry_of(many)), (kMaxWarmupDials + 2) / 3);
  std::size_t kad = 0, dials = 0;
  // The conditional yields the chosen counter itself, so the increment lands on kad or on dials.
  for (const auto& [kind, addr] : sent) (kind == "kad" ? kad : dials)++;
  EXPECT_EQ(kad, 120u);
  EXPECT_EQ(dials, kMaxWarmupDials);
}

}  // namespace
}  // namespace quorbelle::desktop::tasks
