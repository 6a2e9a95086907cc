// The nerve API scan and the peer port probe against listeners of the test's own
// on loopback. Each test runs in a network namespace of its own, so the well-known
// ports (80, 443, 4002, 8080) and the scanned range are free for its fakes.
#include "desktop/discovery/port_probes.h"

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <thread>

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include "core/crypto/peer_id.h"
#include "core/runtime/runtime.h"
#include "core/testing/log_capture.h"

namespace quorbelle::discovery {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// What a fake listener does with each connection.
struct Behaviour {
  std::string first;                      // written after the request arrived ("" with silent)
  std::string second;                     // written 300 ms later, as a segment of its own
  bool silent = false;                    // accepts and never answers
};

// Listeners on 127.0.0.1, served by a thread of their own.
class Fakes {
 public:
  // The work guard keeps run() from returning while nothing is queued yet, before the first
  // listen(). The thread starts in the body, when the members declared after it are already built.
  Fakes() : work_(asio::make_work_guard(io_)) {
    thread_ = std::thread([this] { io_.run(); });
  }
  // The join has to come before the members are destroyed, because handlers on the thread use
  // acceptors_ and held_.
  ~Fakes() {
    asio::post(io_, [this] {
      for (auto& a : acceptors_) a->close();
    });
    work_.reset();
    io_.stop();
    thread_.join();
  }

  void listen(std::uint16_t port, Behaviour behaviour) {
    // The caller waits on this promise until the port is listening, so a scan started right after
    // listen() cannot find it closed. The wait also keeps `ready`, captured by reference, alive
    // for the handler.
    std::promise<void> ready;
    asio::post(io_, [&, port, behaviour] {
      auto acceptor = std::make_shared<tcp::acceptor>(io_);
      tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
      acceptor->open(ep.protocol());
      acceptor->set_option(asio::socket_base::reuse_address(true));
      acceptor->bind(ep);
      acceptor->listen(4096);
      acceptors_.push_back(acceptor);
      accept(acceptor, behaviour);
      ready.set_value();
    });
    ready.get_future().wait();
  }

  // Head and body form one string and go out in one write, unlike a Behaviour with `second`, whose
  // body follows later.
  static std::string ok_health(const std::string& peer) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"status\":\"ok\",\"peer_id\":\"" + peer + "\"}";
  }

 private:
  // Each accepted connection arms the next accept, so one port serves many connections at once.
  // The chain ends on the first error, such as the acceptor being closed.
  void accept(std::shared_ptr<tcp::acceptor> acceptor, Behaviour behaviour) {
    acceptor->async_accept([this, acceptor, behaviour](boost::system::error_code ec, tcp::socket socket) {
      if (ec) return;
      serve(std::make_shared<tcp::socket>(std::move(socket)), behaviour);
      accept(acceptor, behaviour);
    });
  }
  // Waits for the first bytes before answering and does not look at them; a client that connects
  // and closes ends in the error branch. The handlers hold the only references to the socket, so
  // the connection closes when the last one has run.
  void serve(std::shared_ptr<tcp::socket> socket, Behaviour behaviour) {
    auto buffer = std::make_shared<std::array<char, 4096>>();
    socket->async_read_some(asio::buffer(*buffer), [this, socket, buffer, behaviour](boost::system::error_code ec, std::size_t) {
      if (ec) return;
      if (behaviour.silent) {
        // Holding the socket keeps the connection open: the client runs into its own time-out
        // instead of seeing an end of stream.
        held_.push_back(socket);
        return;
      }
      // async_write only borrows the buffer, so the handler captures the string to keep it alive
      // until the write is done.
      auto text = std::make_shared<std::string>(behaviour.first);
      asio::async_write(*socket, asio::buffer(*text), [this, socket, text, behaviour](boost::system::error_code wec, std::size_t) {
        if (wec || behaviour.second.empty()) return;
        // The pause lets the client read the first part before the second exists. The handler
        // captures the timer, since destroying it would cancel the wait.
        auto timer = std::make_shared<asio::steady_timer>(io_, 300ms);
        timer->async_wait([socket, timer, behaviour](boost::system::error_code) {
          auto rest = std::make_shared<std::string>(behaviour.second);
          asio::async_write(*socket, asio::buffer(*rest), [socket, rest](boost::system::error_code, std::size_t) {});
        });
      });
    });
  }

  // Declared first and so destroyed last: the acceptors and sockets below refer to it until they
  // are gone.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors_;
  std::vector<std::shared_ptr<tcp::socket>> held_;
};

