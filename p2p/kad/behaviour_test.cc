// Kademlia between real swarms on 127.0.0.1 (TCP, plain test upgrader).
#include "p2p/kad/behaviour.h"

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "core/runtime/clock.h"
#include "p2p/kad/kad_testing.h"

namespace p2p::kad {
namespace {

using namespace std::chrono_literals;
using p2p::testing::connect;
using p2p::testing::yield_for;
using quorbelle::io::Task;
using testing::KadNode;
using testing::outcome;
using testing::quiet_config;
using testing::run;

// Assertions inside a coroutine: record the failure and end the coroutine.
#define CO_ASSERT_TRUE(c)          \
  do {                             \
    const bool ok_ = (c);          \
    EXPECT_TRUE(ok_) << #c;        \
    if (!ok_) co_return;           \
  } while (0)
// Both arguments are evaluated twice, once for the report and once for the check, so they must
// have no side effects. GoogleTest's own ASSERT macros leave with a plain return, which a
// coroutine does not allow, hence the co_return.
#define CO_ASSERT_EQ(a, b)         \
  do {                             \
    EXPECT_EQ(a, b);               \
    if (!((a) == (b))) co_return;  \
  } while (0)

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// `count` nodes, each knowing the next and the one before it.
struct Chain {
  // A count of 5 makes the links 0-1, 1-2, 2-3 and 3-4, so an end node starts out knowing one peer
  // and has to learn of the others from answers. Writing i + 1 < count keeps the unsigned
  // arithmetic right for a count of 0.
  Chain(boost::asio::io_context& io, std::size_t count, Config config = quiet_config()) {
    for (std::size_t i = 0; i < count; ++i) nodes.push_back(std::make_unique<KadNode>(io, config));
    for (std::size_t i = 0; i + 1 < count; ++i) link(*nodes[i], *nodes[i + 1]);
  }
  // Both directions are added by hand because a connection alone puts nobody into a routing table.
  // With only one call, b would not know a and could not name it to others.
  static void link(KadNode& a, KadNode& b) {
    a.kad->add_address(b.peer(), b.address());
    b.kad->add_address(a.peer(), a.address());
  }
  KadNode& operator[](std::size_t i) { return *nodes[i]; }
  // Held by pointer, so a KadNode stays at the same address while the vector grows.
  std::vector<std::unique_ptr<KadNode>> nodes;
};

// Follows one record through its whole life on a chain: put at node 0, fetched by a node that
// joined later, then read from a store that already holds it. The refused put and the missing key
// cover the two ways to get nothing.
TEST(KadBehaviour, RecordPutOnOneNodeIsFoundFromAnother) {
  boost::asio::io_context io;
  // Declared after io, so the nodes are destroyed before the io_context they run on. The other
  // tests keep the same order.
  Chain net(io, 5);
  KadNode late(io);  // joins after the put, so it holds no copy
  // The lambda is a temporary that lives until run returns, and the coroutine reaches its captures
  // through it. The task must therefore be finished by the time this statement ends.
  run(io, [&]() -> Task<void> {
    auto put = net[0].kad->put_record(Record{bytes("grp:alpha"), bytes("group one"), {}, {}});
    EXPECT_TRUE(put.has_value());
    auto steps = co_await net[0].finished(*put);
    CO_ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0].result.kind, QueryKind::kPutRecord);
    EXPECT_NE(outcome<KeyOk>(steps[0]), nullptr) << steps[0].result.to_string();
    // The own record is kept as ours, with this node as its publisher.
    EXPECT_TRUE(net[0].kad->store().is_local(bytes("grp:alpha")));
    // A value over the store's bound is refused at once, and nothing is sent.
    const auto sent = net[0].kad->stats().requests_sent;
    // One byte more than the store takes. The parentheses matter: they ask for that many bytes of
    // 0x61, where braces would make a list of two values.
    Bytes huge(net[0].kad->config().store.max_value_bytes + 1, 0x61);
    auto refused = net[0].kad->put_record(Record{bytes("grp:huge"), huge, {}, {}});
    CO_ASSERT_TRUE(!refused.has_value());
    EXPECT_EQ(refused.error().message(), kValueTooLargeText);
    EXPECT_EQ(net[0].kad->running_queries(), 0u);
    EXPECT_EQ(net[0].kad->stats().requests_sent, sent);

    // The late node knows only node 4, the far end from the publisher, so its lookup starts from a
    // single peer.
    Chain::link(net[4], late);
    QueryId get = late.kad->get_record(bytes("grp:alpha"));
    steps = co_await late.finished(get);
    // One step carries the record and a second one closes the query, which is why count runs to 2
    // and last is unset on the first.
    CO_ASSERT_EQ(steps.size(), 2u);
    const auto* found = outcome<FoundRecord>(steps[0]);
    CO_ASSERT_TRUE(found != nullptr);
    EXPECT_EQ(found->record.value, bytes("group one"));
    EXPECT_EQ(found->record.publisher, net[0].peer());
    // A peer is named when the record came over the network. The local lookup further down has
    // none, and that is how the two cases are told apart.
    EXPECT_TRUE(found->peer.has_value());
    // The record was put without an expiry, so the one seen here was given to the copy. Copies on
    // peers live for record_ttl while the publisher's own record stays until removed.
    EXPECT_TRUE(found->record.expires.has_value());
    EXPECT_EQ(steps[0].step.count, 1u);
    EXPECT_FALSE(steps[0].step.last);
    const auto* end = outcome<FinishedWithNoAdditionalRecord>(steps[1]);
    CO_ASSERT_TRUE(end != nullptr);
    EXPECT_EQ(steps[1].step.count, 2u);
    // Every node of the chain took the put, so no peer lacked the record.
    EXPECT_TRUE(end->peers.empty());

    // A key nobody has ends as not found, after asking the whole chain.
    QueryId missing = late.kad->get_record(bytes("grp:nobody"));
    steps = co_await late.finished(missing);
    CO_ASSERT_EQ(steps.size(), 1u);
    const auto* error = outcome<QueryError>(steps[0]);
    CO_ASSERT_TRUE(error != nullptr);
    EXPECT_EQ(error->kind, QueryError::Kind::kNotFound);
    // The five nodes of the chain; the asking node does not count itself.
    EXPECT_EQ(error->peers.size(), 5u);

    // Found in the local store: answered without the network.
    QueryId local = net[2].kad->get_record(bytes("grp:alpha"));
    steps = co_await net[2].finished(local);
    CO_ASSERT_EQ(steps.size(), 2u);
    CO_ASSERT_TRUE(outcome<FoundRecord>(steps[0]) != nullptr);
    EXPECT_FALSE(outcome<FoundRecord>(steps[0])->peer.has_value());
  }());
}

