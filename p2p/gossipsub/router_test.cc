// The router on its own: several routers wired together in memory (every RPC
// goes through the codec and the frame limit) and hand-made peers that send
// exactly the RPCs a case needs. Time is a ManualClock moved one heartbeat at a
// time.
#include "p2p/gossipsub/router.h"

#include <gtest/gtest.h>

#include <deque>
#include <limits>
#include <map>
#include <set>

#include "core/base/encoding.h"
#include "core/base/sha256.h"

namespace p2p::gossipsub {
namespace {

using namespace std::chrono_literals;
using quorbelle::runtime::ManualClock;

// Builds a message as a remote source would: every field is filled in first and the signature
// comes last, because signing_bytes reads the finished message. A change made to the result
// afterwards therefore leaves an old signature behind, which the forgery cases use. The optional
// key field stays unset.
std::shared_ptr<const RawMessage> signed_message(const Ed25519KeyPair& key, const std::string& topic,
                                                 std::string_view data, std::uint64_t seqno) {
  RawMessage m;
  m.from = PeerId::from_ed25519(key.public_key()).to_bytes();
  m.data = quorbelle::to_bytes(data);
  m.seqno = Bytes(8, 0);
  // Writes the number big-endian into its eight bytes. For seqno 258 (0x0102), i = 0 puts 2 at
  // index 7, i = 1 puts 1 at index 6, and the rest stay 0.
  for (int i = 0; i < 8; ++i) (*m.seqno)[7 - i] = static_cast<std::uint8_t>(seqno >> (8 * i));
  m.topic = topic;
  auto sig = key.sign(signing_bytes(m));
  m.signature = Bytes(sig.begin(), sig.end());
  return std::make_shared<const RawMessage>(std::move(m));
}

// The expected id is the hash of the data alone. Source, topic and sequence number play no part,
// so equal data from two peers or on two topics gives one id.
MessageId id_of(std::string_view data) { return quorbelle::sha256_hex(quorbelle::as_bytes(data)); }

// Takes the list by value so each topic can be moved out. Order and repeats are kept, which lets a
// case send the same topic twice in one RPC; `on` = false turns every entry into an unsubscribe.
Rpc subscribe_rpc(std::vector<std::string> topics, bool on = true) {
  Rpc rpc;
  for (auto& t : topics) rpc.subscriptions.push_back({on, std::move(t)});
  return rpc;
}

Rpc control_rpc(ControlMessage control) {
  Rpc rpc;
  rpc.control = std::move(control);
  return rpc;
}

Rpc publish_rpc(std::shared_ptr<const RawMessage> m) {
  Rpc rpc;
  rpc.publish.push_back(std::move(m));
  return rpc;
}

// A peer we play by hand: what the router sent it is kept in `inbox`.
struct Remote {
  // Has to be declared before `id`: members are initialised in declaration order and `id` is
  // computed from this key.
  Ed25519KeyPair key = Ed25519KeyPair::generate();
  PeerId id = PeerId::from_ed25519(key.public_key());
  // Filled by deliver() in arrival order and emptied only by the tests, which clear it before a
  // step whose replies they want to count alone.
  std::vector<Rpc> inbox;

  // Picks one list out of ControlMessage by member pointer and joins it across the whole inbox.
  // Sizes therefore count entries, not RPCs: one RPC with two PRUNEs adds two.
  template <class T>
  std::vector<T> control(std::vector<T> ControlMessage::*entries) const {
    std::vector<T> out;
    for (const auto& r : inbox)
      out.insert(out.end(), (r.control.*entries).begin(), (r.control.*entries).end());
    return out;
  }
  std::vector<ControlPrune> prunes() const { return control(&ControlMessage::prune); }
  std::vector<ControlGraft> grafts() const { return control(&ControlMessage::graft); }
  std::vector<ControlIHave> ihaves() const { return control(&ControlMessage::ihave); }
  std::vector<ControlIWant> iwants() const { return control(&ControlMessage::iwant); }
  // Published messages sit on the Rpc itself rather than in its control part, so control() cannot
  // collect them. The shared pointers keep a message alive after the inbox is cleared.
  std::vector<std::shared_ptr<const RawMessage>> messages() const {
    std::vector<std::shared_ptr<const RawMessage>> out;
    for (const auto& r : inbox) out.insert(out.end(), r.publish.begin(), r.publish.end());
    return out;
  }
};

struct Node {
  std::unique_ptr<Router> router;
  // Appended to by pump() and not cleared by the tests, so counts taken from it cover the whole
  // test so far.
  std::vector<Event> events;
  std::vector<PeerId> dials;
  const PeerId& id() const { return router->local_peer_id(); }

  std::vector<Message> messages() const {
    std::vector<Message> out;
    for (const auto& e : events) {
      if (auto* m = std::get_if<Message>(&e)) out.push_back(*m);
    }
    return out;
  }
  template <class E>
  std::size_t count() const {
    std::size_t n = 0;
    for (const auto& e : events) n += std::holds_alternative<E>(e) ? 1 : 0;
    return n;
  }
};

class GossipsubRouter : public ::testing::Test {
 protected:
  // Each router gets its own seed (1, 2, ...) but shares the one clock, so a single advance moves
  // time for all nodes. The returned reference stays valid when more nodes are added, because
  // push_back on a deque does not move existing elements.
  Node& add_node(Config config = {}) {
    nodes_.push_back(
        Node{std::make_unique<Router>(config, Ed25519KeyPair::generate(), clock_, ++seed_), {}, {}});
    return nodes_.back();
  }
  Remote& add_remote() { return remotes_.emplace_back(); }

