#include "shell/bridge/http_bridge.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/runtime/clock.h"
#include "core/runtime/lanes.h"
#include "core/runtime/notify.h"
#include "core/runtime/runtime.h"

namespace quorbelle::shell {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;

// The commands of these tests; the product's come from the dispatcher.
struct TestCommands {
  runtime::Notify release;
  std::atomic<int> arrived{0};
  InvokeHandler handler() {
    return [this](std::string name, std::string args) -> runtime::Task<CommandReply> {
      if (name == "echo") co_return CommandReply::value(args);
      if (name == "nothing") co_return CommandReply::value("null");
      if (name == "fail") co_return CommandReply::error("Solo el creador puede eliminar el grupo");
      if (name == "wait_release") {
        Status st = co_await release.notified();
        co_return CommandReply::value(st ? "\"released\"" : "\"closed\"");
      }
      if (name == "slow") {
        co_await runtime::sleep(std::chrono::milliseconds(900));
        co_return CommandReply::value("\"late\"");
      }
      if (name == "rendezvous") {
        // Holds its thread, as a command's synchronous store query does, until a
        // second call has arrived too.
        ++arrived;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (arrived < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        co_return CommandReply::value(arrived >= 2 ? "\"met\"" : "\"alone\"");
      }
      if (name == "release") {
        release.notify_waiters();
        co_return CommandReply::value("true");
      }
      co_return CommandReply::error("Command " + name + " not found");
    };
  }
};

// Every test runs twice: with the connections on strands of the shared threads,
// and with each connection on a lane of its own (as the application serves them).
class HttpBridgeTest : public ::testing::TestWithParam<bool> {
 protected:
  // `base` with the lanes of this run.
  HttpBridgeOptions with_lanes(HttpBridgeOptions base) const {
    if (GetParam()) base.lanes = lanes_;
    return base;
  }

  void SetUp() override {
    auto started = HttpBridge::start(rt_.executor(), commands_.handler(), hub_, with_lanes({.media_server_port = 4321}));
    ASSERT_TRUE(started) << started.error().message();
    bridge_ = std::move(*started);
    host_ = "127.0.0.1:" + std::to_string(bridge_->port());
  }
  void TearDown() override {
    if (bridge_) bridge_->stop();
  }

  struct Reply {
    unsigned status = 0;
    std::string body;
    http::response<http::string_body> raw;
  };

  // One request on a fresh connection; `fields` may replace Host or add Origin.
  Reply request(http::verb verb, std::string target, std::string body,
                std::vector<std::pair<std::string, std::string>> fields, bool with_token = true) {
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), bridge_->port()));
    http::request<http::string_body> req{verb, target, 11};
    req.set(http::field::host, host_);
    if (with_token) req.set(kTokenHeader, bridge_->token());
    for (auto& [k, v] : fields) req.set(k, v);
    req.body() = std::move(body);
    req.prepare_payload();
    http::write(stream, req);
    beast::flat_buffer buf;
    Reply r;
    http::read(stream, buf, r.raw);
    r.status = r.raw.result_int();
    r.body = r.raw.body();
    return r;
  }
  Reply invoke(std::string name, std::string args) {
    return request(http::verb::post, "/invoke/" + name, std::move(args), {});
  }

  std::unique_ptr<websocket::stream<tcp::socket>> open_events() { return open_events(*bridge_); }
  std::unique_ptr<websocket::stream<tcp::socket>> open_events(const HttpBridge& bridge) {
    auto ws = std::make_unique<websocket::stream<tcp::socket>>(io_);
    ws->next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), bridge.port()));
    std::string host = "127.0.0.1:" + std::to_string(bridge.port());
    ws->set_option(websocket::stream_base::decorator([&bridge, host](websocket::request_type& req) {
      req.set(kTokenHeader, bridge.token());
      req.set(http::field::origin, "http://" + host);
    }));
    ws->handshake(host, "/events");
    return ws;
  }
  static nlohmann::json read_json(websocket::stream<tcp::socket>& ws) {
    beast::flat_buffer buf;
    ws.read(buf);
    return nlohmann::json::parse(beast::buffers_to_string(buf.data()));
  }
  static std::uint64_t listen(websocket::stream<tcp::socket>& ws, std::string event, int seq) {
    ws.write(asio::buffer(nlohmann::json{{"listen", event}, {"seq", seq}}.dump()));
    nlohmann::json ack = read_json(ws);
    EXPECT_EQ(ack["seq"], seq);
    return ack["listening"].get<std::uint64_t>();
  }
  void wait_for_subscriptions(std::size_t n) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (hub_.subscription_count() != n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    ASSERT_EQ(hub_.subscription_count(), n);
  }

  runtime::Runtime rt_{2, 2};
  std::vector<runtime::Executor> lanes_ = runtime::start_lanes(rt_, 2);
  TestCommands commands_;
  EventHub hub_;
  std::unique_ptr<HttpBridge> bridge_;
  std::string host_;
  asio::io_context io_;
};