TEST(KadBehaviour, FoundRecordIsCachedAtAPeerThatLackedIt) {
  boost::asio::io_context io;
  Chain net(io, 3);
  run(io, [&]() -> Task<void> {
    auto put = net[0].kad->put_record(Record{bytes("grp:cached"), bytes("v"), {}, {}});
    (void)co_await net[0].finished(*put);
    // The put left copies on nodes 1 and 2. Removing both leaves node 0 as the sole holder, and
    // node 2 can learn of it only through node 1.
    net[1].kad->remove_record(bytes("grp:cached"));
    net[2].kad->remove_record(bytes("grp:cached"));
    QueryId get = net[2].kad->get_record(bytes("grp:cached"));
    auto steps = co_await net[2].finished(get);
    CO_ASSERT_EQ(steps.size(), 2u);
    const auto* end = outcome<FinishedWithNoAdditionalRecord>(steps[1]);
    CO_ASSERT_TRUE(end != nullptr);
    // Node 1 answered without the record before node 0 was reached through it.
    CO_ASSERT_EQ(end->peers, std::vector<PeerId>{net[1].peer()});
    // The query may report its last step before the copy has reached node 1, so the store is
    // polled instead of checked once.
    while (!net[1].kad->store().get(bytes("grp:cached"), quorbelle::runtime::system_clock().now())) {
      co_await yield_for();
    }
    // A cached copy must not count as node 1's own record, or node 1 would publish it as its own.
    EXPECT_FALSE(net[1].kad->store().is_local(bytes("grp:cached")));
  }());
}

