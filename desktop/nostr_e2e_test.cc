// Two real quorbelle processes that know nothing of each other but one Nostr
// relay. Three network namespaces: the relay's, which routes between two links,
// and one for each node at the far end of its link. The nodes' addresses come
// from the documentation ranges (198.51.100.0/24 and 203.0.113.0/24), which the
// address filters take for public ones, so the nodes announce them and take them
// from each other's announcements. Neither node has a bootstrap file and the links
// carry no multicast: all B can learn of A comes from A's announcements. B's link
// lets through only connections that B opens, as a home router does, so A (which
// takes B's announcements as well) can answer B but never call it: what B reaches
// of A, B reached by dialling an address it took from an announcement. The
// relay's namespace has no link beyond the two, so nothing the nodes send leaves
// the three namespaces, which are removed again with everything in them.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/file_io.h"
#include "core/nostr/testing/fake_relay.h"
#include "core/nostr/testing/test_tls.h"
#include "core/runtime/runtime.h"
#include "core/store/config_keys.h"
#include "core/store/store.h"
#include "core/testing/temp_dir.h"
#include "desktop/testing/two_nodes.h"

namespace quorbelle::desktop::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kGatewayA = "198.51.100.1";
constexpr const char* kAddressA = "198.51.100.2";
constexpr const char* kGatewayB = "203.0.113.1";
constexpr const char* kAddressB = "203.0.113.2";

bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// relay: the router between the two links, and the relay's host; a and b: the nodes.
class RelayWorld {
 public:
  RelayWorld() {
    const int pid = ::getpid();
    relay_ = fmt::format("qbnr{}", pid);
    nodes_[0] = fmt::format("qbna{}", pid);
    nodes_[1] = fmt::format("qbnb{}", pid);
    ok_ = sh("ip netns add " + relay_) && sh("ip netns add " + nodes_[0]) && sh("ip netns add " + nodes_[1]) &&
          sh("ip -n " + relay_ + " link set lo up") &&
          sh("ip netns exec " + relay_ + " sysctl -qw net.ipv4.ip_forward=1");
    const char* gateways[2] = {kGatewayA, kGatewayB};
    const char* addresses[2] = {kAddressA, kAddressB};
    std::string links[2];
    for (int side = 0; ok_ && side < 2; ++side) {
      const std::string& ns = nodes_[side];
      const std::string& outside = links[side] = fmt::format("qbn{}{}", side == 0 ? 'a' : 'b', pid % 100000);
      ok_ = sh("ip -n " + relay_ + " link add " + outside + " type veth peer name eth0 netns " + ns) &&
            sh(fmt::format("ip -n {} addr add {}/24 dev {}", relay_, gateways[side], outside)) &&
            sh("ip -n " + relay_ + " link set " + outside + " up multicast off") &&
            sh("ip -n " + ns + " link set lo up") &&
            sh(fmt::format("ip -n {} addr add {}/24 dev eth0", ns, addresses[side])) &&
            // No multicast: mDNS cannot introduce the nodes.
            sh("ip -n " + ns + " link set eth0 up multicast off") &&
            sh(fmt::format("ip -n {} route add default via {}", ns, gateways[side]));
    }
    // Towards B only what answers B's own connections. And between the nodes TCP
    // only: a stopped node's TCP connections end with its process, while a QUIC
    // one looks alive to the other side until its idle time-out (90 s).
    ok_ = ok_ && sh(fmt::format("printf '%s\\n' 'table inet qbgate {{ chain through {{ type filter hook forward "
                                "priority 0; policy accept; meta l4proto udp reject; "
                                "ct state established,related accept; "
                                "iifname \"{}\" oifname \"{}\" reject; }}; }}' | ip netns exec {} nft -f -",
                                links[0], links[1], relay_));
  }
  ~RelayWorld() {
    for (const auto& n : nodes_) sh("ip netns del " + n);
    sh("ip netns del " + relay_);
  }
  RelayWorld(const RelayWorld&) = delete;
  RelayWorld& operator=(const RelayWorld&) = delete;

