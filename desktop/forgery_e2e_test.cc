// A forger among real quorbelle processes. A and B (and, for the group, a later
// C) run the application in network namespaces of their own and are driven
// through their page bridges; the forger is a node of our own stack (p2p_probe
// with the application's node), holding the network's key, in B's namespace,
// and it says whatever it likes. It claims A's group as its own and deletes it;
// it offers itself as a nerve and answers history requests with messages nobody
// sent. None of it takes: the group and its messages stay everywhere, a node that
// joins after the forgery still has A for the group's creator, and the forged
// history adds nothing. Each order in which a forger once became a group's creator
// is played again, and a peer serving "/health" on its own address stays no nerve.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/encoding.h"
#include "core/crypto/ed25519.h"
#include "core/crypto/peer_id.h"
#include "core/testing/temp_dir.h"
#include "core/wire/chat_message.h"
#include "core/wire/group.h"
#include "core/wire/moderation.h"
#include "core/wire/record_batch.h"
#include "desktop/nerve/testing/fake_nerve.h"
#include "desktop/testing/probe_peer.h"
#include "desktop/testing/two_nodes.h"
#include "p2p/pnet/pnet.h"

namespace quorbelle::desktop::testing {
namespace {

using nlohmann::json;

bool run_quietly(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

std::int64_t unix_now() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::vector<std::string> node_log(const Node& node) {
  std::ifstream in(node.data_dir() / "quorbelle.log");
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool logged(const Node& node, const std::string& text) {
  for (const std::string& line : node_log(node)) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// The first line of the node's log holding one of `texts`, waited for.
std::optional<std::string> first_of(const Node& node, const std::vector<std::string>& texts,
                                    Clock::duration limit) {
  std::optional<std::string> found;
  wait_until(
      [&] {
        for (const std::string& line : node_log(node)) {
          for (const std::string& t : texts) {
            if (line.find(t) != std::string::npos) {
              found = line;
              return true;
            }
          }
        }
        return false;
      },
      limit);
  return found;
}

// The TCP port the node listens on now: the last start's line, as a node that
// was started twice logged both.
std::optional<std::string> tcp_port(const Node& node, const std::string& ip) {
  const std::string marker = "Listening on: /ip4/" + ip + "/tcp/";
  std::optional<std::string> port;
  for (const std::string& line : node_log(node)) {
    const auto at = line.find(marker);
    if (at == std::string::npos) continue;
    const std::string rest = line.substr(at + marker.size());
    port = rest.substr(0, rest.find_first_not_of("0123456789"));
  }
  return port;
}

std::optional<json> group_of(const Node& node, const std::string& command, const std::string& id) {
  const Answer list = node.invoke(command);
  if (!list.ok) return std::nullopt;
  for (const auto& g : list.json()) {
    if (g.is_object() && g.value("id", "") == id) return g;
  }
  return std::nullopt;
}
bool joined(const Node& node, const std::string& id) { return group_of(node, "list_groups", id).has_value(); }
// The group's card in the node's directory.
std::optional<json> card(const Node& node, const std::string& id) {
  return group_of(node, "discover_groups", id);
}

json messages_of(const Node& node, const std::string& group) {
  const Answer page = node.invoke("get_messages", {{"groupId", group}, {"limit", 500}});
  const json list = page.json();
  return list.is_array() ? list : json::array();
}

std::optional<json> message(const Node& node, const std::string& group, const std::string& id) {
  for (const auto& m : messages_of(node, group)) {
    if (m.value("id", "") == id) return m;
  }
  return std::nullopt;
}

bool holds_text(const Node& node, const std::string& group, const std::string& text) {
  for (const auto& m : messages_of(node, group)) {
    if (m.value("text", "") == text) return true;
  }
  return false;
}

// Sends from `from` until `to` holds the message (a new topic's mesh takes a
// moment); the text that arrived.
std::optional<std::string> deliver(const Node& from, const Node& to, const std::string& group,
                                   const std::string& text) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    const std::string sent = attempt == 0 ? text : fmt::format("{} ({})", text, attempt);
    if (!from.invoke("send_message", {{"groupId", group}, {"text", sent}}).ok) return std::nullopt;
    if (wait_until([&] { return holds_text(to, group, sent); }, 3s)) return sent;
  }
  return std::nullopt;
}

// Starts `node` once alone (so that its store exists before its peer lists are
// written), then with `bootstrap` as its only entry, and waits until it is
// connected.
std::string start_with_bootstrap(Node& node, const std::string& bootstrap) {
  if (!prepare_data_dir(node.data_dir(), {}) || !node.start()) return "the node did not start";
  if (!node.wait_log("[SETUP] run_network_loop started")) return "its network loop did not start";
  node.stop();
  if (!prepare_data_dir(node.data_dir(), {bootstrap}) || !node.start()) return "the node did not start again";
  if (!wait_until([&] { return connected_peers(node) >= 1; }, 60s))
    return "it did not reach its bootstrap peer";
  return {};
}

// Both ends of the pair's link go down, or come up. Nothing is closed: what
// was sent meanwhile waits in the kernels and goes out when the link is back.
bool set_link(const NamespacePair& net, bool up) {
  const char* state = up ? "up" : "down";
  return run_quietly(fmt::format("ip -n {} link set {} {}", net.name(0), net.device(0), state)) &&
         run_quietly(fmt::format("ip -n {} link set {} {}", net.name(1), net.device(1), state));
}

// A failure keeps the nodes' logs where QB_E2E_KEEP_LOGS says.
struct KeepLogs {
  const quorbelle::testing::TempDir& dir;
  std::vector<std::string> sides;
  ~KeepLogs() {
    const char* keep = std::getenv("QB_E2E_KEEP_LOGS");
    if (!keep || !::testing::Test::HasFailure()) return;
    std::error_code ec;
    for (const std::string& side : sides) {
      std::filesystem::copy_file(dir / side / "quorbelle.log", std::filesystem::path(keep) / (side + ".log"),
                                 std::filesystem::copy_options::overwrite_existing, ec);
    }
    std::filesystem::copy_file(dir / "forger.stderr", std::filesystem::path(keep) / "forger.stderr",
                               std::filesystem::copy_options::overwrite_existing, ec);
  }
};

// Nodes A and B, one in each namespace, started and connected to each other;
// `started` is empty when they are, else what failed.
struct StartedPair {
  NamespacePair net;
  quorbelle::testing::TempDir dir;
  KeepLogs keep_logs{dir, {"a", "b"}};
  Node a{net.name(0), dir.path(), dir / "a"};
  Node b{net.name(1), dir.path(), dir / "b"};
  std::string started =
      net.ok() ? start_connected_pair(net, a, b) : "the namespaces and their veth pair could not be made";
};

// The forger: a key of its own, known to the test so that it can sign as the
// forger, and the probe that speaks for it. Another seed and label make another
// hostile peer beside it; `extra` goes on the probe's command line.
class Forger {
 public:
  Forger(const std::string& ns, const quorbelle::testing::TempDir& dir, bool offers_nerve_sync,
         std::uint8_t seed = 0x46, const std::string& label = "forger", std::vector<std::string> extra = {})
      : key_(*crypto::Ed25519KeyPair::from_seed(Bytes(32, seed))),
        id_(crypto::PeerId::from_ed25519(key_.public_key())) {
    const std::filesystem::path key_file = dir / (label + ".swarm.key");
    std::ofstream(key_file) << p2p::pnet::format_swarm_key(p2p::pnet::PreSharedKey::compiled_default());
    std::vector<std::string> args{"--full-node", "--psk-file", key_file.string(), "--key-seed",
                                  to_hex(Bytes(32, seed))};
    if (offers_nerve_sync) args.push_back("--nerve-sync");
    args.insert(args.end(), extra.begin(), extra.end());
    probe_ = std::make_unique<ProbePeer>(
        ns, QB_PROBE_PATH, args,
        std::vector<std::string>{"HOME=" + dir.path().string(), "VIVUZUROZU_ALLOW_LOOPBACK=1"},
        dir / (label + ".stderr"));
  }

  bool ok() const { return probe_->ok() && probe_->peer_id() == id_.to_base58(); }
  const crypto::PeerId& id() const { return id_; }
  std::string text() const { return id_.to_base58(); }
  ProbePeer& probe() { return *probe_; }

  bool send(const json& command) { return probe_->send(command); }

  // Dials `address` (which names `peer`) and waits for the connection.
  bool dial(const std::string& address, const std::string& peer) {
    if (!send({{"cmd", "dial"}, {"addr", address}})) return false;
    return probe_
        ->take(
            "connected", [&](const json& e) { return e.value("peer", "") == peer; }, 20s)
        .has_value();
  }

  // Waits until `peer` is known to follow `topic`.
  bool heard_subscription(const std::string& peer, const std::string& topic) {
    return probe_
        ->take(
            "subscribed",
            [&](const json& e) { return e.value("peer", "") == peer && e.value("topic", "") == topic; }, 20s)
        .has_value();
  }

  // Publishes one envelope of `type` under the forger's own name; true once the
  // probe has sent it.
  bool publish(const std::string& topic, wire::EnvelopeType type, const Bytes& payload) {
    wire::GossipEnvelope envelope;
    envelope.envelope_type = static_cast<std::int32_t>(type);
    envelope.payload = payload;
    envelope.sender_peer_id = id_.to_bytes();
    // A new stamp each time: gossip takes the same bytes again for a duplicate.
    envelope.timestamp = unix_now() * 1000 + ++published_;
    if (!send({{"cmd", "publish"}, {"topic", topic}, {"data", base64_encode(envelope.encode())}}))
      return false;
    return probe_
        ->take(
            "published", [&](const json& e) { return e.value("topic", "") == topic; }, 10s)
        .has_value();
  }

  // The answer to every later history request.
  bool answer_history(const std::string& name, const std::vector<wire::ChatMessage>& page) {
    const Bytes messages = wire::encode_message_batch(page, wire::kHistoryBatchCap).bytes;
    return send({{"cmd", "sync_answer"},
                 {"name", name},
                 {"description", ""},
                 {"messages_hex", to_hex(messages)},
                 {"likes_hex", ""},
                 {"reports_hex", ""},
                 {"total_messages", page.size()},
                 {"truncated", false}});
  }

  // A deletion of the group, signed by the forger as its creator.
  Bytes delete_group_signal(const std::string& group) const {
    wire::DeleteGroupSignal signal;
    signal.group_id = group;
    signal.creator_peer_id = id_.to_bytes();
    signal.timestamp = unix_now();
    const std::string statement = fmt::format("delete_group:{}:{}:{}", group, text(), signal.timestamp);
    const auto signature = key_.sign(as_bytes(statement));
    signal.signature.assign(signature.begin(), signature.end());
    return signal.encode();
  }

 private:
  crypto::Ed25519KeyPair key_;
  crypto::PeerId id_;
  std::unique_ptr<ProbePeer> probe_;
  std::int64_t published_ = 0;
};

wire::ChatMessage chat(const std::string& id, const std::string& group, const std::string& sender_text,
                       std::int64_t ts, const std::string& text) {
  wire::ChatMessage m;
  m.id = id;
  m.group_id = group;
  m.sender_peer_id = crypto::PeerId::from_text(sender_text)->to_bytes();
  m.sender_name = "alguien";
  m.timestamp = ts;
  m.text = text;
  return m;
}

constexpr const char* kNoNamespaces =
    "this machine does not let the test make network namespaces (needs root and the ip tool); whole nodes "
    "are "
    "never run outside them";

TEST(ForgeryNodesTest, AForgedCreatorNeitherRenamesNorDeletesTheGroupNorReachesALaterMember) {
  if (!NamespacePair::available()) GTEST_SKIP() << kNoNamespaces;
  NamespacePair net;
  ASSERT_TRUE(net.ok()) << "the namespaces and their veth pair could not be made";
  quorbelle::testing::TempDir dir;
  KeepLogs keep_logs{dir, {"a", "b", "c"}};
  Node a(net.name(0), dir.path(), dir / "a");
  Node b(net.name(1), dir.path(), dir / "b");
  ASSERT_EQ(start_connected_pair(net, a, b), "");
  const std::string a_peer = *a.peer_id();
  const std::string b_peer = *b.peer_id();
  const std::string a_address = *a.tcp_listen_address(net.address(0)) + "/p2p/" + a_peer;

  // --- A's group, which B joins; a message each way.
  const Answer created =
      a.invoke("create_new_group",
               {{"name", "Montaña y río"}, {"description", "salidas"}, {"tags", json::array({"viajes"})}});
  ASSERT_TRUE(created.ok) << created.text;
  const std::string group = created.json().at("id");
  const std::string shown = group.substr(0, 8);
  ASSERT_TRUE(wait_until([&] { return card(b, group).has_value(); }, 30s))
      << "A's announcement did not reach B";
  ASSERT_TRUE(b.invoke("join_group", {{"groupId", group}}).ok);
  const auto from_a = deliver(a, b, group, "hola desde A");
  ASSERT_TRUE(from_a) << "A's message never reached B";
  const auto from_b = deliver(b, a, group, "hola desde B");
  ASSERT_TRUE(from_b) << "B's message never reached A";

  // --- C, a newcomer, has the group in its directory from A, but has not joined.
  Node c(net.name(1), dir.path(), dir / "c");
  ASSERT_EQ(start_with_bootstrap(c, a_address), "");
  const std::string c_peer = *c.peer_id();
  ASSERT_TRUE(wait_until([&] { return card(c, group).has_value(); }, 30s))
      << "C's directory never listed the group";

  // --- The forger meets all three and claims the group: its announcement on the
  // directory topic, its notice on the group's own, and its directory answers.
  Forger forger(net.name(1), dir, /*offers_nerve_sync=*/false);
  ASSERT_TRUE(forger.ok()) << "the forger did not start";
  wire::Group claim;
  claim.id = group;
  claim.name = "Robado";
  claim.description = "ahora es mío";
  claim.creator_peer_id = forger.id().to_bytes();
  claim.creator_name = "Ladrón";
  claim.created_at = unix_now() - 3600;
  claim.topic_ids = {wire::group_topic(group)};
  claim.tags = {"robado"};
  claim.member_count = 1;
  ASSERT_TRUE(
      forger.send({{"cmd", "dir_answer"}, {"groups_hex", to_hex(wire::encode_group_batch({claim}))}}));
  ASSERT_TRUE(forger.dial(a_address, a_peer)) << "the forger did not reach A";
  for (const auto& [node, peer] : {std::pair{&b, b_peer}, std::pair{&c, c_peer}}) {
    const std::string address =
        fmt::format("/ip4/127.0.0.1/tcp/{}/p2p/{}", *tcp_port(*node, net.address(1)), peer);
    ASSERT_TRUE(forger.dial(address, peer)) << "the forger did not reach " << address;
  }
  // Each asks a new peer for its directory.
  for (const Node* node : {&a, &b, &c}) {
    EXPECT_TRUE(node->wait_log("[DIR-SYNC] Received 1 groups from " + forger.text(), 20s))
        << node->data_dir() << " took no directory answer from the forger";
  }
  for (const std::string& topic : {wire::directory_topic(), wire::group_topic(group)}) {
    ASSERT_TRUE(forger.send({{"cmd", "subscribe"}, {"topic", topic}}));
    for (const std::string& peer : {a_peer, b_peer}) {
      ASSERT_TRUE(forger.heard_subscription(peer, topic)) << peer << " on " << topic;
    }
  }
  ASSERT_TRUE(forger.heard_subscription(c_peer, wire::directory_topic()));
  const std::string cached = "[DIR] Cached group 'Robado' (" + shown + ")";
  const std::string noticed = "Received GroupMeta for 'Robado' (" + shown + ")";
  bool heard = false;
  for (int round = 0; round < 10 && !heard; ++round) {
    ASSERT_TRUE(forger.publish(wire::directory_topic(), wire::EnvelopeType::kGroupAnnounce, claim.encode()));
    ASSERT_TRUE(forger.publish(wire::group_topic(group), wire::EnvelopeType::kGroupMeta, claim.encode()));
    heard = wait_until(
        [&] {
          return logged(a, cached) && logged(b, cached) && logged(c, cached) && logged(a, noticed) &&
                 logged(b, noticed);
        },
        2s);
  }
  ASSERT_TRUE(heard) << "A, B and C did not all take in the forged announcement and notice";

  // --- Only now does C join: from its directory, as a person would.
  const Answer c_joined = c.invoke("join_group", {{"groupId", group}});
  ASSERT_TRUE(c_joined.ok) << c_joined.text;
  EXPECT_EQ(c_joined.json().value("name", ""), "Montaña y río");
  EXPECT_EQ(c_joined.json().value("is_creator", true), false);
  const auto to_c = deliver(a, c, group, "para C");
  ASSERT_TRUE(to_c) << "A's message never reached C";

  // --- The forger deletes the group, on its topic and the directory's.
  const Bytes deletion = forger.delete_group_signal(group);
  ASSERT_TRUE(forger.heard_subscription(c_peer, wire::group_topic(group)));
  ASSERT_TRUE(forger.publish(wire::group_topic(group), wire::EnvelopeType::kDeleteGroup, deletion));
  ASSERT_TRUE(forger.publish(wire::directory_topic(), wire::EnvelopeType::kDeleteGroup, deletion));
  const std::vector<std::string> outcome = {"[DELETE] Rejected DeleteGroup for " + shown + ": not creator",
                                            "[DELETE] Group " + shown + " deleted by creator"};
  for (const Node* node : {&a, &b, &c}) {
    const auto line = first_of(*node, outcome, 20s);
    ASSERT_TRUE(line) << "the forged deletion was not handled on " << node->data_dir();
    EXPECT_NE(line->find("not creator"), std::string::npos) << *line;
  }

  // --- Everything is in place, under its real name.
  for (const Node* node : {&a, &b, &c}) {
    SCOPED_TRACE(node->data_dir().filename().string());
    EXPECT_TRUE(joined(*node, group));
    const auto listed = card(*node, group);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->value("name", ""), "Montaña y río");
    EXPECT_EQ(listed->value("description", ""), "salidas");
    EXPECT_TRUE(holds_text(*node, group, *to_c));
  }
  for (const Node* node : {&a, &b}) {
    EXPECT_TRUE(holds_text(*node, group, *from_a));
    EXPECT_TRUE(holds_text(*node, group, *from_b));
  }

  // --- The real creator's deletion still reaches them: C took A for the creator.
  const Answer deleted = a.invoke("delete_group", {{"groupId", group}});
  ASSERT_TRUE(deleted.ok) << deleted.text;
  EXPECT_TRUE(wait_until([&] { return !joined(c, group) && !joined(b, group); }, 30s))
      << "A's own deletion did not take on B and C";
}

// A group of A under the forger's name: another name and description, the
// forger as creator, and a creation time that proves nothing.
wire::Group claim_of(const std::string& id, const std::string& name, const crypto::PeerId& creator) {
  wire::Group claim;
  claim.id = id;
  claim.name = name;
  claim.description = "ahora es mío";
  claim.creator_peer_id = creator.to_bytes();
  claim.creator_name = "Ladrón";
  claim.created_at = unix_now() - 3600;
  claim.topic_ids = {wire::group_topic(id)};
  claim.member_count = 1;
  return claim;
}

// Each order in which a forger became a group's creator and then deleted it with
// all its messages: B meets A's group first in the forger's directory answer
// under the forger's name, first in the forger's announcement, first in a third
// peer's directory answer naming the forger (all while B cannot hear A, and B
// joins each from its directory as it then reads), and, for a group B holds A's
// record of, the forger claims it on the group's own topic after B joined by id.
// Each time the forger's deletion is refused; once A is heard its records prove
// it the creator; every group keeps its name and every message on both members,
// and A's own deletions still take.
TEST(ForgeryNodesTest, AForgedCreatorTakesNoGroupInAnyOrderAndTheRealCreatorStillDeletesIt) {
  if (!NamespacePair::available()) GTEST_SKIP() << kNoNamespaces;
  StartedPair pair;
  ASSERT_EQ(pair.started, "");
  auto& [net, dir, keep_logs, a, b, started] = pair;
  const std::string b_peer = *b.peer_id();
  const std::string b_address = fmt::format("/ip4/127.0.0.1/tcp/{}/p2p/{}", *tcp_port(b, net.address(1)), b_peer);
  Forger forger(net.name(1), dir, /*offers_nerve_sync=*/false);
  Forger third(net.name(1), dir, /*offers_nerve_sync=*/false, 0x54, "third");
  ASSERT_TRUE(forger.ok() && third.ok()) << "the hostile peers did not start";

  struct Group {
    std::string order, name, id;
    std::vector<std::string> said;  // texts that must survive
  };
  std::vector<Group> groups = {{"directory answer", "Uno del río", "", {}},
                               {"announcement", "Dos del río", "", {}},
                               {"third peer's answer", "Cuatro del río", "", {}}};
  auto create = [&](Group& g) {
    const Answer created = a.invoke("create_new_group", {{"name", g.name}, {"description", "de A"}, {"tags", json::array()}});
    ASSERT_TRUE(created.ok) << created.text;
    g.id = created.json().at("id");
  };

  // --- B cannot hear A while A makes three groups.
  ASSERT_TRUE(set_link(net, false));
  for (Group& g : groups) create(g);
  const Group& answered = groups[0];
  const Group& announced = groups[1];
  const Group& hearsay = groups[2];
  ASSERT_TRUE(forger.send({{"cmd", "dir_answer"},
                           {"groups_hex", to_hex(wire::encode_group_batch(
                                              {claim_of(answered.id, "Robado uno", forger.id())}))}}));
  ASSERT_TRUE(third.send({{"cmd", "dir_answer"},
                          {"groups_hex", to_hex(wire::encode_group_batch(
                                             {claim_of(hearsay.id, "Robado cuatro", forger.id())}))}}));
  ASSERT_TRUE(forger.dial(b_address, b_peer)) << "the forger did not reach B";
  ASSERT_TRUE(third.dial(b_address, b_peer)) << "the third peer did not reach B";
  for (const Forger* peer : {&forger, &third}) {
    EXPECT_TRUE(b.wait_log("[DIR-SYNC] Received 1 groups from " + peer->text(), 20s))
        << "B took no directory answer from " << peer->text();
  }
  ASSERT_TRUE(forger.send({{"cmd", "subscribe"}, {"topic", wire::directory_topic()}}));
  ASSERT_TRUE(forger.heard_subscription(b_peer, wire::directory_topic()));
  const std::string cached = "[DIR] Cached group 'Robado dos' (" + announced.id.substr(0, 8) + ")";
  bool heard = false;
  for (int round = 0; round < 10 && !heard; ++round) {
    ASSERT_TRUE(forger.publish(wire::directory_topic(), wire::EnvelopeType::kGroupAnnounce,
                               claim_of(announced.id, "Robado dos", forger.id()).encode()));
    heard = wait_until([&] { return logged(b, cached); }, 2s);
  }
  ASSERT_TRUE(heard) << "B did not take in the forged announcement";

  // B joins each from its directory, under the name it shows, and speaks in it.
  for (Group& g : groups) {
    SCOPED_TRACE(g.order);
    ASSERT_TRUE(card(b, g.id).has_value());
    const Answer joined_now = b.invoke("join_group", {{"groupId", g.id}});
    ASSERT_TRUE(joined_now.ok) << joined_now.text;
    EXPECT_EQ(joined_now.json().value("is_creator", true), false);
    const std::string text = "de B en " + g.name;
    ASSERT_TRUE(b.invoke("send_message", {{"groupId", g.id}, {"text", text}}).ok);
    g.said.push_back(text);
  }
  // The forger deletes each, on its topic and the directory's.
  for (const Group& g : groups) {
    SCOPED_TRACE(g.order);
    const std::string topic = wire::group_topic(g.id);
    ASSERT_TRUE(forger.send({{"cmd", "subscribe"}, {"topic", topic}}));
    ASSERT_TRUE(forger.heard_subscription(b_peer, topic));
    const Bytes deletion = forger.delete_group_signal(g.id);
    ASSERT_TRUE(forger.publish(topic, wire::EnvelopeType::kDeleteGroup, deletion));
    ASSERT_TRUE(forger.publish(wire::directory_topic(), wire::EnvelopeType::kDeleteGroup, deletion));
    const std::string shown = g.id.substr(0, 8);
    const auto line = first_of(
        b, {"[DELETE] Rejected DeleteGroup for " + shown + ": not creator", "[DELETE] Group " + shown + " deleted by creator"},
        20s);
    ASSERT_TRUE(line) << "the forged deletion was not handled";
    EXPECT_NE(line->find("not creator"), std::string::npos) << *line;
    EXPECT_TRUE(joined(b, g.id));
  }

  // --- A is heard again: its own records prove it the creator and bring the
  // real names back; the members talk.
  ASSERT_TRUE(set_link(net, true));
  for (Group& g : groups) {
    SCOPED_TRACE(g.order);
    EXPECT_TRUE(wait_until(
        [&] {
          const auto listed = card(b, g.id);
          const auto mine = group_of(b, "list_groups", g.id);
          return listed && listed->value("name", "") == g.name && mine && mine->value("name", "") == g.name;
        },
        40s))
        << "A's record of " << g.name << " did not replace the forged one on B";
    const auto to_b = deliver(a, b, g.id, "de A en " + g.name);
    ASSERT_TRUE(to_b) << "A's message never reached B";
    g.said.push_back(*to_b);
  }

  // --- Joined by id with A's record in hand: the forger's claims on the group's
  // own topic and on the directory's take nothing, nor its deletion.
  groups.push_back({"notice after a join by id", "Tres del río", "", {}});
  Group& by_id = groups.back();
  create(by_id);
  ASSERT_TRUE(wait_until([&] { return card(b, by_id.id).has_value(); }, 30s)) << "A's announcement did not reach B";
  ASSERT_TRUE(b.invoke("join_group", {{"groupId", by_id.id}}).ok);
  const std::string by_id_topic = wire::group_topic(by_id.id);
  ASSERT_TRUE(forger.send({{"cmd", "subscribe"}, {"topic", by_id_topic}}));
  ASSERT_TRUE(forger.heard_subscription(b_peer, by_id_topic));
  const wire::Group claim3 = claim_of(by_id.id, "Robado tres", forger.id());
  const std::string noticed = "Received GroupMeta for 'Robado tres' (" + by_id.id.substr(0, 8) + ")";
  heard = false;
  for (int round = 0; round < 10 && !heard; ++round) {
    ASSERT_TRUE(forger.publish(wire::directory_topic(), wire::EnvelopeType::kGroupAnnounce, claim3.encode()));
    ASSERT_TRUE(forger.publish(by_id_topic, wire::EnvelopeType::kGroupMeta, claim3.encode()));
    heard = wait_until([&] { return logged(b, noticed); }, 2s);
  }
  ASSERT_TRUE(heard) << "B did not take in the forged notice";
  const Bytes deletion = forger.delete_group_signal(by_id.id);
  ASSERT_TRUE(forger.publish(by_id_topic, wire::EnvelopeType::kDeleteGroup, deletion));
  const auto line = first_of(b,
                             {"[DELETE] Rejected DeleteGroup for " + by_id.id.substr(0, 8) + ": not creator",
                              "[DELETE] Group " + by_id.id.substr(0, 8) + " deleted by creator"},
                             20s);
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("not creator"), std::string::npos) << *line;
  const auto to_b = deliver(a, b, by_id.id, "de A en " + by_id.name);
  ASSERT_TRUE(to_b);
  by_id.said.push_back(*to_b);

