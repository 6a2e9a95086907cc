// Two real quorbelle processes that find each other by LAN broadcast alone: four
// network namespaces, three of them on one bridge with a private subnet and the
// fourth on another bridge, the bridges in a fifth namespace of their own with
// no way out. The links carry no multicast, and the nodes know no peer list, so
// only the broadcast datagrams can bring them together. A third namespace on the
// LAN plays a stranger that sends what it likes; the fourth listens for what
// must never reach it. Everything is removed again with the namespaces.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>
#include <netinet/in.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/crypto/peer_id.h"
#include "core/testing/temp_dir.h"
#include "desktop/discovery/testing/fake_gateway.h"
#include "desktop/testing/two_nodes.h"

namespace quorbelle::desktop::testing {
namespace {

bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// hub: the two bridges; lan1..lan3 on the first, away on the second.
class LanWorld {
 public:
  LanWorld() {
    const int pid = ::getpid();
    subnet_ = fmt::format("10.{}.{}", 100 + pid % 100, pid / 100 % 250);
    hub_ = fmt::format("qbhub{}", pid);
    ok_ = sh("ip netns add " + hub_) && sh("ip -n " + hub_ + " link add br0 type bridge") &&
          sh("ip -n " + hub_ + " link add br1 type bridge") && sh("ip -n " + hub_ + " link set br0 up") &&
          sh("ip -n " + hub_ + " link set br1 up");
    for (int i = 0; ok_ && i < 4; ++i) {
      const std::string ns = fmt::format("qblan{}{}", i, pid);
      names_.push_back(ns);
      const bool away = i == 3;
      addresses_.push_back(away ? fmt::format("{}.{}", other_subnet(), 4) : fmt::format("{}.{}", subnet_, i + 1));
      const std::string inside = "eth0", outside = fmt::format("qbl{}{}", i, pid % 100000);
      ok_ = sh("ip netns add " + ns) &&
            sh("ip -n " + hub_ + " link add " + outside + " type veth peer name " + inside + " netns " + ns) &&
            sh("ip -n " + hub_ + " link set " + outside + " master " + (away ? "br1" : "br0") + " up") &&
            sh("ip -n " + ns + " link set lo up") &&
            sh("ip -n " + ns + " addr add " + addresses_.back() + "/24 dev " + inside) &&
            // No multicast: mDNS cannot introduce the nodes.
            sh("ip -n " + ns + " link set " + inside + " up multicast off") &&
            // The limited broadcast address needs a route; it ends at the bridge.
            sh("ip -n " + ns + " route add default dev " + inside);
    }
  }
  ~LanWorld() {
    for (const auto& n : names_) sh("ip netns del " + n);
    sh("ip netns del " + hub_);
  }
  bool ok() const { return ok_; }
  const std::string& name(int i) const { return names_[i]; }
  const std::string& address(int i) const { return addresses_[i]; }
  std::string other_subnet() const { return subnet_.substr(0, subnet_.rfind('.')) + ".251"; }

