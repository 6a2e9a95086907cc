#include "p2p/node/node.h"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/testing/log_capture.h"

#include "core/runtime/runtime.h"
#include "p2p/node/identifiers.h"
#include "p2p/node/swarm_trace.h"
#include "p2p/request_response/node_testing.h"
#include "p2p/swarm/swarm_testing.h"
#include "p2p/tcp/dial_filter.h"
#include "p2p/tcp/loopback_testing.h"

namespace p2p::node {
namespace {

namespace asio = boost::asio;
using quorbelle::io::Task;
using p2p::tcp::testing::run;

// The application's protocols as a node built with the desktop's switches
// announces them.
const std::vector<std::string> kAppProtocols = {
    "/qrbl3/meshsub/1.1.0",   "/qrbl3/meshsub/1.0.0",      "/qrbl3/kad/1.0.0",
    "/ipfs/id/1.0.0",         "/ipfs/id/push/1.0.0",       "/qrbl3/circuit/relay/0.2.0/stop",
    "/qrbl3/dcutr/1.0.0",     "/qrbl3/autonat/1.0.0",      "/qrbl3/ping/1.0.0",
    "/qrbl3/media/1.0.0",     "/qrbl3/media/2.0.0",        "/qrbl3/sync/1.0.0",
    "/qrbl3/thumbs/1.0.0",    "/qrbl3/repl-query/1.0.0",   "/qrbl3/dir-sync/1.0.0",
    "/qrbl3/pin-request/1.0.0", "/qrbl3/lethe-query/1.0.0", "/qrbl3/lethe-query/1.1.0",
};

// mDNS on the loopback only, on a port of these tests' own: nothing leaves the
// machine, and the nodes of one test (and of tests running beside it) hear each
// other.
constexpr std::uint16_t kTestMdnsPort = 45361;

NodeOptions loopback_options(pnet::PreSharedKey psk) {
  NodeOptions options{std::move(psk)};
  options.mdns.interface = asio::ip::address_v4::loopback();
  options.mdns.port = kTestMdnsPort;
  // Every peer of these tests is on the loopback.
  options.autonat_only_global_ips = false;
  return options;
}

// A node's events by member, each taken out of its NodeBehaviourEvent alternative,
// for the members the tests look at.
struct Watch {
  std::vector<ConnectionEstablished> established;
  std::vector<identify::Received> identified;
  std::vector<relay::ClientEvent> relay_client;
  std::vector<relay::ServerEvent> relay_server;
  std::vector<dcutr::Event> dcutr;
  std::vector<autonat::Event> autonat;
  // Every member's event, whole.
  std::deque<NodeBehaviourEvent> members;

