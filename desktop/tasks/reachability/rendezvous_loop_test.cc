// The rendezvous loop on a recorded network loop, a manual clock and a real
// "known_peers.txt": which peers each pass dials, and when they may be dialled
// again.
#include "desktop/tasks/reachability/rendezvous_loop.h"

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/runtime/runtime.h"
#include "core/testing/log_capture.h"
#include "core/testing/temp_dir.h"
#include "desktop/state/testing/state_fixture.h"

namespace quorbelle::desktop::tasks {
namespace {

using namespace std::chrono_literals;
using crypto::PeerId;
using state::NetworkCommand;

class RendezvousTest : public ::testing::Test {
 protected:
  RendezvousTest() {
    inputs_.peer_health = std::make_shared<state::Locked<network::PeerHealthTable>>();
    inputs_.lethe_registry = std::make_shared<state::AsyncLocked<state::LetheRegistry>>();
    inputs_.clock = &net_.clock;
    net_.serve([this](NetworkCommand& c) {
      if (auto* g = std::get_if<NetworkCommand::GetConnectedPeers>(&c.kind)) {
        (void)g->reply.send(std::vector<PeerId>(connected_.begin(), connected_.end()));
      } else if (auto* d = std::get_if<NetworkCommand::Dial>(&c.kind)) {
        dialled_.push_back(d->addr.to_string());
      } else if (auto* p = std::get_if<NetworkCommand::DialPeer>(&c.kind)) {
        dialled_peers_.push_back(p->peer);
      }
    });
  }

  // Turns the loop until `done`, letting blocking work come back to it.
  bool run_until(const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
      if (net_.loop.poll() == 0) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(1ms);
      }
    }
    return true;
  }
  RendezvousPass pass(Rendezvous& r) {
    auto out = state::testing::start(net_.loop, r.pass());
    EXPECT_TRUE(run_until([&] { return out->has_value(); }));
    while (net_.loop.poll() > 0) {
    }
    return out->value_or(RendezvousPass{});
  }
  static std::string address(const PeerId& peer, int host = 1) {
    return "/ip4/203.0.113." + std::to_string(host) + "/tcp/4001/p2p/" + peer.to_base58();
  }
  void save(const std::vector<std::string>& addresses) {
    std::ofstream out(dir_ / "known_peers.txt");
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    for (std::size_t i = 0; i < addresses.size(); ++i) out << (i ? "\n" : "") << now.count() << "|" << addresses[i];
  }
  std::vector<std::string> take_dials() { return std::exchange(dialled_, {}); }

  quorbelle::testing::TempDir dir_;
  state::testing::HandleFixture net_;
  RendezvousInputs inputs_{.data_dir = dir_.path(), .network = *net_.handle};
  std::vector<PeerId> connected_;
  std::vector<std::string> dialled_;
  std::vector<PeerId> dialled_peers_;
};

TEST_F(RendezvousTest, APassDialsAtMostTwelveSavedPeersFirst) {
  std::vector<std::string> lines;
  for (int i = 0; i < 20; ++i) lines.push_back(address(PeerId::random(), i + 1));
  save(lines);
  Rendezvous r(inputs_);
  r.on_target(PeerId::random());
  const RendezvousPass p = pass(r);
  EXPECT_EQ(p.fired, 12u);
  EXPECT_EQ(take_dials(), std::vector<std::string>(lines.begin(), lines.begin() + 12));
  EXPECT_TRUE(dialled_peers_.empty());
  EXPECT_EQ(p.saved, 20u);
  EXPECT_EQ(p.targets, 1u);
}

TEST_F(RendezvousTest, AnUnreachablePeerWaitsLongerAfterEachDial) {
  const PeerId peer = PeerId::random();
  save({address(peer)});
  Rendezvous r(inputs_);
  std::vector<int> dialled_at;
  for (int t = 0; t <= 5000; t += 30) {
    if (pass(r).fired == 1) dialled_at.push_back(t);
    net_.clock.advance(30s);
  }
  // Waits of 60, 180, 300 and 600 s, then 1,800 s, on passes every 30 s.
  EXPECT_EQ(dialled_at, (std::vector<int>{0, 60, 240, 540, 1140, 2940, 4740}));
  EXPECT_EQ(r.backoff().at(peer).attempts, 7u);
}

// A pass a moment early after the dial (its predecessor ran a little late) still
// ends a wait that is a whole number of passes; a second early does not.
TEST_F(RendezvousTest, APassAMomentEarlyStillEndsTheWait) {
  const PeerId peer = PeerId::random();
  save({address(peer)});
  Rendezvous r(inputs_);
  EXPECT_EQ(pass(r).fired, 1u);
  net_.clock.advance(58s);
  EXPECT_EQ(pass(r).fired, 0u);
  net_.clock.advance(1950ms);
  EXPECT_EQ(pass(r).fired, 1u);
}

TEST_F(RendezvousTest, AConnectedPeerLosesItsBackoffAndOldEntriesAreForgotten) {
  const PeerId peer = PeerId::random();
  save({address(peer), address(peer, 2)});
  Rendezvous r(inputs_);
  RendezvousPass p = pass(r);
  EXPECT_EQ(p.fired, 1u);  // the second address of the same peer waits
  EXPECT_EQ(p.skipped_backoff, 1u);
  connected_ = {peer};
  net_.clock.advance(30s);
  EXPECT_EQ(pass(r).fired, 0u);
  EXPECT_TRUE(r.backoff().empty());
  connected_.clear();
  net_.clock.advance(30s);
  EXPECT_EQ(pass(r).fired, 1u);  // dialled at once again

  // Three hours after its last dial an entry goes at the end of the pass.
  save({});
  net_.clock.advance(10799s);
  EXPECT_EQ(pass(r).tracked, 1u);
  net_.clock.advance(1s);
  EXPECT_EQ(pass(r).tracked, 0u);
}