  // Joins two routers, with `a` as the side that dialled. Both directions go into links_ before
  // anything is pumped, since deliver() drops traffic between nodes that have no link. Each side
  // learns of the connection first and of the protocol second.
  void connect(Node& a, Node& b) {
    links_.insert({a.id(), b.id()});
    links_.insert({b.id(), a.id()});
    a.router->on_peer_connected(b.id(), true);
    b.router->on_peer_connected(a.id(), false);
    a.router->on_peer_protocol(b.id(), PeerKind::kGossipsubV11);
    b.router->on_peer_protocol(a.id(), PeerKind::kGossipsubV11);
    pump();
  }
  // Connects a hand-made peer without a links_ entry, as deliver() finds remotes by id alone.
  // `outbound` matters to mesh tests: a full mesh still takes a GRAFT from an outbound peer but
  // refuses an inbound one.
  void attach(Node& n, Remote& r, bool outbound = true, PeerKind kind = PeerKind::kGossipsubV11) {
    n.router->on_peer_connected(r.id, outbound);
    n.router->on_peer_protocol(r.id, kind);
    pump();
  }
  // Hands the RPC to the router exactly as built, without the encoding and size check that
  // deliver() applies to what routers send. The pump at the end means replies are already in the
  // inbox on return.
  void send(Node& n, Remote& r, Rpc rpc) {
    n.router->handle_rpc(r.id, std::move(rpc));
    pump();
  }

  // Carries every RPC to its peer until nothing moves.
  void pump() {
    // One pass is not enough: delivering to a node that was already drained in this pass queues
    // new actions there. The loop ends only after a full pass in which no node had an action.
    for (bool busy = true; busy;) {
      busy = false;
      for (auto& n : nodes_) {
        for (auto& action : n.router->take_actions()) {
          busy = true;
          if (auto* e = std::get_if<Event>(&action)) {
            n.events.push_back(std::move(*e));
          } else if (auto* d = std::get_if<DialPeer>(&action)) {
            n.dials.push_back(d->peer);
          } else {
            // Whatever is neither an event nor a dial is taken to be a SendRpc; std::get throws on
            // another alternative, so a new kind of action needs its own branch here.
            deliver(n, std::get<SendRpc>(action));
          }
        }
      }
    }
  }

  // Encodes and decodes the RPC, then hands it to the remote or node with the target id. A failed
  // ASSERT returns from this function only: the RPC is lost and the test marked as failed, but
  // pump() carries on.
  void deliver(Node& from, SendRpc& send) {
    Bytes frame = encode(send.rpc);
    ASSERT_LE(frame.size(), from.router->config().max_transmit_size);
    auto rpc = decode_rpc(frame);
    ASSERT_TRUE(rpc) << rpc.error().message();
    for (auto& r : remotes_) {
      if (r.id == send.peer) return r.inbox.push_back(std::move(*rpc));
    }
    // An RPC for a peer with no link is dropped without a failure, as on a connection that does
    // not exist.
    if (!links_.count({from.id(), send.peer})) return;
    for (auto& n : nodes_) {
      if (n.id() == send.peer) n.router->handle_rpc(from.id(), std::move(*rpc));
    }
  }

  // Time moves first, then every node beats, and only then is traffic carried. All nodes thus act
  // on the same instant before seeing what the others sent in that round.
  void heartbeat(int times = 1) {
    for (int i = 0; i < times; ++i) {
      clock_.advance(1s);
      for (auto& n : nodes_) n.router->heartbeat();
      pump();
    }
  }

  // A node subscribed to `topic` with `remote` in its mesh.
  void mesh_with(Node& n, Remote& r, const std::string& topic) {
    // The remote announces the topic before the node joins it, so that subscribe() already finds a
    // candidate and grafts it without waiting for a heartbeat. The helper attaches the remote
    // itself.
    attach(n, r);
    send(n, r, subscribe_rpc({topic}));
    n.router->subscribe(topic);
    pump();
    auto mesh = n.router->mesh_peers(topic);
    ASSERT_NE(std::find(mesh.begin(), mesh.end(), r.id), mesh.end());
  }

  // Declared before nodes_ so that it is destroyed after the routers that were built with it.
  ManualClock clock_;
  // A deque rather than a vector: tests hold Node& and Remote& while adding more, and growth of a
  // vector would move the elements away from under them.
  std::deque<Node> nodes_;
  std::deque<Remote> remotes_;
  // Directed pairs of sender and receiver, so a connection takes two entries.
  std::set<std::pair<PeerId, PeerId>> links_;
  std::uint64_t seed_ = 0;
};

TEST_F(GossipsubRouter, DeliversEveryMessageOnceAcrossAConnectedTopology) {
  // A ring of six with one chord: connected, not complete.
  for (int i = 0; i < 6; ++i) add_node();
  // Nodes 0 and 3 have three neighbours and the others two, so many messages have to be relayed to
  // reach every node.
  const std::vector<std::pair<int, int>> edges = {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 0}, {0, 3}};
  for (auto [a, b] : edges) connect(nodes_[a], nodes_[b]);
  for (auto& n : nodes_) {
    EXPECT_TRUE(n.router->subscribe("a"));
    EXPECT_FALSE(n.router->subscribe("a"));
    EXPECT_TRUE(n.router->subscribe("b"));
  }
  pump();
  // Gives the meshes two rounds to settle before anything is published.
  heartbeat(2);

