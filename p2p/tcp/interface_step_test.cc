/*
 * Exercises how a TCP listener turns interface events into address changes: those of its own
 * family come out with the listening port, the others are dropped with sparse logging. The step
 * function is driven first with scripted events, then real listeners on an io_context are asked
 * for their changes, the last one inside a network namespace where addresses come and go. The log
 * capture is shared, so the tests that check it empty it before looking at what a step wrote.
 */
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/testing/log_capture.h"
#include "p2p/tcp/loopback_testing.h"
#include "p2p/tcp/tcp_transport.h"
#include "p2p/transport/interface_events_testing.h"
#include "p2p/transport/netns_testing.h"

namespace p2p::tcp {
namespace {

namespace asio = boost::asio;
using quorbelle::testing::count_containing;
using quorbelle::testing::LogCapture;
using Scripted = p2p::testing::ScriptedInterfaceEvents;

TEST(TcpInterfaceStepTest, OwnFamilyIsReportedAndTheOtherDropped) {
  struct Case {
    const char* name;
    std::vector<std::pair<bool, const char*>> script;  // (up, address)
    bool listener_v4;
    const char* change;  // "+addr", "-addr" or nullptr for nothing ready
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {"up of our family", {{true, "192.168.1.23"}}, true, "+/ip4/192.168.1.23/tcp/4001", {}},
      {"down of our family", {{false, "10.0.0.1"}}, true, "-/ip4/10.0.0.1/tcp/4001", {}},
      {"ipv6 listener", {{true, "10.0.0.1"}, {true, "2001:db8::5"}}, false, "+/ip6/2001:db8::5/tcp/4001",
       {"[IF-WATCH-SPIN] evento Up descartado (familia no casa): 10.0.0.1 (listener ListenerId(7))"}},
      // Only the first drop of a step is logged below a thousand.
      {"two drops then ours", {{true, "2001:db8::1"}, {false, "2001:db8::2"}, {true, "127.0.0.1"}}, true,
       "+/ip4/127.0.0.1/tcp/4001",
       {"[IF-WATCH-SPIN] evento Up descartado (familia no casa): 2001:db8::1 (listener ListenerId(7))"}},
      {"a down dropped", {{false, "::1"}}, true, nullptr,
       {"[IF-WATCH-SPIN] evento Down descartado (familia no casa): ::1 (listener ListenerId(7))"}},
      {"nothing ready", {}, true, nullptr, {}},
  };
  auto& lines = LogCapture::instance();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Discards what earlier cases or tests logged, since the number of lines is compared exactly
    // below.
    lines.take();
    Scripted events;
    for (const auto& [up, ip] : c.script) up ? events.up(ip) : events.down(ip);
    // The port 4001 reappears in the expected addresses, and the id 7 in the "ListenerId(7)" of
    // the expected log lines.
    auto change = tcp_interface_step(events, c.listener_v4, 4001, 7);
    if (c.change == nullptr) {
      EXPECT_FALSE(change);
    } else {
      // There are two layers to check: the outer one says that the step produced something, the
      // inner one whether that is a change or a watcher error.
      ASSERT_TRUE(change && *change);
      EXPECT_EQ((*change)->up, c.change[0] == '+');
      // Skips the leading sign, which the line above has already compared.
      EXPECT_EQ((*change)->address.to_string(), c.change + 1);
    }
    auto logged = lines.take();
    ASSERT_EQ(logged.size(), c.warnings.size());
    for (std::size_t i = 0; i < logged.size(); ++i) {
      EXPECT_NE(logged[i].find(" INFO libp2p_tcp: " + c.warnings[i]), std::string::npos) << logged[i];
    }
  }
}

// Unlike QUIC's step, TCP's counts the events it draws, not its passes: 9,999
// dropped events hold no spin, the 10,000th is one.
TEST(TcpInterfaceStepTest, AFloodSpinsEveryTenThousandEventsDrawn) {
  auto& lines = LogCapture::instance();
  lines.take();
  Scripted events;
  // IPv6 events for an IPv4 listener, so the step drops them all and ends with nothing to report.
  events.up("fe80::1", 9999);
  EXPECT_FALSE(tcp_interface_step(events, true, 1, 3));
  auto logged = lines.take();
  EXPECT_EQ(count_containing(logged, "evento Up descartado"), 10);  // events 1, 1001, ..., 9001
  EXPECT_EQ(count_containing(logged, "poll_if_addr"), 0);

  events.up("fe80::1", 10000);
  events.up("10.1.2.3");
  auto change = tcp_interface_step(events, true, 1, 3);
  ASSERT_TRUE(change && *change);
  EXPECT_EQ((*change)->address.to_string(), "/ip4/10.1.2.3/tcp/1");
  logged = lines.take();
  EXPECT_EQ(count_containing(logged, "[IF-WATCH-SPIN] tcp poll_if_addr 10000 iters sin ceder (listener ListenerId(3))"),
            1);
  // The wider search rules out a second spin line with a different number in it.
  EXPECT_EQ(count_containing(logged, "poll_if_addr"), 1);

  // A watcher error ends the step with it, counted like any event drawn.
  events.script.push_back(Result<InterfaceEvent>(quorbelle::io_error("netlink gone")));
  // Queued behind the error: the step must stop at the error instead of going on to this usable
  // address.
  events.up("10.0.0.1");
  change = tcp_interface_step(events, true, 1, 3);
  ASSERT_TRUE(change);
  ASSERT_FALSE(*change);
  EXPECT_EQ(change->error().message(), "netlink gone");
}

TEST(TcpInterfaceStepTest, AnUnspecifiedListenerReportsTheHostsAddresses) {
  asio::io_context io;
  // Port 0 lets the kernel pick a free port, which is read back below to build the expected
  // address.
  auto listener = TcpListener::bind(io.get_executor(), *Multiaddr::from_string("/ip4/0.0.0.0/tcp/0"), {}, 5);
  ASSERT_TRUE(listener);
  auto port = (*listener)->local_endpoint().port();
  // Every host has its loopback address; it comes among the present ones.
  bool saw_loopback = false;
  // Each wait yields one change, and the loopback address may come after those of other
  // interfaces, so the loop keeps asking, but for no more than 64 changes.
  for (int i = 0; i < 64 && !saw_loopback; ++i) {
    auto change = testing::run(io, (*listener)->next_address_change(), std::chrono::seconds(10));
    ASSERT_TRUE(change) << change.error().message();
    EXPECT_TRUE(change->up);
    EXPECT_TRUE(change->address.ip()->is_v4());
    saw_loopback = change->address.to_string() == fmt::format("/ip4/127.0.0.1/tcp/{}", port);
  }
  EXPECT_TRUE(saw_loopback);
  (*listener)->close();
  // Once the listener is closed, asking for a change must end with kClosed rather than wait for
  // news that will not come.
  auto closed = testing::run(io, (*listener)->next_address_change());
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().code(), quorbelle::ErrorCode::kClosed);