TEST_F(RendezvousTest, ARuntimeTargetKeepsABackoffOfTwoDialsAndForgetsOneOfOne) {
  const PeerId twice = PeerId::random();
  Rendezvous r(inputs_);
  r.on_target(twice);
  EXPECT_EQ(pass(r).fired, 1u);
  net_.clock.advance(60s);
  EXPECT_EQ(pass(r).fired, 1u);
  r.on_target(twice);  // two dials: the wait of 180 s stays
  EXPECT_EQ(r.backoff().at(twice).attempts, 2u);
  RendezvousPass p = pass(r);
  EXPECT_EQ(p.fired, 0u);
  EXPECT_EQ(p.skipped_backoff, 1u);

  // A target dialled once and seen again starts without a wait.
  const PeerId once = PeerId::random();
  r.on_target(once);
  EXPECT_EQ(pass(r).fired, 1u);
  r.on_target(once);
  EXPECT_FALSE(r.backoff().contains(once));
  EXPECT_EQ(pass(r).fired, 1u);
  EXPECT_EQ(dialled_peers_, (std::vector<PeerId>{twice, twice, once, once}));
  EXPECT_TRUE(dialled_.empty());
}

TEST_F(RendezvousTest, InfrastructureStorageAndDeadPeersAreLeftAlone) {
  const PeerId bootstrap = PeerId::random();
  const PeerId nerve = PeerId::random();
  const PeerId storage = PeerId::random();
  const PeerId dead = PeerId::random();
  inputs_.network.bootstrap_peer_ids->with([&](state::StringSet& s) { s.insert(bootstrap.to_base58()); });
  inputs_.network.nerve_peer_ids->with([&](state::StringSet& s) { s.insert(nerve.to_base58()); });
  auto registered = state::testing::start_void(net_.loop, [](auto registry, PeerId p) -> runtime::Task<void> {
    auto guard = co_await registry->lock();
    if (guard) (**guard).insert_or_assign(p, wire::LethePeer{.peer_id = p});
  }(inputs_.lethe_registry, storage));
  ASSERT_TRUE(run_until([&] { return *registered; }));
  inputs_.peer_health->with([&](network::PeerHealthTable& t) {
    t.get_or_create(dead, net_.clock.now()).backoff_until = net_.clock.now() + 100s;
  });
  save({address(bootstrap), address(nerve, 2), address(storage, 3), address(dead, 4)});
  Rendezvous r(inputs_);
  for (const PeerId& p : {bootstrap, nerve, storage}) r.on_target(p);
  quorbelle::testing::LogCapture::instance().take();
  RendezvousPass p = pass(r);
  EXPECT_EQ(p.fired, 0u);
  EXPECT_EQ(p.skipped_dead, 1u);
  EXPECT_TRUE(r.targets().empty());  // the excluded targets leave the set
  EXPECT_TRUE(dialled_.empty());
  EXPECT_TRUE(dialled_peers_.empty());
  net_.clock.advance(99s);
  EXPECT_EQ(pass(r).skipped_dead, 1u);
  net_.clock.advance(1s);  // the eviction ends at its own instant
  EXPECT_EQ(pass(r).fired, 1u);
  EXPECT_EQ(take_dials(), std::vector<std::string>{address(dead, 4)});

  // A pass with nothing to do logs nothing.
  connected_ = {dead};
  quorbelle::testing::LogCapture::instance().take();
  net_.clock.advance(30s);
  pass(r);
  EXPECT_EQ(quorbelle::testing::count_containing(quorbelle::testing::LogCapture::instance().take(), "[RENDEZVOUS] Tick"), 0);
}

TEST_F(RendezvousTest, TheLoopStartsAfterFiveSecondsAndDialsTargetsAtItsTicks) {
  auto [tx, rx] = runtime::unbounded_channel<PeerId>();
  inputs_.targets = std::move(rx);
  quorbelle::testing::LogCapture::instance().take();
  net_.loop.spawn(run_rendezvous_loop(std::move(inputs_)));
  while (net_.loop.poll() > 0) {
  }
  EXPECT_EQ(quorbelle::testing::count_containing(quorbelle::testing::LogCapture::instance().take(),
                                                 "[RENDEZVOUS] Peer rendezvous loop started (tick=30s)"),
            1);
  const PeerId target = PeerId::random();
  ASSERT_TRUE(tx.send(target));
  // The loop is back at its wait (its pass, blocking work included, is over) once
  // nothing is left to run and it sleeps on the clock again.
  auto settled = [&] { return net_.loop.poll() == 0 && net_.clock.sleepers() >= 1; };
  auto advance = [&](std::chrono::seconds d) {
    for (auto s = 0s; s < d; s += 1s) {
      net_.clock.advance(1s);
      ASSERT_TRUE(run_until(settled));
    }
  };
  ASSERT_TRUE(run_until(settled));
  advance(4s);
  EXPECT_TRUE(dialled_peers_.empty());
  advance(1s);
  EXPECT_EQ(dialled_peers_, std::vector<PeerId>{target});
  advance(29s);
  EXPECT_EQ(dialled_peers_.size(), 1u);
  advance(31s);  // the wait of 60 s has passed at the second tick after
  EXPECT_EQ(dialled_peers_.size(), 2u);
  // Nothing of the loop is left running on the blocking pool when the test ends.
  ASSERT_TRUE(run_until(settled));
}

}  // namespace
}  // namespace quorbelle::desktop::tasks