  std::map<MessageId, PeerId> publisher;
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    for (int k = 0; k < 5; ++k) {
      for (const char* topic : {"a", "b"}) {
        std::string data = "node " + std::to_string(i) + " " + topic + " " + std::to_string(k);
        auto id = nodes_[i].router->publish(topic, quorbelle::to_bytes(data));
        ASSERT_TRUE(id) << to_string(id.error());
        EXPECT_EQ(*id, id_of(data));
        // Remembers who published each id, to tell the original source from the neighbour that
        // relayed it.
        publisher.insert_or_assign(*id, nodes_[i].id());
      }
    }
    pump();
  }
  heartbeat(5);  // gossip repairs what a sparse mesh missed

  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    std::set<MessageId> got;
    for (const auto& m : nodes_[i].messages()) {
      EXPECT_TRUE(got.insert(m.message_id).second) << "delivered twice";
      EXPECT_EQ(m.message_id, id_of(quorbelle::as_chars(m.data)));
      EXPECT_EQ(m.source, publisher.at(m.message_id));
      // A node's own messages must not come back to it as events, even though the ring offers
      // paths that lead back.
      EXPECT_NE(m.source, nodes_[i].id());
      // The propagation source is the last hop, so it has to share an edge with this node, while
      // `source` may be several hops away.
      bool neighbour = false;
      for (auto [a, b] : edges) {
        neighbour |= (nodes_[a].id() == m.propagation_source && b == static_cast<int>(i)) ||
                     (nodes_[b].id() == m.propagation_source && a == static_cast<int>(i));
      }
      EXPECT_TRUE(neighbour);
    }
    // Five other nodes each publish five messages on two topics: 5 * 5 * 2 = 50. The node's own
    // ten are not among them.
    EXPECT_EQ(got.size(), 50u) << "node " << i;
  }
}

TEST_F(GossipsubRouter, PublishRefusesWithThePublishErrors) {
  Node& n = add_node();
  Remote& r = add_remote();
  attach(n, r);
  EXPECT_TRUE(n.router->subscribe("t"));
  // The remote is connected but has announced no topic yet, so there is nobody to send to.
  auto lonely = n.router->publish("t", quorbelle::to_bytes("x"));
  ASSERT_FALSE(lonely);
  EXPECT_EQ(to_string(lonely.error()), "InsufficientPeers");

  // The node itself joins only "t". Publishing on "u" below works because a peer subscribes to it,
  // not because we do.
  send(n, r, subscribe_rpc({"t", "u"}));
  // The failed attempt left nothing behind: the same data goes out now.
  auto id = n.router->publish("t", quorbelle::to_bytes("x"));
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, id_of("x"));
  pump();
  ASSERT_EQ(r.messages().size(), 1u);
  EXPECT_EQ(*r.messages()[0]->data, quorbelle::to_bytes("x"));

  // Same data: the same id, on any topic, for the duplicate cache time.
  auto again = n.router->publish("u", quorbelle::to_bytes("x"));
  ASSERT_FALSE(again);
  EXPECT_EQ(to_string(again.error()), "Duplicate");
  // 59 s is still inside the window and 59 + 1 = 60 s is just outside it. The refused attempts in
  // between must not restart the 60 s, or the last publish would fail too.
  clock_.advance(59s);
  EXPECT_FALSE(n.router->publish("u", quorbelle::to_bytes("x")));
  clock_.advance(1s);
  EXPECT_TRUE(n.router->publish("u", quorbelle::to_bytes("x")));

  pump();
  r.inbox.clear();
  // The frame that carries a message alone holds at most 1 MiB: 127 bytes go to
  // the source (38), sequence number (8), topic "t", signature (64) and the tags
  // and lengths around them.
  EXPECT_TRUE(n.router->publish("t", Bytes(1'048'449, 'a')));
  // One byte over: 1,048,450 + 127 = 1,048,577, while 1 MiB is 1,048,576. The accepted size above
  // fills the frame exactly.
  auto large = n.router->publish("t", Bytes(1'048'450, 'b'));
  ASSERT_FALSE(large);
  EXPECT_EQ(to_string(large.error()), "MessageTooLarge");
  pump();
  ASSERT_EQ(r.messages().size(), 1u);
  EXPECT_EQ(r.messages()[0]->data->size(), 1'048'449u);
}

// Uses a second router behind the first, so a forged message must be neither delivered locally nor
// passed on.
TEST_F(GossipsubRouter, DropsMessagesThatAreNotSignedByTheirSource) {
  Node& n = add_node();
  Node& m = add_node();
  Remote& r = add_remote();
  connect(n, m);
  m.router->subscribe("t");
  mesh_with(n, r, "t");
  heartbeat();
  auto mesh = n.router->mesh_peers("t");
  // Without this the checks that `m` received nothing would hold trivially, as `n` might have had
  // no route to it.
  ASSERT_NE(std::find(mesh.begin(), mesh.end(), m.id()), mesh.end());

  const auto other = Ed25519KeyPair::generate();
  // Starts from a correctly signed message and applies one change to a copy. The signature is not
  // renewed unless the change does so itself, so each case fails for its own reason.
  auto tamper = [&](auto change) {
    RawMessage copy = *signed_message(r.key, "t", "payload", 1);
    change(copy);
    return std::make_shared<const RawMessage>(std::move(copy));
  };
  // The first case carries the data "payload!", the same data as the genuine message sent after
  // the loop, so both have the same id.
  const std::vector<std::pair<const char*, std::shared_ptr<const RawMessage>>> forged = {
      {"data changed",
       tamper([](RawMessage& x) { x.data = quorbelle::to_bytes("payload"), x.data->push_back('!'); })},
      {"signed by another key", tamper([&](RawMessage& x) {
         auto sig = other.sign(signing_bytes(x));
         x.signature = Bytes(sig.begin(), sig.end());
       })},
      {"no signature", tamper([](RawMessage& x) { x.signature.reset(); })},
      {"no sequence number", tamper([](RawMessage& x) { x.seqno.reset(); })},
      {"short sequence number", tamper([](RawMessage& x) { x.seqno = Bytes(4, 0); })},
      {"key of another peer", tamper([&](RawMessage& x) { x.key = PublicKey(other.public_key()).encode(); })},
      {"source not a peer id", tamper([](RawMessage& x) {
         x.from = Bytes{1, 2, 3};
       })},
      {"no source", tamper([](RawMessage& x) { x.from.reset(); })},
      {"source of another peer",
       tamper([&](RawMessage& x) { x.from = PeerId::from_ed25519(other.public_key()).to_bytes(); })},
  };
  for (const auto& [what, message] : forged) {
    send(n, r, publish_rpc(message));
    EXPECT_EQ(n.messages().size(), 0u) << what;
    EXPECT_EQ(m.messages().size(), 0u) << what;
  }
  // A refused message must not enter the cache either, since IWANT requests are answered from
  // there.
  EXPECT_EQ(n.router->cached_messages(), 0u);

  // A forged copy does not shadow the real message with the same data.
  send(n, r, publish_rpc(signed_message(r.key, "t", "payload!", 2)));
  // Had the first forgery been recorded as seen, this message would now be dropped as its
  // duplicate.
  ASSERT_EQ(n.messages().size(), 1u);
  EXPECT_EQ(n.messages()[0].source, r.id);
  EXPECT_EQ(n.messages()[0].propagation_source, r.id);
  EXPECT_EQ(n.messages()[0].sequence_number, 2u);
  ASSERT_EQ(m.messages().size(), 1u);
  EXPECT_EQ(m.messages()[0].source, r.id);
  // The relay changes the last hop to `n` but leaves the source as the signer.
  EXPECT_EQ(m.messages()[0].propagation_source, n.id());

  // A key that is present must match the source, and then it is used.
  RawMessage keyed = *signed_message(r.key, "t", "keyed", 3);
  keyed.key = PublicKey(r.key.public_key()).encode();
  send(n, r, publish_rpc(std::make_shared<const RawMessage>(keyed)));
  EXPECT_EQ(n.messages().size(), 2u);
}