TEST_P(HttpBridgeTest, InvokeRoundTrip) {
  struct Case {
    std::string name, args;
    unsigned status;
    std::string body;
  } cases[] = {
      {"echo", R"({"groupId":"ab","n":[1,2]})", 200, R"({"ok":{"groupId":"ab","n":[1,2]}})"},
      {"echo", "", 200, R"({"ok":{}})"},
      {"echo", "null", 200, R"({"ok":{}})"},
      {"nothing", "{}", 200, R"({"ok":null})"},
      {"fail", "{}", 200, R"({"err":"Solo el creador puede eliminar el grupo"})"},
      {"no_such", "{}", 200, R"({"err":"Command no_such not found"})"},
      {"echo", "[1]", 400, R"({"err":"arguments of echo must be one JSON object"})"},
      {"echo", "{bad", 400, R"({"err":"arguments of echo must be one JSON object"})"},
      {"bad-name", "{}", 404, R"({"err":"command bad-name not found"})"},
  };
  for (const Case& c : cases) {
    Reply r = invoke(c.name, c.args);
    EXPECT_EQ(r.status, c.status) << c.name << " " << c.args;
    EXPECT_EQ(r.body, c.body) << c.name << " " << c.args;
    EXPECT_EQ(r.raw[http::field::content_type], "application/json");
  }
  EXPECT_EQ(request(http::verb::get, "/invoke/echo", "", {}).status, 405u);
}

TEST_P(HttpBridgeTest, CallsRunConcurrently) {
  // "release" wakes only a call already waiting, so the waiter can only finish if
  // it was in flight while later calls were answered.
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    EXPECT_EQ(invoke("wait_release", "{}").body, R"({"ok":"released"})");
    done = true;
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done && std::chrono::steady_clock::now() < deadline) {
    EXPECT_EQ(invoke("release", "{}").body, R"({"ok":true})");
  }
  waiter.join();
  EXPECT_TRUE(done);
}

TEST_P(HttpBridgeTest, CommandsHoldingTheirThreadOnTwoConnectionsRunAtOnce) {
  std::string first;
  std::thread other([&] { first = invoke("rendezvous", "{}").body; });
  EXPECT_EQ(invoke("rendezvous", "{}").body, R"({"ok":"met"})");
  other.join();
  EXPECT_EQ(first, R"({"ok":"met"})");
}

