/*
 * Checks the simulated network's timing and failure rules by connecting two hosts and comparing
 * arrival times and error codes with what the link model predicts. A test builds its own Pair,
 * spawns coroutines that dial, read or write, and then drives them with run_for, run_until or
 * poll. Network time stands still between those calls, so operations spawned in a row start at the
 * same instant. Results come back through optionals owned by the test. An empty one means the
 * operation is still waiting, which several tests assert on purpose.
 */
#include "p2p/sim/sim_network.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "core/runtime/runtime.h"

namespace p2p::sim {
namespace {

using namespace std::chrono_literals;
using quorbelle::Bytes;
using quorbelle::ErrorCode;

// Two hosts, b listening on 4001, and helpers that run coroutines on the
// network's io_context and time them on its clock.
struct Pair {
  // Port 0 lets b's transport pick the port, so connect() takes the address to dial from
  // listener->addresses() and not from a constant.
  explicit Pair(NetworkSettings settings = {}, std::uint64_t seed = 1) : net(io, clock, seed, settings) {
    a = net.add_host();
    b = net.add_host();
    ta = net.transport(a);
    tb = net.transport(b);
    auto listening = tb->listen(net.multiaddr_of(b, 0), 1);
    listener = std::move(*listening);
  }

  // Dials b from a and accepts it: {a's end, b's end}.
  std::pair<RawConnection, RawConnection> connect() {
    std::optional<quorbelle::Result<RawConnection>> dialled, accepted;
    // State goes in as parameters and not as captures: the lambda object is a temporary that dies
    // at the end of this statement, while a coroutine keeps its parameters in its own frame. `out`
    // is a reference, so the caller's variable must outlive the coroutine.
    quorbelle::runtime::spawn(io.get_executor(), [](Pair* p, auto& out) -> Task<void> {
      out.emplace(co_await p->ta->dial(p->listener->addresses().at(0)));
    }(this, dialled));
    quorbelle::runtime::spawn(io.get_executor(), [](Pair* p, auto& out) -> Task<void> {
      out.emplace(co_await p->listener->accept());
    }(this, accepted));
    // Dial and accept run side by side because each needs the other to finish. The first check
    // tells whether both ended, the next two whether they succeeded.
    EXPECT_TRUE(net.run_until([&] { return dialled && accepted; }, 10s));
    EXPECT_TRUE(dialled && *dialled);
    EXPECT_TRUE(accepted && *accepted);
    return {std::move(**dialled), std::move(**accepted)};
  }

  // Reads `n` bytes from `stream` in the background; `done` is set to the clock's
  // time once they are in, `error` when the read fails first.
  struct Reading {
    // All fields keep their defaults while the read is waiting. A finished read sets exactly one
    // of done, error and ended.
    std::optional<TimePoint> done;
    std::optional<quorbelle::Error> error;
    std::size_t got = 0;
    bool ended = false;  // the stream ended before `n` bytes
  };
  // Returns at once; `stream` and `r` must stay alive until the read ends. The buffer is offered
  // whole on every pass, so `got` can end above `n` when more bytes are there than were asked for.
  void read_n(quorbelle::io::AsyncStream& stream, std::size_t n, Reading& r) {
    quorbelle::runtime::spawn(io.get_executor(), [](Pair* p, quorbelle::io::AsyncStream& s, std::size_t want,
                                                    Reading& out) -> Task<void> {
      Bytes buf(4096);
      while (out.got < want) {
        auto got = co_await s.read_some(buf);
        if (!got) {
          out.error = got.error();
          co_return;
        }
        // A successful read of zero bytes is the end of the stream, not a reason to try again.
        if (*got == 0) {
          out.ended = true;
          co_return;
        }
        out.got += *got;
      }
      // This is the manual clock's time when the coroutine resumes. The clock moves in steps, so
      // it can lie slightly after the exact arrival, which is why the timing tests allow 2 ms.
      out.done = p->clock.now();
    }(this, stream, n, r));
  }
  // `result` stays empty while the writer is held back. The data lives in the coroutine's frame,
  // so it remains valid for as long as write_all is suspended.
  void write(quorbelle::io::AsyncStream& stream, std::size_t n, std::optional<quorbelle::Status>& result) {
    quorbelle::runtime::spawn(io.get_executor(), [](quorbelle::io::AsyncStream& s, std::size_t size,
                                                    std::optional<quorbelle::Status>& out) -> Task<void> {
      Bytes data(size, 7);
      out.emplace(co_await s.write_all(data));
    }(stream, n, result));
  }

