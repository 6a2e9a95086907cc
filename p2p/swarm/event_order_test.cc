// The order in which the swarm hands events to its owner, and the passes an
// observer sees on the way.
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "p2p/swarm/plain_upgrader_testing.h"
#include "p2p/swarm/swarm.h"
#include "p2p/swarm/swarm_testing.h"
#include "p2p/tcp/tcp_transport.h"

namespace p2p {
namespace {

namespace asio = boost::asio;

// A behaviour reduced to its name, which is the part the swarm needs to place it in the event
// order. The returned view points into label, so it is valid as long as this object lives.
struct Named final : Behaviour {
  explicit Named(std::string n) : label(std::move(n)) {}
  std::string_view name() const override { return label; }
  std::string label;
};

// Flattens passes and steps into one list of lines, so a test can compare the whole sequence at
// once, including steps that must not occur.
struct Recorder final : PollObserver {
  std::uint64_t begin_pass(std::size_t pending) override {
    // The counter goes up before it is printed, so the first pass is 1. The same number is
    // returned and comes back with each step of that pass.
    lines.push_back("pass " + std::to_string(++passes) + " pending=" + std::to_string(pending));
    return passes;
  }
  void step(PollStep step, std::uint64_t pass) override {
    // Indexed by the numeric value of PollStep: the entries must keep the enumerators' order, four
    // steps for each of the three sources. A new enumerator needs its label here, or the index
    // shifts or runs past the end.
    static const char* names[] = {"behaviour.poll", "behaviour Ready", "behaviour enter", "behaviour done",
                                  "pool.poll",      "pool Ready",      "pool enter",      "pool done",
                                  "transport.poll", "transport Ready", "transport enter", "transport done"};
    EXPECT_EQ(pass, passes);
    lines.push_back(names[static_cast<int>(step)]);
  }
  std::uint64_t passes = 0;
  std::vector<std::string> lines;
};

// A swarm with two behaviours, added as first and then second. No test body runs io, so whatever
// drain() returns was already available without waiting.
struct Fixture {
  explicit Fixture(PollObserver* observer = nullptr) {
    SwarmConfig config;
    config.poll_observer = observer;
    auto peer = PeerId::random();
    swarm = Swarm::create(io.get_executor(), peer, std::make_unique<tcp::TcpTransport>(io.get_executor()),
                          std::make_shared<testing::PlainUpgrader>(peer), config);
    swarm->add_behaviour(std::make_shared<Named>("first"));
    swarm->add_behaviour(std::make_shared<Named>("second"));
  }
  // Runs while both members still exist, so the swarm is let go before its io_context is
  // destroyed.
  ~Fixture() { testing::drop_swarm(io, swarm); }
  // What the owner gets now, one label per event ("<kind>" for the swarm's own).
  std::vector<std::string> drain() {
    std::vector<std::string> out;
    // Stops at the first empty result. The any_cast throws if a payload is not a std::string,
    // which is why tests send events through emit() below.
    while (auto event = swarm->try_next_event()) {
      if (auto* b = std::get_if<BehaviourEvent>(&*event)) {
        out.push_back(b->behaviour + ":" + std::any_cast<std::string>(b->event));
      } else if (std::holds_alternative<NewListenAddr>(*event)) {
        out.push_back("<listen>");
      } else {
        out.push_back("<other>");
      }
    }
    return out;
  }
  void emit(const std::string& behaviour, std::string what) {
    swarm->emit(BehaviourEvent{behaviour, std::any(std::move(what))});
  }
  // Declared before swarm so that it is constructed first and destroyed last; the swarm holds its
  // executor.
  asio::io_context io;
  std::shared_ptr<Swarm> swarm;
};

TEST(SwarmEventOrder, BehavioursInTheOrderTheyWereAddedEachInItsOwnOrder) {
  Fixture f;
  f.emit("second", "1");
  // No behaviour of this name was added, and its event comes out last although it was emitted
  // second.
  f.emit("unnamed", "2");
  f.emit("first", "3");
  f.emit("second", "4");
  f.emit("first", "5");
  EXPECT_EQ(f.drain(), (std::vector<std::string>{"first:3", "first:5", "second:1", "second:4", "unnamed:2"}));
}

TEST(SwarmEventOrder, ABehaviourEventNeverOvertakesAnEarlierListenerEvent) {
  Fixture f;
  f.emit("second", "before");
  // The listener event lands between the two emits and acts as a barrier. Without it, first:after
  // would come out ahead of second:before, as the test above shows.
  ASSERT_TRUE(f.swarm->listen_on(*Multiaddr::from_string("/ip4/127.0.0.1/tcp/0")));
  f.emit("first", "after");
  EXPECT_EQ(f.drain(), (std::vector<std::string>{"second:before", "<listen>", "first:after"}));
}

TEST(SwarmEventOrder, PassesAndStepsAsTheObserverSeesThem) {
  // Declared before the fixture, which keeps a bare pointer to it, so it outlives the swarm.
  Recorder r;
  Fixture f(&r);
  f.emit("second", "x");
  ASSERT_TRUE(f.swarm->listen_on(*Multiaddr::from_string("/ip4/127.0.0.1/tcp/0")));
  EXPECT_EQ(f.drain(), (std::vector<std::string>{"second:x", "<listen>"}));
  // A behaviour event costs two passes (staged, then returned), a transport event
  // two more, and the call that finds nothing one.
  EXPECT_EQ(r.lines, (std::vector<std::string>{
                         "pass 1 pending=0", "behaviour.poll", "behaviour Ready", "behaviour enter", "behaviour done",
                         "pass 2 pending=1",
                         "pass 3 pending=0", "behaviour.poll", "pool.poll", "transport.poll", "transport Ready",
                         "transport enter", "transport done",
                         "pass 4 pending=1",
                         "pass 5 pending=0", "behaviour.poll", "pool.poll", "transport.poll"}));
}

}  // namespace
}  // namespace p2p
