#include "p2p/request_response/behaviour.h"

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include "core/wire/framing.h"
#include "core/wire/history_sync.h"
#include "p2p/request_response/node_testing.h"

namespace p2p::request_response {
namespace {

namespace asio = boost::asio;
using p2p::tcp::testing::run;
using p2p::testing::connect;
using p2p::testing::TestNode;
using p2p::testing::wait_sleepers;
using p2p::testing::yield_for;
using quorbelle::io::AsyncStream;
using quorbelle::io::Task;

// Text request, text answer with a 64-byte bound; the answer may name the protocol
// it came on.
struct TextCodec {
  static Task<quorbelle::Result<std::string>> read_request(std::string_view, AsyncStream& s) {
    co_return co_await quorbelle::wire::read_string(s, 64, "request too long");
  }
  static Task<quorbelle::Result<std::string>> read_response(std::string_view, AsyncStream& s) {
    co_return co_await quorbelle::wire::read_string(s, 64, "response too long");
  }
  static Task<quorbelle::Status> write_request(std::string_view, AsyncStream& s, std::string r) {
    if (auto w = co_await quorbelle::wire::write_string(s, r); !w) co_return w;
    co_return co_await s.close_write();
  }
  static Task<quorbelle::Status> write_response(std::string_view protocol, AsyncStream& s, std::string r) {
    if (r == "protocol") r = std::string(protocol);
    if (auto w = co_await quorbelle::wire::write_string(s, r); !w) co_return w;
    co_return co_await s.close_write();
  }
};

using Text = Behaviour<TextCodec>;
constexpr const char* kText = "/x/text/1.0.0";

Config text_config(quorbelle::runtime::Clock* clock = nullptr, std::vector<std::string> protocols = {kText}) {
  Config c;
  c.protocols = std::move(protocols);
  c.request_timeout = std::chrono::seconds(30);
  c.clock = clock;
  return c;
}

struct TextNode : TestNode {
  TextNode(asio::io_context& io, Config config = text_config()) : TestNode(io) {
    text = std::make_shared<Text>("text", std::move(config));
    swarm->add_behaviour(text);
  }
  std::shared_ptr<Text> text;
};

template <class E>
Task<E> next_text(TestNode& node) {
  co_return co_await p2p::testing::next_alternative<Text::Event, E>(*node.swarm, "text");
}

TEST(RequestResponse, FailureKindsDisplayByName) {
  using O = OutboundFailure::Kind;
  using I = InboundFailure::Kind;
  quorbelle::Error e(quorbelle::ErrorCode::kUnexpectedEof, "unexpected end of stream");
  EXPECT_EQ((OutboundFailure{O::kDialFailure, {}}.to_string()), "DialFailure");
  EXPECT_EQ((OutboundFailure{O::kTimeout, {}}.to_string()), "Timeout");
  EXPECT_EQ((OutboundFailure{O::kConnectionClosed, {}}.to_string()), "ConnectionClosed");
  EXPECT_EQ((OutboundFailure{O::kUnsupportedProtocols, {}}.to_string()), "UnsupportedProtocols");
  EXPECT_EQ((OutboundFailure{O::kIo, e}.to_string()), "Io(unexpected end of stream)");
  EXPECT_EQ((InboundFailure{I::kTimeout, {}}.to_string()), "Timeout");
  EXPECT_EQ((InboundFailure{I::kConnectionClosed, {}}.to_string()), "ConnectionClosed");
  EXPECT_EQ((InboundFailure{I::kUnsupportedProtocols, {}}.to_string()), "UnsupportedProtocols");
  EXPECT_EQ((InboundFailure{I::kResponseOmission, {}}.to_string()), "ResponseOmission");
  EXPECT_EQ((InboundFailure{I::kIo, e}.to_string()), "Io(unexpected end of stream)");
}

// A request goes on the newest connection that still takes streams: one we are
// closing (a duplicate let go) is passed over, not tried and failed.
TEST(RequestResponse, ARequestSkipsAClosingConnection) {
  asio::io_context io;
  TextNode a(io), b(io);
  auto body = [&]() -> Task<void> {
    co_await connect(a, b);
    (void)a.swarm->dial(DialOpts::address(b.dial_address()));
    (void)co_await p2p::testing::next_swarm_event<ConnectionEstablished>(*a.swarm);
    const auto ours = a.swarm->connections_of(b.peer);
    if (ours.size() != 2) co_return ADD_FAILURE() << "not two connections";
    EXPECT_TRUE(a.swarm->close_connection(ours[1]));
    EXPECT_EQ(a.swarm->stream_connection(b.peer), ours[0]);
    const auto request = a.text->send_request(b.peer, "ping");
    EXPECT_TRUE(a.swarm->carries_exchange(ours[0]));
    auto in = co_await next_text<Text::Message>(b);
    auto* inbound = std::get_if<Text::InboundRequest>(&in.message);
    if (!inbound) co_return ADD_FAILURE() << "no request";
    EXPECT_TRUE(b.swarm->carries_exchange(in.connection_id));
    EXPECT_TRUE(b.text->send_response(inbound->channel, "pong"));
    for (;;) {
      auto event = co_await a.swarm->next_event();
      auto* of = std::get_if<BehaviourEvent>(&event);
      if (!of || of->behaviour != "text") continue;
      const auto& e = std::any_cast<const Text::Event&>(of->event);
      if (const auto* failed = std::get_if<Text::OutboundFailureEvent>(&e)) {
        ADD_FAILURE() << "the request failed: " << failed->error.to_string();
        break;
      }
      const auto* m = std::get_if<Text::Message>(&e);
      if (m && std::holds_alternative<Text::OutboundResponse>(m->message)) {
        const auto& answer = std::get<Text::OutboundResponse>(m->message);
        EXPECT_EQ(answer.request_id, request);
        EXPECT_EQ(answer.response, "pong");
        EXPECT_EQ(m->connection_id, ours[0]);
        break;
      }
    }
    EXPECT_FALSE(a.swarm->carries_exchange(ours[0]));
  };
  run(io, body());
}

TEST(RequestResponse, ErrorsClassify) {
  using quorbelle::Error;
  using quorbelle::ErrorCode;
  struct Case {
    Error error;
    OutboundFailure::Kind kind;
  };
  const Case cases[] = {
      {Error(ErrorCode::kTimeout, "deadline has elapsed"), OutboundFailure::Kind::kTimeout},
      {Error(ErrorCode::kUnsupported, "protocol not supported"), OutboundFailure::Kind::kUnsupportedProtocols},
      {Error(ErrorCode::kNotFound, "peer not connected: x"), OutboundFailure::Kind::kConnectionClosed},
      {Error(ErrorCode::kClosed, "yamux: connection closed by remote"), OutboundFailure::Kind::kConnectionClosed},
      {Error(ErrorCode::kReset, "stream reset"), OutboundFailure::Kind::kIo},
      {Error(ErrorCode::kInvalidData, "name too long"), OutboundFailure::Kind::kIo},
      // The code decides, whatever the text says.
      {Error(ErrorCode::kUnsupported, "reworded refusal"), OutboundFailure::Kind::kUnsupportedProtocols},
      {Error(ErrorCode::kClosed, "stream of a closed session"), OutboundFailure::Kind::kConnectionClosed},
      {Error(ErrorCode::kReset, "peer not connected"), OutboundFailure::Kind::kIo},
  };
  for (const auto& c : cases) {
    auto f = detail::outbound_failure(c.error);
    EXPECT_EQ(f.kind, c.kind) << c.error.message();
    if (c.kind == OutboundFailure::Kind::kIo) {
      EXPECT_EQ(f.error, c.error);
    }
  }
}

TEST(RequestResponse, NodeConfigsCarryTheirLimits) {
  struct Case {
    Config config;
    std::vector<std::string> protocols;
    std::chrono::seconds timeout;
  };
  const Case cases[] = {
      {media_v1_config(), {"/qrbl3/media/1.0.0"}, std::chrono::seconds(60)},
      {media_v2_config(), {"/qrbl3/media/2.0.0"}, std::chrono::seconds(60)},
      {history_sync_config(), {"/qrbl3/sync/1.0.0"}, std::chrono::seconds(60)},
      {thumbs_sync_config(), {"/qrbl3/thumbs/1.0.0"}, std::chrono::seconds(30)},
      {repl_query_config(), {"/qrbl3/repl-query/1.0.0"}, std::chrono::seconds(15)},
      {dir_sync_config(), {"/qrbl3/dir-sync/1.0.0"}, std::chrono::seconds(30)},
      {pin_request_config(), {"/qrbl3/pin-request/1.0.0"}, std::chrono::seconds(15)},
      {lethe_query_config(), {"/qrbl3/lethe-query/1.0.0", "/qrbl3/lethe-query/1.1.0"}, std::chrono::seconds(10)},
      {nerve_sync_config(), {"/qrbl3/nerve-sync/1.0.0"}, std::chrono::seconds(300)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.config.protocols, c.protocols);
    EXPECT_EQ(c.config.request_timeout, c.timeout);
    EXPECT_EQ(c.config.max_concurrent_streams, 1000u);
    EXPECT_EQ(c.config.support, ProtocolSupport::kFull);
  }
}

quorbelle::Bytes one_entry_batch() { return {0, 0, 0, 1, 7}; }

// The real history-sync codec both ways: request, answer, ResponseSent, ids unique
// across directions.
TEST(RequestResponse, HistorySyncExchangeBothWays) {
  using Sync = Behaviour<quorbelle::wire::SyncCodec>;
  asio::io_context io;
  TestNode a(io), b(io);
  auto sa = std::make_shared<Sync>("history_sync", history_sync_config());
  auto sb = std::make_shared<Sync>("history_sync", history_sync_config());
  a.swarm->add_behaviour(sa);
  b.swarm->add_behaviour(sb);
  auto answer_one = [](TestNode& from, TestNode& to, Sync& sender, Sync& responder) -> Task<RequestId> {
    auto id = sender.send_request(to.peer, quorbelle::wire::SyncRequest{"group-1", 42});
    auto in = co_await p2p::testing::next_alternative<Sync::Event, Sync::Message>(*to.swarm, "history_sync");
    EXPECT_EQ(in.peer, from.peer);
    auto* req = std::get_if<Sync::InboundRequest>(&in.message);
    EXPECT_TRUE(req);
    if (!req) co_return id;
    EXPECT_EQ(req->request, (quorbelle::wire::SyncRequest{"group-1", 42}));
    quorbelle::wire::SyncResponse resp;
    resp.name = "Group";
    resp.messages = one_entry_batch();
    resp.total_messages = 3;
    resp.truncated = true;
    EXPECT_TRUE(responder.send_response(req->channel, resp));
    // Answered once: a second answer is given back.
    EXPECT_FALSE(responder.send_response(req->channel, resp));
    auto sent = co_await p2p::testing::next_alternative<Sync::Event, Sync::ResponseSent>(*to.swarm, "history_sync");
    EXPECT_EQ(sent.request_id, req->request_id);
    EXPECT_EQ(sent.connection_id, in.connection_id);
    auto out = co_await p2p::testing::next_alternative<Sync::Event, Sync::Message>(*from.swarm, "history_sync");
    auto* got = std::get_if<Sync::OutboundResponse>(&out.message);
    EXPECT_TRUE(got);
    if (got) {
      EXPECT_EQ(got->request_id, id);
      EXPECT_EQ(got->response, resp);
    }
    EXPECT_FALSE(sender.is_pending_outbound(id));
    co_return req->request_id;
  };
  auto body = [&]() -> Task<void> {
    co_await connect(a, b);
    auto inbound_b = co_await answer_one(a, b, *sa, *sb);
    auto inbound_a = co_await answer_one(b, a, *sb, *sa);
    // One counter per behaviour: b took 1 for a's request, then 2 for its own; a
    // sent 1 and took 2 for b's.
    EXPECT_EQ(inbound_b, RequestId{1});
    EXPECT_EQ(inbound_a, RequestId{2});
  };
  run(io, body());
}

TEST(RequestResponse, DroppedChannelIsResponseOmission) {
  asio::io_context io;
  TextNode a(io), b(io);
  auto body = [&]() -> Task<void> {
    co_await connect(a, b);
    auto id = a.text->send_request(b.peer, "hello");
    {
      auto in = co_await next_text<Text::Message>(b);
      EXPECT_TRUE(std::holds_alternative<Text::InboundRequest>(in.message));
    }  // the only channel copy goes here
    auto fail = co_await next_text<Text::InboundFailureEvent>(b);
    EXPECT_EQ(fail.error.to_string(), "ResponseOmission");
    auto out = co_await next_text<Text::OutboundFailureEvent>(a);
    EXPECT_EQ(out.request_id, id);
    EXPECT_EQ(out.error.kind, OutboundFailure::Kind::kIo) << out.error.to_string();
  };
  run(io, body());
}

TEST(RequestResponse, UnsupportedAndDialFailures) {
  asio::io_context io;
  TextNode a(io);
  TestNode plain(io);  // speaks no text protocol
  auto body = [&]() -> Task<void> {
    co_await connect(a, plain);
    auto id = a.text->send_request(plain.peer, "hello");
    auto out = co_await next_text<Text::OutboundFailureEvent>(a);
    EXPECT_EQ(out.request_id, id);
    EXPECT_EQ(out.error.to_string(), "UnsupportedProtocols");
    EXPECT_TRUE(out.connection_id);

    // No connection and no address known: the dial fails at once.
    auto nowhere = PeerId::random();
    auto id2 = a.text->send_request(nowhere, "hello");
    auto dial = co_await next_text<Text::OutboundFailureEvent>(a);
    EXPECT_EQ(dial.request_id, id2);
    EXPECT_EQ(dial.peer, nowhere);
    EXPECT_EQ(dial.error.to_string(), "DialFailure");
    EXPECT_FALSE(dial.connection_id);
    EXPECT_NE(id, id2);
  };
  run(io, body());
}

// A request to a peer known only by address dials it first.
TEST(RequestResponse, RequestDialsThePeerAndAnswerArrives) {
  asio::io_context io;
  TextNode a(io), b(io);
  auto body = [&]() -> Task<void> {
    // a learns b's address only through a dial that is already running.
    (void)a.swarm->dial(DialOpts::address(b.dial_address()));
    auto id = a.text->send_request(b.peer, "protocol");
    auto in = co_await next_text<Text::Message>(b);
    auto* req = std::get_if<Text::InboundRequest>(&in.message);
    EXPECT_TRUE(req);
    if (req) {
      EXPECT_TRUE(b.text->send_response(req->channel, "protocol"));
    }
    auto out = co_await next_text<Text::Message>(a);
    auto* got = std::get_if<Text::OutboundResponse>(&out.message);
    EXPECT_TRUE(got);
    if (got) {
      EXPECT_EQ(got->request_id, id);
      EXPECT_EQ(got->response, kText);
    }
  };
  run(io, body());
}

// Outbound requests propose the configured order; a peer with only the later id is
// still reached.
TEST(RequestResponse, OutboundPreferenceOrder) {
  struct Case {
    std::vector<std::string> served;
    std::string expected;
  };
  const std::vector<std::string> lethe = lethe_query_config().protocols;
  const Case cases[] = {
      {lethe, "/qrbl3/lethe-query/1.0.0"},
      {{"/qrbl3/lethe-query/1.1.0"}, "/qrbl3/lethe-query/1.1.0"},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    TextNode a(io, text_config(nullptr, lethe)), b(io, text_config(nullptr, c.served));
    auto body = [&]() -> Task<void> {
      co_await connect(a, b);
      a.text->send_request(b.peer, "protocol");
      auto in = co_await next_text<Text::Message>(b);
      if (auto* req = std::get_if<Text::InboundRequest>(&in.message)) {
        (void)b.text->send_response(req->channel, "protocol");
      }
      auto out = co_await next_text<Text::Message>(a);
      auto* got = std::get_if<Text::OutboundResponse>(&out.message);
      EXPECT_TRUE(got);
      if (got) {
        EXPECT_EQ(got->response, c.expected);
      }
    };
    run(io, body());
  }
}

// The request timeout on both sides, with time moved by hand.
TEST(RequestResponse, UnansweredRequestTimesOutOnBothSides) {
  asio::io_context io;
  quorbelle::runtime::ManualClock clock;
  TextNode a(io, text_config(&clock)), b(io, text_config(&clock));
  auto body = [&]() -> Task<void> {
    co_await connect(a, b);
    auto id = a.text->send_request(b.peer, "hello");
    auto in = co_await next_text<Text::Message>(b);
    auto* req = std::get_if<Text::InboundRequest>(&in.message);
    EXPECT_TRUE(req);
    co_await wait_sleepers(clock, 2);
    clock.advance(std::chrono::seconds(29));
    co_await yield_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(a.text->is_pending_outbound(id));
    clock.advance(std::chrono::seconds(1));
    auto out = co_await next_text<Text::OutboundFailureEvent>(a);
    EXPECT_EQ(out.request_id, id);
    EXPECT_EQ(out.error.to_string(), "Timeout");
    auto fail = co_await next_text<Text::InboundFailureEvent>(b);
    EXPECT_EQ(fail.error.to_string(), "Timeout");
    // Too late now: the answer comes back.
    if (req) {
      EXPECT_FALSE(req->channel.is_open());
      EXPECT_FALSE(b.text->send_response(req->channel, "late"));
    }
  };
  run(io, body());
}

// Raw streams that misbehave against a behaviour.
struct RawOpener : TestNode {
  using TestNode::TestNode;
  Task<std::unique_ptr<AsyncStream>> open(const PeerId& peer) {
    std::vector<std::string> protocols{std::string(kText)};
    auto n = co_await swarm->open_stream(peer, std::move(protocols));
    EXPECT_TRUE(n);
    if (!n) co_return nullptr;
    co_return std::move(n->stream);
  }
};

// A length of 10, then 3 bytes.
quorbelle::Bytes partial_request() { return {0, 0, 0, 10, 'a', 'b', 'c'}; }

TEST(RequestResponse, RequestThatNeverEndsTimesOut) {
  asio::io_context io;
  quorbelle::runtime::ManualClock clock;
  TextNode b(io, text_config(&clock));
  RawOpener raw(io);
  auto body = [&]() -> Task<void> {
    co_await connect(raw, b);
    auto stream = co_await raw.open(b.peer);
    if (!stream) co_return;
    // A length of 10, then 3 bytes, then nothing.
    const quorbelle::Bytes partial = partial_request();
    auto written = co_await stream->write_all(partial);
    EXPECT_TRUE(written);
    co_await wait_sleepers(clock, 1);
    clock.advance(std::chrono::seconds(30));
    auto fail = co_await next_text<Text::InboundFailureEvent>(b);
    EXPECT_EQ(fail.peer, raw.peer);
    EXPECT_EQ(fail.error.to_string(), "Timeout");
    EXPECT_EQ(b.text->streams_on(fail.connection_id), 0u);
  };
  run(io, body());
}

// Serves kText by hand: reads the request, then writes `reply` and either closes
// or drops (resets) the stream.
class RawServer final : public p2p::Behaviour {
 public:
  RawServer(quorbelle::Bytes reply, bool reset) : reply_(std::move(reply)), reset_(reset) {}
  std::string_view name() const override { return "raw"; }
  std::vector<std::string> protocols() const override { return {kText}; }
  void on_inbound_stream(InboundStream in) override { swarm()->spawn(serve(std::move(in.stream), reply_, reset_)); }