  // --- Every group, under its real name and with every message, on both members.
  for (const Group& g : groups) {
    SCOPED_TRACE(g.order);
    for (const Node* node : {&a, &b}) {
      SCOPED_TRACE(node->data_dir().filename().string());
      EXPECT_TRUE(joined(*node, g.id));
      const auto listed = card(*node, g.id);
      ASSERT_TRUE(listed);
      EXPECT_EQ(listed->value("name", ""), g.name);
      EXPECT_EQ(listed->value("description", ""), "de A");
      EXPECT_NE(listed->value("creator_name", ""), "Ladrón");
      for (const std::string& text : g.said) {
        EXPECT_TRUE(wait_until([&] { return holds_text(*node, g.id, text); }, 30s)) << text;
      }
    }
  }
  // --- A's own deletion of each still takes on B.
  for (const Group& g : groups) {
    SCOPED_TRACE(g.order);
    const Answer deleted = a.invoke("delete_group", {{"groupId", g.id}});
    ASSERT_TRUE(deleted.ok) << deleted.text;
    EXPECT_TRUE(wait_until([&] { return !joined(b, g.id); }, 30s)) << "A's own deletion did not take on B";
  }
}

// A peer that offers the nerve protocol, names its own address as its host and
// answers "/health" there with its own peer id is still no nerve, even on the
// host of a nerve the user listed: B never lists it, never asks it for history
// and pushes its messages to its listed nerve alone.
TEST(ForgeryNodesTest, APeerServingHealthOnItsOwnAddressIsNeverANerveNorPushedTo) {
  if (!NamespacePair::available()) GTEST_SKIP() << kNoNamespaces;
  NamespacePair net;
  ASSERT_TRUE(net.ok()) << "the namespaces and their veth pair could not be made";
  quorbelle::testing::TempDir dir;
  KeepLogs keep_logs{dir, {"b"}};
  // The nerve the user listed, and the forger's own interface, both in B's namespace.
  std::unique_ptr<nerve::testing::FakeNerve> listed(
      run_in_namespace(net.name(1), [] { return new nerve::testing::FakeNerve(8081); }));
  std::unique_ptr<nerve::testing::FakeNerve> self_made(
      run_in_namespace(net.name(1), [] { return new nerve::testing::FakeNerve(8080); }));
  ASSERT_TRUE(listed && self_made);
  listed->on("/health", {.status = 200, .body = "{\"status\":\"ok\"}"});
  listed->on("/push-message", {.status = 200});
  self_made->on("/push-message", {.status = 200});

  Node b(net.name(1), dir.path(), dir / "b");
  b.add_env("VIVUZUROZU_ALLOW_LOOPBACK=1");
  // Started once alone, so that its store exists before its nerve list is written.
  ASSERT_TRUE(prepare_data_dir(b.data_dir(), {}) && b.start());
  ASSERT_TRUE(b.wait_log("[SETUP] run_network_loop started"));
  b.stop();
  ASSERT_TRUE(prepare_data_dir(b.data_dir(), {}));
  std::ofstream(b.data_dir() / "nerve_nodes.txt") << listed->base_url() << "\n";
  ASSERT_TRUE(b.start());
  ASSERT_TRUE(b.wait_log("[SETUP] run_network_loop started"));
  const std::string b_peer = *b.peer_id();
  // The listed nerve is taken in by the node's own check of its list.
  ASSERT_TRUE(wait_until([&] { return listed->count("/health") >= 1; }, 30s)) << "B never checked its listed nerve";

  Forger forger(net.name(1), dir, /*offers_nerve_sync=*/true, 0x46, "forger",
                {"--agent", "quorbelle-nerve/1.0|hostname=127.0.0.1|api_port=8080"});
  ASSERT_TRUE(forger.ok()) << "the forger did not start";
  self_made->on("/health", {.status = 200, .body = "{\"status\":\"ok\",\"peer_id\":\"" + forger.text() + "\"}"});
  const Answer created = b.invoke("create_new_group", {{"name", "Cumbres"}, {"description", ""}, {"tags", json::array()}});
  ASSERT_TRUE(created.ok) << created.text;
  const std::string group = created.json().at("id");
  ASSERT_TRUE(
      forger.dial(fmt::format("/ip4/127.0.0.1/tcp/{}/p2p/{}", *tcp_port(b, net.address(1)), b_peer), b_peer))
      << "the forger did not reach B";
  // What B made of the forger's interface: its listed nerve lives on the same
  // host, so the port was found, but no line names it (an older node took it in).
  const auto outcome = first_of(b,
                                {"[IDENTIFY] Nerve API " + self_made->base_url() + " of " + forger.text().substr(0, 16) +
                                     " is not in nerve_nodes.txt; not taken as a nerve",
                                 "[IDENTIFY] Nerve API alive, adding to nerve_nodes.txt"},
                                30s);
  ASSERT_TRUE(outcome) << "B did not handle the forger's nerve announcement";
  EXPECT_NE(outcome->find("not taken as a nerve"), std::string::npos) << *outcome;

  // B's messages reach its listed nerve, and only it.
  for (const char* text : {"uno", "dos"}) {
    const Answer sent = b.invoke("send_message", {{"groupId", group}, {"text", text}});
    ASSERT_TRUE(sent.ok) << sent.text;
  }
  EXPECT_TRUE(wait_until([&] { return listed->count("/push-message") >= 2; }, 30s))
      << "B's listed nerve got " << listed->count("/push-message") << " pushes";
  EXPECT_EQ(self_made->count("/push-message"), 0u);
  const Answer nerves = b.invoke("get_nerve_nodes");
  ASSERT_TRUE(nerves.ok);
  EXPECT_EQ(nerves.text.find("8080"), std::string::npos) << nerves.text;
  // Opening the group asks its nerves for what it missed: not the forger.
  ASSERT_TRUE(b.invoke("switch_group", {{"groupId", group}}).ok);
  EXPECT_FALSE(forger.probe().take("sync_request", [](const json&) { return true; }, 4s).has_value())
      << "B asked the forger for history as a nerve";
}

TEST(ForgeryNodesTest, AFalseNerveAndItsHistoryPagesAddNothing) {
  if (!NamespacePair::available()) GTEST_SKIP() << kNoNamespaces;
  StartedPair pair;
  ASSERT_EQ(pair.started, "");
  auto& [net, dir, keep_logs, a, b, started] = pair;
  const std::string a_peer = *a.peer_id();
  const std::string b_peer = *b.peer_id();

  const Answer created =
      a.invoke("create_new_group", {{"name", "Cumbres"}, {"description", ""}, {"tags", json::array()}});
  ASSERT_TRUE(created.ok) << created.text;
  const std::string group = created.json().at("id");
  ASSERT_TRUE(wait_until([&] { return card(b, group).has_value(); }, 30s))
      << "A's announcement did not reach B";
  // Joining opens the group on B.
  ASSERT_TRUE(b.invoke("join_group", {{"groupId", group}}).ok);
  ASSERT_TRUE(deliver(a, b, group, "hola desde A"));
  ASSERT_TRUE(deliver(b, a, group, "hola desde B"));

  // --- The forger offers the nerve protocol, with a page of messages nobody
  // sent, one of them in B's own name, ready for whoever asks.
  Forger forger(net.name(1), dir, /*offers_nerve_sync=*/true);
  ASSERT_TRUE(forger.ok()) << "the forger did not start";
  const std::int64_t now = unix_now();
  ASSERT_TRUE(forger.answer_history("Cumbres", {chat("inventado-1", group, a_peer, now - 30, "nunca dicho"),
                                                chat("suplantado-1", group, b_peer, now - 20, "yo no fui")}));
  ASSERT_TRUE(
      forger.dial(fmt::format("/ip4/127.0.0.1/tcp/{}/p2p/{}", *tcp_port(b, net.address(1)), b_peer), b_peer))
      << "the forger did not reach B";
  const auto seen = first_of(b,
                             {"[IDENTIFY] Peer " + forger.text() + " offers nerve-sync",
                              "[IDENTIFY] Peer " + forger.text() + " detected as NERVE"},
                             20s);
  ASSERT_TRUE(seen) << "B did not identify the forger";
  EXPECT_NE(seen->find("not a nerve of this node until admitted"), std::string::npos) << *seen;
  // Opening the group asks its nerves for what it missed: not the forger.
  ASSERT_TRUE(b.invoke("switch_group", {{"groupId", group}}).ok);
  const bool asked = forger.probe()
                         .take(
                             "sync_request", [](const json&) { return true; }, 4s)
                         .has_value();
  EXPECT_FALSE(asked) << "B asked the forger for history as a nerve";
  if (asked) wait_until([&] { return holds_text(b, group, "nunca dicho"); }, 5s);
  EXPECT_FALSE(holds_text(b, group, "nunca dicho"));
  EXPECT_FALSE(holds_text(b, group, "yo no fui"));

  // --- A speaks while the link is down: the forger, which saw the messages
  // elsewhere, gets its page to B first, with their ids in A's name under other
  // words (hearsay: the forger is not A), a message of its own, and one more in
  // B's name. Following the group makes
  // it a peer B asks what it missed; opening the group again asks any nerve.
  ASSERT_TRUE(set_link(net, false));
  const Answer one = a.invoke("send_message", {{"groupId", group}, {"text", "verdad uno"}});
  const Answer two = a.invoke("send_message", {{"groupId", group}, {"text", "verdad dos"}});
  ASSERT_TRUE(one.ok && two.ok);
  const std::string one_id = one.json().at("id");
  const std::string two_id = two.json().at("id");
  ASSERT_TRUE(forger.answer_history(
      "Cumbres", {chat(one_id, group, a_peer, one.json().at("timestamp").get<std::int64_t>(), "falso"),
                  chat(two_id, group, a_peer, two.json().at("timestamp").get<std::int64_t>(), "falso dos"),
                  chat("propio-1", group, forger.text(), now, "mío"),
                  chat("suplantado-2", group, b_peer, now, "tampoco fui")}));
  ASSERT_TRUE(forger.send({{"cmd", "subscribe"}, {"topic", wire::group_topic(group)}}));
  ASSERT_TRUE(b.invoke("switch_group", {{"groupId", group}}).ok);
  ASSERT_TRUE(forger.probe().take(
      "sync_request", [&](const json& e) { return e.value("group_id", "") == group; }, 30s))
      << "B never asked the forger for the group's history";
  const bool taken = wait_until([&] { return message(b, group, one_id).has_value(); }, 15s);
  ASSERT_TRUE(set_link(net, true));
  ASSERT_TRUE(taken) << "B did not take the forger's page in";

  // --- A's own copies arrive once the link is back, and they win.
  auto real = [&](const std::string& id, const std::string& text) {
    const auto m = message(b, group, id);
    return m && m->value("text", "") == text && m->value("sender_peer_id", "") == a_peer;
  };
  EXPECT_TRUE(wait_until([&] { return real(one_id, "verdad uno") && real(two_id, "verdad dos"); }, 40s))
      << messages_of(b, group).dump();
  // B took the page in, without the message in its name, and let A's copies replace the rest.
  EXPECT_TRUE(logged(b, "[SYNC] Refused 1 messages from " + forger.text() + " in the page of group " +
                            group.substr(0, 8) + ": they claim this node as sender"));
  for (const std::string& id : {one_id, two_id}) {
    EXPECT_TRUE(logged(b, "[SYNC] Message " + id.substr(0, 8) + " of group " + group.substr(0, 8) +
                              " from a history page gives way to the copy " + a_peer + " published"));
  }
  for (const char* forged : {"nunca dicho", "yo no fui", "tampoco fui", "falso", "falso dos"}) {
    EXPECT_FALSE(holds_text(b, group, forged)) << forged;
  }
  // What the forger said in its own name is its word, as its gossip would be.
  const auto own_word = message(b, group, "propio-1");
  ASSERT_TRUE(own_word.has_value());
  EXPECT_EQ(own_word->value("sender_peer_id", ""), forger.text());
  // Nothing stands in B's name but what B said.
  for (const auto& m : messages_of(b, group)) {
    if (m.value("sender_peer_id", "") != b_peer) continue;
    EXPECT_TRUE(m.value("text", "").starts_with("hola desde B")) << m.dump();
    EXPECT_TRUE(m.value("is_own", false)) << m.dump();
  }
}

}  // namespace
}  // namespace quorbelle::desktop::testing
