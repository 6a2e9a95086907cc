// Gossipsub over real swarms on 127.0.0.1: messages across a line of nodes, and
// peers that send what no honest node sends, on streams of their own.
#include "p2p/gossipsub/behaviour.h"

#include <gtest/gtest.h>

#include "core/base/sha256.h"
#include "core/base/varint.h"
#include "p2p/request_response/node_testing.h"

namespace p2p::gossipsub {
namespace {

namespace asio = boost::asio;
using p2p::tcp::testing::run;
using p2p::testing::connect;
using p2p::testing::TestNode;
using p2p::testing::yield_for;
using quorbelle::Status;
using quorbelle::io::Task;
using quorbelle::runtime::ManualClock;

const std::string kV11 = "/qrbl3/meshsub/1.1.0";

struct GossipNode : TestNode {
  GossipNode(asio::io_context& io, ManualClock& clock, Ed25519KeyPair k = Ed25519KeyPair::generate())
      : TestNode(io, true, PeerId::from_ed25519(k.public_key())), key(k) {
    gossip = Behaviour::create(Config{}, key, &clock).value();
    swarm->add_behaviour(gossip);
  }
  Ed25519KeyPair key;
  std::shared_ptr<Behaviour> gossip;
};

// Reads every stream on the gossipsub ids to its end: a peer that speaks the
// protocol as far as the other side can tell, and sends only what a test writes.
class Sink final : public p2p::Behaviour {
 public:
  std::string_view name() const override { return "sink"; }
  std::vector<std::string> protocols() const override { return Config{}.protocol_ids(); }
  void on_inbound_stream(InboundStream in) override {
    if (auto swarm = this->swarm()) swarm->spawn(drain(std::move(in.stream)));
  }