  // The order of these members matters: net is built on references to io and clock, so both come
  // before it and are destroyed after it. The transports and the listener come last and so go
  // first.
  boost::asio::io_context io;
  ManualClock clock;
  SimNetwork net;
  HostId a = 0, b = 0;
  std::unique_ptr<Transport> ta, tb;
  std::unique_ptr<TransportListener> listener;
};

struct TimingCase {
  const char* name;
  Duration latency;
  double bandwidth;
  double loss;
  std::size_t size;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of its raw
// bytes.
void PrintTo(const TimingCase& c, std::ostream* os) { *os << c.name; }

class ArrivalTime : public ::testing::TestWithParam<TimingCase> {};

// Bytes arrive one latency after the sender's uplink has put them out, and a lost
// segment costs the retransmission time (here the 200 ms floor).
TEST_P(ArrivalTime, FollowsTheLinkProfile) {
  const auto& c = GetParam();
  Pair p;
  p.net.set_link(p.a, p.b, LinkProfile{c.latency, c.bandwidth, c.loss});
  auto [ea, eb] = p.connect();
  // Taken after connect(), so the time spent on setting up the connection is not counted.
  const TimePoint sent = p.clock.now();
  Pair::Reading r;
  std::optional<quorbelle::Status> wrote;
  p.read_n(*eb.stream, c.size, r);
  p.write(*ea.stream, c.size, wrote);
  ASSERT_TRUE(p.net.run_until([&] { return r.done.has_value(); }, 10s));
  // For "bandwidth", 100,000 bytes at 1e6 bytes per second take 100 ms, plus 30 ms latency: 130
  // ms. For "slow uplink" it is 500 ms + 5 ms = 505 ms.
  Duration expected = c.latency;
  if (c.bandwidth > 0) {
    expected += std::chrono::duration_cast<Duration>(
        std::chrono::duration<double>(static_cast<double>(c.size) / c.bandwidth));
  }
  // Four latencies are two round trips. At 30 ms that is 120 ms, so the 200 ms floor wins and the
  // total is 230 ms; at 80 ms it is 320 ms, and the total is 400 ms. The lossy cases send 1,000
  // bytes, which fit one segment, so a single retransmission is expected.
  if (c.loss >= 1.0) expected += std::max(Duration(200ms), 4 * c.latency);
  const Duration took = *r.done - sent;
  EXPECT_GE(took, expected) << c.name;
  EXPECT_LE(took, expected + 2ms) << c.name;
  ASSERT_TRUE(wrote && *wrote);
}

INSTANTIATE_TEST_SUITE_P(Links, ArrivalTime,
                         ::testing::Values(TimingCase{"latency only", 30ms, 0, 0, 1000},
                                           TimingCase{"bandwidth", 30ms, 1e6, 0, 100'000},
                                           TimingCase{"slow uplink", 5ms, 1e5, 0, 50'000},
                                           TimingCase{"every segment lost", 30ms, 0, 1.0, 1000},
                                           TimingCase{"loss on a long link", 80ms, 0, 1.0, 1000}),
                         [](const ::testing::TestParamInfo<TimingCase>& param) {
                           // GoogleTest takes only letters, digits and underscores in a
                           // parameter's name, so "latency only" becomes "latency_only".
                           std::string n = param.param.name;
                           for (auto& ch : n) {
                             if (ch == ' ') ch = '_';
                           }
                           return n;
                         });

TEST(SimNetwork, PartitionHoldsBytesAndDialsUntilTheHeal) {
  Pair p;
  p.net.set_link(p.a, p.b, LinkProfile{20ms, 0, 0});
  auto [ea, eb] = p.connect();
  // The connection is made first, since the cut must hold back bytes on an open stream as well as
  // new dials.
  p.net.set_side(p.b, 1);
  EXPECT_FALSE(p.net.reachable(p.a, p.b));
  Pair::Reading r;
  std::optional<quorbelle::Status> wrote;
  p.read_n(*eb.stream, 500, r);
  p.write(*ea.stream, 500, wrote);
  std::optional<quorbelle::Result<RawConnection>> dialled;
  quorbelle::runtime::spawn(p.io.get_executor(), [](Pair* pp, auto& out) -> Task<void> {
    out.emplace(co_await pp->ta->dial(pp->listener->addresses().at(0)));
  }(&p, dialled));
  // Longer than the default connect_timeout of 5 s, so the dial has failed by now while the
  // written bytes are still held.
  p.net.run_for(6s);
  EXPECT_FALSE(r.done) << "bytes crossed the partition";
  ASSERT_TRUE(dialled);
  ASSERT_FALSE(*dialled);
  EXPECT_EQ(dialled->error().code(), ErrorCode::kTimeout);

  const TimePoint healed = p.clock.now();
  p.net.heal();
  ASSERT_TRUE(p.net.run_until([&] { return r.done.has_value(); }, 5s));
  // The latency counts from the heal and not from the write 6 s earlier: 20 ms, plus 2 ms for
  // clock steps.
  EXPECT_GE(*r.done - healed, 20ms);
  EXPECT_LE(*r.done - healed, 22ms);
}

TEST(SimNetwork, VanishedHostHearsNothingAndIsResetOnceBack) {
  Pair p;
  p.net.set_link(p.a, p.b, LinkProfile{15ms, 0, 0});
  auto [ea, eb] = p.connect();
  p.net.vanish(p.b);
  Pair::Reading at_b, at_a;
  std::optional<quorbelle::Status> wrote_a, wrote_b;
  p.read_n(*eb.stream, 100, at_b);
  p.read_n(*ea.stream, 100, at_a);
  p.write(*ea.stream, 100, wrote_a);
  p.write(*eb.stream, 100, wrote_b);
  // A dial to it goes unanswered.
  std::optional<quorbelle::Result<RawConnection>> dialled;
  quorbelle::runtime::spawn(p.io.get_executor(), [](Pair* pp, auto& out) -> Task<void> {
    // The host is down, so the dial has to run into the timeout; a running host without a listener
    // on the port would refuse it with kIo.
    out.emplace(co_await pp->ta->dial(pp->net.multiaddr_of(pp->b, 4001)));
  }(&p, dialled));
  p.net.run_for(6s);
  // Silence is the point here: neither side gets its data, and neither learns of the death through
  // an error.
  EXPECT_FALSE(at_b.done || at_b.error);
  EXPECT_FALSE(at_a.done || at_a.error) << "the vanished process still sent";
  ASSERT_TRUE(dialled && !*dialled);
  EXPECT_EQ(dialled->error().code(), ErrorCode::kTimeout);

  const TimePoint back = p.clock.now();
  p.net.revive(p.b);
  ASSERT_TRUE(p.net.run_until([&] { return at_a.error.has_value(); }, 5s));
  EXPECT_EQ(at_a.error->code(), ErrorCode::kReset);
  // The bound is one round trip on this link, 2 x 15 ms.
  EXPECT_LE(p.clock.now() - back, 30ms);
}

TEST(SimNetwork, AbortResetsThePeerAndCloseEndsItsStream) {
  Pair p;
  auto [ea, eb] = p.connect();
  // A second connection lets the abrupt end and the orderly one be compared in the same run:
  // abort() must surface as an error, close_write() as an end of stream with no bytes.
  auto [fa, fb] = p.connect();
  Pair::Reading reset_read, eof_read;
  p.read_n(*eb.stream, 10, reset_read);
  p.read_n(*fb.stream, 10, eof_read);
  ea.abort();
  std::optional<quorbelle::Status> closed;
  quorbelle::runtime::spawn(p.io.get_executor(), [](quorbelle::io::AsyncStream& s, auto& out) -> Task<void> {
    out.emplace(co_await s.close_write());
  }(*fa.stream, closed));
  p.net.run_for(1s);
  ASSERT_TRUE(reset_read.error);
  EXPECT_EQ(reset_read.error->code(), ErrorCode::kReset);
  EXPECT_FALSE(eof_read.error);
  EXPECT_TRUE(eof_read.ended);
  EXPECT_EQ(eof_read.got, 0u);
  // The aborted end itself fails at once.
  std::optional<quorbelle::Status> wrote;
  p.write(*ea.stream, 10, wrote);
  // poll() runs ready handlers without moving the clock, so the write has to fail without any
  // network time passing.
  p.net.poll();
  ASSERT_TRUE(wrote);
  EXPECT_FALSE(*wrote);
}

TEST(SimNetwork, ForeignAddressesAreUnsupportedAndAMissingListenerRefuses) {
  Pair p;
  struct Case {
    std::string address;
    ErrorCode code;
  };
  // kUnsupported means the transport cannot dial such an address at all; kIo means the address is
  // fine but the host there refused.
  const std::vector<Case> cases = {
      {"/ip4/127.0.0.1/tcp/4001", ErrorCode::kUnsupported},
      {"/ip4/10.0.0.99/tcp/4001", ErrorCode::kUnsupported},  // no such host
      {"/ip4/10.0.0.2/udp/4001/quic-v1", ErrorCode::kUnsupported},
      {"/ip4/10.0.0.2/tcp/4999", ErrorCode::kIo},  // a host without that listener
  };
  for (const auto& c : cases) {
    std::optional<quorbelle::Result<RawConnection>> dialled;
    auto addr = *Multiaddr::from_string(c.address);
    quorbelle::runtime::spawn(p.io.get_executor(), [](Pair* pp, Multiaddr to, auto& out) -> Task<void> {
      out.emplace(co_await pp->ta->dial(to));
    }(&p, addr, dialled));
    // Shorter than the 5 s connect_timeout, so these dials must be turned down and cannot pass by
    // timing out.
    p.net.run_for(1s);
    ASSERT_TRUE(dialled) << c.address;
    ASSERT_FALSE(*dialled) << c.address;
    EXPECT_EQ(dialled->error().code(), c.code) << c.address;
  }
  // A host listens only on its own address.
  auto other = p.ta->listen(p.net.multiaddr_of(p.b, 5000), 2);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code(), ErrorCode::kUnsupported);
}

TEST(SimNetwork, WriterWaitsAtTheWindowUntilTheReaderReads) {
  NetworkSettings s;
  // 200,000 bytes are more than three windows of 65,536. The default bandwidth would put them out
  // in 160 ms, so after 5 s only the window can be holding the writer.
  s.window = 64 * 1024;
  Pair p(s);
  auto [ea, eb] = p.connect();
  std::optional<quorbelle::Status> wrote;
  p.write(*ea.stream, 200'000, wrote);
  p.net.run_for(5s);
  EXPECT_FALSE(wrote) << "the writer went past an unread window";
  Pair::Reading r;
  p.read_n(*eb.stream, 200'000, r);
  // Each read frees room in the window, which lets the writer go on; both have to finish.
  ASSERT_TRUE(p.net.run_until([&] { return r.done && wrote; }, 10s));
  EXPECT_TRUE(*wrote);
}

// A layer above (Noise) waits with wait_readable so that it holds no read
// buffer while a connection is idle: the wait ends only once bytes, the end of
// the stream or a reset are there.
TEST(SimNetwork, WaitReadableEndsOnlyWhenAReadWouldNotWait) {
  Pair p;
  auto [ea, eb] = p.connect();
  auto wait = [&](quorbelle::io::AsyncStream& s, std::optional<quorbelle::Status>& out) {
    quorbelle::runtime::spawn(p.io.get_executor(), [](quorbelle::io::AsyncStream& st,
                                                      std::optional<quorbelle::Status>& o) -> Task<void> {
      o.emplace(co_await st.wait_readable());
    }(s, out));
  };
  std::optional<quorbelle::Status> ready;
  wait(*eb.stream, ready);
  p.net.run_for(2s);
  EXPECT_FALSE(ready) << "ready with nothing to read";
  EXPECT_FALSE(eb.stream->maybe_readable());
  std::optional<quorbelle::Status> wrote;
  p.write(*ea.stream, 10, wrote);
  ASSERT_TRUE(p.net.run_until([&] { return ready.has_value(); }, 1s));
  EXPECT_TRUE(*ready);
  EXPECT_TRUE(eb.stream->maybe_readable());
  Bytes buf(64);
  // read_ready takes the bytes without suspending. It also empties the stream, so that the next
  // wait starts with nothing to read.
  EXPECT_EQ(eb.stream->read_ready(buf), 10u);

  // The end of the stream counts too.
  std::optional<quorbelle::Status> ended;
  wait(*eb.stream, ended);
  p.net.run_for(1s);
  EXPECT_FALSE(ended);
  // Destroying the writing end ends the stream at the peer, and the wait reports that as success,
  // not as an error.
  ea.stream.reset();
  ASSERT_TRUE(p.net.run_until([&] { return ended.has_value(); }, 1s));
  EXPECT_TRUE(*ended);
}

// Loss draws from the network's seed: equal seeds give equal arrival times.
TEST(SimNetwork, SameSeedSameArrivals) {
  // Each call builds a new Pair, so the clock and the random draws start afresh and only the seed
  // differs.
  auto arrivals = [](std::uint64_t seed) {
    Pair p({}, seed);
    p.net.set_link(p.a, p.b, LinkProfile{10ms, 0, 0.5});
    auto [ea, eb] = p.connect();
    std::vector<Duration> out;
    const TimePoint start = p.clock.now();
    for (int i = 0; i < 24; ++i) {
      Pair::Reading r;
      std::optional<quorbelle::Status> wrote;
      p.read_n(*eb.stream, 100, r);
      p.write(*ea.stream, 100, wrote);
      // Waiting for each arrival keeps one write in flight at a time. A write takes 10 ms, or 210
      // ms when its only segment is lost.
      EXPECT_TRUE(p.net.run_until([&] { return r.done.has_value(); }, 5s));
      // Times count from the common start, so one differing loss also shifts the later entries.
      out.push_back(*r.done - start);
    }
    return out;
  };
  const auto first = arrivals(5);
  EXPECT_EQ(first, arrivals(5));
  EXPECT_NE(first, arrivals(6));
}

}  // namespace
}  // namespace p2p::sim