TEST_F(GossipsubRouter, TheSameDataIsOneMessageWhoeverSendsItForSixtySeconds) {
  Node& n = add_node();
  Remote& r1 = add_remote();
  Remote& r2 = add_remote();
  mesh_with(n, r1, "t");
  attach(n, r2);
  send(n, r2, subscribe_rpc({"t", "u"}));
  // Joining "u" as well makes sure the second message is refused for its data and not for its
  // topic.
  n.router->subscribe("u");
  send(n, r1, publish_rpc(signed_message(r1.key, "t", "same", 1)));
  // Source, topic and sequence number all differ from the first message; only the data, and with
  // it the id, is the same.
  send(n, r2, publish_rpc(signed_message(r2.key, "u", "same", 9)));
  ASSERT_EQ(n.messages().size(), 1u);
  EXPECT_EQ(n.messages()[0].source, r1.id);
  clock_.advance(59s);
  // A duplicate at 59 s must not extend the window. If it did, the copy one second later would be
  // refused as well.
  send(n, r2, publish_rpc(signed_message(r2.key, "u", "same", 10)));
  EXPECT_EQ(n.messages().size(), 1u);
  clock_.advance(1s);
  send(n, r2, publish_rpc(signed_message(r2.key, "u", "same", 11)));
  ASSERT_EQ(n.messages().size(), 2u);
  EXPECT_EQ(n.messages()[1].source, r2.id);
  EXPECT_EQ(n.messages()[1].topic, "u");
}

// The second echo comes 120 s after the first, twice the duplicate window, so refusing it has to
// rest on the source being our own id rather than on a cache entry.
TEST_F(GossipsubRouter, OwnMessagesComingBackAreNotDelivered) {
  Node& n = add_node();
  Remote& r = add_remote();
  mesh_with(n, r, "t");
  ASSERT_TRUE(n.router->publish("t", quorbelle::to_bytes("mine")));
  pump();
  ASSERT_EQ(r.messages().size(), 1u);
  auto echo = r.messages()[0];
  send(n, r, publish_rpc(echo));
  // Long after every cache forgot it, it is still ours.
  clock_.advance(120s);
  send(n, r, publish_rpc(echo));
  EXPECT_EQ(n.messages().size(), 0u);
}

TEST_F(GossipsubRouter, IgnoresMessagesOnTopicsWeDidNotJoin) {
  Node& n = add_node();
  Remote& r = add_remote();
  mesh_with(n, r, "t");
  send(n, r, publish_rpc(signed_message(r.key, "elsewhere", "data", 1)));
  EXPECT_EQ(n.messages().size(), 0u);
  EXPECT_EQ(n.router->cached_messages(), 0u);
  // The id must not be marked as seen either: the same data could still arrive on a topic we did
  // join and would then be lost as a duplicate.
  EXPECT_EQ(n.router->seen_messages(), 0u);
  // A peer may publish on a topic it did not announce (fanout): that is fine.
  send(n, r, subscribe_rpc({"t"}, false));
  send(n, r, publish_rpc(signed_message(r.key, "t", "data", 2)));
  EXPECT_EQ(n.messages().size(), 1u);
}

