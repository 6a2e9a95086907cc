// The UPnP task with the real miniupnpc client against a fake gateway of this
// test's own network namespace, reached by its description URL and through an
// SSDP search; the test plays the network loop and runs the renewal clock.
#include "desktop/discovery/upnp.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/file_io.h"
#include "core/runtime/runtime.h"
#include "core/testing/temp_dir.h"
#include "desktop/discovery/testing/fake_gateway.h"

namespace quorbelle::discovery {
namespace {

using namespace std::chrono_literals;
using state::NetworkCommand;
using testing::FakeGateway;

// Runs a shell command with its output thrown away; true when it exits with 0. A command that
// could not be started gives -1 and so counts as failed. Callers chain calls with &&, so the first
// failure stops the setup.
bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// One address command as the task sent it. The defaulted equality lets a test compare whole lists,
// so order and number of commands count as well as the addresses.
struct Registration {
  bool added = true;  // else withdrawn
  std::string addr;
  bool operator==(const Registration&) const = default;
};

class UpnpTaskTest : public ::testing::Test {
 protected:
  UpnpTaskTest() {
    // The fixture keeps both ends: start() gives each task a copy of the sender, and
    // registrations() plays the network loop by reading the receiver.
    auto [tx, rx] = state::command_channel();
    tx_ = std::move(tx);
    rx_ = std::move(rx);
    status_->with([](ui::NetworkStatus& s) {
      s.upnp_status = "pending";
      s.upnp_detail = "Esperando puertos...";
    });
  }
  // The clock goes first: it wakes its sleepers on a runtime still there.
  ~UpnpTaskTest() override {
    clock_.reset();
    rt_->stop();
  }

  // A fresh runtime and clock: the tasks of the last ones end with them.
  void restart() {
    // The status and the command channel outlive a restart. A caller that starts another task must
    // therefore have drained the old commands and must reset the status itself.
    clock_.reset();
    rt_->stop();
    rt_ = std::make_unique<runtime::Runtime>(2, 2);
    clock_ = std::make_unique<runtime::ManualClock>();
  }

  void start(std::shared_ptr<IgdClient> client) {
    UpnpInputs in{
        .tcp_port = kTcp, .udp_port = kUdp, .commands = tx_, .network_status = status_, .local_peer = peer_};
    in.client = std::move(client);
    // The task gets a plain pointer to the manual clock, which the fixture owns. Its wait for a
    // renewal ends when a test calls advance(), not after 45 real minutes.
    in.clock = clock_.get();
    runtime::spawn(rt_->executor(), upnp_mapping_task(std::move(in)));
  }

  // The status once it has left "pending" (or has a new detail after `previous`).
  ui::NetworkStatus settled(const std::string& previous = "", std::chrono::seconds limit = 20s) {
    // The limit runs on real time, since the task writes the status from the runtime's threads.
    // When it passes, the last status read is returned as it is, and the test's own expectations
    // then fail with it.
    const auto until = std::chrono::steady_clock::now() + limit;
    ui::NetworkStatus s = status_->get();
    while (std::chrono::steady_clock::now() < until) {
      s = status_->get();
      // After a renewal the word is still "ok", so a test passes the old detail and waits for a
      // different one. With the default empty `previous`, an empty detail does not count as
      // settled either.
      if (s.upnp_status != "pending" && s.upnp_detail != previous) break;
      std::this_thread::sleep_for(10ms);
    }
    return s;
  }

  std::vector<Registration> registrations() {
    std::vector<Registration> out;
    // Takes what is queued and does not wait, so each call gives just the commands since the last
    // one. Reading this right after settled() counts on the task sending its commands before it
    // reports its status. Commands of other kinds are dropped.
    while (auto cmd = rx_.try_recv()) {
      if (auto* add = std::get_if<NetworkCommand::AddExternalAddress>(&cmd->kind)) {
        out.push_back({true, add->addr.to_string()});
      } else if (auto* remove = std::get_if<NetworkCommand::RemoveExternalAddress>(&cmd->kind)) {
        out.push_back({false, remove->addr.to_string()});
      }
    }
    return out;
  }

