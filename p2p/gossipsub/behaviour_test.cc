// Gossipsub over real swarms on 127.0.0.1: messages across a line of nodes, and
// peers that send what no honest node sends, on streams of their own.
#include "p2p/gossipsub/behaviour.h"

#include <gtest/gtest.h>

#include "core/base/sha256.h"
#include "core/base/varint.h"
#include "core/testing/log_capture.h"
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
  GossipNode(asio::io_context& io, ManualClock& clock, Ed25519KeyPair k = Ed25519KeyPair::generate(),
             SwarmConfig config = {})
      : TestNode(io, true, PeerId::from_ed25519(k.public_key()), std::move(config)), key(k) {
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

// A connection that dies without a word: once frozen, what is written to it goes
// nowhere and what comes from it is read and dropped, so neither end sees an
// error or a stall.
class Freezable final : public quorbelle::io::AsyncStream {
 public:
  Freezable(std::unique_ptr<quorbelle::io::AsyncStream> inner, std::shared_ptr<bool> frozen)
      : inner_(std::move(inner)), frozen_(std::move(frozen)) {}
  Task<quorbelle::Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    for (;;) {
      auto n = co_await inner_->read_some(buffer);
      if (!n || *n == 0 || !*frozen_) co_return n;
    }
  }
  Task<Status> write_all(quorbelle::ByteView data) override {
    if (*frozen_) co_return Status{};
    co_return co_await inner_->write_all(data);
  }
  Task<Status> close_write() override {
    if (*frozen_) co_return Status{};
    co_return co_await inner_->close_write();
  }

 private:
  std::unique_ptr<quorbelle::io::AsyncStream> inner_;
  std::shared_ptr<bool> frozen_;
};

// The plain test upgrader over Freezable streams; `frozen` holds one switch per
// connection, in the order they were upgraded.
class FreezingUpgrader final : public Upgrader {
 public:
  explicit FreezingUpgrader(PeerId local) : plain_(std::move(local)) {}
  Task<quorbelle::Result<UpgradedConnection>> upgrade(RawConnection raw, Role role) override {
    frozen.push_back(std::make_shared<bool>(false));
    raw.stream = std::make_unique<Freezable>(std::move(raw.stream), frozen.back());
    co_return co_await plain_.upgrade(std::move(raw), role);
  }
  std::vector<std::shared_ptr<bool>> frozen;

 private:
  p2p::testing::PlainUpgrader plain_;
};

struct FreezableNode : TestNode {
  FreezableNode(asio::io_context& io, ManualClock& clock, Ed25519KeyPair k = Ed25519KeyPair::generate())
      : TestNode(io, false, PeerId::from_ed25519(k.public_key())), key(k) {
    p2p::testing::drop_swarm(io, swarm);
    upgrader = std::make_shared<FreezingUpgrader>(peer);
    swarm = Swarm::create(io.get_executor(), peer, std::make_unique<tcp::TcpTransport>(io.get_executor()), upgrader);
    (void)swarm->listen_on(*Multiaddr::from_string("/ip4/127.0.0.1/tcp/0"));
    address = swarm->listen_addresses().at(0);
    gossip = Behaviour::create(Config{}, key, &clock).value();
    swarm->add_behaviour(gossip);
  }
  Ed25519KeyPair key;
  std::shared_ptr<FreezingUpgrader> upgrader;
  std::shared_ptr<Behaviour> gossip;
};

// Waits, for about two seconds of real time, until `done` holds.
Task<bool> eventually(std::function<bool()> done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) co_return true;
    co_await yield_for();
  }
  co_return done();
}