// The second announcement must add to the first, not replace it: nodes 1 and 3 provide the same
// key, and node 4 has to find both.
TEST(KadBehaviour, ProvidersAnnouncedOnTwoNodesAreFoundFromAThird) {
  boost::asio::io_context io;
  Chain net(io, 5);
  const Bytes key = bytes("media:bafy-example");
  run(io, [&]() -> Task<void> {
    const std::size_t providers_at[] = {1, 3};
    for (std::size_t i : providers_at) {
      auto id = net[i].kad->start_providing(key);
      EXPECT_TRUE(id.has_value());
      auto steps = co_await net[i].finished(*id);
      CO_ASSERT_EQ(steps.size(), 1u);
      EXPECT_EQ(steps[0].result.kind, QueryKind::kStartProviding);
      EXPECT_NE(outcome<KeyOk>(steps[0]), nullptr) << steps[0].result.to_string();
    }
    QueryId get = net[4].kad->get_providers(key);
    auto steps = co_await net[4].finished(get);
    std::set<PeerId> providers;
    for (const auto& s : steps) {
      if (const auto* f = outcome<FoundProviders>(s)) {
        // insert returns false in second for a provider already in the set, so a provider that
        // appears in two steps fails here. Steps of another kind, such as the closing one, are
        // passed over.
        for (const auto& p : f->providers) EXPECT_TRUE(providers.insert(p).second) << "reported twice";
      }
    }
    EXPECT_EQ(providers, (std::set<PeerId>{net[1].peer(), net[3].peer()}));
    EXPECT_NE(outcome<FinishedWithNoAdditionalRecord>(steps.back()), nullptr);
    // A provider that stops is no longer announced by itself.
    net[3].kad->stop_providing(key);
    // Node 3 may still hold the record node 1 announced, so the list need not be empty; it only
    // must not name node 3 itself.
    for (const auto& p : net[3].kad->store().providers(key, quorbelle::runtime::system_clock().now())) {
      EXPECT_NE(p.provider, net[3].peer());
    }
  }());
}

TEST(KadBehaviour, BootstrapWalksTheTableAndFailsOnAnEmptyOne) {
  boost::asio::io_context io;
  KadNode alone(io);
  auto refused = alone.kad->bootstrap();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), kNoKnownPeersText);

  Chain net(io, 4);
  run(io, [&]() -> Task<void> {
    auto id = net[0].kad->bootstrap();
    EXPECT_TRUE(id.has_value());
    auto steps = co_await net[0].finished(*id);
    CO_ASSERT_TRUE(!(steps.empty()));
    // Steps count up from 1 while num_remaining counts down to 0. With three steps the pairs are 1
    // and 2, 2 and 1, 3 and 0.
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const auto* ok = outcome<BootstrapOk>(steps[i]);
      CO_ASSERT_TRUE(ok != nullptr);
      EXPECT_EQ(steps[i].step.count, i + 1);
      EXPECT_EQ(ok->num_remaining, steps.size() - 1 - i);
    }
    // The first lookup of a bootstrap is for the node's own id.
    EXPECT_EQ(outcome<BootstrapOk>(steps[0])->peer, net[0].peer());
    EXPECT_EQ(net[0].kad->running_queries(), 0u);
  }());
}

// One connection seen from both ends: a dialled and so knows an address for b, while b was dialled
// and knows none for a. Neither side may gain a table entry from it.
TEST(KadBehaviour, ConnectedPeersAreReportedButNeverInserted) {
  boost::asio::io_context io;
  KadNode a(io);
  KadNode b(io);
  run(io, [&]() -> Task<void> {
    (void)a.node.swarm->dial(DialOpts::address(b.node.dial_address()));
    auto routable = co_await a.wait_for<RoutablePeer>();
    EXPECT_EQ(routable[0].peer, b.peer());
    EXPECT_EQ(routable[0].address, b.address());
    auto unroutable = co_await b.wait_for<UnroutablePeer>();
    EXPECT_EQ(unroutable[0].peer, a.peer());
    EXPECT_EQ(a.kad->routing_table_size(), 0u);
    EXPECT_EQ(b.kad->routing_table_size(), 0u);
    // The owner decides: an added address makes it a table entry, once.
    EXPECT_EQ(a.kad->add_address(b.peer(), b.address()), RoutingUpdate::kSuccess);
    auto updated = co_await a.wait_for<RoutingUpdated>();
    EXPECT_TRUE(updated[0].is_new_peer);
    EXPECT_EQ(updated[0].peer, b.peer());
    EXPECT_EQ(a.kad->routing_table_size(), 1u);
    CO_ASSERT_TRUE(a.kad->remove_peer(b.peer()).has_value());
    EXPECT_EQ(a.kad->routing_table_size(), 0u);
  }());
}