// Gives each test a fresh runtime, fresh fakes and a random peer id. The log capture is one
// instance shared by all tests, so SetUp empties it and counts start from zero.
class PortScan : public ::testing::Test {
 protected:
  void SetUp() override { testing_log().take(); }
  static quorbelle::testing::LogCapture& testing_log() { return quorbelle::testing::LogCapture::instance(); }

  std::optional<NerveApiPorts> scan(const std::string& peer_id, NerveScanOptions options) {
    return rt_.block_on(scan_nerve_api_port("127.0.0.1", peer_id, std::move(options)));
  }
  static NerveScanOptions small_range(std::uint16_t first, std::uint16_t last) {
    NerveScanOptions o;
    o.range_first = first;
    o.range_last = last;
    return o;
  }
  // Takes the captured lines out and keeps them in lines_. Further checks on the same scan must
  // count in lines_, because a second logged() sees just what was written since the first.
  int logged(std::string_view text) { return quorbelle::testing::count_containing(lines_ = testing_log().take(), text); }

  runtime::Runtime rt_{4, 4};
  Fakes fakes_;
  const std::string peer_ = crypto::PeerId::random().to_base58();
  std::vector<std::string> lines_;
};

// The second member stays empty because no fake offers a WebSocket. The missing "Found" line shows
// that the range was not scanned.
TEST_F(PortScan, ANerveOn8080IsFoundDirectlyWithoutARangeScan) {
  fakes_.listen(8080, {.first = Fakes::ok_health(peer_)});
  EXPECT_EQ(scan(peer_, {}), (NerveApiPorts{8080, std::nullopt}));
  EXPECT_EQ(logged("[SCAN] API port direct match: 8080 ("), 1);
  EXPECT_EQ(quorbelle::testing::count_containing(lines_, "[SCAN] Found"), 0);
}

// The reply on 4002 is a healthy 200 without the peer id, so the status alone is not a match. The
// count of 1 covers the range, in which 4002 does not lie.
TEST_F(PortScan, AnotherServiceOn4002IsPassedOverAndTheRangeFindsTheNerve) {
  fakes_.listen(4002, {.first = "HTTP/1.1 200 OK\r\n\r\n{\"status\":\"ok\"}"});
  fakes_.listen(31000, {.first = Fakes::ok_health(peer_)});
  EXPECT_EQ(scan(peer_, {}), (NerveApiPorts{31000, std::nullopt}));
  EXPECT_EQ(logged("[SCAN] Found 1 open ports in "), 1);
  EXPECT_EQ(quorbelle::testing::count_containing(lines_, "[SCAN] API port found: 31000"), 1);
}