TEST_P(HttpBridgeTest, Refusals) {
  std::string port = std::to_string(bridge_->port());
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::string>> fields;
    bool token;
    unsigned status;
  } cases[] = {
      {"no token", {}, false, 401},
      {"wrong token", {{"X-Quorbelle-Token", std::string(64, '0')}}, true, 401},
      {"short token", {{"X-Quorbelle-Token", bridge_->token().substr(0, 10)}}, true, 401},
      {"rebound host", {{"Host", "evil.example:" + port}}, true, 403},
      {"other port host", {{"Host", "127.0.0.1:1"}}, true, 403},
      {"other origin", {{"Origin", "http://evil.example"}}, true, 403},
      {"other local page", {{"Origin", "http://127.0.0.1:1"}}, true, 403},
      {"null origin", {{"Origin", "null"}}, true, 403},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(request(http::verb::post, "/invoke/echo", "{}", c.fields, c.token).status, c.status) << c.what;
    EXPECT_EQ(request(http::verb::get, "/", "", c.fields, c.token).status, c.status) << c.what;
  }
  // A refused request never reaches the command.
  EXPECT_EQ(request(http::verb::post, "/invoke/release", "{}", {}, false).body, "missing or wrong token");
  // Our own origin under either loopback name passes.
  EXPECT_EQ(request(http::verb::post, "/invoke/nothing", "{}", {{"Origin", "http://localhost:" + port}}).status, 200u);
  EXPECT_EQ(request(http::verb::post, "/invoke/nothing", "{}", {{"Host", "localhost:" + port}}).status, 200u);
}

// A request that may not go on is answered from its head: its body is never
// read (before, up to 128 MiB of it was read into memory first, from any local
// program). The client sends only the head and a little of a 120 MiB body and
// gets its refusal; the connection then closes.
TEST_P(HttpBridgeTest, RefusedRequestsAreAnsweredBeforeTheirBody) {
  const std::string port = std::to_string(bridge_->port());
  struct Case {
    std::string what;
    std::string fields;
    unsigned status;
  } cases[] = {
      {"no token", "Host: " + host_ + "\r\nContent-Length: 125829120\r\n", 401},
      {"wrong token", "Host: " + host_ + "\r\nX-Quorbelle-Token: " + std::string(64, '0') + "\r\nContent-Length: 125829120\r\n",
       401},
      {"chunked, no token", "Host: " + host_ + "\r\nTransfer-Encoding: chunked\r\n", 401},
      {"rebound host", "Host: evil.example:" + port + "\r\nX-Quorbelle-Token: " + bridge_->token() +
                           "\r\nContent-Length: 125829120\r\n",
       403},
      {"other origin", "Host: " + host_ + "\r\nOrigin: http://evil.example\r\nX-Quorbelle-Token: " + bridge_->token() +
                           "\r\nContent-Length: 125829120\r\n",
       403},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), bridge_->port()));
    const std::string head = "POST /invoke/echo HTTP/1.1\r\n" + c.fields + "\r\n";
    asio::write(stream.socket(), asio::buffer(head));
    asio::write(stream.socket(), asio::buffer(std::string(1024, 'a')));
    stream.expires_after(std::chrono::seconds(5));
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    beast::error_code ec;
    http::read(stream, buf, res, ec);
    EXPECT_FALSE(ec) << c.what << ": " << ec.message();
    EXPECT_EQ(res.result_int(), c.status) << c.what;
    EXPECT_FALSE(res.keep_alive()) << c.what;
    // Nothing more comes: the connection ends.
    char byte = 0;
    stream.expires_after(std::chrono::seconds(5));
    stream.read_some(asio::buffer(&byte, 1), ec);
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << c.what << ": " << ec.message();
  }
  // The command was never reached, and the bridge still serves.
  EXPECT_EQ(invoke("echo", R"({"x":1})").status, 200u);
}

TEST_P(HttpBridgeTest, WebSocketNeedsTokenAndOwnOrigin) {
  auto try_open = [&](bool token, std::string origin, std::string host) {
    websocket::stream<tcp::socket> ws(io_);
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), bridge_->port()));
    ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
      if (token) req.set(kTokenHeader, bridge_->token());
      req.set(http::field::origin, origin);
    }));
    websocket::response_type res;
    beast::error_code ec;
    ws.handshake(res, host, "/events", ec);
    return res.result_int();
  };
  std::string own = "http://" + host_;
  EXPECT_EQ(try_open(false, own, host_), 401u);
  EXPECT_EQ(try_open(true, "http://evil.example", host_), 403u);
  EXPECT_EQ(try_open(true, own, "evil.example:" + std::to_string(bridge_->port())), 403u);
  EXPECT_EQ(try_open(true, own, host_), 101u);
}