 private:
  std::string subnet_, hub_;
  std::vector<std::string> names_, addresses_;
  bool ok_ = false;
};

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int count_lines(const std::string& text, const std::vector<std::string>& all_of) {
  int n = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    bool every = true;
    for (const auto& t : all_of) every = every && line.find(t) != std::string::npos;
    n += every ? 1 : 0;
  }
  return n;
}

void broadcast(int fd, const std::string& datagram) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(47320);
  to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

// `make()` run on a thread inside the namespace: the sockets it opens, and the
// threads it starts, belong to that namespace.
template <class F>
auto made_in_namespace(const std::string& ns, F make) -> decltype(make()) {
  decltype(make()) out{};
  std::thread([&] {
    const int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    const bool entered = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    if (entered) out = make();
  }).join();
  return out;
}

// The datagrams that reached `fd` within `limit`.
std::vector<std::string> drain(int fd, std::chrono::milliseconds limit) {
  std::vector<std::string> out;
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buffer[9000];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) out.emplace_back(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

TEST(LanBroadcastNodesTest, TwoNodesMeetByBroadcastAndStrangersSteerNothing) {
  if (!NamespacePair::available()) {
    GTEST_SKIP() << "this machine does not let the test make network namespaces (needs root and the ip tool); "
                    "whole nodes are never run outside them";
  }
  LanWorld lan;
  ASSERT_TRUE(lan.ok()) << "the namespaces, bridges and links could not be made";
  quorbelle::testing::TempDir dir;
  const std::string filter = "QUORBELLE_LOG=quorbelle=info,libp2p=info,quorbelle_desktop::lan_broadcast=debug";

  // The stranger's socket takes the port on its own host, and hears the nodes.
  const int stranger = udp_socket_in_namespace(lan.name(2), 47320);
  const int away = udp_socket_in_namespace(lan.name(3), 47320);
  ASSERT_GE(stranger, 0);
  ASSERT_GE(away, 0);

  // A's host also has a router that speaks UPnP, found by an SSDP search over
  // its loopback.
  ASSERT_TRUE(sh("ip -n " + lan.name(0) + " link set lo multicast on") &&
              sh("ip -n " + lan.name(0) + " route add 239.0.0.0/8 dev lo"));
  auto gateway = made_in_namespace(lan.name(0), [] {
    auto g = std::make_unique<discovery::testing::FakeGateway>("127.0.0.1", /*ssdp=*/true);
    g->set_external_ip("203.0.113.77");
    return g;
  });
  ASSERT_TRUE(gateway && gateway->ok());

  Node a(lan.name(0), dir.path(), dir / "a");
  Node b(lan.name(1), dir.path(), dir / "b");
  a.add_env(filter);
  b.add_env(filter);
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(b.start());
  const auto a_peer = a.peer_id(), b_peer = b.peer_id();
  ASSERT_TRUE(a_peer && b_peer);
  ASSERT_TRUE(a.wait_log("[LAN-BCAST] multicast-free local discovery active (UDP broadcast :47320)"));

  // --- They find each other and connect.
  ASSERT_TRUE(a.wait_log("[LAN-BCAST] LanDial " + *b_peer, 30s)) << read_file(dir / "a" / "quorbelle.log");
  ASSERT_TRUE(b.wait_log("[LAN-BCAST] LanDial " + *a_peer, 30s));
  ASSERT_TRUE(wait_until([&] { return connected_peers(a) >= 1 && connected_peers(b) >= 1; }, 30s));
  EXPECT_TRUE(a.wait_log("CONNECTION OK", 10s));
  EXPECT_GE(count_lines(read_file(dir / "a" / "quorbelle.log"), {"CONNECTION OK", *b_peer}), 1);

  // What the nodes broadcast: their peer id and their LAN addresses only.
  const auto heard = drain(stranger, 6s);
  bool heard_a = false;
  for (const auto& d : heard) {
    if (d.find(*a_peer) == std::string::npos) continue;
    heard_a = true;
    EXPECT_TRUE(d.starts_with("QRBL2-LAN/1\n" + *a_peer + "\n")) << d;
    EXPECT_NE(d.find("/ip4/" + lan.address(0) + "/tcp/"), std::string::npos) << d;
    EXPECT_EQ(d.find("127.0.0.1"), std::string::npos) << d;
  }
  EXPECT_TRUE(heard_a);

  // --- The stranger sends what it likes.
  const auto publicist = crypto::PeerId::random().to_base58(), hoarder = crypto::PeerId::random().to_base58(),
             impostor = crypto::PeerId::random().to_base58(), shouter = crypto::PeerId::random().to_base58(),
             flooder = crypto::PeerId::random().to_base58(), sentinel = crypto::PeerId::random().to_base58();
  const auto a_tcp = a.tcp_listen_address(lan.address(0));
  ASSERT_TRUE(a_tcp);
  broadcast(stranger, fmt::format("QRBL2-LAN/1\n{}\n/ip4/203.0.113.5/tcp/4001\n", publicist));
  std::string many = fmt::format("QRBL2-LAN/1\n{}\n", hoarder);
  for (int i = 0; i < 1000; ++i) many += fmt::format("/ip4/10.250.{}.{}/tcp/4001\n", i / 250, i % 250 + 1);
  broadcast(stranger, many);
  // Claims A's own address under another peer id: only a failed dial can come of it.
  broadcast(stranger, fmt::format("QRBL2-LAN/1\n{}\n{}\n", impostor, *a_tcp));
  broadcast(stranger, fmt::format("qrbl2-lan/1\n{}\n/ip4/{}/tcp/4001\n", shouter, lan.address(2)));
  for (int i = 0; i < 200; ++i) {
    broadcast(stranger, fmt::format("QRBL2-LAN/1\n{}\n/ip4/{}/tcp/4001\n", flooder, lan.address(2)));
    if (i % 50 == 49) std::this_thread::sleep_for(20ms);
  }
  broadcast(stranger, fmt::format("QRBL2-LAN/1\n{}\n/ip4/{}/tcp/4001\n", sentinel, lan.address(2)));
  ASSERT_TRUE(b.wait_log("[LAN-BCAST] LanDial " + sentinel, 10s));
  ASSERT_TRUE(a.wait_log("[LAN-BCAST] LanDial " + sentinel, 10s));

  for (const auto* node : {&a, &b}) {
    const std::string log = read_file(node->data_dir() / "quorbelle.log");
    SCOPED_TRACE(node->data_dir().string());
    EXPECT_EQ(count_lines(log, {"LanDial " + publicist}), 0);
    EXPECT_EQ(count_lines(log, {"LanDial " + shouter}), 0);
    EXPECT_EQ(count_lines(log, {"LanDial " + hoarder, "at 16 LAN address(es)"}), 1);
    EXPECT_EQ(count_lines(log, {"LanDial " + flooder}), 1);
    EXPECT_EQ(count_lines(log, {"CONNECTION OK", impostor}), 0);
    EXPECT_EQ(count_lines(log, {"203.0.113.5"}), 0);
  }
  EXPECT_EQ(count_lines(read_file(dir / "b" / "quorbelle.log"), {"LanDial " + impostor}), 1);
  EXPECT_EQ(connected_peers(b), 1);

  // --- A second instance on A's host finds the port taken and says so.
  Node second(lan.name(0), dir.path(), dir / "second");
  ASSERT_TRUE(second.start());
  EXPECT_TRUE(second.wait_log("[LAN-BCAST] could not bind UDP :47320 (", 20s));
  second.stop();
  EXPECT_GE(count_lines(read_file(dir / "a" / "quorbelle.log"), {"LanDial " + *b_peer}), 1);

  // --- A's router forwards both its ports, and the node took the public addresses.
  ASSERT_TRUE(a.wait_log("[UPnP] Puertos mapeados: TCP:", 30s)) << read_file(dir / "a" / "quorbelle.log");
  const auto mappings = gateway->mappings();
  ASSERT_GE(mappings.size(), 2u);
  const std::string tcp_port = a_tcp->substr(a_tcp->rfind('/') + 1);
  EXPECT_EQ(std::to_string(mappings[0].external_port), tcp_port);
  EXPECT_EQ(mappings[0].description, "Quorbelle TCP " + a_peer->substr(0, 8));
  EXPECT_TRUE(a.wait_log("[UPnP] Registering external address: /ip4/203.0.113.77/tcp/" + tcp_port, 10s));
  EXPECT_TRUE(a.wait_log("[UPnP] Registering external address: /ip4/203.0.113.77/udp/", 10s));
  const Answer status = a.invoke("get_network_status");
  ASSERT_TRUE(status.ok) << status.text;
  EXPECT_EQ(status.json().value("upnp_status", ""), "ok");
  EXPECT_EQ(status.json().value("upnp_detail", "").rfind("Puertos mapeados: TCP:" + tcp_port + " + UDP:", 0), 0u);
  // B's host has no router: its search ends, and says so.
  EXPECT_TRUE(b.wait_log("[UPnP] Gateway not found: ", 30s));
  EXPECT_EQ(b.invoke("get_network_status").json().value("upnp_detail", ""), "Gateway no encontrado");

  // --- Nothing crossed to the other bridge.
  EXPECT_TRUE(drain(away, 100ms).empty());
  a.stop();
  b.stop();
  ::close(stranger);
  ::close(away);
}

}  // namespace
}  // namespace quorbelle::desktop::testing