// Port 30500 is open but answers 404, so it counts among the open ports without being chosen. A
// 101 answer is what marks 31500 as the WebSocket port.
TEST_F(PortScan, TheApiAndTheWebSocketPortsComeFromTheOpenPortsOfTheRange) {
  fakes_.listen(30500, {.first = "HTTP/1.1 404 Not Found\r\n\r\n"});
  fakes_.listen(31000, {.first = Fakes::ok_health(peer_)});
  fakes_.listen(31500, {.first = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n"});
  fakes_.listen(4002, {.first = "HTTP/1.1 101 Switching Protocols\r\n\r\n"});  // never tried
  EXPECT_EQ(scan(peer_, {}), (NerveApiPorts{31000, 31500}));
  EXPECT_EQ(logged("[SCAN] Found 3 open ports in "), 1);
  EXPECT_EQ(quorbelle::testing::count_containing(lines_, ": [30500, 31000, 31500]"), 1);
}

TEST_F(PortScan, ADirectApiLooksForItsWebSocketOnTheCandidateList) {
  fakes_.listen(4002, {.first = Fakes::ok_health(peer_)});
  fakes_.listen(8080, {.first = "HTTP/1.1 101 Switching Protocols\r\n\r\n"});
  EXPECT_EQ(scan(peer_, {}), (NerveApiPorts{4002, 8080}));
}

TEST_F(PortScan, ARepliesPeerIdInALaterSegmentAndAnEmptyPeerIdAreRefused) {
  // The port is open and the peer id does arrive, but 300 ms after the head. The expected empty
  // result pins the match to the first segment.
  fakes_.listen(31005, {.first = "HTTP/1.1 200 OK\r\n\r\n", .second = "{\"peer_id\":\"" + peer_ + "\"}"});
  EXPECT_EQ(scan(peer_, small_range(31000, 31010)), std::nullopt);
  EXPECT_EQ(logged("[SCAN] Found 1 open ports in "), 1);

  // With no peer id to expect, any "200 OK" would match: the scan does not start.
  fakes_.listen(8080, {.first = "HTTP/1.1 200 OK\r\n\r\n"});
  EXPECT_EQ(scan("", {}), std::nullopt);
  EXPECT_EQ(logged("[SCAN] refused to scan 127.0.0.1: no peer id to expect"), 1);
  EXPECT_EQ(quorbelle::testing::count_containing(lines_, "[SCAN] Scanning"), 0);
}

TEST_F(PortScan, ASilentPortIsNoAfterThreeSeconds) {
  fakes_.listen(31001, {.silent = true});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(rt_.block_on(probe_nerve_api({"127.0.0.1", {"127.0.0.1"}}, peer_, 31001)));
  // The bound sits 100 ms under the three seconds, which leaves room for timer rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2900ms);
}

TEST_F(PortScan, AHostAcceptingEveryPortIsGivenUpAfterTheRangeStage) {
  // The 40 silent ports would each cost a full 3 s time-out, 120 s if checked one after the other,
  // so the 20 s bound below shows that those checks were skipped.
  for (std::uint16_t p = 31000; p < 31040; ++p) fakes_.listen(p, {.silent = true});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(scan(peer_, small_range(31000, 31099)), std::nullopt);
  EXPECT_EQ(logged("accepts 40 ports of the range; given up"), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);  // not 40 API checks of 3 s
}

TEST_F(PortScan, HostsThatStrangersNamePassTheFilterAndAreScannedOncePerHour) {
  fakes_.listen(8080, {.first = Fakes::ok_health(peer_)});
  NerveScanOptions filtered;
  // The nerve on 8080 would match, so an empty result can come only from the filter refusing the
  // loopback address.
  filtered.address_allowed = [](std::string_view ip) { return !ip.starts_with("127."); };
  EXPECT_EQ(scan(peer_, filtered), std::nullopt);

  runtime::ManualClock clock;
  ScanThrottle throttle(clock);
  NerveScanOptions throttled;
  throttled.throttle = &throttle;
  EXPECT_EQ(scan(peer_, throttled), (NerveApiPorts{8080, std::nullopt}));
  // The clock has not moved since the scan above, so this one is refused. The refusal at 3,599 s
  // does not start a new hour either: one second later, at exactly 3,600 s, the scan is allowed.
  EXPECT_EQ(scan(peer_, throttled), std::nullopt);
  clock.advance(3599s);
  EXPECT_EQ(scan(peer_, throttled), std::nullopt);
  clock.advance(1s);
  EXPECT_EQ(scan(peer_, throttled), (NerveApiPorts{8080, std::nullopt}));
}

// Run by the next test in a child whose descriptor limit is 1,024 (soft and hard):
// the 2,768 connects of the range must still judge every port.
TEST_F(PortScan, ChildWithFewDescriptors) {
  // In a normal run the variable is unset and the test skips itself; it has a meaning only under
  // the lowered limit.
  if (std::getenv("QB_PORT_SCAN_CHILD") == nullptr) GTEST_SKIP() << "run by WholeRangeWithinADescriptorLimit";
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  // Proves that the limit really applies. Without this check the scan could pass with plenty of
  // descriptors and show nothing.
  ASSERT_EQ(limit.rlim_max, 1024u);
  // These two lie near opposite ends of the 2,768 ports, so connects lost for want of descriptors
  // at the start or the end of the range would show.
  fakes_.listen(30001, {.first = "HTTP/1.1 404 Not Found\r\n\r\n"});
  fakes_.listen(32700, {.first = Fakes::ok_health(peer_)});
  EXPECT_EQ(scan(peer_, {}), (NerveApiPorts{32700, std::nullopt}));
  EXPECT_EQ(logged("[SCAN] Found 2 open ports in "), 1);
}

// Starts this same binary again as a child, because an unprivileged process cannot raise a hard
// limit once lowered, and the other tests should keep theirs.
TEST(PortScanLimits, WholeRangeWithinADescriptorLimit) {
  char self[4096];
  // readlink writes no terminator, so one byte is kept free for the one added below.
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  const std::string command = std::string("QB_PORT_SCAN_CHILD=1 prlimit --nofile=1024:1024 ") + self +
                              " --gtest_filter=PortScan.ChildWithFewDescriptors > /dev/null 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << "the child scan lost a port";
}

TEST(PortRange, OnlyTwoUnsigned16BitNumbers) {
  using R = std::optional<std::pair<std::uint16_t, std::uint16_t>>;
  EXPECT_EQ(parse_port_range("4001-4001"), (R{{4001, 4001}}));
  // A single leading plus sign is accepted on either number, while a minus sign or two plus signs
  // are not.
  EXPECT_EQ(parse_port_range("+80-+90"), (R{{80, 90}}));
  EXPECT_EQ(parse_port_range("65000-65535"), (R{{65000, 65535}}));
  // The parser does not check the order. A reversed range is valid here and holds no ports when it
  // is probed, as "7110-7100" shows further down.
  EXPECT_EQ(parse_port_range("90-80"), (R{{90, 80}}));
  for (const char* bad : {"4001", "1-2-3", "-80", "80-", "80 -90", "80-65536", "a-b", "", "-", "++1-2"}) {
    EXPECT_EQ(parse_port_range(bad), std::nullopt) << bad;
  }
}

// Adds the peer port probe to the PortScan fixture. It probes "localhost", so name resolution is
// part of what is tested.
class PeerProbe : public PortScan {
 protected:
  std::vector<std::string> probe(const std::string& range, PortProbeOptions options = {}) {
    std::vector<std::string> out;
    for (const auto& a : rt_.block_on(probe_libp2p_port("localhost", range, peer_, std::move(options)))) {
      out.push_back(a.to_string());
    }
    return out;
  }
  std::string addr(std::uint16_t port) const { return "/ip4/127.0.0.1/tcp/" + std::to_string(port) + "/p2p/" + peer_; }
  // The first byte is the length prefix of the multistream-select message: 0x13 is 19, the 18
  // characters of the protocol name plus the newline.
  static Behaviour multistream() { return {.first = std::string("\x13/multistream/1.0.0\n")}; }
};

TEST_F(PeerProbe, TheMultistreamPortNearestOurHealthEndpointIsReturned) {
  fakes_.listen(7101, multistream());
  // A silent port counts as open, which makes three, but without the multistream greeting it is
  // not a candidate while 7101 has sent one.
  fakes_.listen(7102, {.silent = true});
  fakes_.listen(7150, {.first = Fakes::ok_health(peer_)});
  EXPECT_EQ(probe("7100-7180"), std::vector<std::string>{addr(7101)});
  EXPECT_EQ(logged("[NOSTR] Probe: port 7150 is OUR health endpoint (peer_id matches)"), 1);
  EXPECT_EQ(quorbelle::testing::count_containing(lines_, "found 3 open ports in"), 1);
}

TEST_F(PeerProbe, WithoutMultistreamTheNonHttpPortsNearestFirstAreTheFallback) {
  fakes_.listen(7101, {.first = "hello"});
  fakes_.listen(7102, {.silent = true});
  fakes_.listen(7103, {.first = "HTTP/1.1 404 Not Found\r\n\r\n"});
  fakes_.listen(7150, {.first = Fakes::ok_health(peer_)});
  // Distance to the health endpoint on 7150 decides the order: 7102 is 48 away and 7101 is 49.
  // Port 7103 is nearer still at 47 but speaks HTTP, so it is left out.
  EXPECT_EQ(probe("7100-7180"), (std::vector<std::string>{addr(7102), addr(7101)}));
  EXPECT_EQ(logged("[NOSTR] Probe: fallback non-HTTP candidates: [7102, 7101]"), 1);
}

TEST_F(PeerProbe, NothingFoundEndsInTheWarningAndWideOrBadRangesAreNotScanned) {
  // An open port that does not speak HTTP is not enough: with no health endpoint to measure from,
  // even the fallback gives nothing.
  fakes_.listen(7101, {.first = "hello"});
  EXPECT_TRUE(probe("7100-7110").empty());
  EXPECT_EQ(logged("could not identify libp2p port on localhost (health=None, multistream=[])"), 1);
  EXPECT_TRUE(probe("7110-7100").empty());
  EXPECT_EQ(logged("found 0 open ports in"), 1);
  // The last of these spans 1,025 ports, one more than the probe takes; the first two do not
  // parse. None gets as far as resolving the host.
  for (const char* refused : {"7100", "1-2-3", "1000-2024"}) {
    EXPECT_TRUE(probe(refused).empty()) << refused;
    EXPECT_EQ(logged("[NOSTR] Probe: localhost resolved"), 0) << refused;
  }
  EXPECT_TRUE(probe("1000-2023").empty());  // 1,024 ports is still scanned
  EXPECT_EQ(logged("[NOSTR] Probe: localhost resolved to 127.0.0.1, scanning ports 1000-2023"), 1);
}

}  // namespace
}  // namespace quorbelle::discovery