  // A listener bound to one specific address does not follow the interfaces, so asking it for
  // changes fails as unsupported.
  auto bound = TcpListener::bind(io.get_executor(), *Multiaddr::from_string("/ip4/127.0.0.1/tcp/0"), {}, 6);
  ASSERT_TRUE(bound);
  auto one = testing::run(io, (*bound)->next_address_change());
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().code(), quorbelle::ErrorCode::kUnsupported);
}

// The kernel's news, not a re-reading: an address added to an interface while the
// listener runs comes up at once, and goes when it is removed.
TEST(TcpInterfaceStepTest, AnAddressAddedAndRemovedIsReportedAsItHappens) {
  // Without the needed rights the test is skipped, not failed, and the same goes for a namespace
  // that cannot be set up.
  if (!p2p::testing::NetNamespace::available()) GTEST_SKIP() << "needs root and network namespaces";
  p2p::testing::NetNamespace ns("qb-tcp-ifwatch", "10.77.0.1/24");
  if (!ns.ok()) GTEST_SKIP() << "network namespaces cannot be created here";
  // Written by the namespace's thread and read only after `join`, so no lock is needed. Outcomes
  // leave the thread as text and are asserted afterwards on the test's own thread.
  std::vector<std::string> seen;
  std::string failure;
  // On Linux a network namespace is a property of the thread, and child processes inherit it. The
  // listener and the `ip` commands therefore belong in this function, where they see the same
  // interfaces.
  auto thread = ns.start([&] {
    asio::io_context io;
    auto listener = TcpListener::bind(io.get_executor(), *Multiaddr::from_string("/ip4/0.0.0.0/tcp/4100"), {}, 1);
    if (!listener) {
      failure = listener.error().message();
      return;
    }
    auto next = [&]() -> std::string {
      auto change = testing::run(io, (*listener)->next_address_change(), std::chrono::seconds(10));
      // An error is returned as text too, so it lands in `seen` and shows up in the comparisons
      // below.
      if (!change) return "error: " + change.error().message();
      return (change->up ? "+" : "-") + change->address.to_string();
    };
    // The present ones first: the namespace's loopback and its LAN address.
    seen.push_back(next());
    // Both present addresses must be taken before the next one is added; otherwise the third
    // change could be one of them.
    seen.push_back(next());
    std::system("ip addr add 10.78.0.5/24 dev d0");
    seen.push_back(next());
    std::system("ip addr del 10.78.0.5/24 dev d0");
    seen.push_back(next());
  });
  thread.join();
  ASSERT_EQ(failure, "");
  // Stops the test here if entries are missing, before they are indexed.
  ASSERT_EQ(seen.size(), 4u);
  std::vector<std::string> present{seen[0], seen[1]};
  // The order in which the two present addresses arrive is not part of the check, so they are
  // sorted first; the later two must come in exact order.
  std::sort(present.begin(), present.end());
  EXPECT_EQ(present, (std::vector<std::string>{"+/ip4/10.77.0.1/tcp/4100", "+/ip4/127.0.0.1/tcp/4100"}));
  EXPECT_EQ(seen[2], "+/ip4/10.78.0.5/tcp/4100");
  EXPECT_EQ(seen[3], "-/ip4/10.78.0.5/tcp/4100");
}

}  // namespace
}  // namespace p2p::tcp