 private:
  static Task<void> drain(std::unique_ptr<quorbelle::io::AsyncStream> s) {
    (void)co_await quorbelle::io::read_to_end(*s, 16 << 20);
  }
};

template <class E>
Task<E> next_gossip(TestNode& node, std::function<bool(const E&)> match = nullptr) {
  for (;;) {
    auto event = co_await p2p::testing::next_behaviour_event<Event>(*node.swarm, kBehaviourName);
    if (auto* e = std::get_if<E>(&event); e && (!match || match(*e))) co_return std::move(*e);
  }
}

// The first gossip event E of `node` that matches, taking every event that comes
// before it; nothing after about two seconds of real time.
template <class E>
Task<std::optional<E>> await_gossip(TestNode& node, std::function<bool(const E&)> match = nullptr) {
  for (int i = 0; i < 2000; ++i) {
    while (auto event = node.swarm->try_next_event()) {
      auto* b = std::get_if<BehaviourEvent>(&*event);
      if (!b || b->behaviour != kBehaviourName) continue;
      auto* v = std::any_cast<Event>(&b->event);
      if (!v) continue;
      if (auto* e = std::get_if<E>(v); e && (!match || match(*e))) co_return std::move(*e);
    }
    co_await yield_for();
  }
  co_return std::nullopt;
}

Bytes frame_of(const Rpc& rpc) {
  Bytes out;
  append_frame(rpc, out);
  return out;
}

std::shared_ptr<const RawMessage> signed_by(const Ed25519KeyPair& key, const std::string& topic,
                                            std::string data) {
  RawMessage m;
  m.from = PeerId::from_ed25519(key.public_key()).to_bytes();
  m.data = quorbelle::to_bytes(data);
  m.seqno = Bytes(8, 1);
  m.topic = topic;
  auto sig = key.sign(signing_bytes(m));
  m.signature = Bytes(sig.begin(), sig.end());
  return std::make_shared<const RawMessage>(std::move(m));
}

// True once the stream has been ended or reset by the other side.
Task<bool> ended(quorbelle::io::AsyncStream& s) {
  std::array<std::uint8_t, 64> buf{};
  for (;;) {
    auto n = co_await s.read_some(buf);
    if (!n || *n == 0) co_return true;
  }
}

TEST(GossipsubBehaviour, MessagesCrossALineOfNodesWithTheirPublisher) {
  asio::io_context io;
  ManualClock clock;
  GossipNode a(io, clock), b(io, clock), c(io, clock);
  auto body = [&]() -> Task<void> {
    for (auto* n : {&a, &b, &c}) EXPECT_TRUE(n->gossip->subscribe("t"));
    co_await connect(a, b);
    co_await connect(c, b);
    auto sub = co_await next_gossip<Subscribed>(a);
    EXPECT_EQ(sub.peer_id, b.peer);
    EXPECT_EQ(sub.topic, "t");
    (void)co_await next_gossip<Subscribed>(c);
    while (b.gossip->router().mesh_peers("t").size() < 2) co_await yield_for();
    while (a.gossip->router().mesh_peers("t").empty()) co_await yield_for();

    auto id = a.gossip->publish("t", quorbelle::to_bytes("hello"));
    if (!id) co_return ADD_FAILURE() << to_string(id.error());
    EXPECT_EQ(*id, quorbelle::sha256_hex(quorbelle::as_bytes("hello")));
    auto far = co_await next_gossip<Message>(c);
    EXPECT_EQ(far.source, a.peer);
    EXPECT_EQ(far.propagation_source, b.peer);
    EXPECT_EQ(far.data, quorbelle::to_bytes("hello"));
    EXPECT_EQ(far.topic, "t");
    EXPECT_EQ(far.message_id, *id);
    auto near = co_await next_gossip<Message>(b);
    EXPECT_EQ(near.propagation_source, a.peer);
    auto again = a.gossip->publish("t", quorbelle::to_bytes("hello"));
    EXPECT_EQ(again ? std::string("sent") : to_string(again.error()), "Duplicate");
  };
  run(io, body());
}

TEST(GossipsubBehaviour, BadFramesEndOnlyTheirStreamAndForgeriesGoNowhere) {
  asio::io_context io;
  ManualClock clock;
  GossipNode g(io, clock);
  auto raw_key = Ed25519KeyPair::generate();
  TestNode raw(io, true, PeerId::from_ed25519(raw_key.public_key()));
  raw.swarm->add_behaviour(std::make_shared<Sink>());
  auto body = [&]() -> Task<void> {
    g.gossip->subscribe("t");
    co_await connect(raw, g);

    // A length above 1 MiB: refused before its body, the stream ends.
    // Bytes that are no RPC: the same.
    Bytes too_long;
    quorbelle::append_varint(too_long, 1'048'577);
    too_long.resize(too_long.size() + 100, 0);
    std::vector<Bytes> bad_frames{too_long, Bytes{3, 0xff, 0xff, 0xff}};
    for (const Bytes& bad : bad_frames) {
      auto s = co_await raw.swarm->open_stream(g.peer, std::vector<std::string>(1, kV11));
      if (!s) co_return ADD_FAILURE() << s.error().message();
      Status w = co_await s->stream->write_all(bad);
      EXPECT_TRUE(w);
      bool closed = co_await ended(*s->stream);
      EXPECT_TRUE(closed);
    }
    // The peer is still heard on a new stream: a forged message is dropped, the
    // genuine one after it delivered.
    auto s = co_await raw.swarm->open_stream(g.peer, std::vector<std::string>(1, kV11));
    if (!s) co_return ADD_FAILURE() << s.error().message();
    Rpc rpc;
    rpc.subscriptions = {{true, "t"}};
    RawMessage forged = *signed_by(raw_key, "t", "genuine");
    forged.data = quorbelle::to_bytes("forged");
    rpc.publish = {std::make_shared<const RawMessage>(forged), signed_by(raw_key, "t", "genuine")};
    Status w = co_await s->stream->write_all(frame_of(rpc));
    EXPECT_TRUE(w);
    auto sub = co_await next_gossip<Subscribed>(g);
    EXPECT_EQ(sub.peer_id, raw.peer);
    auto got = co_await next_gossip<Message>(g);
    EXPECT_EQ(got.data, quorbelle::to_bytes("genuine"));
    EXPECT_EQ(got.source, raw.peer);
    EXPECT_EQ(g.gossip->router().seen_messages(), 1u);
  };
  run(io, body());
}

TEST(GossipsubBehaviour, APeerWithoutGossipsubIsReported) {
  asio::io_context io;
  ManualClock clock;
  GossipNode g(io, clock);
  TestNode plain(io);
  auto body = [&]() -> Task<void> {
    co_await connect(g, plain);
    auto e = co_await next_gossip<GossipsubNotSupported>(g);
    EXPECT_EQ(e.peer_id, plain.peer);
    EXPECT_TRUE(g.gossip->router().topic_peers("t").empty());
  };
  run(io, body());
}

// A peer that comes back on a new connection while its old one still stands (it
// restarted, and the old connection has not been seen to die yet): the new
// connection carries our subscriptions and every message both ways, and goes on
// carrying them once the old one closes.
TEST(GossipsubBehaviour, ARestartedPeerIsServedOnItsNewConnection) {
  asio::io_context io;
  ManualClock clock;
  const auto b_key = Ed25519KeyPair::generate();
  GossipNode a(io, clock);
  GossipNode before(io, clock, b_key);  // B's process before its restart
  GossipNode b(io, clock, b_key);
  auto body = [&]() -> Task<void> {
    EXPECT_TRUE(a.gossip->subscribe("t"));
    EXPECT_TRUE(before.gossip->subscribe("t"));
    co_await connect(before, a);
    auto a_heard = co_await await_gossip<Subscribed>(a);
    auto before_heard = co_await await_gossip<Subscribed>(before);
    if (!a_heard || !before_heard) co_return ADD_FAILURE() << "the first connection carried no subscription";
    const auto old_connection = a.swarm->connections_of(b.peer).at(0);

    EXPECT_TRUE(b.gossip->subscribe("t"));
    co_await connect(b, a);
    for (int i = 0; i < 2000 && a.swarm->connections_of(b.peer).size() < 2; ++i) co_await yield_for();
    if (a.swarm->connections_of(b.peer).size() != 2) co_return ADD_FAILURE() << "no second connection";
    auto told = co_await await_gossip<Subscribed>(b);
    if (!told) co_return ADD_FAILURE() << "the restarted peer never learnt our subscription";
    EXPECT_EQ(told->peer_id, a.peer);

    auto exchange = [&](const std::string& text) -> Task<void> {
      auto from_a = a.gossip->publish("t", quorbelle::to_bytes("A " + text));
      EXPECT_TRUE(from_a) << (from_a ? "" : to_string(from_a.error()));
      auto at_b = co_await await_gossip<Message>(b);
      EXPECT_TRUE(at_b && at_b->data == quorbelle::to_bytes("A " + text)) << "A to B, " << text;
      auto from_b = b.gossip->publish("t", quorbelle::to_bytes("B " + text));
      EXPECT_TRUE(from_b) << (from_b ? "" : to_string(from_b.error()));
      auto at_a = co_await await_gossip<Message>(a);
      EXPECT_TRUE(at_a && at_a->data == quorbelle::to_bytes("B " + text)) << "B to A, " << text;
    };
    co_await exchange("beside the old connection");
    // The survivor finds the old connection dead and closes it.
    EXPECT_TRUE(a.swarm->close_connection(old_connection));
    for (int i = 0; i < 2000 && a.swarm->connections_of(b.peer).size() > 1; ++i) co_await yield_for();
    if (a.swarm->connections_of(b.peer).size() != 1) co_return ADD_FAILURE() << "the old connection stayed";
    co_await exchange("after the old connection closed");
    EXPECT_EQ(a.gossip->router().peer_topics(b.peer), std::vector<std::string>{"t"});
  };
  run(io, body());
}

TEST(GossipsubBehaviour, RefusesSettingsItCannotRunWith) {
  Config broken;
  broken.mesh_n_low = 5;
  auto b = Behaviour::create(broken, Ed25519KeyPair::generate());
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(),
            "gossipsub settings: the mesh needs mesh_outbound_min <= mesh_n_low <= mesh_n <= mesh_n_high");
}

}  // namespace
}  // namespace p2p::gossipsub