  // Joins status and detail so that one comparison checks both; "none" means the task has added no
  // such entry.
  static std::string strategy(const ui::NetworkStatus& s) {
    for (const auto& e : s.strategies) {
      if (e.name == "UPnP") return e.status + "|" + e.detail;
    }
    return "none";
  }

  // No test listens on these ports; they appear in the mapping requests, the status texts and the
  // registered addresses.
  static constexpr std::uint16_t kTcp = 40001;
  static constexpr std::uint16_t kUdp = 40002;
  crypto::PeerId peer_ = crypto::PeerId::random();
  std::shared_ptr<state::Locked<ui::NetworkStatus>> status_ = std::make_shared<state::Locked<ui::NetworkStatus>>();
  state::CommandSender tx_;
  state::CommandReceiver rx_;
  std::unique_ptr<runtime::Runtime> rt_ = std::make_unique<runtime::Runtime>(2, 2);
  std::unique_ptr<runtime::ManualClock> clock_ = std::make_unique<runtime::ManualClock>();
};

TEST_F(UpnpTaskTest, MapsBothPortsAndRegistersThePublicAddresses) {
  FakeGateway gateway;
  ASSERT_TRUE(gateway.ok());
  gateway.set_external_ip("203.0.113.7");
  start(miniupnpc_client_at(gateway.description_url()));
  const auto s = settled();
  const std::string summary = fmt::format("Puertos mapeados: TCP:{} + UDP:{} (IP: 203.0.113.7)", kTcp, kUdp);
  EXPECT_EQ(s.upnp_status, "ok");
  EXPECT_EQ(s.upnp_detail, summary);
  EXPECT_EQ(strategy(s), "ok|" + summary);
  // Comparing the whole list also fixes the order, TCP before UDP, and shows that nothing else was
  // sent.
  EXPECT_EQ(registrations(), (std::vector<Registration>{{true, fmt::format("/ip4/203.0.113.7/tcp/{}", kTcp)},
                                                       {true, fmt::format("/ip4/203.0.113.7/udp/{}/quic-v1", kUdp)}}));
  const auto mappings = gateway.mappings();
  ASSERT_EQ(mappings.size(), 2u);
  const std::string id8 = peer_.to_base58().substr(0, 8);
  EXPECT_EQ(mappings[0].protocol, "TCP");
  EXPECT_EQ(mappings[0].external_port, kTcp);
  EXPECT_EQ(mappings[0].internal_port, kTcp);
  EXPECT_EQ(mappings[0].internal_client, "127.0.0.1");
  EXPECT_EQ(mappings[0].description, "Quorbelle TCP " + id8);
  // With a renewal every 2700 s, a lease of 3600 s leaves 900 s in which the old mapping still
  // holds while the new one is requested.
  EXPECT_EQ(mappings[0].lease, 3600u);
  EXPECT_EQ(mappings[1].protocol, "UDP");
  EXPECT_EQ(mappings[1].external_port, kUdp);
  EXPECT_EQ(mappings[1].description, "Quorbelle UDP " + id8);
}

// One row of the outcome table. `detail` and `registered` are format templates filled with both
// ports when the row runs.
struct OutcomeCase {
  const char* name;
  // Every request for such a protocol is refused, both the one for the node's own port number and
  // the one for any external port.
  std::vector<std::string> refused_protocols;
  // An empty value makes the gateway's address query itself fail, as opposed to answering with an
  // address that cannot be used.
  std::optional<std::string> external_ip;
  std::string status;
  std::string detail;  // {0}: TCP port, {1}: UDP port
  std::vector<std::string> registered;
  // 0 where nothing could be mapped, since the task then ends before asking for the address; 1
  // where the address was asked for, even if the answer was then rejected.
  int external_queries;
};

TEST_F(UpnpTaskTest, EachOutcomeReportsItsTextAndRegistersOnlyWhatReachesThisNode) {
  const std::vector<OutcomeCase> cases = {
      {"TCP refused twice", {"TCP"}, "203.0.113.7", "ok", "UDP:{1} mapeado (TCP falló) (IP: 203.0.113.7)",
       {"/ip4/203.0.113.7/udp/{1}/quic-v1"}, 1},
      {"UDP refused twice", {"UDP"}, "203.0.113.7", "ok", "TCP:{0} mapeado (UDP falló) (IP: 203.0.113.7)",
       {"/ip4/203.0.113.7/tcp/{0}"}, 1},
      {"both refused", {"TCP", "UDP"}, "203.0.113.7", "fail", "No se pudieron mapear puertos", {}, 0},
      {"external query fails", {}, std::nullopt, "fail", "No se pudo obtener IP externa", {}, 1},
      {"private external", {}, "192.168.1.1", "fail", "No se pudo obtener IP externa", {}, 1},
      {"shared external", {}, "100.64.0.1", "fail", "No se pudo obtener IP externa", {}, 1},
      {"loopback external", {}, "127.0.0.1", "fail", "No se pudo obtener IP externa", {}, 1},
      {"unspecified external", {}, "0.0.0.0", "fail", "No se pudo obtener IP externa", {}, 1},
      {"IPv6 external", {}, "2001:db8::1", "fail", "No se pudo obtener IP externa", {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGateway gateway;
    ASSERT_TRUE(gateway.ok());
    for (const auto& p : c.refused_protocols) gateway.refuse_protocol(p);
    gateway.set_external_ip(c.external_ip);
    // Clears the previous row's result, which settled() would otherwise take at once for this
    // row's.
    status_->set(ui::NetworkStatus{});
    start(miniupnpc_client_at(gateway.description_url()));
    const auto s = settled();
    EXPECT_EQ(s.upnp_status, c.status);
    // The template comes from the table, so it is parsed at run time. Both ports are passed each
    // time and a template may use just one: "UDP:{1} mapeado" becomes "UDP:40002 mapeado".
    EXPECT_EQ(s.upnp_detail, fmt::format(fmt::runtime(c.detail), kTcp, kUdp));
    EXPECT_EQ(strategy(s), c.status + "|" + fmt::format(fmt::runtime(c.detail), kTcp, kUdp));
    std::vector<Registration> expected;
    for (const auto& r : c.registered) expected.push_back({true, fmt::format(fmt::runtime(r), kTcp, kUdp)});
    if (c.status == "ok") {
      EXPECT_EQ(registrations(), expected);
    } else {
      // A failure ends the task: nothing more comes, and mappings made stay.
      std::this_thread::sleep_for(100ms);
      EXPECT_EQ(registrations(), expected);
      // Each protocol not refused leaves one mapping: 2 - 2 = 0 when both are refused, 2 - 0 = 2
      // when only the external address was the trouble.
      EXPECT_EQ(gateway.mappings().size(), 2u - c.refused_protocols.size());
    }
    EXPECT_EQ(gateway.external_ip_queries(), c.external_queries);
    // After an "ok" row the task is still waiting for its renewal. It must end before this row's
    // gateway is destroyed and before the next row's task writes to the same status.
    restart();
  }
}

TEST_F(UpnpTaskTest, ATakenPortNumberIsMappedToAnotherExternalPort) {
  FakeGateway gateway;
  // Refuses this one external number, unlike refuse_protocol(), so the task's second request, for
  // any port, can succeed.
  gateway.refuse_port("TCP", kTcp);
  gateway.set_external_ip("198.51.100.20");
  start(miniupnpc_client_at(gateway.description_url()));
  const auto s = settled();
  ASSERT_EQ(s.upnp_status, "ok");
  const auto mappings = gateway.mappings();
  ASSERT_EQ(mappings.size(), 2u);
  // The gateway chooses the number, so the expected texts are built from what it recorded. The
  // internal port stays 40001, where the node listens; the detail and the registered address carry
  // the external one.
  const std::uint16_t given = mappings[0].external_port;
  EXPECT_EQ(mappings[0].protocol, "TCP");
  EXPECT_NE(given, kTcp);
  EXPECT_EQ(mappings[0].internal_port, kTcp);
  EXPECT_EQ(s.upnp_detail, fmt::format("Puertos mapeados: TCP:{} + UDP:{} (IP: 198.51.100.20)", given, kUdp));
  EXPECT_EQ(registrations().front(), (Registration{true, fmt::format("/ip4/198.51.100.20/tcp/{}", given)}));
}

TEST_F(UpnpTaskTest, NoGatewayEndsTheTaskBeforeAnyMapping) {
  std::string url;
  {
    // Destroyed at the end of the block, which leaves a well-formed description URL that nothing
    // answers.
    FakeGateway gone;
    url = gone.description_url();
  }
  start(miniupnpc_client_at(url));
  const auto s = settled();
  EXPECT_EQ(s.upnp_status, "fail");
  EXPECT_EQ(s.upnp_detail, "Gateway no encontrado");
  EXPECT_EQ(strategy(s), "fail|Gateway no encontrado");
  EXPECT_TRUE(registrations().empty());
}

TEST_F(UpnpTaskTest, ARenewalWithdrawsTheAddressesOfAnExternalIpThatChanged) {
  FakeGateway gateway;
  gateway.set_external_ip("203.0.113.7");
  start(miniupnpc_client_at(gateway.description_url()));
  const auto first = settled();
  ASSERT_EQ(first.upnp_status, "ok");
  // Also empties the queue, so that the next call returns the renewal's commands alone.
  const auto initial = registrations();
  ASSERT_EQ(initial.size(), 2u);

  gateway.set_external_ip("203.0.113.99");
  clock_->advance(kUpnpRenewal);
  const auto second = settled(first.upnp_detail);
  EXPECT_EQ(second.upnp_detail, fmt::format("Puertos mapeados: TCP:{} + UDP:{} (IP: 203.0.113.99)", kTcp, kUdp));
  // Both old addresses are withdrawn before the new ones are added. They are compared with the
  // strings first registered, so a withdrawal must name exactly what was added.
  EXPECT_EQ(registrations(), (std::vector<Registration>{{false, initial[0].addr},
                                                       {false, initial[1].addr},
                                                       {true, fmt::format("/ip4/203.0.113.99/tcp/{}", kTcp)},
                                                       {true, fmt::format("/ip4/203.0.113.99/udp/{}/quic-v1", kUdp)}}));
  // The same local ports asked for again: four requests, all to this computer.
  const auto mappings = gateway.mappings();
  // The fake keeps a record for each request it accepted, so the renewal's two follow the first
  // two, at indexes 2 and 3.
  ASSERT_EQ(mappings.size(), 4u);
  EXPECT_EQ(mappings[2].external_port, kTcp);
  EXPECT_EQ(mappings[3].external_port, kUdp);
}

TEST_F(UpnpTaskTest, ARenewalWithNothingChangedWithdrawsNothing) {
  FakeGateway gateway;
  gateway.set_external_ip("203.0.113.7");
  start(miniupnpc_client_at(gateway.description_url()));
  ASSERT_EQ(settled().upnp_status, "ok");
  const auto initial = registrations();
  clock_->advance(kUpnpRenewal);
  ASSERT_TRUE([&] {
    // An unchanged renewal writes the same detail again, so settled() could not notice it. The
    // gateway's count of requests shows it instead, polled for about 10 s at most (2000 times 5
    // ms).
    for (int i = 0; i < 2000 && gateway.mappings().size() < 4; ++i) std::this_thread::sleep_for(5ms);
    return gateway.mappings().size() == 4;
  }());
  std::vector<Registration> again;
  // The mappings are recorded before the commands arrive, so these need a wait of their own. A
  // withdrawal would be collected here too and break the comparison with the first list.
  for (int i = 0; i < 2000 && again.size() < 2; ++i) {
    auto more = registrations();
    again.insert(again.end(), more.begin(), more.end());
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(again, initial);
}

// `make()` on a thread inside the named namespace: the sockets it opens and the
// threads it starts belong there.
template <class F>
auto made_in_namespace(const std::string& ns, F make) -> decltype(make()) {
  // Stays empty if the namespace cannot be opened or entered, so the result type needs a default
  // value that the caller can tell from success, such as a null pointer.
  decltype(make()) out{};
  // setns() moves just the calling thread, so a short-lived thread does it and the test's own
  // thread stays in its namespace. The join makes the captured references good for as long as they
  // are used.
  std::thread([&] {
    const int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    const bool entered = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    if (entered) out = make();
  }).join();
  return out;
}

// The gateway on a router namespace of its own, joined to this one by a veth
// pair, so that this computer's address toward it can change.
TEST_F(UpnpTaskTest, ARenewalMapsToTheNewLocalAddressAfterItChanged) {
  const std::string router = fmt::format("qbupnp{}", ::getpid());
  // Linux limits an interface name to 15 characters. The remainder keeps this one to 8 at most:
  // process 1234567 gives "qbu34567".
  const std::string here_dev = fmt::format("qbu{}", ::getpid() % 100000);
  ASSERT_TRUE(sh("ip netns add " + router));
  // Deletes the namespace however the test ends, including a failed ASSERT, which returns early.
  // Being declared before the gateway, it is destroyed after it. The veth pair goes when the
  // namespace does.
  struct Remove {
    std::string ns;
    ~Remove() { sh("ip netns del " + ns); }
  } remove{router};
  ASSERT_TRUE(sh("ip link add " + here_dev + " type veth peer name wan0 netns " + router) &&
              sh("ip addr add 10.9.0.2/24 dev " + here_dev) && sh("ip link set " + here_dev + " up") &&
              sh("ip -n " + router + " addr add 10.9.0.1/24 dev wan0") && sh("ip -n " + router + " link set wan0 up") &&
              sh("ip -n " + router + " link set lo up"));
  auto gateway = made_in_namespace(router, [] { return std::make_unique<FakeGateway>("10.9.0.1"); });
  ASSERT_TRUE(gateway && gateway->ok());
  gateway->set_external_ip("203.0.113.7");
  start(miniupnpc_client_at(gateway->description_url()));
  const auto first = settled();
  ASSERT_EQ(first.upnp_status, "ok") << first.upnp_detail;
  ASSERT_EQ(gateway->mappings().size(), 2u);
  EXPECT_EQ(gateway->mappings()[0].internal_client, "10.9.0.2");
  const auto initial = registrations();

  // The computer moves to another address of the same network.
  // (Deleting a primary address takes its secondaries with it: the new one comes after.)
  ASSERT_TRUE(sh("ip addr del 10.9.0.2/24 dev " + here_dev) && sh("ip addr add 10.9.0.3/24 dev " + here_dev));
  clock_->advance(kUpnpRenewal);
  ASSERT_TRUE([&] {
    for (int i = 0; i < 2000 && gateway->mappings().size() < 4; ++i) std::this_thread::sleep_for(5ms);
    return gateway->mappings().size() == 4;
  }());
  const auto mappings = gateway->mappings();
  EXPECT_EQ(mappings[2].internal_client, "10.9.0.3");
  EXPECT_EQ(mappings[3].internal_client, "10.9.0.3");
  EXPECT_EQ(mappings[2].external_port, kTcp);
  // Same external IP and ports: the addresses stay, registered again.
  std::vector<Registration> again;
  for (int i = 0; i < 2000 && again.size() < 2; ++i) {
    auto more = registrations();
    again.insert(again.end(), more.begin(), more.end());
    std::this_thread::sleep_for(5ms);
  }
  // The local address is no part of a registered one, which holds the external IP and port, so the
  // move changes nothing in this list.
  EXPECT_EQ(again, initial);
}

// The search itself: an SSDP M-SEARCH on this namespace's loopback, answered
// by the fake's responder with its description URL.
TEST_F(UpnpTaskTest, FindsTheGatewayThroughAnSsdpSearch) {
  ASSERT_TRUE(sh("ip link set lo multicast on") && sh("ip route replace 224.0.0.0/4 dev lo"))
      << "the namespace needs a multicast route on its loopback";
  FakeGateway gateway("127.0.0.1", /*ssdp=*/true);
  ASSERT_TRUE(gateway.ok());
  gateway.set_external_ip("203.0.113.7");
  start(miniupnpc_client());
  const auto s = settled();
  EXPECT_EQ(s.upnp_status, "ok");
  EXPECT_EQ(s.upnp_detail, fmt::format("Puertos mapeados: TCP:{} + UDP:{} (IP: 203.0.113.7)", kTcp, kUdp));
  // A lower bound, since one search may send more than one request.
  EXPECT_GE(gateway.searches_answered(), 1);
  EXPECT_EQ(registrations().size(), 2u);
}

TEST_F(UpnpTaskTest, AnSsdpSearchNobodyAnswersIsGatewayNotFound) {
  // With the route in place the search can be sent, so what is tested is the silence after it. The
  // search gives up after 10 s, within the 20 s that settled() waits.
  ASSERT_TRUE(sh("ip link set lo multicast on") && sh("ip route replace 224.0.0.0/4 dev lo"));
  start(miniupnpc_client());
  const auto s = settled();
  EXPECT_EQ(s.upnp_status, "fail");
  EXPECT_EQ(s.upnp_detail, "Gateway no encontrado");
}

// Without a route for the search (a namespace with only its loopback, as a
// machine with no network), the search fails at once and miniupnpc never gets
// to print its send error onto the process's standard error.
TEST(UpnpSearchTest, NoRouteForTheSearchFailsWithoutWritingToStandardError) {
  quorbelle::testing::TempDir dir;
  const auto captured = dir / "stderr.txt";
  // Standard error is redirected at the descriptor, because a C library prints there without going
  // through any stream of the test. This copy is what restores it.
  const int saved = ::dup(2);
  const int file = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // Checked before the redirection: a failed ASSERT returns at once and must not leave descriptor
  // 2 pointing at the file. The result of the search is likewise checked after the restore.
  ASSERT_GE(saved, 0);
  ASSERT_GE(file, 0);
  ::dup2(file, 2);
  auto found = miniupnpc_client()->search(std::chrono::seconds(1));
  ::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  ::close(file);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message(), "no network route for the gateway search");
  auto text = read_file(captured);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->empty()) << std::string(text->begin(), text->end());
}

TEST(PublicIpv4Test, OnlyAddressesThatRouteOnTheInternet) {
  for (const char* yes : {"203.0.113.7", "8.8.8.8", "1.1.1.1", "100.63.255.255", "100.128.0.0", "172.32.0.1",
                          "192.169.0.1", "223.255.255.254"}) {
    EXPECT_TRUE(is_public_ipv4(yes)) << yes;
  }
  // The last entries are about form: the whole text must be one dotted IPv4 address, so a missing
  // part, a trailing space or an IPv4 address in IPv6 notation is refused.
  for (const char* no : {"10.0.0.1", "172.16.0.1", "172.31.255.255", "192.168.1.1", "100.64.0.1",
                         "100.127.255.255", "127.0.0.1", "169.254.1.1", "0.0.0.0", "224.0.0.1",
                         "255.255.255.255", "2001:db8::1", "::ffff:8.8.8.8", "", "8.8.8", "8.8.8.8 "}) {
    EXPECT_FALSE(is_public_ipv4(no)) << no;
  }
}

TEST(DetectLocalIpTest, TheAddressTowardTheGatewayAndNothingForIpv6) {
  // Nothing has to listen on the port, since connecting a UDP socket just picks a route. A host
  // that is not an IPv4 address gives no value rather than an error.
  EXPECT_EQ(detect_local_ip("127.0.0.1", 1900), std::optional<std::string>("127.0.0.1"));
  EXPECT_EQ(detect_local_ip("::1", 1900), std::nullopt);
  EXPECT_EQ(detect_local_ip("not an address", 1900), std::nullopt);
}

}  // namespace
}  // namespace quorbelle::discovery