TEST_F(GossipsubRouter, KeepsTheMeshBetweenItsBoundsAndPrunesEarlyGrafts) {
  Node& n = add_node();
  n.router->subscribe("t");
  std::vector<Remote*> rs;
  for (int i = 0; i < 5; ++i) {
    Remote& r = add_remote();
    attach(n, r, /*outbound=*/true);
    send(n, r, subscribe_rpc({"t"}));
    ControlMessage c;
    // The node grafts the first peers by itself when they subscribe; the explicit GRAFT is what
    // brings in those beyond the target size.
    c.graft = {{"t"}};
    send(n, r, control_rpc(c));
    rs.push_back(&r);
  }
  // Outbound peers are taken even past the high mark.
  EXPECT_EQ(n.router->mesh_peers("t").size(), 5u);
  heartbeat();
  auto mesh = n.router->mesh_peers("t");
  // Five is above the high mark of four, so the heartbeat cuts the mesh back to its target of two,
  // not merely to the mark. That leaves three pruned peers.
  ASSERT_EQ(mesh.size(), 2u);
  std::vector<Remote*> pruned;
  for (auto* r : rs) {
    if (std::find(mesh.begin(), mesh.end(), r->id) != mesh.end()) continue;
    pruned.push_back(r);
    ASSERT_EQ(r->prunes().size(), 1u);
    EXPECT_EQ(r->prunes()[0], (ControlPrune{"t", 60}));
  }
  ASSERT_EQ(pruned.size(), 3u);
  Remote& early = *pruned[0];
  // Taken before the clock moves, as the start of the first backoff.
  const auto pruned_at = clock_.now();

  // A GRAFT inside the backoff is pruned again; right after the PRUNE it counts
  // as flooding (two penalties), later as one.
  ControlMessage g;
  g.graft = {{"t"}};
  clock_.advance(5s);
  early.inbox.clear();
  send(n, early, control_rpc(g));
  ASSERT_EQ(early.prunes().size(), 1u);
  EXPECT_EQ(early.prunes()[0].backoff, 60u);
  EXPECT_EQ(n.router->behaviour_penalty(early.id), 2u);
  // The early GRAFT restarts the backoff: it runs 60 s from now, not from the first PRUNE.
  EXPECT_EQ(n.router->backoff_until("t", early.id), clock_.now() + 60s);
  clock_.advance(15s);
  send(n, early, control_rpc(g));
  EXPECT_EQ(n.router->behaviour_penalty(early.id), 3u);
  EXPECT_EQ(n.router->mesh_peers("t").size(), 2u);
  // Once the backoff is over the GRAFT is taken.
  clock_.advance(61s);
  send(n, early, control_rpc(g));
  // Three is over the target but under the high mark, so the GRAFT is accepted and nothing is
  // trimmed until a later heartbeat would need to.
  EXPECT_EQ(n.router->mesh_peers("t").size(), 3u);
  // 5 + 15 + 61 = 81 s have passed. The last early GRAFT came at 20 s, and 60 s from there ends at
  // 80 s.
  EXPECT_GT(clock_.now(), pruned_at + 80s);

  // GRAFTs for topics we are not in are pruned, each topic once, and leave no
  // backoff behind.
  Remote& stranger = add_remote();
  attach(n, stranger);
  stranger.inbox.clear();
  // Compared again after the GRAFTs: if unknown topics left entries, a peer could grow this table
  // just by inventing names.
  const auto backoffs = n.router->backoff_entries();
  ControlMessage unknown;
  unknown.graft = {{"not-ours"}, {"not-ours"}, {"nor-this"}};
  send(n, stranger, control_rpc(unknown));
  EXPECT_EQ(stranger.prunes(), (std::vector<ControlPrune>{{"not-ours", 60}, {"nor-this", 60}}));
  EXPECT_EQ(n.router->backoff_entries(), backoffs);
  EXPECT_TRUE(n.router->mesh_peers("not-ours").empty());
  EXPECT_FALSE(n.router->is_subscribed("not-ours"));
}

TEST_F(GossipsubRouter, PeersThatSubscribeLaterFillTheMeshUpToItsTarget) {
  Node& n = add_node();
  n.router->subscribe("t");
  std::vector<Remote*> rs;
  for (int i = 0; i < 3; ++i) {
    Remote& r = add_remote();
    attach(n, r);
    // Each announcement is handled at once, without a heartbeat. The first two peers are grafted
    // and the third finds the target of two already met.
    send(n, r, subscribe_rpc({"t"}));
    rs.push_back(&r);
  }
  EXPECT_EQ(rs[0]->grafts().size(), 1u);
  EXPECT_EQ(rs[1]->grafts().size(), 1u);
  EXPECT_TRUE(rs[2]->grafts().empty());
  EXPECT_EQ(n.router->mesh_peers("t").size(), 2u);
}

TEST_F(GossipsubRouter, AFullMeshRefusesInboundGraftsButTakesOutboundOnes) {
  Node& n = add_node();
  n.router->subscribe("t");
  ControlMessage g;
  g.graft = {{"t"}};
  // Four GRAFTs bring the mesh to its high mark. These peers send no subscription, so the mesh
  // grows by their GRAFTs alone.
  for (int i = 0; i < 4; ++i) {
    Remote& r = add_remote();
    attach(n, r, true);
    send(n, r, control_rpc(g));
  }
  ASSERT_EQ(n.router->mesh_peers("t").size(), 4u);
  Remote& inbound = add_remote();
  // Connected as inbound, the only difference from the peer tried after it.
  attach(n, inbound, false);
  send(n, inbound, control_rpc(g));
  EXPECT_EQ(inbound.prunes().size(), 1u);
  EXPECT_EQ(n.router->mesh_peers("t").size(), 4u);
  Remote& outbound = add_remote();
  attach(n, outbound, true);
  send(n, outbound, control_rpc(g));
  EXPECT_TRUE(outbound.prunes().empty());
  EXPECT_EQ(n.router->mesh_peers("t").size(), 5u);
}