// A peer with two connections whose newest, the one both streams run on, dies
// without a word: each side's ping behind what it wrote goes unanswered, or its
// write waits for room the dead connection never gives (a message larger than
// the stream's window), its stream moves to the live connection with what the
// dead one may have swallowed, and messages flow both ways again.
TEST(GossipsubBehaviour, TheStreamLeavesAConnectionThatDiedSilentlyForTheLiveOne) {
  struct Case {
    const char* what;
    std::size_t padding;  // added to A's message after the connection died
  };
  const Case cases[] = {{"messages the connection takes", 0}, {"a message larger than the stream's window", 300 * 1024}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context io;
    ManualClock clock;
    FreezableNode a(io, clock), b(io, clock);
    auto body = [&]() -> Task<void> {
      EXPECT_TRUE(a.gossip->subscribe("t"));
      EXPECT_TRUE(b.gossip->subscribe("t"));
      co_await connect(b, a);
      (void)b.swarm->dial(DialOpts::address(a.dial_address()));
      if (!co_await eventually([&] { return a.swarm->connections_of(b.peer).size() == 2 &&
                                            b.swarm->connections_of(a.peer).size() == 2; })) {
        co_return ADD_FAILURE() << "no second connection";
      }
      auto knows = [](FreezableNode& n, const PeerId& other) {
        auto peers = n.gossip->router().topic_peers("t");
        return std::find(peers.begin(), peers.end(), other) != peers.end();
      };
      if (!co_await eventually([&] { return knows(a, b.peer) && knows(b, a.peer); })) {
        co_return ADD_FAILURE() << "the subscriptions did not cross";
      }
      const ConnectionId a_old = a.swarm->connections_of(b.peer).front();
      const ConnectionId a_new = a.swarm->connections_of(b.peer).back();
      const ConnectionId b_new = b.swarm->connections_of(a.peer).back();
      auto exchange = [&](const std::string& text, std::size_t padding, bool advance) -> Task<void> {
        Bytes from_a = quorbelle::to_bytes("A " + text);
        from_a.resize(from_a.size() + padding, 0x5a);
        EXPECT_TRUE(a.gossip->publish("t", from_a));
        EXPECT_TRUE(b.gossip->publish("t", quorbelle::to_bytes("B " + text)));
        if (advance) {
          // The pings behind the two messages go unanswered, and A's write, if
          // it waits, has waited too long.
          co_await yield_for(std::chrono::milliseconds(20));
          clock.advance(kConfirmTimeout);
        }
        auto at_b = co_await await_gossip<Message>(b);
        EXPECT_TRUE(at_b && at_b->data == from_a) << "A to B, " << text;
        auto at_a = co_await await_gossip<Message>(a);
        EXPECT_TRUE(at_a && at_a->data == quorbelle::to_bytes("B " + text)) << "B to A, " << text;
      };
      co_await exchange("on the newest connection", 0, false);
      EXPECT_EQ(a.gossip->stream_connection(b.peer), a_new);
      EXPECT_EQ(b.gossip->stream_connection(a.peer), b_new);

      *a.upgrader->frozen.at(1) = true;
      co_await exchange("after it died", c.padding, true);
      EXPECT_EQ(a.gossip->stream_connection(b.peer), a_old);
      co_await exchange("on the live connection", 0, false);
      // The dead connection is still there (nothing has closed it): both streams
      // stay on the live one.
      EXPECT_EQ(a.swarm->connections_of(b.peer).size(), 2u);
      EXPECT_EQ(a.gossip->stream_connection(b.peer), a_old);
      EXPECT_TRUE(co_await eventually([&] { return a.gossip->queued_bytes() == 0; })) << "all was confirmed";
    };
    run(io, body());
  }
}

// A peer back from a restart whose mesh had filled before it reached us: our
// further connection grafts it again, so it takes us into its mesh at once (no
// heartbeat runs here) and forwards to us what its mesh brings.
TEST(GossipsubBehaviour, APeerBackFromARestartIsGraftedAgain) {
  asio::io_context io;
  ManualClock clock;
  const auto b_key = Ed25519KeyPair::generate();
  GossipNode a(io, clock), c(io, clock), d(io, clock);
  GossipNode before(io, clock, b_key);  // B's process before its restart
  GossipNode b(io, clock, b_key);
  auto body = [&]() -> Task<void> {
    for (auto* n : {&a, &c, &d, &before, &b}) EXPECT_TRUE(n->gossip->subscribe("t"));
    co_await connect(before, a);
    if (!co_await eventually([&] { return a.gossip->router().mesh_peers("t") == std::vector<PeerId>{b.peer}; })) {
      co_return ADD_FAILURE() << "B never entered A's mesh";
    }
    // Back from its restart, B first meets C and D, which fill its mesh.
    co_await connect(b, c);
    co_await connect(b, d);
    if (!co_await eventually([&] { return b.gossip->router().mesh_peers("t").size() == 2; })) {
      co_return ADD_FAILURE() << "B's mesh did not fill";
    }
    co_await connect(b, a);
    auto in_mesh = [&] {
      auto m = b.gossip->router().mesh_peers("t");
      return std::find(m.begin(), m.end(), a.peer) != m.end();
    };
    EXPECT_TRUE(co_await eventually(in_mesh)) << "A is in B's mesh again";
    // C's message reaches A only through B's mesh.
    EXPECT_TRUE(c.gossip->publish("t", quorbelle::to_bytes("from C")));
    auto at_a = co_await await_gossip<Message>(a);
    EXPECT_TRUE(at_a && at_a->data == quorbelle::to_bytes("from C") && at_a->propagation_source == b.peer);
  };
  run(io, body());
}

