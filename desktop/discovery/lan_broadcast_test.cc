// The LAN datagram's reader and writer, the per-peer dial limit, and the task on
// a real UDP socket of this test's own network namespace, with the test playing
// the network loop and the other nodes of the LAN.
#include "desktop/discovery/lan_broadcast.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/runtime/runtime.h"
#include "core/testing/log_capture.h"
#include "desktop/discovery/address_classification.h"

namespace quorbelle::discovery {
namespace {

using namespace std::chrono_literals;
using state::NetworkCommand;

// The span borrows the string's bytes, so the string must outlive each use of it; both callers
// pass a named datagram that lives through the parse.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::vector<std::string> texts(const std::vector<p2p::Multiaddr>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) out.push_back(a.to_string());
  return out;
}

// One row of the table below. A rejected row leaves `addrs` empty, and the loop never compares it.
struct DatagramCase {
  const char* name;
  std::string datagram;
  bool accepted;
  std::vector<std::string> addrs;  // kept, when accepted
};

// Each row goes through the parser as a whole datagram. Random ids keep the rows free of fixed
// peer ids, and the parser gets `own` as our id, so a datagram naming `other` passes the self
// check.
TEST(LanDatagramTest, ReadsOnlyWellFormedDatagramsOfOtherNodesAndOnlyTheirLanAddresses) {
  const std::string own = crypto::PeerId::random().to_base58();
  const std::string other = crypto::PeerId::random().to_base58();
  const std::string head = fmt::format("QRBL2-LAN/1\n{}\n", other);
  const std::string tcp = "/ip4/192.168.1.5/tcp/4001", quic = "/ip4/192.168.1.5/udp/4001/quic-v1";
  std::string many = head;
  std::vector<std::string> first16;
  for (int i = 0; i < 1000; ++i) {
    const std::string a = fmt::format("/ip4/10.0.{}.{}/tcp/4001", i / 200, i % 200 + 1);
    many += a + "\n";
    if (first16.size() < kLanMaxAddresses) first16.push_back(a);
  }
  // Accepted rows show that a bad, empty or public line costs just that line, while rejected ones
  // fail on the header, the peer id or the lack of a usable address. "0OIl" is made of the four
  // characters the base58 alphabet leaves out, and "abc" decodes as base58 but is no peer id.
  const std::vector<DatagramCase> cases = {
      {"two addresses", head + tcp + "\n" + quic + "\n", true, {tcp, quic}},
      {"carriage returns", fmt::format("QRBL2-LAN/1\r\n{}\r\n{}\r\n{}\r\n", other, tcp, quic), true, {tcp, quic}},
      {"no final line feed", head + tcp, true, {tcp}},
      {"one good one bad", head + "not-a-multiaddr\n" + tcp + "\n", true, {tcp}},
      {"empty lines skipped", head + "\n\n" + tcp + "\n\n", true, {tcp}},
      {"public beside LAN", head + "/ip4/203.0.113.9/tcp/4001\n" + tcp + "\n", true, {tcp}},
      {"a thousand addresses", many, true, first16},
      {"our own broadcast", fmt::format("QRBL2-LAN/1\n{}\n{}\n", own, tcp), false, {}},
      {"public only", head + "/ip4/203.0.113.9/tcp/4001\n/ip4/198.51.100.3/udp/4001/quic-v1\n", false, {}},
      {"loopback and IPv6", head + "/ip4/127.0.0.1/tcp/4001\n/ip6/fe80::1/tcp/4001\n/ip6/::1/tcp/1\n", false, {}},
      {"header with a space", fmt::format("QRBL2-LAN/1 \n{}\n{}\n", other, tcp), false, {}},
      {"lower-case header", fmt::format("qrbl2-lan/1\n{}\n{}\n", other, tcp), false, {}},
      {"header only", "QRBL2-LAN/1\n", false, {}},
      {"two header lines only", head, false, {}},
      {"addresses all bad", head + "x\n/ip4/999.1.1.1/tcp/1\n", false, {}},
      {"peer id not base58", fmt::format("QRBL2-LAN/1\n0OIl{}\n{}\n", other, tcp), false, {}},
      {"base58 but no peer id", fmt::format("QRBL2-LAN/1\nabc\n{}\n", tcp), false, {}},
      {"not UTF-8", head + "\xff\xfe" + tcp + "\n", false, {}},
      {"empty", "", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_lan_datagram(bytes_of(c.datagram), own);
    // Stops the test on a mismatch, so a row that should be rejected but was read is not compared
    // with an empty expectation.
    ASSERT_EQ(parsed.has_value(), c.accepted);
    if (!parsed) continue;
    EXPECT_EQ(parsed->peer.to_base58(), other);
    EXPECT_EQ(texts(parsed->addrs), c.addrs);
  }
}

TEST(LanDatagramTest, AnnouncesTheLanListenAddressesInTheirOrderAndNothingWithoutOne) {
  const std::string peer = crypto::PeerId::random().to_base58();
  // Nine addresses, of which the IPv4 loopback, the public one and the IPv6 loopback must drop
  // out. They sit between the LAN ones, so the comparison also shows that dropping them leaves the
  // order of the rest alone.
  const std::vector<std::string> listen = {
      "/ip4/127.0.0.1/tcp/4001",         "/ip4/10.1.0.2/tcp/4001",        "/ip4/203.0.113.4/tcp/4001",
      "/ip4/172.16.3.4/tcp/4001",        "/ip4/192.168.7.8/tcp/4001",     "/ip6/::1/tcp/4001",
      "/ip4/10.1.0.2/udp/4002/quic-v1",  "/ip4/172.16.3.4/udp/4002/quic-v1", "/ip4/192.168.7.8/udp/4002/quic-v1"};
  const std::string datagram = build_lan_datagram(peer, listen);
  EXPECT_EQ(datagram, fmt::format("QRBL2-LAN/1\n{}\n/ip4/10.1.0.2/tcp/4001\n/ip4/172.16.3.4/tcp/4001\n"
                                  "/ip4/192.168.7.8/tcp/4001\n/ip4/10.1.0.2/udp/4002/quic-v1\n"
                                  "/ip4/172.16.3.4/udp/4002/quic-v1\n/ip4/192.168.7.8/udp/4002/quic-v1\n",
                                  peer));
  // What one node writes the other reads back whole.
  auto read = parse_lan_datagram(bytes_of(datagram), "someone else");
  ASSERT_TRUE(read);
  // Nine listen addresses less two loopback and one public leave six, and the reader drops none of
  // them.
  EXPECT_EQ(read->addrs.size(), 6u);

  // Without a LAN address the writer gives an empty string, not a bare header and peer id;
  // `announce` takes that as nothing to send.
  EXPECT_EQ(build_lan_datagram(peer, {"/ip4/127.0.0.1/tcp/1", "/ip4/203.0.113.4/tcp/1", "/ip6/fe80::1/tcp/1"}), "");
}

TEST(LanDialLimiterTest, OneDialPerPeerPerPeriodInABoundedTable) {
  // The limiter gets the time as an argument, so the test walks through the period by plain
  // addition and never sleeps.
  const runtime::TimePoint t0{std::chrono::hours(1)};
  LanDialLimiter limiter(5s, 2);
  const auto a = crypto::PeerId::random(), b = crypto::PeerId::random(), c = crypto::PeerId::random();
  EXPECT_TRUE(limiter.admit(a, t0));
  // A refusal must not move the mark. It stays at t0, so the next call, exactly 5 s after it, is
  // admitted; had the refused try counted, that call would be 1 ms after the mark and fail.
  EXPECT_FALSE(limiter.admit(a, t0 + 4999ms));
  EXPECT_TRUE(limiter.admit(a, t0 + 5s));
  // Takes the second and last slot, so both entries are now marked at t0 + 5 s.
  EXPECT_TRUE(limiter.admit(b, t0 + 5s));
  // Full of peers heard within the period: a newcomer waits, the table stays small.
  EXPECT_FALSE(limiter.admit(c, t0 + 6s));
  EXPECT_EQ(limiter.size(), 2u);
  // Both entries are now exactly 5 s old, which counts as expired. The full table is purged of
  // them and `c` gets in; at t0 + 6 s they were 1 s old and nothing could be purged.
  EXPECT_TRUE(limiter.admit(c, t0 + 10s));
  EXPECT_LE(limiter.size(), 2u);
  // `c` is now in the table with a mark 1 s old, so this refusal comes from its own period and not
  // from a full table.
  EXPECT_FALSE(limiter.admit(c, t0 + 11s));
}

// The test's side of a UDP port on 127.0.0.1.
class UdpPeer {
 public:
  // Port 0 lets the kernel pick a free port, which is why the bound address is read back. If the
  // bind or the read fails, `port()` stays 0.
  explicit UdpPeer(std::uint16_t port = 0) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~UdpPeer() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

  // The result is not checked. A datagram sent before the task has bound its port is simply lost,
  // so tests that need the task up send again until a dial appears.
  void send_to(std::uint16_t port, const std::string& data) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // Gives nothing on a timeout or an error, but an empty string for a datagram without bytes.
  std::optional<std::string> receive(std::chrono::milliseconds limit) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    char buffer[16384];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// The network loop as the task sees it: listen addresses on request, and the
// dial requests kept in arrival order.
class FakeLoop {
 public:
  // Both channel ends are moved into members before the thread starts, because the thread reads
  // `rx_` from its first round on. It captures `this`, so the object must stay where it was built.
  explicit FakeLoop(std::vector<std::string> listen) : listen_(std::move(listen)) {
    auto [tx, rx] = state::command_channel();
    tx_ = std::move(tx);
    rx_ = std::move(rx);
    thread_ = std::thread([this] {
      while (!stop_) {
        auto cmd = rx_.try_recv();
        if (!cmd) {
          std::this_thread::sleep_for(2ms);
          continue;
        }
        if (auto* get = std::get_if<NetworkCommand::GetListenAddrs>(&cmd->kind)) {
          // Counted before the answer goes out, so a count above zero proves that the task asked,
          // not that it already has the addresses.
          ++listen_requests_;
          (void)get->reply.send(listen_);
        } else if (auto* dial = std::get_if<NetworkCommand::LanDial>(&cmd->kind)) {
          // The test thread copies this list through `dials()` while the loop thread appends to
          // it.
          std::lock_guard g(lock_);
          dials_.push_back(std::move(*dial));
        }
      }
    });
  }
  ~FakeLoop() {
    // The flag must be set before the join, or the join would never end. The thread has to finish
    // here because it uses the members, and destroying a joinable std::thread terminates the
    // program.
    stop_ = true;
    thread_.join();
  }
  state::CommandSender sender() const { return tx_; }
  int listen_requests() const { return listen_requests_; }

  // Returns a copy made under the lock, so a test can walk through it while further dials arrive.
  std::vector<NetworkCommand::LanDial> dials() const {
    std::lock_guard g(lock_);
    return dials_;
  }
  // Waits until a dial of `peer` has come.
  bool wait_dial(const crypto::PeerId& peer, std::chrono::milliseconds limit = 5s) const {
    // Each round searches the whole list, so a dial that came before the call is found at once.
    // True says nothing of how many dials the peer got.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      for (const auto& d : dials()) {
        if (d.peer == peer) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

 private:
  std::vector<std::string> listen_;
  state::CommandSender tx_;
  state::CommandReceiver rx_;
  std::atomic<bool> stop_{false};
  std::atomic<int> listen_requests_{0};
  mutable std::mutex lock_;
  std::vector<NetworkCommand::LanDial> dials_;
  std::thread thread_;
};

// Writes the text by hand and not through `build_lan_datagram`, which would drop public addresses
// and cannot write a wrong header. That lets the tests send what a well-behaved node would not.
std::string datagram_of(const crypto::PeerId& peer, const std::vector<std::string>& lines, bool lower_header = false) {
  std::string out = fmt::format("{}\n{}\n", lower_header ? "qrbl2-lan/1" : "QRBL2-LAN/1", peer.to_base58());
  for (const auto& l : lines) out += l + "\n";
  return out;
}

class LanBroadcastTaskTest : public ::testing::Test {
 protected:
  // Only the destination differs from the defaults: announcements go to a loopback port the test
  // listens on, while the task still binds `kLanBroadcastPort`, which is where the tests send
  // their datagrams.
  void start(FakeLoop& loop, std::uint16_t destination_port) {
    LanBroadcastInputs in{.local_peer = local_, .commands = loop.sender()};
    in.destination = fmt::format("127.0.0.1:{}", destination_port);
    runtime::spawn(rt_.executor(), run_lan_broadcast(std::move(in)));
  }

  crypto::PeerId local_ = crypto::PeerId::random();
  runtime::Runtime rt_{2, 2};
};

TEST_F(LanBroadcastTaskTest, AnnouncesItsLanAddressesAtOnceAndIgnoresItsOwnEcho) {
  UdpPeer listener;
  FakeLoop loop({"/ip4/127.0.0.1/tcp/4001", "/ip4/10.7.0.2/tcp/4001", "/ip4/10.7.0.2/udp/4001/quic-v1"});
  start(loop, listener.port());
  // The first announcement is due as soon as the task starts. A limit of 3 s, below the 5 s
  // period, would catch a task that waited for a full period first.
  auto heard = listener.receive(3s);
  ASSERT_TRUE(heard);
  EXPECT_EQ(*heard, fmt::format("QRBL2-LAN/1\n{}\n/ip4/10.7.0.2/tcp/4001\n/ip4/10.7.0.2/udp/4001/quic-v1\n",
                                local_.to_base58()));
  // Our own datagram coming back over the LAN is no peer to dial.
  listener.send_to(kLanBroadcastPort, *heard);
  // Sent after the echo from the same socket, and the task handles datagrams one by one as they
  // arrive. Once the sentinel's dial is there, the echo has been dealt with, and a count of one
  // shows it caused no dial.
  const auto sentinel = crypto::PeerId::random();
  listener.send_to(kLanBroadcastPort, datagram_of(sentinel, {"/ip4/10.7.0.9/tcp/1"}));
  ASSERT_TRUE(loop.wait_dial(sentinel));
  EXPECT_EQ(loop.dials().size(), 1u);
}

TEST_F(LanBroadcastTaskTest, NothingIsAnnouncedWithoutALanAddress) {
  UdpPeer listener;
  FakeLoop loop({"/ip4/127.0.0.1/tcp/4001", "/ip4/203.0.113.8/tcp/4001", "/ip6/::1/tcp/4001"});
  start(loop, listener.port());
  // Silence proves something only after the task has asked for its addresses, so this waits up to
  // 3 s (300 times 10 ms) for the request and then listens for another 500 ms.
  ASSERT_TRUE([&] {
    for (int i = 0; i < 300 && loop.listen_requests() == 0; ++i) std::this_thread::sleep_for(10ms);
    return loop.listen_requests() > 0;
  }());
  EXPECT_FALSE(listener.receive(500ms));
}

TEST_F(LanBroadcastTaskTest, StrangersOnTheLanGetOnlyLanDialsAtMostOncePerPeriod) {
  UdpPeer stranger;
  // With no listen addresses the task has nothing to announce, which leaves the receiving side
  // alone under test.
  FakeLoop loop({});
  start(loop, stranger.port());
  // The task's socket is up once a datagram of ours reaches it.
  const auto first = crypto::PeerId::random();
  ASSERT_TRUE([&] {
    for (int i = 0; i < 100; ++i) {
      stranger.send_to(kLanBroadcastPort, datagram_of(first, {"/ip4/10.7.0.3/tcp/4001"}));
      if (loop.wait_dial(first, 50ms)) return true;
    }
    return false;
  }());

  // Each sender has its own peer id, so the limit on one cannot hide what happens to another.
  const auto publicist = crypto::PeerId::random(), hoarder = crypto::PeerId::random(),
             shouter = crypto::PeerId::random(), flooder = crypto::PeerId::random();
  stranger.send_to(kLanBroadcastPort, datagram_of(publicist, {"/ip4/203.0.113.50/tcp/4001"}));
  std::vector<std::string> thousand;
  for (int i = 0; i < 1000; ++i) thousand.push_back(fmt::format("/ip4/192.168.{}.{}/tcp/4001", i / 250, i % 250 + 1));
  // Some 25 KB: the task reads the first 8,192 bytes of it.
  stranger.send_to(kLanBroadcastPort, datagram_of(hoarder, thousand));
  // The address is a good LAN one, so the case of the header is all that can cause the refusal.
  stranger.send_to(kLanBroadcastPort, datagram_of(shouter, {"/ip4/10.7.0.4/tcp/4001"}, /*lower_header=*/true));
  // 500 within a second, in bursts the socket's buffer holds.
  for (int i = 0; i < 500; ++i) {
    stranger.send_to(kLanBroadcastPort, datagram_of(flooder, {"/ip4/10.7.0.5/tcp/4001", "/ip4/8.8.8.8/tcp/53"}));
    // Pauses after i = 49, 99 and so on up to 499: ten pauses, 200 ms in total, which keeps the
    // flood well inside one 5 s dial period.
    if (i % 50 == 49) std::this_thread::sleep_for(20ms);
  }
  const auto sentinel = crypto::PeerId::random();
  stranger.send_to(kLanBroadcastPort, datagram_of(sentinel, {"/ip4/10.7.0.6/tcp/4001"}));
  ASSERT_TRUE(loop.wait_dial(sentinel));

  std::map<std::string, int> per_peer;
  for (const auto& d : loop.dials()) {
    ++per_peer[d.peer.to_base58()];
    ASSERT_FALSE(d.addrs.empty());
    EXPECT_LE(d.addrs.size(), kLanMaxAddresses);
    for (const auto& a : d.addrs) EXPECT_TRUE(is_lan_addr(a.to_string())) << a.to_string();
  }
  // `count` looks the peer up without adding it, unlike the subscript used further down.
  EXPECT_EQ(per_peer.count(publicist.to_base58()), 0u);
  EXPECT_EQ(per_peer.count(shouter.to_base58()), 0u);
  EXPECT_EQ(per_peer[hoarder.to_base58()], 1);
  EXPECT_EQ(per_peer[flooder.to_base58()], 1);
  for (const auto& d : loop.dials()) {
    if (d.peer == hoarder) {
      // The first 16 address lines take 423 bytes, so they lie well within the 8,192 that are
      // read, and the line cut off at the end of the buffer is never reached.
      EXPECT_EQ(d.addrs.size(), kLanMaxAddresses);
    }
    if (d.peer == flooder) {
      // Every flood datagram also named a public address, which must be gone from the dial while
      // the LAN one beside it stays.
      EXPECT_EQ(texts(d.addrs), std::vector<std::string>{"/ip4/10.7.0.5/tcp/4001"});
    }
  }
}

TEST_F(LanBroadcastTaskTest, ASecondInstanceLogsTheBindWarningAndTheFirstKeepsWorking) {
  auto& capture = testing::LogCapture::instance();
  (void)capture.take();
  UdpPeer stranger;
  FakeLoop first_loop({}), second_loop({});
  start(first_loop, stranger.port());
  const auto peer = crypto::PeerId::random();
  // The first task must hold the port before the second starts, or either could win the bind. A
  // dial reaching the first loop proves that it does.
  ASSERT_TRUE([&] {
    for (int i = 0; i < 100; ++i) {
      stranger.send_to(kLanBroadcastPort, datagram_of(peer, {"/ip4/10.7.0.3/tcp/4001"}));
      if (first_loop.wait_dial(peer, 50ms)) return true;
    }
    return false;
  }());
  start(second_loop, stranger.port());
  // Ends at the bracket because the system's error text follows it.
  const std::string warning = "[LAN-BCAST] could not bind UDP :47320 (";
  std::vector<std::string> lines;
  for (int i = 0; i < 300 && testing::count_containing(lines, warning) == 0; ++i) {
    auto more = capture.take();
    lines.insert(lines.end(), more.begin(), more.end());
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(testing::count_containing(lines, warning), 1);
  EXPECT_EQ(testing::count_containing(lines, "Local broadcast discovery disabled."), 1);

  // A new id is needed here: `peer` was dialled moments ago, and the limiter may still refuse it.
  const auto later = crypto::PeerId::random();
  stranger.send_to(kLanBroadcastPort, datagram_of(later, {"/ip4/10.7.0.8/tcp/4001"}));
  EXPECT_TRUE(first_loop.wait_dial(later));
  EXPECT_TRUE(second_loop.dials().empty());
}

// A broadcast that cannot go out (here to port 0, where no datagram goes) is told
// at info level the first time only, not at every announcement.
TEST_F(LanBroadcastTaskTest, AFailingBroadcastIsToldOnceAtInfoLevel) {
  auto& capture = testing::LogCapture::instance();
  (void)capture.take();
  // Outlives the task, which the runtime ends only as the fixture goes.
  static runtime::ManualClock clock;
  // A LAN address is needed, since without one the task would never try to send and no failure
  // could be logged.
  FakeLoop loop({"/ip4/10.7.0.2/tcp/4001"});
  LanBroadcastInputs in{.local_peer = local_, .commands = loop.sender()};
  in.destination = "127.0.0.1:0";
  in.clock = &clock;
  runtime::spawn(rt_.executor(), run_lan_broadcast(std::move(in)));
  const std::string failed = "[LAN-BCAST] send failed: ";
  std::vector<std::string> lines;
  // Counts failures at any level over all lines gathered so far, so `n` is a running total. It
  // waits up to 3 s and then demands exactly `n`, so one failure too many fails as well.
  auto failures_reach = [&](int n) {
    for (int i = 0; i < 300 && testing::count_containing(lines, failed) < n; ++i) {
      auto more = capture.take();
      lines.insert(lines.end(), more.begin(), more.end());
      std::this_thread::sleep_for(10ms);
    }
    return testing::count_containing(lines, failed) == n;
  };
  ASSERT_TRUE(failures_reach(1));
  // The manual clock replaces 5 s of real waiting per round, and the expected total goes 2, 3, 4.
  for (int n = 2; n <= 4; ++n) {
    clock.advance(kLanAnnouncePeriod);
    ASSERT_TRUE(failures_reach(n)) << n;
  }
  int told = 0;
  for (const auto& line : lines) {
    if (line.find(failed) != std::string::npos && line.find("INFO") != std::string::npos) ++told;
  }
  // Four sends failed and none got through in between to reset the flag, so the other three lines
  // are at debug level.
  EXPECT_EQ(told, 1);
}

// A link whose routing table holds only the subnet's route (a cable between
// two machines: no default route, so no way for the limited broadcast): the
// announcement leaves by the interface itself and reaches the other end.
TEST_F(LanBroadcastTaskTest, ABroadcastWithoutARouteLeavesByTheInterfaceItself) {
  auto sh = [](const std::string& c) { return std::system((c + " >/dev/null 2>&1").c_str()) == 0; };
  if (!sh("ip link add qbcable0 type veth peer name qbcable1") || !sh("ip addr add 10.79.0.1/24 dev qbcable0") ||
      !sh("ip addr add 10.79.0.2/24 dev qbcable1") || !sh("ip link set qbcable0 up") ||
      !sh("ip link set qbcable1 up")) {
    // Setup may have stopped halfway. Deleting one end of a veth pair removes the other too, so
    // this one command is enough.
    sh("ip link del qbcable0");
    GTEST_SKIP() << "this namespace cannot be given a link (needs root)";
  }
  // The other end: a socket on every address of the namespace, as a node has it.
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  // A socket bound to one interface's own address would not be given datagrams sent to the limited
  // broadcast address; the wildcard address receives them.
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t len = sizeof any;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  // The bind used port 0, so the port the kernel chose is read back here and goes into the task's
  // destination below.
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&any), &len), 0);
  FakeLoop loop({"/ip4/10.79.0.1/tcp/4001"});
  LanBroadcastInputs in{.local_peer = local_, .commands = loop.sender()};
  in.destination = fmt::format("255.255.255.255:{}", ntohs(any.sin_port));
  runtime::spawn(rt_.executor(), run_lan_broadcast(std::move(in)));
  pollfd p{fd, POLLIN, 0};
  ASSERT_GT(::poll(&p, 1, 5000), 0) << "no announcement came";
  char buffer[2048];
  const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)),
            fmt::format("QRBL2-LAN/1\n{}\n/ip4/10.79.0.1/tcp/4001\n", local_.to_base58()));
  ::close(fd);
  // The link belongs to the namespace and not to this process, so it would outlast the test and
  // make the next `ip link add` of that name fail.
  sh("ip link del qbcable0");
}

}  // namespace
}  // namespace quorbelle::discovery