TEST_P(HttpBridgeTest, PageFilesWithPolicyAndTokenCookie) {
  Reply first = request(http::verb::get, "/?token=" + bridge_->token(), "", {}, false);
  ASSERT_EQ(first.status, 200u);
  EXPECT_NE(first.body.find("id=\"app\""), std::string::npos);
  EXPECT_EQ(first.raw[http::field::content_type], "text/html; charset=utf-8");
  std::string csp(first.raw["Content-Security-Policy"]);
  EXPECT_EQ(csp, content_security_policy(bridge_->port(), 4321));
  EXPECT_NE(csp.find("media-src 'self' http://127.0.0.1:" + std::to_string(bridge_->port())), std::string::npos);
  EXPECT_NE(csp.find("http://localhost:4321"), std::string::npos);
  EXPECT_EQ(csp.find("*"), std::string::npos);
  std::string cookie(first.raw[http::field::set_cookie]);
  std::string name = "quorbelle_token_" + std::to_string(bridge_->port());
  EXPECT_EQ(cookie, name + "=" + bridge_->token() + "; Path=/; HttpOnly; SameSite=Strict");

  // The cookie alone lets the page's later requests through: its script module,
  // whose name the bundler gives each build.
  const std::size_t src = first.body.find("src=\"/assets/");
  ASSERT_NE(src, std::string::npos) << first.body;
  const std::string script = first.body.substr(src + 5, first.body.find('"', src + 5) - (src + 5));
  Reply later = request(http::verb::get, script, "", {{"Cookie", "a=b; " + name + "=" + bridge_->token()}}, false);
  EXPECT_EQ(later.status, 200u);
  EXPECT_EQ(later.raw[http::field::content_type], "text/javascript; charset=utf-8");
  EXPECT_EQ(request(http::verb::get, script, "", {{"Cookie", "quorbelle_token_1=" + bridge_->token()}}, false).status,
            401u);
  // Unknown paths answer the page.
  EXPECT_NE(request(http::verb::get, "/settings/nodes", "", {}).body.find("id=\"app\""), std::string::npos);
  EXPECT_EQ(request(http::verb::delete_, "/", "", {}).status, 405u);
}

TEST_P(HttpBridgeTest, ListenEventsInOrderAndUnsubscribe) {
  auto a = open_events();
  auto b = open_events();
  std::uint64_t ia = listen(*a, "new-message", 1);
  std::uint64_t ib = listen(*b, "new-message", 1);
  std::uint64_t ib2 = listen(*b, "peers-changed", 2);
  EXPECT_NE(ia, ib);
  for (int i = 0; i < 50; ++i) hub_.emit("new-message", std::to_string(i));
  hub_.emit("peers-changed", "3");
  for (int i = 0; i < 50; ++i) {
    nlohmann::json ea = read_json(*a);
    EXPECT_EQ(ea, (nlohmann::json{{"event", "new-message"}, {"id", ia}, {"payload", i}}));
    EXPECT_EQ(read_json(*b), (nlohmann::json{{"event", "new-message"}, {"id", ib}, {"payload", i}}));
  }
  EXPECT_EQ(read_json(*b), (nlohmann::json{{"event", "peers-changed"}, {"id", ib2}, {"payload", 3}}));

  // Unsubscribing another connection's id does nothing; its own id drops it.
  b->write(asio::buffer(nlohmann::json{{"unlisten", "new-message"}, {"id", ia}}.dump()));
  b->write(asio::buffer(nlohmann::json{{"unlisten", "new-message"}, {"id", ib}}.dump()));
  wait_for_subscriptions(2);
  hub_.emit("new-message", "\"sync\"");
  hub_.emit("peers-changed", "4");
  EXPECT_EQ(read_json(*a)["payload"], "sync");
  EXPECT_EQ(read_json(*b)["payload"], 4);

  // Bad requests get an error and keep the connection.
  a->write(asio::buffer(std::string("not json")));
  EXPECT_EQ(read_json(*a)["error"], "request is not a JSON object");
  a->write(asio::buffer(std::string(R"({"listen":5})")));
  EXPECT_EQ(read_json(*a)["error"], "expected listen or unlisten");

  // A closed connection loses its subscriptions.
  b->close(websocket::close_code::normal);
  wait_for_subscriptions(1);
}