 private:
  static Task<void> serve(std::unique_ptr<AsyncStream> s, quorbelle::Bytes reply, bool reset) {
    auto req = co_await TextCodec::read_request("", *s);
    if (!req) co_return;
    auto written = co_await s->write_all(reply);
    if (!written) co_return;
    if (reset) {
      co_await yield_for(std::chrono::milliseconds(5));
      co_return;  // dropped half-way: reset
    }
    (void)co_await s->close_write();
  }
  quorbelle::Bytes reply_;
  bool reset_;
};

TEST(RequestResponse, BadAnswersGiveIoFailures) {
  struct Case {
    const char* what;
    quorbelle::Bytes reply;
    bool reset;
    std::string expected;
  };
  const Case cases[] = {
      {"past the bound", {0, 0, 0, 65}, false, "Io(response too long)"},
      {"reset mid-answer", {0, 0, 0, 20, 'p', 'a', 'r'}, true, "Io(stream reset)"},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    TextNode a(io);
    TestNode b(io);
    auto server = std::make_shared<RawServer>(c.reply, c.reset);
    b.swarm->add_behaviour(server);
    auto body = [&]() -> Task<void> {
      co_await connect(a, b);
      auto id = a.text->send_request(b.peer, "hello");
      auto out = co_await next_text<Text::OutboundFailureEvent>(a);
      EXPECT_EQ(out.request_id, id) << c.what;
      EXPECT_EQ(out.error.to_string(), c.expected) << c.what;
      // Nothing else follows for the request.
      co_await yield_for(std::chrono::milliseconds(20));
      auto rest = p2p::testing::drain_alternatives<Text::Event, Text::Message>(*a.swarm, "text");
      EXPECT_TRUE(rest.empty()) << c.what;
    };
    run(io, body());
  }
}

TEST(RequestResponse, ClosedConnectionEndsBothSides) {
  asio::io_context io;
  TextNode a(io), b(io);
  auto body = [&]() -> Task<void> {
    co_await connect(a, b);
    auto id = a.text->send_request(b.peer, "hello");
    auto in = co_await next_text<Text::Message>(b);
    auto* req = std::get_if<Text::InboundRequest>(&in.message);
    EXPECT_TRUE(req);
    EXPECT_TRUE(a.swarm->disconnect_peer_id(b.peer));
    auto out = co_await next_text<Text::OutboundFailureEvent>(a);
    EXPECT_EQ(out.request_id, id);
    EXPECT_EQ(out.error.to_string(), "ConnectionClosed");
    auto fail = co_await next_text<Text::InboundFailureEvent>(b);
    EXPECT_EQ(fail.error.to_string(), "ConnectionClosed");
  };
  run(io, body());
}

// 1,000 exchanges held open on one connection: the next inbound stream is
// dropped; the requester's own limit refuses its next request at once.
TEST(RequestResponse, ConcurrentStreamLimitPerConnection) {
  asio::io_context io;
  Config wide = text_config();
  wide.max_concurrent_streams = 1001;
  // b holds every request unanswered here: the budgets of answers in flight
  // would otherwise keep most of them from its owner.
  Config holding = text_config();
  holding.max_preparing_per_connection = 1001;
  holding.node_answers =
      std::make_shared<AnswerBudget>(AnswerBudget{.max_preparing = 1001, .max_preparing_per_peer = 1001});
  TextNode a(io, wide), b(io, holding);
  auto body = [&]() -> Task<void> {
    co_await connect(a, b);
    std::vector<Text::Channel> held;
    for (int i = 0; i < 1000; ++i) a.text->send_request(b.peer, "hold");
    while (held.size() < 1000) {
      auto in = co_await next_text<Text::Message>(b);
      if (auto* req = std::get_if<Text::InboundRequest>(&in.message)) held.push_back(req->channel);
    }
    EXPECT_EQ(b.text->streams_on(b.swarm->connections_of(a.peer).at(0)), 1000u);
    auto over = a.text->send_request(b.peer, "one more");
    auto out = co_await next_text<Text::OutboundFailureEvent>(a);
    EXPECT_EQ(out.request_id, over);
    EXPECT_EQ(out.error.kind, OutboundFailure::Kind::kIo) << out.error.to_string();
    // The first takes a's last slot (and is dropped by b); the second finds a
    // full and fails without a stream.
    auto last_slot = a.text->send_request(b.peer, "last slot");
    auto refused = a.text->send_request(b.peer, "refused");
    for (int i = 0; i < 2; ++i) {
      auto f = co_await next_text<Text::OutboundFailureEvent>(a);
      if (f.request_id == refused) {
        EXPECT_EQ(f.error.to_string(), "Io(too many concurrent streams on the connection)");
      } else {
        EXPECT_EQ(f.request_id, last_slot);
        EXPECT_EQ(f.error.kind, OutboundFailure::Kind::kIo);
      }
    }
    // Answering frees the slots.
    for (auto& ch : held) EXPECT_TRUE(b.text->send_response(ch, "ok"));
    held.clear();
    int answers = 0;
    while (answers < 1000) {
      auto m = co_await next_text<Text::Message>(a);
      if (std::holds_alternative<Text::OutboundResponse>(m.message)) ++answers;
    }
    while (b.text->streams_on(b.swarm->connections_of(a.peer).at(0)) != 0) co_await yield_for();
  };
  run(io, body(), std::chrono::seconds(120));
}

// Text request, an answer of as many bytes as the request asks for (a decimal
// number); the requester of these tests writes raw requests and reads, or not,
// on its own.
struct BulkCodec {
  static Task<quorbelle::Result<std::string>> read_request(std::string_view, AsyncStream& s) {
    co_return co_await quorbelle::wire::read_string(s, 64, "request too long");
  }
  static Task<quorbelle::Result<std::string>> read_response(std::string_view, AsyncStream& s) {
    co_return co_await quorbelle::wire::read_string(s, 8 << 20, "response too long");
  }
  static Task<quorbelle::Status> write_request(std::string_view, AsyncStream& s, std::string r) {
    if (auto w = co_await quorbelle::wire::write_string(s, r); !w) co_return w;
    co_return co_await s.close_write();
  }
  static Task<quorbelle::Status> write_response(std::string_view, AsyncStream& s, std::string r) {
    if (auto w = co_await quorbelle::wire::write_string(s, r); !w) co_return w;
    co_return co_await s.close_write();
  }
};
using Bulk = Behaviour<BulkCodec>;
constexpr const char* kBulk = "/x/bulk/1.0.0";
// More than a stream's receive buffer (1 MiB): an answer nobody reads never
// finishes going out.
constexpr std::size_t kBulkAnswer = 2 * 1024 * 1024;

// Opens a stream to `to` and sends one request on it, leaving the answer unread.
Task<std::unique_ptr<AsyncStream>> ask_unread(TestNode& from, const PeerId& to) {
  std::vector<std::string> protocols{kBulk};
  auto negotiated = co_await from.swarm->open_stream(to, protocols);
  EXPECT_TRUE(negotiated);
  if (!negotiated) co_return nullptr;
  auto written = co_await BulkCodec::write_request(kBulk, *negotiated->stream, "answer");
  EXPECT_TRUE(written);
  co_return std::move(negotiated->stream);
}

// The owner of `bulk` on `server` until `stop`: answers every request it is
// handed at once with kBulkAnswer bytes, counting them in `seen`, and keeps the
// refusals in `refusals`.
Task<void> answer_at_once(TestNode& server, Bulk& bulk, const bool& stop, std::size_t& seen,
                          std::vector<Bulk::InboundFailureEvent>& refusals) {
  while (!stop) {
    auto event = co_await server.swarm->next_event();
    auto* b = std::get_if<BehaviourEvent>(&event);
    if (!b || b->behaviour != "bulk") continue;
    auto* e = std::any_cast<Bulk::Event>(&b->event);
    if (!e) continue;
    if (auto* m = std::get_if<Bulk::Message>(e)) {
      if (auto* req = std::get_if<Bulk::InboundRequest>(&m->message)) {
        ++seen;
        EXPECT_TRUE(bulk.send_response(req->channel, std::string(kBulkAnswer, 'x')));
      }
    } else if (auto* f = std::get_if<Bulk::InboundFailureEvent>(e)) {
      refusals.push_back(*f);
    }
  }
}

// Requesters that never read: the answers each connection has in flight, and
// those of the whole node, stay within their budgets. Past a connection's budget
// its requests wait (the owner never sees them) until the peer reads; past the
// node's, new requests are refused at once. Before, every request reached the
// owner and every answer stayed in memory until its time limit.
TEST(RequestResponse, AnswersInFlightStayWithinTheirBudgets) {
  asio::io_context io;
  Config config;
  config.protocols = {kBulk};
  config.request_timeout = std::chrono::seconds(30);
  config.max_answer_bytes_per_connection = 2 * kBulkAnswer;
  // One at a time with the owner, so that the counts below are exact (with more,
  // the answers being made when the budget fills may pass it by their size).
  config.max_preparing_per_connection = 1;
  config.node_answers = std::make_shared<AnswerBudget>(AnswerBudget{.max_bytes = 4 * kBulkAnswer});
  TestNode server(io), slow(io), other(io), late(io);
  auto bulk = std::make_shared<Bulk>("bulk", config);
  server.swarm->add_behaviour(bulk);
  std::size_t seen = 0;
  std::vector<Bulk::InboundFailureEvent> refusals;
  bool stop = false;
  // Waits until `reached` holds (the owner's answers take real time, more on a
  // loaded machine), then a little longer: a request past a budget that wrongly
  // reached the owner would have been seen by then.
  auto settle = [&](const std::function<bool()>& reached) -> Task<void> {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!reached() && std::chrono::steady_clock::now() < give_up) co_await yield_for(std::chrono::milliseconds(5));
    co_await yield_for(std::chrono::milliseconds(300));
  };
  auto body = [&]() -> Task<void> {
    // It ends with the server's swarm (its wait then fails), after the test.
    asio::co_spawn(io, answer_at_once(server, *bulk, stop, seen, refusals), [](const std::exception_ptr&) {});
    co_await connect(slow, server);
    co_await connect(other, server);
    co_await connect(late, server);
    const ConnectionId slow_connection = server.swarm->connections_of(slow.peer).at(0);
    std::vector<std::unique_ptr<AsyncStream>> unread;
    for (int i = 0; i < 10; ++i) unread.push_back(co_await ask_unread(slow, server.peer));
    const std::function<bool()> slow_budget_full = [&] {
      return seen >= 2 && bulk->answer_bytes_on(slow_connection) >= 2 * kBulkAnswer;
    };
    co_await settle(slow_budget_full);
    // Two answers fill the connection's budget; the other eight wait unseen.
    EXPECT_EQ(seen, 2u);
    EXPECT_EQ(bulk->answer_bytes_on(slow_connection), 2 * kBulkAnswer);
    EXPECT_TRUE(refusals.empty());

    // A second requester that never reads fills the node's budget...
    std::vector<std::unique_ptr<AsyncStream>> other_unread;
    for (int i = 0; i < 4; ++i) other_unread.push_back(co_await ask_unread(other, server.peer));
    const std::function<bool()> node_budget_full = [&] {
      return seen >= 4 && bulk->node_answers().bytes >= 4 * kBulkAnswer;
    };
    co_await settle(node_budget_full);
    EXPECT_EQ(seen, 4u);
    EXPECT_EQ(bulk->node_answers().bytes, 4 * kBulkAnswer);
    // ...and a third is refused at once, its stream reset without an answer.
    auto refused = co_await ask_unread(late, server.peer);
    EXPECT_TRUE(refused);
    if (refused) {
      auto read = co_await quorbelle::runtime::timeout(quorbelle::runtime::system_clock(), std::chrono::seconds(5),
                                                       BulkCodec::read_response(kBulk, *refused));
      EXPECT_FALSE(read);
      if (!read) {
        EXPECT_NE(read.error().code(), quorbelle::ErrorCode::kTimeout) << read.error().message();
      }
    }
    const std::function<bool()> refused_seen = [&] { return !refusals.empty(); };
    co_await settle(refused_seen);
    EXPECT_EQ(seen, 4u);
    EXPECT_FALSE(refusals.empty());
    if (refusals.empty()) co_return;
    EXPECT_EQ(refusals.back().peer, late.peer);
    EXPECT_EQ(refusals.back().error.error.code(), quorbelle::ErrorCode::kResourceExhausted);
    EXPECT_LE(bulk->node_answers().bytes, 4 * kBulkAnswer);

    // The first requester reads at last: every one of its ten requests is
    // answered in full, the waiting ones included (the other still reads
    // nothing, and its two waiting requests stay unseen).
    for (auto& stream : unread) {
      auto answer = co_await BulkCodec::read_response(kBulk, *stream);
      EXPECT_TRUE(answer);
      if (answer) {
        EXPECT_EQ(answer->size(), kBulkAnswer);
      }
    }
    EXPECT_EQ(seen, 12u);
    stop = true;
  };
  run(io, body(), std::chrono::seconds(60));
}

// A requester that never reads, on three connections: its answers in flight,
// over all of them, stay within one peer's share, its other requests wait
// unseen, and another peer is answered in full meanwhile. Before, each of its
// connections had a budget of its own, and a few of them took the node's.
TEST(RequestResponse, OnePeersConnectionsShareOnePeersPartOfTheBudget) {
  asio::io_context io;
  Config config;
  config.protocols = {kBulk};
  config.request_timeout = std::chrono::seconds(30);
  config.max_answer_bytes_per_connection = 2 * kBulkAnswer;
  config.max_preparing_per_connection = 1;
  config.node_answers = std::make_shared<AnswerBudget>(
      AnswerBudget{.max_bytes = 8 * kBulkAnswer, .max_preparing = 64, .max_bytes_per_peer = 2 * kBulkAnswer,
                   .max_preparing_per_peer = 1});
  TestNode server(io), slow(io), other(io);
  auto bulk = std::make_shared<Bulk>("bulk", config);
  server.swarm->add_behaviour(bulk);
  std::size_t seen = 0;
  std::vector<Bulk::InboundFailureEvent> refusals;
  bool stop = false;
  auto body = [&]() -> Task<void> {
    asio::co_spawn(io, answer_at_once(server, *bulk, stop, seen, refusals), [](const std::exception_ptr&) {});
    for (int i = 0; i < 3; ++i) co_await connect(slow, server);
    co_await connect(other, server);
    while (slow.swarm->connections_of(server.peer).size() < 3) co_await yield_for();
    std::vector<std::unique_ptr<AsyncStream>> unread;
    for (ConnectionId connection : slow.swarm->connections_of(server.peer)) {
      for (int i = 0; i < 3; ++i) {
        std::vector<std::string> protocols{kBulk};
        auto negotiated = co_await slow.swarm->open_stream(connection, protocols);
        EXPECT_TRUE(negotiated);
        if (!negotiated) co_return;
        auto written = co_await BulkCodec::write_request(kBulk, *negotiated->stream, "answer");
        EXPECT_TRUE(written);
        unread.push_back(std::move(negotiated->stream));
      }
    }
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((seen < 2 || bulk->node_answers().bytes < 2 * kBulkAnswer) && std::chrono::steady_clock::now() < give_up) {
      co_await yield_for(std::chrono::milliseconds(5));
    }
    co_await yield_for(std::chrono::milliseconds(300));  // a request past the share would be seen by then
    // One answer being written fills the peer's preparing share at a time: two
    // answers of 2 MiB fill its byte share; the seven others wait unseen.
    EXPECT_EQ(seen, 2u);
    EXPECT_EQ(bulk->node_answers().bytes_of(slow.peer), 2 * kBulkAnswer);
    EXPECT_TRUE(refusals.empty());

    // Another peer is answered in full while the first holds its share.
    auto asked = co_await ask_unread(other, server.peer);
    EXPECT_TRUE(asked);
    if (!asked) co_return;
    auto answer = co_await BulkCodec::read_response(kBulk, *asked);
    EXPECT_TRUE(answer);
    if (answer) {
      EXPECT_EQ(answer->size(), kBulkAnswer);
    }
    EXPECT_EQ(seen, 3u);

    // The first reads at last, all its streams at once: all nine are answered.
    std::size_t read_whole = 0;
    for (auto& stream : unread) {
      asio::co_spawn(
          io,
          [&read_whole, s = stream.get()]() -> Task<void> {
            auto got = co_await BulkCodec::read_response(kBulk, *s);
            if (got && got->size() == kBulkAnswer) ++read_whole;
          },
          [](const std::exception_ptr&) {});
    }
    const auto read_by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (read_whole < unread.size() && std::chrono::steady_clock::now() < read_by) {
      co_await yield_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(read_whole, 9u);
    EXPECT_EQ(seen, 10u);
    EXPECT_TRUE(refusals.empty());
    EXPECT_EQ(bulk->node_answers().bytes_of(slow.peer), 0u);
    stop = true;
  };
  run(io, body(), std::chrono::seconds(60));
}

}  // namespace
}  // namespace p2p::request_response