  bool ok() const { return ok_; }
  const std::string& relay() const { return relay_; }
  const std::string& node(int side) const { return nodes_[side]; }

 private:
  std::string relay_;
  std::string nodes_[2];
  bool ok_ = false;
};

// The node's relay (as it reaches the relay's host) and the CA that signed the
// relay's certificate, in the store the node opens; no peer list of any kind.
std::string prepare(const fs::path& data_dir, const std::string& relay_url, const fs::path& ca_file) {
  fs::create_directories(data_dir);
  // Without it, start-up takes the peer lists for a legacy version's.
  std::ofstream(data_dir / "peer_filter_v2.done") << "v2";
  auto store = store::Store::open(data_dir / "db");
  if (!store) return "the store cannot be made: " + store.error().message();
  if (!(*store)->settings().set_config(store::config_keys::kNostrRelays, json::array({relay_url}).dump()) ||
      !(*store)->settings().set_config(store::config_keys::kNostrCaFile, ca_file.string())) {
    return "the settings cannot be written";
  }
  return {};
}

std::string read_from(const fs::path& file, std::size_t offset) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  const std::string text = s.str();
  return offset < text.size() ? text.substr(offset) : std::string();
}

std::size_t log_size(const Node& node) {
  std::error_code ec;
  const auto size = fs::file_size(node.data_dir() / "quorbelle.log", ec);
  return ec ? 0 : static_cast<std::size_t>(size);
}

// The lines of the node's log from `offset` on that hold every text of `all_of`.
std::vector<std::string> lines_with(const Node& node, std::size_t offset, const std::vector<std::string>& all_of) {
  std::vector<std::string> out;
  std::istringstream in(read_from(node.data_dir() / "quorbelle.log", offset));
  for (std::string line; std::getline(in, line);) {
    bool every = true;
    for (const auto& t : all_of) every = every && line.find(t) != std::string::npos;
    if (every) out.push_back(line);
  }
  return out;
}

// The port of the first "Listening on: /ip4/<ip>/<proto>/<port>" line from `offset` on.
std::optional<std::string> listen_port(const Node& node, std::size_t offset, const std::string& ip,
                                       const std::string& proto) {
  std::optional<std::string> port;
  wait_until(
      [&] {
        const std::regex pattern("Listening on: /ip4/" + std::regex_replace(ip, std::regex("\\."), "\\.") + "/" +
                                 proto + "/([0-9]+)");
        for (const auto& line : lines_with(node, offset, {"Listening on: /ip4/" + ip + "/" + proto + "/"})) {
          std::smatch m;
          if (std::regex_search(line, m, pattern)) {
            port = m[1];
            return true;
          }
        }
        return false;
      },
      30s);
  return port;
}

// Whether the node's log from `offset` on tells of a connection it opened to
// `peer` at the TCP address ip:port.
bool dialled_at(const Node& node, std::size_t offset, const std::string& peer, const std::string& ip,
                const std::string& port) {
  const std::regex at("via /ip4/" + std::regex_replace(ip, std::regex("\\."), "\\.") + "/tcp/" + port + "[/ ]");
  for (const auto& line : lines_with(node, offset, {"CONNECTION OK [outbound]", peer})) {
    if (std::regex_search(line, at)) return true;
  }
  return false;
}

std::string short_id(const std::string& peer) {
  return peer.size() <= 16 ? peer : peer.substr(0, 8) + "..." + peer.substr(peer.size() - 6);
}

// The detail of B's "Nostr → <A>" connection strategy: the first address of A's
// newest announcement that B handled.
std::string strategy_detail(const Node& node, const std::string& peer) {
  const Answer status = node.invoke("get_network_status");
  const json s = status.json();
  if (!s.is_object() || !s.contains("strategies")) return {};
  for (const auto& entry : s["strategies"]) {
    if (entry.value("name", "") == "Nostr \u2192 " + short_id(peer)) return entry.value("detail", "");
  }
  return {};
}

// The group's name as `node` finds it by id, or nothing.
std::optional<std::string> looked_up(const Node& node, const std::string& group) {
  const Answer found = node.invoke("lookup_group", {{"groupId", group}});
  const json g = found.json();
  if (!found.ok || !g.is_object()) return std::nullopt;
  return g.value("name", "");
}