  void take(SwarmEvent event) {
    if (auto* up = std::get_if<ConnectionEstablished>(&event)) established.push_back(*up);
    auto* raw = std::get_if<BehaviourEvent>(&event);
    if (!raw) return;
    auto mapped = to_node_behaviour_event(std::move(*raw));
    if (!mapped) return;
    if (auto* e = std::get_if<events::Identify>(&*mapped)) {
      if (auto* r = std::get_if<identify::Received>(&e->event)) identified.push_back(*r);
    }
    if (auto* e = std::get_if<events::RelayClient>(&*mapped)) relay_client.push_back(e->event);
    if (auto* e = std::get_if<events::RelayServer>(&*mapped)) relay_server.push_back(e->event);
    if (auto* e = std::get_if<events::Dcutr>(&*mapped)) dcutr.push_back(e->event);
    if (auto* e = std::get_if<events::Autonat>(&*mapped)) autonat.push_back(e->event);
    members.push_back(std::move(*mapped));
  }
  // The first message of `Alternative`'s member that holds an M.
  template <class Alternative, class M>
  M* message() {
    for (auto& e : members) {
      auto* member = std::get_if<Alternative>(&e);
      if (!member) continue;
      using Message = typename std::variant_alternative_t<0, decltype(member->event)>;
      auto* m = std::get_if<Message>(&member->event);
      if (!m) continue;
      if (auto* found = std::get_if<M>(&m->message)) return found;
    }
    return nullptr;
  }
  bool identified_by(const PeerId& peer) const {
    return std::any_of(identified.begin(), identified.end(), [&](const auto& r) { return r.peer_id == peer; });
  }
  template <class Alternative, class Variant>
  static std::size_t count(const std::vector<Variant>& events) {
    return std::count_if(events.begin(), events.end(), [](const auto& e) { return std::holds_alternative<Alternative>(e); });
  }
};

// Waits (in real time, at most about 20 s) until `done` holds.
Task<bool> eventually(std::function<bool()> done) {
  for (int i = 0; i < 20'000 && !done(); ++i) co_await p2p::testing::yield_for();
  co_return done();
}

struct BuiltNode;

// One request from `a`'s member to `b`'s, answered by `b`: true when each side saw
// its half in the member's alternative.
template <class Alternative, class Member>
Task<bool> request_answered(BuiltNode& a, BuiltNode& b, Member& from, Member& to,
                            const typename Member::Request& request, const typename Member::Response& response);

struct BuiltNode {
  BuiltNode(asio::io_context& io, pnet::PreSharedKey psk, std::string agent, bool relay_server = false)
      : io_context(io), identity(Ed25519KeyPair::generate()) {
    auto options = loopback_options(std::move(psk));
    auto built =
        build_swarm_with_agent(io.get_executor(), identity, std::move(agent), relay_server, false, true, options);
    EXPECT_TRUE(built) << (built ? "" : built.error().message());
    node = std::move(*built);
    EXPECT_TRUE(node.swarm->listen_on(*Multiaddr::from_string("/ip4/127.0.0.1/tcp/0")));
    EXPECT_TRUE(node.swarm->listen_on(*Multiaddr::from_string("/ip4/127.0.0.1/udp/0/quic-v1")));
  }
  ~BuiltNode() { p2p::testing::drop_swarm(io_context, node.swarm); }
  // From now on the node's events go to `seen` (the swarm's own scope runs it, so
  // it ends with the swarm).
  void watch() {
    auto loop = [](Swarm* swarm, Watch* into) -> Task<void> {
      for (;;) into->take(co_await swarm->next_event());
    };
    node.swarm->spawn(loop(node.swarm.get(), &seen));
  }
  const PeerId& peer() const { return node.swarm->local_peer_id(); }
  Multiaddr address_of(std::string_view kind) const {
    for (const auto& a : node.swarm->listen_addresses()) {
      if (a.to_string().find(kind) != std::string::npos) return *a.with_p2p(node.swarm->local_peer_id());
    }
    ADD_FAILURE() << "no " << kind << " listener";
    return {};
  }

  asio::io_context& io_context;
  Ed25519KeyPair identity;
  Node node;
  Watch seen;
};

class NodeTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv(tcp::kAllowLoopbackEnv, "", 1); }
  void TearDown() override { ::unsetenv(tcp::kAllowLoopbackEnv); }
  asio::io_context io;
  pnet::PreSharedKey psk = pnet::PreSharedKey::compiled_default();
};

Task<identify::Received> identified(Swarm& swarm) {
  co_return co_await p2p::testing::next_alternative<identify::Event, identify::Received>(swarm, "identify");
}

TEST_F(NodeTest, TwoNodesOverTcpAndQuicIdentifyWithTheApplicationsProtocols) {
  BuiltNode a(io, psk, "quorbelle-desktop/test-a");
  BuiltNode b(io, psk, "quorbelle-desktop/test-b");
  auto body = [&]() -> Task<void> {
    for (std::string_view kind : {"/tcp/", "/quic-v1"}) {
      EXPECT_TRUE(a.node.swarm->dial(DialOpts::address(b.address_of(kind))));
      auto got = co_await identified(*a.node.swarm);
      EXPECT_EQ(got.peer_id, b.node.swarm->local_peer_id());
      EXPECT_EQ(got.info.agent_version, "quorbelle-desktop/test-b");
      EXPECT_EQ(got.info.protocol_version, "/qrbl3/1.0.0");
      for (const auto& p : kAppProtocols) {
        EXPECT_NE(std::find(got.info.protocols.begin(), got.info.protocols.end(), p), got.info.protocols.end())
            << kind << " lacks " << p;
      }
      EXPECT_EQ(std::find(got.info.protocols.begin(), got.info.protocols.end(), "/qrbl3/nerve-sync/1.0.0"),
                got.info.protocols.end());
      EXPECT_FALSE(supports_relay_hop(got.info.protocols));
      a.node.swarm->disconnect_peer_id(b.node.swarm->local_peer_id());
      while (a.node.swarm->is_connected(b.node.swarm->local_peer_id())) co_await p2p::testing::yield_for();
    }
  };
  run(io, body());
}

TEST_F(NodeTest, HistorySyncRequestAnsweredAndSeenAsTheMembersEvent) {
  BuiltNode a(io, psk, "a");
  BuiltNode b(io, psk, "b");
  auto serve = [&]() -> Task<void> {
    for (;;) {
      auto event = co_await b.node.swarm->next_event();
      auto* raw = std::get_if<BehaviourEvent>(&event);
      if (!raw) continue;
      auto mapped = to_node_behaviour_event(std::move(*raw));
      if (!mapped) continue;
      auto* sync = std::get_if<events::HistorySync>(&*mapped);
      if (!sync) continue;
      auto* message = std::get_if<HistorySyncBehaviour::Message>(&sync->event);
      if (!message) continue;
      auto& inbound = std::get<HistorySyncBehaviour::InboundRequest>(message->message);
      EXPECT_EQ(inbound.request.group_id, "g1");
      quorbelle::wire::SyncResponse answer;
      answer.name = "grupo";
      EXPECT_TRUE(b.node.behaviour.history_sync->send_response(inbound.channel, answer));
      co_return;
    }
  };
  auto body = [&]() -> Task<void> {
    quorbelle::runtime::spawn(io.get_executor(), serve());
    EXPECT_TRUE(a.node.swarm->dial(DialOpts::address(b.address_of("/tcp/"))));
    (void)co_await p2p::testing::next_swarm_event<ConnectionEstablished>(*a.node.swarm);
    a.node.behaviour.history_sync->send_request(b.node.swarm->local_peer_id(), {"g1", 0});
    auto answer = co_await p2p::testing::next_alternative<HistorySyncBehaviour::Event, HistorySyncBehaviour::Message>(
        *a.node.swarm, "history_sync");
    auto& response = std::get<HistorySyncBehaviour::OutboundResponse>(answer.message);
    EXPECT_EQ(response.response.name, "grupo");
  };
  run(io, body());
}

// Takes every event of a node the test does not read, so that its connections
// keep taking streams.
Task<void> discard_events(std::shared_ptr<Swarm> swarm) {
  for (;;) (void)co_await swarm->next_event();
}

TEST_F(NodeTest, DhtRecordPutBetweenTwoNodesAndSeenAsTheMembersEvent) {
  BuiltNode a(io, psk, "a");
  BuiltNode b(io, psk, "b");
  const auto key = quorbelle::to_bytes("grp:g1");
  auto body = [&]() -> Task<void> {
    b.node.swarm->spawn(discard_events(b.node.swarm->shared_from_this()));
    auto& kad = *a.node.behaviour.kademlia;
    EXPECT_EQ(kad.add_address(b.node.swarm->local_peer_id(), b.address_of("/tcp/")), kad::RoutingUpdate::kSuccess);
    auto put = kad.put_record(kad::Record{key, quorbelle::to_bytes("group"), {}, {}});
    EXPECT_TRUE(put.has_value());
    for (;;) {
      auto event = co_await a.node.swarm->next_event();
      auto* raw = std::get_if<BehaviourEvent>(&event);
      if (!raw) continue;
      auto mapped = to_node_behaviour_event(std::move(*raw));
      auto* member = mapped ? std::get_if<events::Kademlia>(&*mapped) : nullptr;
      if (!member) continue;
      auto* progress = std::get_if<kad::OutboundQueryProgressed>(&member->event);
      if (!progress || progress->id != *put || !progress->step.last) continue;
      EXPECT_EQ(progress->result.kind, kad::QueryKind::kPutRecord);
      EXPECT_FALSE(progress->result.is_error()) << progress->result.to_string();
      break;
    }
    auto held = b.node.behaviour.kademlia->store().get(key, quorbelle::runtime::system_clock().now());
    EXPECT_TRUE(held.has_value());
    if (!held) co_return;
    EXPECT_EQ(held->value, quorbelle::to_bytes("group"));
    EXPECT_EQ(held->publisher, a.node.swarm->local_peer_id());
    EXPECT_FALSE(b.node.behaviour.kademlia->store().is_local(key));
  };
  run(io, body());
}

template <class Alternative, class Member>
Task<bool> request_answered(BuiltNode& a, BuiltNode& b, Member& from, Member& to,
                            const typename Member::Request& request, const typename Member::Response& response) {
  using Inbound = typename Member::InboundRequest;
  using Outbound = typename Member::OutboundResponse;
  auto id = from.send_request(b.peer(), request);
  bool asked = co_await eventually([&] { return b.seen.message<Alternative, Inbound>() != nullptr; });
  if (!asked) co_return false;
  EXPECT_TRUE(to.send_response(b.seen.message<Alternative, Inbound>()->channel, response));
  bool answered = co_await eventually([&] { return a.seen.message<Alternative, Outbound>() != nullptr; });
  co_return answered && a.seen.message<Alternative, Outbound>()->request_id == id;
}

// One request on each of the application's request-response protocols, answered;
// both halves travel in the member's own alternative.
TEST_F(NodeTest, OneRequestAnsweredOnEveryRequestResponseProtocol) {
  BuiltNode a(io, psk, "a");
  BuiltNode b(io, psk, "b");
  a.watch();
  b.watch();
  auto body = [&]() -> Task<void> {
    EXPECT_TRUE(a.node.swarm->dial(DialOpts::address(b.address_of("/tcp/"))));
    auto& x = a.node.behaviour;
    auto& y = b.node.behaviour;
    // Named records and one statement each: g++ 12 miscompiles co_await inside a
    // call's arguments and braced temporaries in a co_await expression. Media
    // requests name a content id: 64 lower-case hex digits.
    const std::string cid(64, 'a');
    const MediaV1Behaviour::Request v1_asked{cid};
    const MediaV2Behaviour::Request v2_asked{quorbelle::media::MediaV2Request::Meta{cid}};
    const MediaV1Behaviour::Response v1;
    const HistorySyncBehaviour::Request sync_asked;
    const HistorySyncBehaviour::Response sync;
    const ThumbsSyncBehaviour::Request thumbs_asked;
    const ThumbsSyncBehaviour::Response thumbs;
    const ReplQueryBehaviour::Request repl_asked;
    const ReplQueryBehaviour::Response repl;
    const DirSyncBehaviour::Request dir_asked;
    const DirSyncBehaviour::Response dir;
    const PinRequestBehaviour::Request pin_asked;
    const PinRequestBehaviour::Response pin;
    bool ok = co_await request_answered<events::MediaV1>(a, b, *x.media_v1, *y.media_v1, v1_asked, v1);
    EXPECT_TRUE(ok) << "media_v1";
    const quorbelle::media::MediaV2Response meta{quorbelle::media::MediaV2Response::Meta{}};
    ok = co_await request_answered<events::MediaV2>(a, b, *x.media_v2, *y.media_v2, v2_asked, meta);
    EXPECT_TRUE(ok) << "media_v2";
    ok = co_await request_answered<events::HistorySync>(a, b, *x.history_sync, *y.history_sync, sync_asked, sync);
    EXPECT_TRUE(ok) << "history_sync";
    ok = co_await request_answered<events::ThumbsSync>(a, b, *x.thumbs_sync, *y.thumbs_sync, thumbs_asked, thumbs);
    EXPECT_TRUE(ok) << "thumbs_sync";
    ok = co_await request_answered<events::ReplQuery>(a, b, *x.repl_query, *y.repl_query, repl_asked, repl);
    EXPECT_TRUE(ok) << "repl_query";
    ok = co_await request_answered<events::DirSync>(a, b, *x.dir_sync, *y.dir_sync, dir_asked, dir);
    EXPECT_TRUE(ok) << "dir_sync";
    ok = co_await request_answered<events::PinRequest>(a, b, *x.pin_request, *y.pin_request, pin_asked, pin);
    EXPECT_TRUE(ok) << "pin_request";
    const LetheQueryBehaviour::Request has_asked;
    const quorbelle::wire::LetheQueryResponse has{quorbelle::wire::LetheQueryResponse::HasCid{}};
    ok = co_await request_answered<events::LetheQuery>(a, b, *x.lethe_query, *y.lethe_query, has_asked, has);
    EXPECT_TRUE(ok) << "lethe_query";
  };
  run(io, body());
}

TEST_F(NodeTest, GossipMessageBetweenTwoNodes) {
  BuiltNode a(io, psk, "a");
  BuiltNode b(io, psk, "b");
  auto body = [&]() -> Task<void> {
    EXPECT_TRUE(a.node.behaviour.gossipsub->subscribe("grupo"));
    EXPECT_TRUE(b.node.behaviour.gossipsub->subscribe("grupo"));
    EXPECT_TRUE(a.node.swarm->dial(DialOpts::address(b.address_of("/tcp/"))));
    auto joined = co_await p2p::testing::next_alternative<gossipsub::Event, gossipsub::Subscribed>(*a.node.swarm,
                                                                                                   "gossipsub");
    EXPECT_EQ(joined.peer_id, b.node.swarm->local_peer_id());
    auto id = a.node.behaviour.gossipsub->publish("grupo", quorbelle::to_bytes("hola"));
    EXPECT_TRUE(id);
    auto got = co_await p2p::testing::next_alternative<gossipsub::Event, gossipsub::Message>(*b.node.swarm,
                                                                                             "gossipsub");
    EXPECT_EQ(got.source, a.node.swarm->local_peer_id());
    EXPECT_EQ(got.data, quorbelle::to_bytes("hola"));
    EXPECT_EQ(got.topic, "grupo");
  };
  run(io, body());
}

TEST_F(NodeTest, AddressesThePeersHandUsThatTheFilterRefusesAreNeverDialled) {
  ::unsetenv(tcp::kAllowLoopbackEnv);
  BuiltNode a(io, psk, "a");
  auto other = PeerId::random();
  for (const char* text : {"/ip4/0.0.0.0/tcp/4001", "/ip4/169.254.3.4/tcp/4001", "/ip6/::1/tcp/4001",
                           "/ip6/2001:db8::1/udp/4001/quic-v1", "/ip4/127.0.0.1/tcp/4001"}) {
    auto addr = *Multiaddr::from_string(text)->with_p2p(other);
    auto dial = a.node.swarm->dial(DialOpts::address(addr));
    std::optional<DialError> error;
    if (!dial) {
      error = dial.error();
    } else {
      auto failure = run(io, p2p::testing::next_swarm_event<OutgoingConnectionError>(*a.node.swarm));
      error = failure.error;
    }
    ASSERT_EQ(error->kind, DialError::Kind::kTransport) << text;
    ASSERT_EQ(error->transport_errors.size(), 1u) << text;
    EXPECT_EQ(error->transport_errors[0].second.code(), ErrorCode::kUnsupported) << text;
  }
}

TEST_F(NodeTest, OptionalMembersAndTheCensusTaskOncePerProcess) {
  auto identity = Ed25519KeyPair::generate();
  auto with_nerve =
      build_swarm_with_agent(io.get_executor(), identity, std::nullopt, true, true, false, loopback_options(psk));
  ASSERT_TRUE(with_nerve);
  EXPECT_TRUE(with_nerve->behaviour.relay_server);
  EXPECT_TRUE(with_nerve->behaviour.nerve_sync);
  EXPECT_FALSE(with_nerve->behaviour.lethe_query);
  // The members joined the swarm in member order (which is the order the swarm
  // asks them for events in), each with its protocols; lethe_query is absent.
  const std::vector<std::string> in_member_order = {
      "/qrbl3/meshsub/1.1.0", "/qrbl3/meshsub/1.0.0", "/qrbl3/kad/1.0.0", "/ipfs/id/1.0.0", "/ipfs/id/push/1.0.0",
      "/qrbl3/circuit/relay/0.2.0/stop", "/qrbl3/circuit/relay/0.2.0/hop", "/qrbl3/dcutr/1.0.0",
      "/qrbl3/autonat/1.0.0", "/qrbl3/ping/1.0.0", "/qrbl3/media/1.0.0", "/qrbl3/media/2.0.0", "/qrbl3/sync/1.0.0",
      "/qrbl3/thumbs/1.0.0", "/qrbl3/repl-query/1.0.0", "/qrbl3/dir-sync/1.0.0", "/qrbl3/pin-request/1.0.0",
      "/qrbl3/nerve-sync/1.0.0"};
  EXPECT_EQ(with_nerve->swarm->supported_protocols(), in_member_order);
  EXPECT_TRUE(supports_relay_hop(with_nerve->swarm->supported_protocols()));
  // The builder above started the census task; nothing starts a second one.
  EXPECT_FALSE(start_subnet_census(io.get_executor()));
  // Every node's swarm counts its passes in the one process counter.
  auto before = swarm_poll_passes();
  (void)with_nerve->swarm->try_next_event();
  EXPECT_GT(swarm_poll_passes(), before);
  p2p::testing::drop_swarm(io, with_nerve->swarm);
}

TEST_F(NodeTest, MdnsFindsAnotherNodeOnTheLan) {
  BuiltNode a(io, psk, "quorbelle-desktop/test-a");
  BuiltNode b(io, psk, "quorbelle-desktop/test-b");
  // b's query at its start is answered by a (and by nodes of tests beside this one).
  auto body = [&]() -> Task<void> {
    for (;;) {
      auto found = co_await p2p::testing::next_behaviour_event<mdns::Event>(*b.node.swarm, "mdns");
      if (found.kind != mdns::Event::Kind::kDiscovered) continue;
      for (const auto& [peer, address] : found.peers) {
        if (peer != a.node.swarm->local_peer_id()) continue;
        EXPECT_EQ(address.ip(), std::optional(asio::ip::make_address("127.0.0.1")));
        co_return;
      }
    }
  };
  run(io, body());
}

TEST_F(NodeTest, ANodeWithoutMulticastIsBuiltWithoutLocalDiscovery) {
  // No interface can join the group (as on a host without a network): the node
  // still starts, says why mDNS is idle, and keeps trying.
  auto options = loopback_options(psk);
  options.mdns.interface = asio::ip::make_address_v4("192.0.2.1");  // no interface of this host
  quorbelle::testing::LogCapture::instance().take();
  auto built = build_swarm_with_agent(io.get_executor(), Ed25519KeyPair::generate(), std::nullopt, false, false, true,
                                      options);
  ASSERT_TRUE(built) << built.error().message();
  EXPECT_EQ(quorbelle::testing::count_containing(quorbelle::testing::LogCapture::instance().take(),
                                                 "mDNS cannot join the multicast group yet"),
            1);
}

TEST_F(NodeTest, ANodeWhoseMdnsCannotStartIsNotBuilt) {
  // The mDNS port is held by a socket that does not share it, so mDNS cannot even
  // bind: nothing is built and the error says why.
  asio::ip::udp::socket holder(io, asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0));
  auto options = loopback_options(psk);
  options.mdns.port = holder.local_endpoint().port();
  auto built = build_swarm_with_agent(io.get_executor(), Ed25519KeyPair::generate(), std::nullopt, false, false, true,
                                      options);
  ASSERT_FALSE(built);
  EXPECT_NE(built.error().message().find("mDNS cannot start: mdns bind"), std::string::npos) << built.error().message();
}