// A page that reads slower than the node reports progress: the reports fold in
// the bridge's queue, so the page stays subscribed and gets every other event and
// the latest report of each download, however many came meanwhile.
TEST_P(HttpBridgeTest, ProgressForAReaderThatFallsBehindFolds) {
  auto ws = open_events();
  std::uint64_t progress = listen(*ws, "media-progress", 1);
  std::uint64_t messages = listen(*ws, "new-message", 2);
  // 1 KiB reports: unread, the two sockets' buffers (4 MiB sending, 128 KiB
  // receiving) hold some 4,000 of them, well short of the 12,000 sent.
  const std::string pad(1024, 'x');
  const int reports = 6000;
  auto report = [&](const char* cid, int n) {
    return std::string("{\"cid\":\"") + cid + "\",\"bytes_received\":" + std::to_string(n) + ",\"pad\":\"" + pad + "\"}";
  };
  for (int i = 0; i < reports; ++i) {
    hub_.emit("media-progress", report("a", i));
    hub_.emit("media-progress", report("b", i));
    if (i % 60 == 0) hub_.emit("new-message", std::to_string(i / 60));
  }
  EXPECT_EQ(hub_.subscription_count(), 2u);  // 12,100 events, 4,096 places: still there
  hub_.emit("new-message", "\"end\"");
  std::vector<nlohmann::json> got_messages;
  int last_a = -1, last_b = -1;
  std::size_t read = 0;
  for (;;) {
    nlohmann::json e = read_json(*ws);
    ++read;
    if (e["event"] == "new-message") {
      EXPECT_EQ(e["id"], messages);
      if (e["payload"] == "end") break;
      got_messages.push_back(e["payload"]);
    } else {
      ASSERT_EQ(e["event"], "media-progress");
      EXPECT_EQ(e["id"], progress);
      int& last = e["payload"]["cid"] == "a" ? last_a : last_b;
      EXPECT_GT(e["payload"]["bytes_received"].get<int>(), last);  // never an older report after a newer one
      last = e["payload"]["bytes_received"];
    }
  }
  std::vector<nlohmann::json> want;
  for (int i = 0; i < reports / 60; ++i) want.push_back(i);
  EXPECT_EQ(got_messages, want);
  EXPECT_EQ(last_a, reports - 1);
  EXPECT_EQ(last_b, reports - 1);
  EXPECT_LT(read, std::size_t{reports});  // under half of the 12,000 reports
}

// Past the queue with events that do not fold, the socket closes (the page then
// connects again); a new connection subscribes and gets events as before.
TEST_P(HttpBridgeTest, ReaderFarBehindIsClosedAndMayComeBack) {
  auto ws = open_events();
  listen(*ws, "new-message", 1);
  const std::string pad(4096, 'x');
  for (int i = 0; i < 6000 && hub_.subscription_count() != 0; ++i) hub_.emit("new-message", '"' + pad + '"');
  EXPECT_EQ(hub_.subscription_count(), 0u);
  // What the sockets held, then the end of the stream.
  beast::error_code ec;
  for (int n = 0; n < 10000 && !ec; ++n) {
    beast::flat_buffer buf;
    ws->read(buf, ec);
  }
  EXPECT_TRUE(ec);

  auto again = open_events();
  std::uint64_t id = listen(*again, "new-message", 1);
  hub_.emit("new-message", "1");
  EXPECT_EQ(read_json(*again), (nlohmann::json{{"event", "new-message"}, {"id", id}, {"payload", 1}}));
}

TEST_P(HttpBridgeTest, StopClosesEverything) {
  auto a = open_events();
  listen(*a, "x", 1);
  bridge_->stop();
  // Gone at once, not when the connection's task gets round to it.
  EXPECT_EQ(hub_.subscription_count(), 0u);
  beast::flat_buffer buf;
  beast::error_code ec;
  a->read(buf, ec);
  EXPECT_TRUE(ec);
  // The listening socket closes on the acceptor's strand, just after stop().
  asio::io_context io;
  bool refused = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!refused && std::chrono::steady_clock::now() < deadline) {
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), bridge_->port()), ec);
    refused = ec.failed();
  }
  EXPECT_TRUE(refused);
}