TEST_F(GossipsubRouter, BoundsWhatIhaveFloodsCanMakeUsAskFor) {
  Node& n = add_node();
  Remote& r = add_remote();
  mesh_with(n, r, "t");
  r.inbox.clear();

  ControlMessage big;
  ControlIHave have{"t", {}};
  // All 6000 ids are distinct, so the 5000 asked for below come from the limit and not from
  // removing repeats.
  for (int i = 0; i < 6000; ++i) have.message_ids.push_back("id-" + std::to_string(i));
  big.ihave = {have, {"not-ours", {"x", "y"}}};
  send(n, r, control_rpc(big));
  ASSERT_EQ(r.iwants().size(), 1u);
  // A copy, because the inbox is cleared further down.
  const auto asked = r.iwants()[0].message_ids;
  EXPECT_EQ(asked.size(), 5000u);
  EXPECT_EQ(std::set<MessageId>(asked.begin(), asked.end()).size(), 5000u);
  // rfind at position 0 tests for a prefix. It shows that "x" and "y", announced for a topic we
  // did not join, were not asked for.
  for (const auto& id : asked) EXPECT_EQ(id.rfind("id-", 0), 0u);
  // Nothing more from this peer in this heartbeat, however it is cut.
  ControlMessage more;
  more.ihave = {{"t", {"fresh"}}};
  // The 5000 ids already asked for use up this heartbeat's allowance, so even one fresh id in a
  // new RPC gets no IWANT.
  send(n, r, control_rpc(more));
  EXPECT_EQ(r.iwants().size(), 1u);
  // Promises are counted per IWANT sent, not per id: 5000 ids make one.
  EXPECT_EQ(n.router->pending_promises(), 1u);

  // At most ten IHAVE messages per heartbeat are looked at.
  heartbeat();
  r.inbox.clear();
  for (int i = 0; i < 12; ++i) {
    ControlMessage one;
    one.ihave = {{"t", {"one-" + std::to_string(i)}}};
    send(n, r, control_rpc(one));
  }
  EXPECT_EQ(r.iwants().size(), 10u);

  // One promise per IWANT: the first request and the ten since. Unkept, they
  // turn into penalties and go away, so memory stays flat.
  EXPECT_EQ(n.router->pending_promises(), 11u);
  EXPECT_EQ(n.router->behaviour_penalty(r.id), 0u);
  // 3 s plus the heartbeat's own second puts even the newest promise past its follow-up time, so
  // all eleven expire in one beat.
  clock_.advance(3s);
  heartbeat();
  EXPECT_EQ(n.router->pending_promises(), 0u);
  EXPECT_EQ(n.router->behaviour_penalty(r.id), 11u);
}

TEST_F(GossipsubRouter, AnIhaveFollowedByItsMessageKeepsThePromise) {
  Node& n = add_node();
  Remote& r = add_remote();
  mesh_with(n, r, "t");
  ControlMessage c;
  c.ihave = {{"t", {id_of("gossiped")}}};
  r.inbox.clear();
  send(n, r, control_rpc(c));
  ASSERT_EQ(r.iwants(), (std::vector<ControlIWant>{{{id_of("gossiped")}}}));
  // The data hashes to the announced id, which is how the message settles the promise.
  send(n, r, publish_rpc(signed_message(r.key, "t", "gossiped", 1)));
  EXPECT_EQ(n.messages().size(), 1u);
  EXPECT_EQ(n.router->pending_promises(), 0u);
  // An IHAVE of a message we have asks for nothing.
  r.inbox.clear();
  send(n, r, control_rpc(c));
  EXPECT_TRUE(r.iwants().empty());
  // One that is never delivered costs the peer a penalty after the follow-up time.
  c.ihave = {{"t", {id_of("never sent")}}};
  send(n, r, control_rpc(c));
  // The promise is still open after two seconds and is charged on the third beat, which fixes the
  // follow-up time from both sides.
  heartbeat(2);
  EXPECT_EQ(n.router->behaviour_penalty(r.id), 0u);
  heartbeat();
  EXPECT_EQ(n.router->behaviour_penalty(r.id), 1u);
}

TEST_F(GossipsubRouter, AnswersIwantAtMostThreeTimesAndOnlyFromTheCache) {
  Node& n = add_node();
  Remote& r = add_remote();
  mesh_with(n, r, "t");
  ASSERT_TRUE(n.router->publish("t", quorbelle::to_bytes("cached")));
  pump();
  // Drops the copy sent by publish itself, so the count below holds only answers to IWANT.
  r.inbox.clear();
  ControlMessage want;
  want.iwant = {{{id_of("cached"), id_of("unknown")}}};
  // Five requests for the same id give three answers. The unknown id beside it is skipped without
  // spoiling the rest of the request.
  for (int i = 0; i < 5; ++i) send(n, r, control_rpc(want));
  EXPECT_EQ(r.messages().size(), 3u);

  // A peer that has asked for nothing yet, so the limit on repeated answers cannot explain why it
  // gets none.
  Remote& late = add_remote();
  attach(n, late);
  heartbeat(5);  // five heartbeats of history: gone
  send(n, late, control_rpc(want));
  EXPECT_TRUE(late.messages().empty());
}

TEST_F(GossipsubRouter, GossipsRecentIdsToPeersOutsideTheMesh) {
  Node& n = add_node();
  std::vector<Remote*> rs;
  for (int i = 0; i < 3; ++i) {
    Remote& r = add_remote();
    attach(n, r);
    send(n, r, subscribe_rpc({"t"}));
    rs.push_back(&r);
  }
  // All three peers have announced the topic by now, so the mesh picks two of them and one is left
  // outside. Which one is not fixed, hence the search below.
  n.router->subscribe("t");
  pump();
  auto mesh = n.router->mesh_peers("t");
  ASSERT_EQ(mesh.size(), 2u);
  Remote* outside = nullptr;
  for (auto* r : rs) {
    if (std::find(mesh.begin(), mesh.end(), r->id) == mesh.end()) outside = r;
  }
  ASSERT_NE(outside, nullptr);
  ASSERT_TRUE(n.router->publish("t", quorbelle::to_bytes("news")));
  pump();
  for (int beat = 1; beat <= 4; ++beat) {
    for (auto* r : rs) r->inbox.clear();
    heartbeat();
    for (auto* r : rs) {
      auto ihaves = r->ihaves();
      // The id is announced for three heartbeats and then no more, though it is sent again in each
      // of them. Mesh peers get no IHAVE at any beat.
      if (r == outside && beat <= 3) {
        ASSERT_EQ(ihaves.size(), 1u) << beat;
        EXPECT_EQ(ihaves[0], (ControlIHave{"t", {id_of("news")}}));
      } else {
        EXPECT_TRUE(ihaves.empty()) << beat;
      }
    }
  }
}