std::vector<std::string> announced_addresses(const nostr::testing::FakeRelay& relay, const std::string& peer) {
  std::vector<std::string> out;
  for (const auto& event : relay.stored()) {
    bool from_peer = false;
    std::vector<std::string> addrs;
    for (const auto& tag : event.tags) {
      if (tag.size() < 2) continue;
      if (tag[0] == "peer_id" && tag[1] == peer) from_peer = true;
      if (tag[0] == "multiaddr") addrs.push_back(tag[1]);
    }
    if (from_peer) out = addrs;
  }
  return out;
}

TEST(NostrNodesTest, BFindsAThroughItsAnnouncementAloneAndFollowsItToANewPort) {
  if (!NamespacePair::available()) {
    GTEST_SKIP() << "this machine does not let the test make network namespaces (needs root and the ip tool); "
                    "whole nodes are never run outside them";
  }
  RelayWorld world;
  ASSERT_TRUE(world.ok()) << "the namespaces, links and routes could not be made";
  quorbelle::testing::TempDir dir;
  struct ShowLogs {
    const quorbelle::testing::TempDir& dir;
    ~ShowLogs() {
      if (!::testing::Test::HasFailure()) return;
      if (const char* keep = std::getenv("QB_E2E_KEEP_LOGS")) {
        for (const char* side : {"a", "b"}) {
          std::error_code ec;
          fs::copy_file(dir / side / "quorbelle.log", fs::path(keep) / (std::string("nostr_") + side + ".log"),
                        fs::copy_options::overwrite_existing, ec);
        }
      }
    }
  } show_logs{dir};

  // --- The relay, on its own host, with a certificate for both of its addresses.
  const auto certs = nostr::testing::make_test_certificates({kGatewayA, kGatewayB});
  const fs::path ca = dir / "relay-ca.pem";
  ASSERT_TRUE(write_file_atomic(ca, as_bytes(certs.ca_pem)));
  runtime::Runtime rt{1, 1};
  auto relay = run_in_namespace(world.relay(), [&]() -> std::unique_ptr<nostr::testing::FakeRelay> {
    auto r = std::make_unique<nostr::testing::FakeRelay>(rt.executor(), certs, "0.0.0.0");
    if (!r->start()) return nullptr;
    return r;
  });
  ASSERT_TRUE(relay) << "the relay could not listen in its namespace";

  Node a(world.node(0), dir.path(), dir / "a");
  Node b(world.node(1), dir.path(), dir / "b");
  // No public-IP service to wait for: there is no way to one.
  a.add_env("QUORBELLE_IP_ECHO_URLS=");
  b.add_env("QUORBELLE_IP_ECHO_URLS=");
  ASSERT_EQ(prepare(a.data_dir(), fmt::format("wss://{}:{}", kGatewayA, relay->port()), ca), "");
  ASSERT_EQ(prepare(b.data_dir(), fmt::format("wss://{}:{}", kGatewayB, relay->port()), ca), "");
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(b.start());
  const auto a_peer = a.peer_id(), b_peer = b.peer_id();
  ASSERT_TRUE(a_peer && b_peer);
  const auto a_port = listen_port(a, 0, kAddressA, "tcp");
  ASSERT_TRUE(a_port);

  // A's group, made before anybody knows of A: its record waits in A's DHT store.
  const Answer created = a.invoke("create_new_group", {{"name", "Faro del norte"}, {"description", "guardias"},
                                                       {"tags", json::array({"mar"})}});
  ASSERT_TRUE(created.ok) << created.text;
  const std::string first_group = created.json().at("id");

  // --- A announces the address on its link; nothing of its loopback.
  ASSERT_TRUE(a.wait_log("[NOSTR] Connected to 1/1 relays", 30s));
  ASSERT_TRUE(a.wait_log("[NOSTR] Announced ", 30s)) << read_from(a.data_dir() / "quorbelle.log", 0);
  ASSERT_TRUE(wait_until([&] { return !announced_addresses(*relay, *a_peer).empty(); }, 10s));
  const std::string a_address = fmt::format("/ip4/{}/tcp/{}/p2p/{}", kAddressA, *a_port, *a_peer);
  const auto first_announced = announced_addresses(*relay, *a_peer);
  EXPECT_NE(std::find(first_announced.begin(), first_announced.end(), a_address), first_announced.end());
  for (const auto& addr : first_announced) {
    EXPECT_TRUE(addr.starts_with(fmt::format("/ip4/{}/", kAddressA))) << addr;
    EXPECT_TRUE(addr.ends_with("/p2p/" + *a_peer)) << addr;
  }

  // --- B takes A in from the announcement (by its initial fetch or its
  // subscription, whichever came first) and finds A's group by its id.
  ASSERT_TRUE(wait_until([&] { return strategy_detail(b, *a_peer).starts_with(fmt::format("/ip4/{}/", kAddressA)); },
                         40s))
      << read_from(b.data_dir() / "quorbelle.log", 0);
  std::optional<std::string> name;
  ASSERT_TRUE(wait_until([&] { return (name = looked_up(b, first_group)).has_value(); }, 30s))
      << "B did not find A's group";
  EXPECT_EQ(*name, "Faro del norte");
  EXPECT_FALSE(fs::exists(b.data_dir() / "bootstrap_nodes.txt"));
  // The connection's line can reach the log after the lookup it carried has
  // answered: the log writer runs on its own thread, late on a loaded machine.
  EXPECT_TRUE(wait_until([&] { return dialled_at(b, 0, *a_peer, kAddressA, *a_port); }, 10s))
      << "B did not reach A at its announced address";

  // --- A starts again on another port; B takes the new address from the
  // announcement that reaches it through its subscription, and finds there a
  // group A made after the restart.
  const std::size_t a_offset = log_size(a);
  const std::size_t b_offset = log_size(b);
  a.stop();
  ASSERT_TRUE(a.start());
  const auto new_port = listen_port(a, a_offset, kAddressA, "tcp");
  ASSERT_TRUE(new_port);
  ASSERT_NE(*new_port, *a_port) << "A listens on the same port again";
  const Answer second = a.invoke("create_new_group", {{"name", "Faro del sur"}, {"description", ""},
                                                      {"tags", json::array()}});
  ASSERT_TRUE(second.ok) << second.text;
  const std::string second_group = second.json().at("id");
  const std::string new_address = fmt::format("/ip4/{}/tcp/{}/p2p/{}", kAddressA, *new_port, *a_peer);
  ASSERT_TRUE(wait_until(
      [&] {
        const auto now = announced_addresses(*relay, *a_peer);
        return std::find(now.begin(), now.end(), new_address) != now.end();
      },
      40s))
      << read_from(a.data_dir() / "quorbelle.log", a_offset);
  ASSERT_TRUE(wait_until([&] { return !lines_with(b, b_offset, {"[NOSTR] Discovered peer " + short_id(*a_peer)}).empty(); },
                         20s));
  // The initial fetch was long over: the subscription brought it.
  EXPECT_TRUE(lines_with(b, b_offset, {"[NOSTR] Initial fetch"}).empty());
  EXPECT_TRUE(wait_until([&] { return strategy_detail(b, *a_peer).find("/" + *new_port + "/") != std::string::npos; },
                         10s))
      << strategy_detail(b, *a_peer);
  ASSERT_TRUE(wait_until([&] { return (name = looked_up(b, second_group)).has_value(); }, 30s))
      << "B did not find the group A made after its restart";
  EXPECT_EQ(*name, "Faro del sur");
  // B opened the connection, to the new address.
  EXPECT_TRUE(wait_until([&] { return dialled_at(b, b_offset, *a_peer, kAddressA, *new_port); }, 10s));
  // A took B's announcements too, but never got through to B.
  EXPECT_TRUE(lines_with(a, 0, {"CONNECTION OK [outbound]", *b_peer}).empty());
  a.stop();
  b.stop();
  relay->stop();
}

}  // namespace
}  // namespace quorbelle::desktop::testing