// The idle limit ends a connection whose request does not arrive in time, but not
// one whose command runs longer than the limit, nor the page's event socket.
TEST_P(HttpBridgeTest, IdleLimitCountsOnlyWaitingForTheOtherSide) {
  auto started = HttpBridge::start(rt_.executor(), commands_.handler(), hub_,
                                   with_lanes({.idle_limit = std::chrono::milliseconds(300)}));
  ASSERT_TRUE(started) << started.error().message();
  std::unique_ptr<HttpBridge> bridge = std::move(*started);
  const std::string host = "127.0.0.1:" + std::to_string(bridge->port());
  const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), bridge->port());

  // Half a request head, then silence: closed after the limit, not before.
  asio::io_context io;
  tcp::socket stalled(io);
  stalled.connect(at);
  const std::string half = "POST /invoke/echo HTTP/1.1\r\nHost: " + host + "\r\n";
  asio::write(stalled, asio::buffer(half));
  const auto sent = std::chrono::steady_clock::now();
  char byte;
  beast::error_code ec;
  stalled.read_some(asio::buffer(&byte, 1), ec);
  const auto waited = std::chrono::steady_clock::now() - sent;
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_GE(waited, std::chrono::milliseconds(300));
  EXPECT_LT(waited, std::chrono::seconds(10));

  // A command that takes three times the limit still answers, and the connection
  // stays usable for the next call.
  beast::tcp_stream stream(io);
  stream.connect(at);
  for (std::string name : {"slow", "echo"}) {
    http::request<http::string_body> req{http::verb::post, "/invoke/" + name, 11};
    req.set(http::field::host, host);
    req.set(kTokenHeader, bridge->token());
    req.body() = "{}";
    req.prepare_payload();
    http::write(stream, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(stream, buf, res, ec);
    ASSERT_FALSE(ec) << name << ": " << ec.message();
    EXPECT_EQ(res.body(), name == "slow" ? R"({"ok":"late"})" : R"({"ok":{}})");
  }

  // The event socket lives on past the limit.
  auto ws = open_events(*bridge);
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  listen(*ws, "x", 7);
  bridge->stop();
}

TEST_P(HttpBridgeTest, HubMayGoRightAfterTheBridge) {
  // The owner destroys the hub as soon as the bridge, while pages are still
  // listening and sending: the connections winding down must not reach it.
  auto hub = std::make_unique<EventHub>();
  auto started = HttpBridge::start(rt_.executor(), commands_.handler(), *hub, with_lanes({}));
  ASSERT_TRUE(started) << started.error().message();
  std::unique_ptr<HttpBridge> bridge = std::move(*started);
  std::vector<std::unique_ptr<websocket::stream<tcp::socket>>> pages;
  for (int i = 0; i < 4; ++i) {
    pages.push_back(open_events(*bridge));
    listen(*pages.back(), "x", 0);
  }
  // Requests still on their way when the bridge goes.
  for (auto& ws : pages) {
    for (int seq = 1; seq <= 50; ++seq) ws->write(asio::buffer(nlohmann::json{{"listen", "x"}, {"seq", seq}}.dump()));
  }
  hub->emit("x", "1");
  bridge.reset();
  EXPECT_EQ(hub->subscription_count(), 0u);
  hub.reset();
  // Every page sees its socket close after its answers and events.
  for (auto& ws : pages) {
    beast::error_code ec;
    for (int n = 0; n < 200 && !ec; ++n) {
      beast::flat_buffer buf;
      ws->read(buf, ec);
    }
    EXPECT_TRUE(ec);
  }
}

INSTANTIATE_TEST_SUITE_P(Connections, HttpBridgeTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& run) {
                           return std::string(run.param ? "OnLanes" : "OnSharedThreads");
                         });

}  // namespace
}  // namespace quorbelle::shell