TEST_F(GossipsubRouter, UnsubscribePrunesWithTheShortBackoff) {
  Node& n = add_node();
  Remote& v11 = add_remote();
  Remote& v10 = add_remote();
  attach(n, v11, true, PeerKind::kGossipsubV11);
  attach(n, v10, true, PeerKind::kGossipsubV10);
  send(n, v11, subscribe_rpc({"t"}));
  send(n, v10, subscribe_rpc({"t"}));
  n.router->subscribe("t");
  pump();
  ASSERT_EQ(n.router->mesh_peers("t").size(), 2u);
  EXPECT_EQ(v11.grafts(), (std::vector<ControlGraft>{{"t"}}));
  EXPECT_TRUE(n.router->unsubscribe("t"));
  EXPECT_FALSE(n.router->unsubscribe("t"));
  pump();
  EXPECT_EQ(v11.prunes(), (std::vector<ControlPrune>{{"t", 10}}));
  // A gossipsub v1.0 peer is not sent the backoff it cannot read.
  EXPECT_EQ(v10.prunes(), (std::vector<ControlPrune>{{"t", std::nullopt}}));
  // The node holds itself to the backoff it sent, so it keeps an entry for the peer too.
  EXPECT_EQ(n.router->backoff_until("t", v11.id), clock_.now() + 10s);
  EXPECT_EQ(v11.inbox.back().subscriptions, (std::vector<SubOpts>{{false, "t"}}));
  // Backoffs go away once they are over.
  heartbeat(12);
  EXPECT_EQ(n.router->backoff_entries(), 0u);
}

TEST_F(GossipsubRouter, PublishesThroughFanoutWhenNotFlooding) {
  Config config;
  config.flood_publish = false;
  Node& n = add_node(config);
  std::vector<Remote*> rs;
  for (int i = 0; i < 3; ++i) {
    Remote& r = add_remote();
    attach(n, r);
    send(n, r, subscribe_rpc({"t"}));
    rs.push_back(&r);
  }
  // Counts peers that got anything, not messages. Staying at two after the second publish shows
  // that the same two peers were used again.
  auto count_received = [&] {
    std::size_t n_peers = 0;
    for (auto* r : rs) n_peers += r->messages().empty() ? 0 : 1;
    return n_peers;
  };
  ASSERT_TRUE(n.router->publish("t", quorbelle::to_bytes("one")));
  pump();
  EXPECT_EQ(count_received(), 2u);
  auto fanout = n.router->fanout_peers("t");
  ASSERT_EQ(fanout.size(), 2u);
  ASSERT_TRUE(n.router->publish("t", quorbelle::to_bytes("two")));
  pump();
  EXPECT_EQ(count_received(), 2u);
  // Joining takes the fanout peers into the mesh.
  n.router->subscribe("t");
  // Compares the peers themselves, not just their number: joining must reuse the fanout instead of
  // choosing afresh.
  EXPECT_EQ(n.router->mesh_peers("t"), fanout);
  EXPECT_TRUE(n.router->fanout_peers("t").empty());
  // Leaving starts the 10 s unsubscribe backoff for the former mesh peers; the eleven beats that
  // follow take the clock past it before the next publish.
  n.router->unsubscribe("t");
  // A fanout nobody publishes to goes after its time to live.
  heartbeat(11);
  ASSERT_TRUE(n.router->publish("t", quorbelle::to_bytes("three")));
  EXPECT_EQ(n.router->fanout_peers("t").size(), 2u);
  heartbeat(61);
  EXPECT_TRUE(n.router->fanout_peers("t").empty());
}

TEST_F(GossipsubRouter, ExplicitPeersGetEverythingButStayOutOfTheMesh) {
  Node& n = add_node();
  Remote& e = add_remote();
  n.router->add_explicit_peer(e.id);
  pump();
  EXPECT_EQ(n.dials, (std::vector<PeerId>{e.id}));
  // The first dial happens on adding the peer. Nothing more follows for 299 beats, and beat 300
  // dials again while it is still not connected.
  heartbeat(299);
  EXPECT_EQ(n.dials.size(), 1u);
  heartbeat();
  EXPECT_EQ(n.dials.size(), 2u);

  attach(n, e);
  send(n, e, subscribe_rpc({"t"}));
  n.router->subscribe("t");
  heartbeat(3);
  // The only peer of the topic, and still never grafted.
  EXPECT_TRUE(n.router->mesh_peers("t").empty());
  EXPECT_TRUE(e.grafts().empty());
  ControlMessage g;
  g.graft = {{"t"}};
  // A GRAFT from an explicit peer is answered with a PRUNE, so neither side can bring it into the
  // mesh.
  send(n, e, control_rpc(g));
  EXPECT_EQ(e.prunes().size(), 1u);
  EXPECT_TRUE(n.router->mesh_peers("t").empty());
  // Every message of its topics reaches it.
  Remote& r = add_remote();
  attach(n, r);
  send(n, r, publish_rpc(signed_message(r.key, "t", "for everyone", 1)));
  ASSERT_EQ(e.messages().size(), 1u);
  // A full dial interval, long enough that a missing connected check would show up as a third
  // dial.
  heartbeat(300);
  EXPECT_EQ(n.dials.size(), 2u);  // connected now: no more dials
}