// A peer in one of our meshes keeps its connection open however long nothing is
// said, from the moment it joins (no heartbeat runs here: gossipsub's clock
// never moves); a peer in none, and one that left the mesh, has it closed after
// the idle timeout.
TEST(GossipsubBehaviour, OnlyAPeerInAMeshHasItsConnectionKeptPastTheIdleTimeout) {
  asio::io_context io;
  ManualClock clock, gossip_clock;
  SwarmConfig config;
  config.clock = &clock;
  GossipNode a(io, gossip_clock, Ed25519KeyPair::generate(), config),
      b(io, gossip_clock, Ed25519KeyPair::generate(), config), c(io, gossip_clock, Ed25519KeyPair::generate(), config);
  auto body = [&]() -> Task<void> {
    EXPECT_TRUE(a.gossip->subscribe("t"));
    EXPECT_TRUE(b.gossip->subscribe("t"));
    co_await connect(a, b);
    co_await connect(c, a);
    // The meshes are those the subscriptions made.
    EXPECT_TRUE(co_await eventually([&] {
      return a.gossip->router().mesh_peers("t").size() == 1 && b.gossip->router().mesh_peers("t").size() == 1;
    }));
    const auto a_b = a.swarm->connections_of(b.peer);
    if (a_b.size() != 1 || a.swarm->connections_of(c.peer).size() != 1) {
      co_return ADD_FAILURE() << "expected one connection to each peer";
    }
    auto past_the_timeout = [&]() -> Task<void> {
      for (int step = 0; step < 44; ++step) {
        clock.advance(std::chrono::seconds(30));
        co_await yield_for(std::chrono::milliseconds(2));
      }
    };
    co_await past_the_timeout();
    EXPECT_TRUE(co_await eventually([&] { return !a.swarm->is_connected(c.peer); }))
        << "the peer in no mesh is still connected";
    EXPECT_EQ(a.swarm->connections_of(b.peer), a_b);

    // b leaves the topic: a takes it out of the mesh, and the connection goes.
    EXPECT_TRUE(b.gossip->unsubscribe("t"));
    EXPECT_TRUE(co_await eventually([&] { return a.gossip->router().mesh_peers("t").empty(); }));
    co_await past_the_timeout();
    EXPECT_TRUE(co_await eventually([&] { return !a.swarm->is_connected(b.peer); }))
        << "the peer that left the mesh is still connected";
  };
  run(io, body());
}

// Serves the gossipsub ids and never reads: a peer that stopped reading, which
// tells us its subscription on a stream of its own first.
class Staller final : public p2p::Behaviour {
 public:
  std::string_view name() const override { return "staller"; }
  std::vector<std::string> protocols() const override { return Config{}.protocol_ids(); }
  void on_inbound_stream(InboundStream in) override { held.push_back(std::move(in.stream)); }
  std::vector<std::unique_ptr<quorbelle::io::AsyncStream>> held;
};

// Two peers that stop reading while we publish: what waits for them stays within
// the bound of each and the node's, the rest is dropped and counted, and the
// drops are said once per peer.
TEST(GossipsubBehaviour, WhatWaitsForPeersThatStoppedReadingStaysWithinTheBounds) {
  asio::io_context io;
  ManualClock clock;
  const auto key = Ed25519KeyPair::generate();
  TestNode g(io, true, PeerId::from_ed25519(key.public_key()));
  QueueLimits limits;
  limits.bytes_per_peer = 64 * 1024;
  limits.bytes = 96 * 1024;
  auto gossip = Behaviour::create(Config{}, key, &clock, 1, limits).value();
  g.swarm->add_behaviour(gossip);
  TestNode s1(io), s2(io);
  for (auto* s : {&s1, &s2}) s->swarm->add_behaviour(std::make_shared<Staller>());
  auto& logs = quorbelle::testing::LogCapture::instance();
  (void)logs.take();
  auto body = [&]() -> Task<void> {
    gossip->subscribe("t");
    for (auto* s : {&s1, &s2}) {
      co_await connect(*s, g);
      auto stream = co_await s->swarm->open_stream(g.peer, std::vector<std::string>(1, kV11));
      if (!stream) co_return ADD_FAILURE() << stream.error().message();
      Rpc rpc;
      rpc.subscriptions = {{true, "t"}};
      EXPECT_TRUE(co_await stream->stream->write_all(frame_of(rpc)));
      (void)co_await next_gossip<Subscribed>(g);
    }
    std::size_t most = 0;
    for (int i = 0; i < 300; ++i) {
      Bytes data(4000, 0);
      data[0] = static_cast<std::uint8_t>(i);
      data[1] = static_cast<std::uint8_t>(i >> 8);
      EXPECT_TRUE(gossip->publish("t", std::move(data)));
      most = std::max(most, gossip->queued_bytes());
      EXPECT_LE(gossip->queued_bytes(s1.peer), limits.bytes_per_peer);
      EXPECT_LE(gossip->queued_bytes(s2.peer), limits.bytes_per_peer);
      co_await yield_for();
    }
    EXPECT_LE(most, limits.bytes);
    EXPECT_GT(most, limits.bytes_per_peer) << "both peers held something";
    EXPECT_GT(gossip->dropped_rpcs(), 100u);
  };
  run(io, body());
  const auto lines = logs.take();
  EXPECT_EQ(quorbelle::testing::count_containing(lines, "Gossip to " + s1.peer.to_string() + " is dropped"), 1);
  EXPECT_EQ(quorbelle::testing::count_containing(lines, "Gossip to " + s2.peer.to_string() + " is dropped"), 1);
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