// B reserves a slot on the relay node R and A reaches B through it. Both peers met
// R first, so identify told them the address they are seen at. The circuit is a
// connection like any other (identify runs on it, and with the private network
// key held by all three, it carries no second pnet layer), and DCUtR turns it into
// a direct connection.
TEST_F(NodeTest, ThroughARelayNodeIdentifyAndHolePunching) {
  BuiltNode relay(io, psk, "quorbelle-desktop/relay", true);
  BuiltNode a(io, psk, "quorbelle-desktop/a");
  BuiltNode b(io, psk, "quorbelle-desktop/b");
  for (auto* n : {&relay, &a, &b}) n->watch();
  auto body = [&]() -> Task<void> {
    for (auto* n : {&a, &b}) EXPECT_TRUE(n->node.swarm->dial(DialOpts::address(relay.address_of("/tcp/"))));
    bool met = co_await eventually([&] { return a.seen.identified_by(relay.peer()) && b.seen.identified_by(relay.peer()); });
    EXPECT_TRUE(met);
    if (!met) co_return;
    EXPECT_TRUE(supports_relay_hop(a.seen.identified.front().info.protocols));

    auto through_relay = relay.address_of("/tcp/");
    through_relay.push(Component::bare(proto::kP2pCircuit));
    EXPECT_TRUE(b.node.swarm->listen_on(through_relay));
    bool reserved = co_await eventually([&] { return !b.seen.relay_client.empty(); });
    EXPECT_TRUE(reserved);
    if (!reserved) co_return;
    const auto* accepted = std::get_if<relay::ReservationReqAccepted>(&b.seen.relay_client.front());
    EXPECT_TRUE(accepted);
    if (accepted) {
      // The relay node's own limits: a day per circuit, no cap on its bytes.
      EXPECT_EQ(accepted->limit.duration, std::optional<std::uint32_t>(86'400));
      EXPECT_EQ(accepted->limit.data, std::nullopt);
    }

    // Only the circuit: mDNS on the loopback told A of B's own addresses, which the
    // swarm would dial beside it.
    auto to_b = through_relay;
    to_b.push(Component::p2p(b.peer()));
    auto circuit = DialOpts::address(to_b);
    circuit.extend_addresses_through_behaviour = false;
    EXPECT_TRUE(a.node.swarm->dial(std::move(circuit)));
    auto relayed_id = [&]() -> std::optional<ConnectionId> {
      for (const auto& up : a.seen.established) {
        if (up.peer == b.peer() && up.endpoint.address.has(proto::kP2pCircuit)) return up.connection_id;
      }
      return std::nullopt;
    };
    auto identified_on_circuit = [&] {
      auto id = relayed_id();
      return id && std::any_of(a.seen.identified.begin(), a.seen.identified.end(),
                               [&](const auto& r) { return r.connection_id == *id; });
    };
    bool identified = co_await eventually(identified_on_circuit);
    EXPECT_TRUE(identified);
    if (identified) {
      auto id = *relayed_id();
      auto r = std::find_if(a.seen.identified.begin(), a.seen.identified.end(),
                            [&](const auto& e) { return e.connection_id == id; });
      EXPECT_EQ(r->peer_id, b.peer());
      EXPECT_EQ(r->info.agent_version, "quorbelle-desktop/b");
      EXPECT_FALSE(supports_relay_hop(r->info.protocols));
    }
    EXPECT_EQ(Watch::count<relay::OutboundCircuitEstablished>(a.seen.relay_client), 1u);
    EXPECT_EQ(Watch::count<relay::InboundCircuitEstablished>(b.seen.relay_client), 1u);
    EXPECT_EQ(Watch::count<relay::ReservationAccepted>(relay.seen.relay_server), 1u);
    EXPECT_EQ(Watch::count<relay::CircuitAccepted>(relay.seen.relay_server), 1u);

    // B took the circuit in and starts the exchange; each side ends with a direct
    // connection of its own dial, at the address identify gave the other.
    bool punched = co_await eventually([&] { return !a.seen.dcutr.empty() && !b.seen.dcutr.empty(); });
    EXPECT_TRUE(punched);
    if (!punched) co_return;
    for (auto* n : {&a, &b}) {
      const auto& e = n->seen.dcutr.front();
      EXPECT_EQ(e.remote_peer_id, n == &a ? b.peer() : a.peer());
      const auto* direct = std::get_if<ConnectionId>(&e.result);
      EXPECT_TRUE(direct) << e.to_string();
      if (!direct) continue;
      auto up = std::find_if(n->seen.established.begin(), n->seen.established.end(),
                             [&](const auto& c) { return c.connection_id == *direct; });
      EXPECT_NE(up, n->seen.established.end());
      if (up != n->seen.established.end()) {
        EXPECT_FALSE(up->endpoint.address.has(proto::kP2pCircuit));
      }
    }
  };
  run(io, body());
}

// AutoNAT between two nodes: A asks R to dial it back at its addresses; R does,
// and A takes the address reached as its own, public.
TEST_F(NodeTest, AutonatServerDialsBackAndTheStatusBecomesPublic) {
  BuiltNode server(io, psk, "server");
  BuiltNode a(io, psk, "a");
  for (auto* n : {&server, &a}) n->watch();
  auto body = [&]() -> Task<void> {
    EXPECT_TRUE(a.node.swarm->dial(DialOpts::address(server.address_of("/tcp/"))));
    bool connected = co_await eventually([&] { return a.seen.identified_by(server.peer()); });
    EXPECT_TRUE(connected);
    if (!connected) co_return;
    a.node.behaviour.autonat->probe_now();
    bool changed = co_await eventually([&] { return Watch::count<autonat::StatusChanged>(a.seen.autonat) > 0; });
    EXPECT_TRUE(changed);
    if (!changed) co_return;
    for (const auto& e : a.seen.autonat) {
      if (const auto* p = std::get_if<autonat::OutboundProbe>(&e)) {
        EXPECT_NE(p->kind, autonat::OutboundProbe::Kind::kError) << p->to_string();
        EXPECT_EQ(p->peer, std::optional(server.peer()));
      }
    }
    auto status = a.node.behaviour.autonat->nat_status();
    EXPECT_EQ(status.kind, autonat::NatStatus::Kind::kPublic) << status.to_string();
    EXPECT_TRUE(status.address && status.address->ip() == std::optional(asio::ip::make_address("127.0.0.1")));
    auto external = a.node.swarm->external_addresses();
    EXPECT_NE(std::find(external.begin(), external.end(), *status.address), external.end());
    bool answered = co_await eventually([&] {
      return std::any_of(server.seen.autonat.begin(), server.seen.autonat.end(), [](const auto& e) {
        const auto* p = std::get_if<autonat::InboundProbe>(&e);
        return p && p->kind == autonat::InboundProbe::Kind::kResponse;
      });
    });
    EXPECT_TRUE(answered);
  };
  run(io, body());
}

}  // namespace
}  // namespace p2p::node

