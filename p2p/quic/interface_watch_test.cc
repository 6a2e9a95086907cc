/*
 * Checks the interface step with scripted events and captured log lines, then the same behaviour
 * through a real listener. The scripted tests queue events, run one step and compare both its
 * result and what it logged. The log capture is one shared instance, so tests that count lines
 * empty it with `take()` first.
 */
#include "p2p/quic/interface_watch.h"

#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/log/log.h"
#include "core/testing/log_capture.h"
#include "p2p/quic/quic_transport.h"
#include "p2p/tcp/loopback_testing.h"
#include "p2p/transport/interface_events_testing.h"

namespace p2p::quic {
namespace {

using quorbelle::testing::count_containing;

namespace asio = boost::asio;

using ScriptedEvents = p2p::testing::ScriptedInterfaceEvents;

TEST(QuicInterfaceStepTest, OtherFamilyEventsAreDroppedAndTheFirstIsLogged) {
  auto& lines = quorbelle::testing::LogCapture::instance();
  lines.take();
  ScriptedEvents events;
  events.up("fe80::1");
  events.up("fe80::2");
  events.up("192.168.1.23");
  // Passes 1 and 2 drop the IPv6 events and pass 3 returns the IPv4 one, all within this single
  // call.
  auto change = quic_interface_step(events, true, 4001, 7);
  ASSERT_TRUE(change && *change);
  EXPECT_TRUE((*change)->up);
  EXPECT_EQ((*change)->address.to_string(), "/ip4/192.168.1.23/udp/4001/quic-v1");
  auto logged = lines.take();
  // Two events were dropped but one line is expected, because just the first pass of a thousand is
  // logged.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find(" INFO libp2p_quic: [IF-WATCH-SPIN] evento Up descartado (familia no casa): fe80::1 "
                           "(listener ListenerId(7))"),
            std::string::npos)
      << logged[0];

  // A Down of our family is an expired address; a Down of the other family has
  // its own line.
  events.down("::1");
  events.down("10.0.0.1");
  // A new call starts its count at 1, so this drop is logged although the previous step had
  // already logged one.
  change = quic_interface_step(events, true, 4001, 7);
  ASSERT_TRUE(change && *change);
  EXPECT_FALSE((*change)->up);
  EXPECT_EQ((*change)->address.to_string(), "/ip4/10.0.0.1/udp/4001/quic-v1");
  logged = lines.take();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("[IF-WATCH-SPIN] evento Down descartado (familia no casa): ::1 (listener ListenerId(7))"),
            std::string::npos);

  // Nothing ready ends the step with nothing; an IPv6 listener takes IPv6.
  EXPECT_FALSE(quic_interface_step(events, true, 4001, 7));
  events.up("10.0.0.1");
  events.up("2001:db8::5");
  // The roles are reversed here: the IPv4 event is dropped, and the port 9 passed in shows up in
  // the address.
  change = quic_interface_step(events, false, 9, 1);
  ASSERT_TRUE(change && *change);
  EXPECT_EQ((*change)->address.to_string(), "/ip6/2001:db8::5/udp/9/quic-v1");
}

TEST(QuicInterfaceStepTest, AFloodIsLoggedOncePerThousandAndSpinsEveryTenThousand) {
  auto& lines = quorbelle::testing::LogCapture::instance();
  lines.take();
  ScriptedEvents events;
  // 9,999 dropped events: passes 1..9,999 drop, pass 10,000 warns of the spin and
  // then finds nothing ready.
  events.up("fe80::1", 9999);
  // The step ends with nothing, since no event matched.
  EXPECT_FALSE(quic_interface_step(events, true, 1, 3));
  auto logged = lines.take();
  EXPECT_EQ(count_containing(logged, "evento Up descartado"), 10);  // passes 1, 1001, ..., 9001
  ASSERT_EQ(count_containing(logged, "poll_if_addr"), 1);
  EXPECT_EQ(count_containing(logged, "[IF-WATCH-SPIN] quic poll_if_addr 10000 iters sin ceder (listener ListenerId(3))"),
            1);

  // A new step counts from 1 again: its first drop is logged.
  events.up("fe80::1", 2);
  events.up("127.0.0.1");
  // Passes 1 and 2 drop and pass 3 matches. Had the count carried on from the step before, neither
  // drop would have been logged.
  auto change = quic_interface_step(events, true, 1, 3);
  ASSERT_TRUE(change && *change);
  logged = lines.take();
  EXPECT_EQ(count_containing(logged, "evento Up descartado"), 1);
  EXPECT_EQ(count_containing(logged, "poll_if_addr"), 0);
}

TEST(QuicInterfaceStepTest, AWatcherErrorEndsTheStep) {
  ScriptedEvents events;
  // The error is queued ahead of a matching event, so the step must stop at the error and not skip
  // to the address behind it.
  events.script.push_back(Result<InterfaceEvent>(quorbelle::io_error("netlink gone")));
  events.up("10.0.0.1");
  auto change = quic_interface_step(events, true, 1, 1);
  // The outer value is present and the inner one is a failure, which sets an error apart from
  // having nothing ready.
  ASSERT_TRUE(change);
  ASSERT_FALSE(*change);
  EXPECT_EQ(change->error().message(), "netlink gone");
}

TEST(QuicInterfaceStepTest, AnUnspecifiedListenerReportsTheHostsAddresses) {
  asio::io_context io;
  auto transport = *QuicTransport::create(io.get_executor(), Ed25519KeyPair::generate());
  auto listener = transport->listen(*Multiaddr::from_string("/ip4/0.0.0.0/udp/0/quic-v1"), 5);
  ASSERT_TRUE(listener);
  // The listener asked for port 0, so the expected addresses must use the port actually bound.
  auto port = (*listener)->local_endpoint().port();
  // Every host has its loopback address; it comes among the present ones.
  bool saw_loopback = false;
  // The order of the host's addresses is not fixed, so up to 64 changes are read until loopback
  // appears. Each one must still be an IPv4 address that came up, with the listener's port.
  for (int i = 0; i < 64 && !saw_loopback; ++i) {
    auto change = tcp::testing::run(io, (*listener)->next_address_change(), std::chrono::seconds(10));
    ASSERT_TRUE(change) << change.error().message();
    EXPECT_TRUE(change->up);
    EXPECT_EQ(change->address.udp_port(), port);
    EXPECT_TRUE(change->address.ip()->is_v4());
    saw_loopback = change->address.to_string() == fmt::format("/ip4/127.0.0.1/udp/{}/quic-v1", port);
  }
  EXPECT_TRUE(saw_loopback);
  auto bound = transport->listen(*Multiaddr::from_string("/ip4/127.0.0.1/udp/0/quic-v1"));
  ASSERT_TRUE(bound);
  // A listener on one concrete address has no interface changes to report, so the call is expected
  // to fail instead of waiting.
  EXPECT_FALSE(tcp::testing::run(io, (*bound)->next_address_change()));
}

}  // namespace
}  // namespace p2p::quic
