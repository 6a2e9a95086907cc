/*
 * Checks which lines SwarmPollTrace emits for a given switch and log filter, and tests the small
 * helpers for the environment value, relay-hop support and event labels. Traced wires a trace to a
 * logger whose sink, Lines, appends to a vector; a test drives passes through the trace and then
 * calls take() to compare what arrived. Each Traced has its own counter, so pass numbers start at
 * 1 in each case.
 */
#include "p2p/node/swarm_trace.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "p2p/node/identifiers.h"
#include "p2p/node/node_behaviour.h"

namespace p2p::node {
namespace {

namespace log = quorbelle::log;

class Lines final : public log::LineSink {
 public:
  explicit Lines(std::vector<std::string>& out) : out_(out) {}
  void write(std::string_view line) override {
    std::lock_guard guard(lock_);
    // Only the message: what follows the target.
    auto at = line.find("libp2p_swarm");
    // Skips the 14 characters of "libp2p_swarm: " from where the target begins, which drops the
    // varying text before it. A line without the target is kept whole, so it shows up as a
    // mismatch.
    out_.emplace_back(at == std::string_view::npos ? line : line.substr(at + std::string_view("libp2p_swarm: ").size()));
  }
  void flush() override {}

 private:
  std::mutex lock_;
  std::vector<std::string>& out_;
};

struct Traced {
  Traced(bool trace_switch, const char* filter)
      : logger(log::Filter::parse_lenient(filter), std::make_unique<Lines>(lines), 10000),
        trace(counter, [trace_switch] { return trace_switch; }, &logger) {}
  std::vector<std::string> take() {
    // Flush first, so that lines still held by the writer reach the vector before it is taken. The
    // exchange leaves it empty, and the next take() returns only newer lines.
    logger.writer().flush();
    return std::exchange(lines, {});
  }
  // Declared ahead of logger and trace, which refer to lines and counter: members are built in
  // this order and destroyed in reverse.
  std::vector<std::string> lines;
  std::atomic<std::uint64_t> counter{0};
  log::Logger logger;
  SwarmPollTrace trace;
};

// One pass that hands a behaviour event on, as the swarm reports it.
void behaviour_pass(SwarmPollTrace& t) {
  auto n = t.begin_pass(0);
  for (auto s : {PollStep::kBehaviourPoll, PollStep::kBehaviourReady, PollStep::kHandleBehaviourEnter,
                 PollStep::kHandleBehaviourDone}) {
    t.step(s, n);
  }
}

TEST(SwarmTrace, LinesBySwitchAndFilter) {
  struct Case {
    bool trace_switch;
    const char* filter;
    std::vector<std::string> lines;
  } cases[] = {
      {false, "libp2p=info", {}},
      {true, "libp2p=info", {}},
      {false, "libp2p=debug", {"[SWARM-POLL] behaviour Ready (iter 1)"}},
      {true, "libp2p=debug",
       {"[SWARM-STEP] behaviour.poll enter (iter 1)", "[SWARM-POLL] behaviour Ready (iter 1)",
        "[SWARM-STEP] handle_behaviour_event enter (iter 1)", "[SWARM-STEP] handle_behaviour_event done (iter 1)"}},
  };
  for (const auto& c : cases) {
    Traced t(c.trace_switch, c.filter);
    behaviour_pass(t.trace);
    EXPECT_EQ(t.take(), c.lines) << c.trace_switch << " " << c.filter;
  }
}

TEST(SwarmTrace, ALineEveryThousandPassesWhateverTheSwitch) {
  Traced t(false, "libp2p=info");
  // Stops one pass short of 2000, so only pass 1000 has produced a line; the next call must return
  // 2000 and report its own pending count, 3.
  for (int i = 0; i < 1999; ++i) (void)t.trace.begin_pass(0);
  EXPECT_EQ(t.take(), (std::vector<std::string>{"[SWARM-POLL] 1000 iters (pending_swarm_events=0)"}));
  EXPECT_EQ(t.trace.begin_pass(3), 2000u);
  EXPECT_EQ(t.take(), (std::vector<std::string>{"[SWARM-POLL] 2000 iters (pending_swarm_events=3)"}));
}

TEST(SwarmTrace, SwitchIsAskedOnceAtTheFirstPass) {
  int asked = 0;
  std::atomic<std::uint64_t> counter{0};
  // The switch counts its calls: none at construction, then one for five passes, so the answer is
  // remembered.
  SwarmPollTrace t(counter, [&] { return ++asked > 0; });
  EXPECT_EQ(asked, 0);
  for (int i = 0; i < 5; ++i) (void)t.begin_pass(0);
  EXPECT_EQ(asked, 1);
}

TEST(SwarmTrace, EnvironmentValues) {
  EXPECT_FALSE(swarm_trace_value_enables(nullptr));
  EXPECT_TRUE(swarm_trace_value_enables(""));
  // The value is not read as a boolean, so "0" enables too. The bytes 0xff 0xfe can never occur in
  // UTF-8, and they do not.
  EXPECT_TRUE(swarm_trace_value_enables("0"));
  EXPECT_TRUE(swarm_trace_value_enables("sí"));
  EXPECT_FALSE(swarm_trace_value_enables("\xff\xfe"));
}

TEST(NodeIdentifiers, RelayHopAndLabels) {
  EXPECT_TRUE(supports_relay_hop({"/ipfs/id/1.0.0", "/qrbl3/circuit/relay/0.2.0/hop"}));
  // The match is exact: another prefix or a trailing slash is not relay hop support.
  EXPECT_FALSE(supports_relay_hop({"/libp2p/circuit/relay/0.2.0/hop", "/qrbl3/circuit/relay/0.2.0/hop/"}));
  EXPECT_FALSE(supports_relay_hop({}));
  EXPECT_EQ(kRelayHopProtocol.size(), 30u);
  EXPECT_EQ(kRelayStopProtocol.size(), 31u);
  EXPECT_EQ(kMdnsServiceNameQualified.size(), 18u);
  EXPECT_EQ(event_label("nerve_sync"), "behaviour_other");
  EXPECT_EQ(event_label("relay_server"), "behaviour_other");
  EXPECT_EQ(event_label("thumbs_sync"), "thumbs_sync");
}

}  // namespace
}  // namespace p2p::node