TEST_F(GossipsubRouter, ReportsSubscriptionChangesOnceAndBoundsThem) {
  Node& n = add_node();
  Remote& r = add_remote();
  attach(n, r);
  send(n, r, subscribe_rpc({"t", "t"}));
  send(n, r, subscribe_rpc({"t"}));
  // Besides the repeat, this drops a topic the peer never announced. Of the three entries only the
  // first changes anything, so one event comes out.
  send(n, r, subscribe_rpc({"t", "t", "never"}, false));
  ASSERT_EQ(n.events.size(), 2u);
  auto* sub = std::get_if<Subscribed>(&n.events[0]);
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(sub->peer_id, r.id);
  EXPECT_EQ(sub->topic, "t");
  auto* unsub = std::get_if<Unsubscribed>(&n.events[1]);
  ASSERT_NE(unsub, nullptr);
  EXPECT_EQ(unsub->topic, "t");

  std::vector<std::string> many;
  // `<=` makes the list one longer than the limit, so exactly one topic has to be refused.
  for (std::size_t i = 0; i <= kMaxTopicsPerPeer; ++i) many.push_back("topic/" + std::to_string(i));
  send(n, r, subscribe_rpc(many));
  EXPECT_EQ(n.router->peer_topics(r.id).size(), kMaxTopicsPerPeer);
  Remote& wordy = add_remote();
  attach(n, wordy);
  // Each topic fits the byte limit alone but two do not: with a limit of 100 each would be 51
  // bytes, 102 together. Only the first is kept.
  const std::size_t long_topic = kMaxTopicBytesPerPeer / 2 + 1;
  send(n, wordy, subscribe_rpc({std::string(long_topic, 'x'), std::string(long_topic, 'y')}));
  EXPECT_EQ(n.router->peer_topics(wordy.id).size(), 1u);
}

TEST_F(GossipsubRouter, APruneTakesThePeersBackoffWithinBounds) {
  Node& n = add_node();
  Remote& r = add_remote();
  mesh_with(n, r, "t");
  ControlMessage p;
  // The largest possible backoff would overflow if added to the clock as it is, so it has to be
  // cut to kMaxPeerBackoff. "other" is a topic we did not join and must leave no entry.
  p.prune = {{"t", std::numeric_limits<std::uint64_t>::max()}, {"other", 30}};
  send(n, r, control_rpc(p));
  EXPECT_TRUE(n.router->mesh_peers("t").empty());
  EXPECT_EQ(n.router->backoff_until("t", r.id), clock_.now() + kMaxPeerBackoff);
  EXPECT_FALSE(n.router->backoff_until("other", r.id));
  // The mesh stays empty rather than graft a peer in its backoff.
  r.inbox.clear();
  heartbeat(3);
  EXPECT_TRUE(n.router->mesh_peers("t").empty());
  EXPECT_TRUE(r.grafts().empty());
}

TEST_F(GossipsubRouter, ForgetsADisconnectedPeer) {
  Node& n = add_node();
  Remote& r = add_remote();
  mesh_with(n, r, "t");
  n.router->on_peer_disconnected(r.id);
  EXPECT_TRUE(n.router->mesh_peers("t").empty());
  EXPECT_TRUE(n.router->topic_peers("t").empty());
  // The remote object can still send after the disconnect; the router has to ignore an RPC from a
  // peer it no longer knows.
  send(n, r, publish_rpc(signed_message(r.key, "t", "late", 1)));
  EXPECT_TRUE(n.messages().empty());
  // A peer that refuses our protocols is dropped the same way and reported.
  Remote& plain = add_remote();
  n.router->on_peer_connected(plain.id, true);
  // Takes the place of on_peer_protocol: the peer connected, but no protocol was agreed.
  n.router->on_peer_unsupported(plain.id);
  pump();
  ASSERT_EQ(n.count<GossipsubNotSupported>(), 1u);
  EXPECT_EQ(std::get<GossipsubNotSupported>(n.events.back()).peer_id, plain.id);
}

TEST(GossipsubConfig, TheNetworkValuesAreValidAndBrokenOnesAreRefused) {
  Config c;
  EXPECT_TRUE(validate(c));
  EXPECT_EQ(c.protocol_ids(), (std::vector<std::string>{"/qrbl3/meshsub/1.1.0", "/qrbl3/meshsub/1.0.0"}));
  struct Case {
    void (*change)(Config&);
    const char* text;
  };
  // Kept in a named string because the cases store only its c_str() pointer, so it has to outlive
  // the array.
  const std::string mesh = "the mesh needs mesh_outbound_min <= mesh_n_low <= mesh_n <= mesh_n_high";
  // Each case starts from a fresh default Config and breaks one rule, so the message shows which
  // check refused it. Setting mesh_n to 3 with both lower bounds at 2 keeps the ordering rule
  // intact and fails only the half rule, as 2 is more than 3 / 2.
  const Case broken[] = {
      {[](Config& x) { x.max_transmit_size = 99; },
       "max_transmit_size under 100 bytes leaves no room for control messages"},
      {[](Config& x) { x.history_length = 2; }, "history_gossip exceeds history_length"},
      {[](Config& x) { x.mesh_n_low = 3; }, mesh.c_str()},
      {[](Config& x) { x.mesh_n_high = 1; }, mesh.c_str()},
      {[](Config& x) { x.mesh_outbound_min = 2; }, mesh.c_str()},
      {[](Config& x) { x.mesh_n = 3, x.mesh_n_low = 2, x.mesh_outbound_min = 2; },
       "mesh_outbound_min exceeds half of mesh_n"},
      {[](Config& x) { x.unsubscribe_backoff = seconds(0); }, "unsubscribe_backoff is zero"},
      {[](Config& x) { x.heartbeat_interval = seconds(0); }, "heartbeat_interval is not positive"},
  };
  for (const auto& b : broken) {
    Config x;
    b.change(x);
    auto st = validate(x);
    ASSERT_FALSE(st) << b.text;
    EXPECT_EQ(st.error().code(), quorbelle::ErrorCode::kInvalidArgument);
    // The whole text is compared, prefix included, so rewording a message in validate() means
    // changing it here too.
    EXPECT_EQ(st.error().message(), std::string("gossipsub settings: ") + b.text);
  }
  // The edges of each rule are still accepted.
  Config edge;
  edge.max_transmit_size = 100;
  edge.history_length = edge.history_gossip;
  // mesh_outbound_min equals both mesh_n_low and half of mesh_n (4 / 2 = 2), so two rules are met
  // with nothing to spare.
  edge.mesh_n = 4, edge.mesh_outbound_min = edge.mesh_n_low = 2;
  EXPECT_TRUE(validate(edge));
}

}  // namespace
}  // namespace p2p::gossipsub