// One raw request on a new stream to `to`; the answer, or why there was none.
Task<Result<Message>> raw_request(Swarm& from, const PeerId& to, Bytes frame) {
  std::vector<std::string> protocols{kProtocol, kProtocol};
  auto negotiated = co_await from.open_stream(to, std::move(protocols));
  if (!negotiated) co_return negotiated.error();
  auto& s = *negotiated->stream;
  if (auto w = co_await s.write_all(frame); !w) co_return w.error();
  (void)co_await s.close_write();
  co_return co_await read_message(s);
}

// Puts the body length in front as a varint, seven bits a byte with the low group first and the
// high bit set while more follow. A length of 300 becomes 0xac 0x02. The do-while makes an empty
// body still get its one zero byte.
Bytes framed(const Message& m) {
  Bytes body = encode_message(m);
  Bytes out;
  std::size_t n = body.size();
  do {
    std::uint8_t b = n & 0x7f;
    n >>= 7;
    out.push_back(n ? (b | 0x80) : b);
  } while (n);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Without record_key the message and the record inside it carry the same key. Passing one makes
// the two differ, which is the mismatch a server has to refuse.
Message put_message(std::string_view key, std::string_view value, std::string_view record_key = {}) {
  WireRecord r;
  r.key = bytes(record_key.empty() ? key : record_key);
  r.value = bytes(value);
  return Message{MessageType::kPutValue, bytes(key), r, {}, {}};
}

// Sends hand-made frames from a plain swarm, so requests a real Behaviour would not write can be
// tried. Afterwards the victim's store must hold its own record unchanged, the peer's legitimate
// one, and nothing from the mismatched put.
TEST(KadBehaviour, PeersCannotReplaceOurRecordsAndBadRequestsAreRefused) {
  boost::asio::io_context io;
  KadNode victim(io);
  p2p::testing::TestNode peer(io);
  const auto now = [] { return quorbelle::runtime::system_clock().now(); };
  // Built outside the coroutine: g++ 12 mishandles braced lists inside one.
  struct Case {
    const char* what;
    Bytes frame;
    bool answered;
  };
  Bytes oversized(kMaxMessageSize + 1, 0x08);
  // Read low group first, the prefix gives 1 + 0 * 128 + 1 * 16384.
  Bytes too_long = {0x81, 0x80, 0x01};  // a length of 16385
  too_long.insert(too_long.end(), oversized.begin(), oversized.end());
  // The order counts, since the cases run one after another against the same victim. The
  // no-message case has a correct length prefix of 3, so it is the body that fails to decode. The
  // final lookup shows that the refusals before it did not stop the victim from serving.
  std::vector<Case> cases = {
      {"another value for our key", framed(put_message("grp:mine", "theirs")), false},
      {"our very value", framed(put_message("grp:mine", "ours")), true},
      {"a record of theirs", framed(put_message("grp:theirs", "t")), true},
      {"a record under another key", framed(put_message("grp:a", "x", "grp:b")), false},
      {"a message over the bound", too_long, false},
      {"bytes that are no message", {0x03, 0xff, 0xff, 0xff}, false},
      {"a lookup after all that", framed(Message{MessageType::kFindNode, bytes("k"), {}, {}, {}}), true},
  };
  const Bytes get_mine = framed(Message{MessageType::kGetValue, bytes("grp:mine"), {}, {}, {}});
  run(io, [&]() -> Task<void> {
    auto ours = victim.kad->put_record(Record{bytes("grp:mine"), bytes("ours"), {}, {}});
    EXPECT_TRUE(ours.has_value());  // it reaches nobody, but is stored
    (void)co_await victim.finished(*ours);
    co_await connect(peer, victim.node);

    for (auto& c : cases) {
      auto reply = co_await raw_request(*peer.swarm, victim.peer(), c.frame);
      EXPECT_EQ(reply.has_value(), c.answered) << c.what << ": "
                                               << (reply ? std::string("answered") : reply.error().to_string());
    }
    auto mine = victim.kad->store().get(bytes("grp:mine"), now());
    CO_ASSERT_TRUE(mine.has_value());
    EXPECT_EQ(mine->value, bytes("ours"));
    // The peer's put of the very same value was answered, yet it must not take over the publisher
    // or the local mark.
    EXPECT_EQ(mine->publisher, victim.peer());
    EXPECT_TRUE(victim.kad->store().is_local(bytes("grp:mine")));
    auto theirs = victim.kad->store().get(bytes("grp:theirs"), now());
    CO_ASSERT_TRUE(theirs.has_value());
    EXPECT_TRUE(theirs->expires.has_value());  // at most the record time to live
    EXPECT_LE(*theirs->expires, now() + victim.kad->config().record_ttl);
    EXPECT_FALSE(victim.kad->store().get(bytes("grp:a"), now()).has_value());
    EXPECT_FALSE(victim.kad->store().get(bytes("grp:b"), now()).has_value());

    // A lookup of our key is answered with our record.
    auto got = co_await raw_request(*peer.swarm, victim.peer(), get_mine);
    CO_ASSERT_TRUE(got.has_value());
    CO_ASSERT_TRUE(got->record.has_value());
    EXPECT_EQ(got->record->value, bytes("ours"));
    EXPECT_EQ(got->record->publisher, victim.peer());
    // Four cases above expect no answer: another value, a different key, the oversized message and
    // the undecodable bytes.
    EXPECT_GE(victim.kad->stats().inbound_refused, 4u);
  }());
}

// Answers every Kademlia request with as many made-up closer peers as fit in
// one message.
class FloodServer final : public p2p::Behaviour, public std::enable_shared_from_this<FloodServer> {
 public:
  std::string_view name() const override { return "flood"; }
  std::vector<std::string> protocols() const override { return {kProtocol}; }
  // The stream is moved into a coroutine of its own, so this callback returns at once. answer is
  // static and takes the stream by value, so it does not depend on this object staying alive.
  void on_inbound_stream(InboundStream in) override {
    if (auto swarm = this->swarm()) swarm->spawn(answer(std::move(in)));
  }
  static Task<void> answer(InboundStream in) {
    auto request = co_await read_message(*in.stream);
    if (!request) co_return;
    Message reply{request->type, request->key, {}, {}, {}};
    // The size is checked before an entry is added, so the last one can go past the limit of the
    // loop. The 64 bytes held back keep the reply within the bound as long as an encoded entry is
    // no larger than that.
    while (encode_message(reply).size() < kMaxMessageSize - 64) {
      reply.closer_peers.push_back(PeerInfo{PeerId::random(), {}, ConnectionType::kNotConnected});
    }
    // Counted before the reply is moved away below.
    flooded += reply.closer_peers.size();
    (void)co_await write_message(*in.stream, std::move(reply));
    (void)co_await quorbelle::io::read_to_end(*in.stream, 0);
  }
  // Shared by all the servers in the process and not reset, so it is a sum over the three liars.
  static inline std::size_t flooded = 0;
};

TEST(KadBehaviour, AnswersFullOfMadeUpPeersDoNotGrowALookup) {
  boost::asio::io_context io;
  KadNode asker(io);
  std::vector<std::unique_ptr<p2p::testing::TestNode>> liars;
  for (int i = 0; i < 3; ++i) {
    liars.push_back(std::make_unique<p2p::testing::TestNode>(io));
    liars.back()->swarm->add_behaviour(std::make_shared<FloodServer>());
    asker.kad->add_address(liars.back()->peer, liars.back()->address);
  }
  run(io, [&]() -> Task<void> {
    QueryId id = asker.kad->get_record(bytes("grp:x"));
    std::size_t most = 0;
    // The candidate count exists only while the query runs, so its peak is sampled between turns
    // of the loop.
    while (asker.kad->running_queries() > 0) {
      most = std::max(most, asker.kad->query_candidates(id));
      co_await yield_for();
    }
    auto steps = co_await asker.finished(id);
    CO_ASSERT_EQ(steps.size(), 1u);
    const auto* error = outcome<QueryError>(steps[0]);
    CO_ASSERT_TRUE(error != nullptr);
    EXPECT_EQ(error->kind, QueryError::Kind::kNotFound);
    EXPECT_GT(FloodServer::flooded, 3 * 300u);  // the answers were as full as they get
    EXPECT_LE(most, asker.kad->config().query.max_candidates);
    // Only the k nearest of each answer are taken up: the made-up peers have no
    // address, and each fails at once.
    EXPECT_LE(asker.kad->stats().requests_sent, 3u + 3u * asker.kad->config().query.replication_factor);
  }());
}

// Node a runs on a manual clock and b on the system clock. Only a's timers move with advance, and
// each store is read with the time of its own node.
TEST(KadBehaviour, HeldRecordsAreReplicatedHourlyAndOwnRecordsPublishedAgain) {
  boost::asio::io_context io;
  quorbelle::runtime::ManualClock clock;
  Config config = quiet_config();
  config.clock = &clock;
  config.record_replication_interval = std::chrono::hours(1);
  config.record_publication_interval = std::chrono::hours(8);
  KadNode a(io, config);
  KadNode b(io);
  Chain::link(a, b);
  const auto now = [] { return quorbelle::runtime::system_clock().now(); };
  const Bytes own = bytes("grp:own"), held = bytes("grp:held");
  run(io, [&]() -> Task<void> {
    auto put = a.kad->put_record(Record{own, bytes("a's"), {}, {}});
    (void)co_await a.finished(*put);
    put = b.kad->put_record(Record{held, bytes("b's"), {}, {}});
    (void)co_await b.finished(*put);
    CO_ASSERT_TRUE(a.kad->store().get(held, clock.now()).has_value());
    // b loses both; a holds one as its own and one for b.
    b.kad->remove_record(own);
    b.kad->remove_record(held);
    clock.advance(std::chrono::hours(1));
    while (!b.kad->store().get(held, now())) co_await yield_for();
    // Replication passes the record on for its publisher, so it still names b although a sent it.
    EXPECT_EQ(b.kad->store().get(held, now())->publisher, b.peer());
    EXPECT_FALSE(b.kad->store().get(own, now()).has_value());  // not yet: ours goes out every 8 h
    while (a.kad->running_queries() > 0) co_await yield_for();
    // With the hour already gone this makes 8, the publication interval.
    clock.advance(std::chrono::hours(7));
    while (!b.kad->store().get(own, now())) co_await yield_for();
    EXPECT_EQ(b.kad->store().get(own, now())->value, bytes("a's"));
    EXPECT_EQ(b.kad->store().get(own, now())->publisher, a.peer());
  }());
}

TEST(KadBehaviour, BootstrapFollowsANewPeerAfterTheThrottleAndEveryInterval) {
  boost::asio::io_context io;
  quorbelle::runtime::ManualClock clock;
  Config config = quiet_config();
  config.clock = &clock;
  config.automatic_bootstrap_throttle = 500ms;
  config.periodic_bootstrap_interval = 300s;
  KadNode node(io, config);
  KadNode other(io);
  // A bootstrap reports several steps, so only the last of each is counted.
  auto bootstraps = [&] {
    return node.seen<OutboundQueryProgressed>([](const auto& e) {
      return e.result.kind == QueryKind::kBootstrap && e.step.last;
    }).size();
  };
  run(io, [&]() -> Task<void> {
    node.kad->add_address(other.peer(), other.address());
    // The node must already be asleep on the clock, or the advance could come before its timer is
    // set.
    co_await p2p::testing::wait_sleepers(clock, 1);
    clock.advance(400ms);
    co_await yield_for(20ms);
    EXPECT_EQ(node.kad->running_queries(), 0u);  // not yet
    // 400 and 100 ms make up the throttle of 500 ms exactly.
    clock.advance(100ms);
    co_await node.wait_for<OutboundQueryProgressed>(
        [](const auto& e) { return e.result.kind == QueryKind::kBootstrap && e.step.last; });
    EXPECT_EQ(bootstraps(), 1u);
    // The next one comes with the interval, counted from the last start.
    while (node.kad->running_queries() > 0 || clock.sleepers() == 0) co_await yield_for();
    clock.advance(299s);
    co_await yield_for(20ms);
    EXPECT_EQ(bootstraps(), 1u);
    clock.advance(1s);
    // The 2 asks for a second match, as the first bootstrap has been seen already.
    co_await node.wait_for<OutboundQueryProgressed>(
        [](const auto& e) { return e.result.kind == QueryKind::kBootstrap && e.step.last; }, 2);
  }());
}

}  // namespace
}  // namespace p2p::kad
