#include "shell/bridge/http_bridge.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include "core/crypto/sodium.h"
#include "core/log/log.h"
#include "core/runtime/channel.h"
#include "core/runtime/runtime.h"
#include "shell/bridge/page_files.h"
#include "shell/bridge/socket_requests.h"

namespace quorbelle::shell {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kLogTarget = "quorbelle_desktop::bridge";
constexpr std::size_t kMaxConnections = 256;
constexpr std::size_t kHeaderLimit = 16 * 1024;
// Arguments can carry a dropped file as a data URL.
constexpr std::uint64_t kBodyLimit = 128ull * 1024 * 1024;
// A refused request's body is read only up to this (so that its client sees the
// answer); a larger one is never read: the answer goes out and the connection
// closes. Only a request whose token, Host and Origin pass may send more.
constexpr std::uint64_t kRefusedBodyLimit = 4 * 1024;
constexpr std::size_t kSocketMessageLimit = 64 * 1024;
// Events queued for one WebSocket, progress reports folded; a page that far behind
// is disconnected rather than letting the queue grow, and connects again.
constexpr std::size_t kEventQueue = 4096;
// How often a connection's idle watch looks; the limit is kept to within this.
constexpr auto kIdleCheckMax = std::chrono::milliseconds(10'000);
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

std::string random_token() {
  crypto::ensure_sodium();
  unsigned char raw[32];
  randombytes_buf(raw, sizeof raw);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : raw) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

bool same_secret(std::string_view given, std::string_view token) {
  return given.size() == token.size() && sodium_memcmp(given.data(), token.data(), token.size()) == 0;
}

// Value of `key` in a query string, undecoded (the token is hex).
std::optional<std::string_view> query_value(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    std::size_t eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == key) return pair.substr(eq + 1);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

std::optional<std::string_view> cookie_value(std::string_view cookies, std::string_view name) {
  while (!cookies.empty()) {
    std::size_t semi = cookies.find(';');
    std::string_view pair = cookies.substr(0, semi);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    std::size_t eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) return pair.substr(eq + 1);
    if (semi == std::string_view::npos) break;
    cookies.remove_prefix(semi + 1);
  }
  return std::nullopt;
}

bool is_command_name(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

class SocketSink final : public EventSink {
 public:
  SocketSink() {
    auto [tx, rx] = runtime::channel<char>(1);
    bell_ = std::move(tx);
    bell_rx_ = std::move(rx);
  }
  bool deliver(std::string message) override { return deliver_latest({}, std::move(message)); }
  bool deliver_latest(std::string key, std::string message) override {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    if (!queue_.push(std::move(key), std::move(message))) {
      // Too far behind even with its progress reports folded: end the stream, so
      // the writer stops and the socket closes; the page connects again.
      closed_ = true;
      bell_.reset();
      return false;
    }
    // A full bell already has the writer coming.
    (void)bell_.try_send('\0');
    return true;
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    bell_.reset();
  }
  // The next queued message; none once closed, even with messages left.
  std::optional<std::string> next() {
    std::lock_guard lock(mutex_);
    if (closed_) return std::nullopt;
    return queue_.pop();
  }
  // Waits until something may be queued; false once closed.
  runtime::Task<bool> wait() {
    auto rung = co_await bell_rx_.recv();
    co_return static_cast<bool>(rung);
  }

 private:
  std::mutex mutex_;
  EventQueue queue_{kEventQueue};
  bool closed_ = false;
  runtime::Sender<char> bell_;
  runtime::Receiver<char> bell_rx_;
};

// One accepted socket; lives on its own strand. stop() closes it from outside.
struct Connection {
  explicit Connection(tcp::socket s) : http(std::move(s)) {}
  beast::tcp_stream http;
  std::optional<websocket::stream<beast::tcp_stream>> ws;
  // The idle limit of the HTTP phase. A timer per read and write (the stream's own
  // expiry) costs two more completions per operation, and on the shared runtime's
  // threads each completion wakes a thread: it doubled the round trip of a trivial
  // command. One watch per connection reads these instead. Touched only on the
  // connection's strand.
  std::chrono::steady_clock::time_point op_started{};
  bool op_in_flight = false;
  bool watched = true;  // false once the socket speaks WebSocket, which has its own timeouts
  void begin_op() {
    op_started = std::chrono::steady_clock::now();
    op_in_flight = true;
  }
  void end_op() { op_in_flight = false; }
  void close() {
    beast::error_code ec;
    if (ws) {
      beast::get_lowest_layer(*ws).socket().close(ec);
    } else {
      http.socket().close(ec);
    }
  }
};

}  // namespace

std::string page_security_policy(std::string_view self, std::string_view connect_extra,
                                 std::uint16_t media_server_port) {
  std::string media;
  if (media_server_port != 0) media = fmt::format(" http://localhost:{0} http://127.0.0.1:{0}", media_server_port);
  std::string connect(connect_extra.empty() ? "" : " ");
  connect += connect_extra;
  return fmt::format(
      "default-src {0}; script-src {0}; style-src {0} 'unsafe-inline'; img-src {0} data: blob:{2}; "
      "media-src {0} blob:{2}; connect-src {0}{1}{2}; worker-src {0} blob:; font-src {0} data:; "
      "object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'",
      self, connect, media);
}

std::string content_security_policy(std::uint16_t bridge_port, std::uint16_t media_server_port) {
  return page_security_policy(fmt::format("'self' http://127.0.0.1:{0} http://localhost:{0}", bridge_port),
                              fmt::format("ws://127.0.0.1:{0} ws://localhost:{0}", bridge_port), media_server_port);
}

struct HttpBridge::Impl : std::enable_shared_from_this<Impl> {
  Impl(runtime::Executor ex, InvokeHandler h, EventHub& events, HttpBridgeOptions opts)
      : executor(std::move(ex)),
        acceptor(asio::make_strand(executor)),
        handler(std::move(h)),
        options(std::move(opts)),
        hub(&events) {}

  runtime::Executor executor;
  tcp::acceptor acceptor;
  InvokeHandler handler;
  HttpBridgeOptions options;
  std::uint16_t port = 0;
  std::string csp;
  std::string cookie_name;
  std::atomic<bool> stopped{false};

  std::mutex mutex;  // guards connections and lane_load
  std::uint64_t next_connection = 0;
  std::map<std::uint64_t, std::shared_ptr<Connection>> connections;
  std::vector<std::size_t> lane_load;  // open connections per lane of options.lanes

  // The lane with the fewest open connections (the first of them on a tie).
  std::size_t quietest_lane() {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(std::min_element(lane_load.begin(), lane_load.end()) - lane_load.begin());
  }

  // The connections reach the hub only through the calls below. The owner may
  // destroy the hub as soon as the bridge is gone, while the connections' tasks
  // are still winding down on their strands, so stop() drops every subscription
  // the bridge made and detaches the hub before it returns.
  std::mutex hub_mutex;
  EventHub* hub;                     // null once stopped
  std::set<const EventSink*> sinks;  // the event sockets' sinks, for stop()

  // False once stopped: the socket must not listen any more.
  bool attach_sink(const EventSink* sink) {
    std::lock_guard lock(hub_mutex);
    if (hub == nullptr) return false;
    sinks.insert(sink);
    return true;
  }
  void detach_sink(const EventSink* sink) {
    std::lock_guard lock(hub_mutex);
    if (sinks.erase(sink) != 0 && hub != nullptr) hub->drop_sink(sink);
  }
  bool subscribe(std::string event, const std::shared_ptr<SocketSink>& sink,
                 const std::function<void(std::uint64_t)>& registered) {
    std::lock_guard lock(hub_mutex);
    if (hub == nullptr) return false;
    hub->subscribe(std::move(event), sink, registered);
    return true;
  }
  void unsubscribe(std::string_view event, std::uint64_t sub_id, const EventSink* sink) {
    std::lock_guard lock(hub_mutex);
    if (hub != nullptr) hub->unsubscribe(event, sub_id, sink);
  }

  void stop() {
    if (stopped.exchange(true)) return;
    {
      std::lock_guard lock(hub_mutex);
      for (const EventSink* sink : sinks) hub->drop_sink(sink);
      sinks.clear();
      hub = nullptr;
    }
    asio::post(acceptor.get_executor(), [self = shared_from_this()] {
      beast::error_code ec;
      self->acceptor.close(ec);
    });
    std::lock_guard lock(mutex);
    for (auto& entry : connections) {
      auto conn = entry.second;
      asio::post(conn->http.get_executor(), [conn] { conn->close(); });
    }
  }

  runtime::Task<void> accept_loop() {
    auto self = shared_from_this();
    for (;;) {
      // A lane is one thread, a strand already.
      std::optional<std::size_t> lane;
      runtime::Executor home;
      if (options.lanes.empty()) {
        home = asio::make_strand(executor);
      } else {
        lane = quietest_lane();
        home = options.lanes[*lane];
      }
      auto [ec, socket] = co_await acceptor.async_accept(home, kUse);
      if (ec) {
        if (stopped || ec == asio::error::operation_aborted) co_return;
        log::warn(kLogTarget, "page bridge accept failed: {}", ec.message());
        continue;
      }
      auto conn = std::make_shared<Connection>(std::move(socket));
      std::uint64_t id;
      {
        std::lock_guard lock(mutex);
        if (connections.size() >= kMaxConnections || stopped) {
          conn->close();
          continue;
        }
        id = next_connection++;
        connections.emplace(id, conn);
        if (lane) ++lane_load[*lane];
      }
      runtime::spawn_on(home, serve(conn, id, lane));
    }
  }

  runtime::Task<void> serve(std::shared_ptr<Connection> conn, std::uint64_t id, std::optional<std::size_t> lane) {
    auto self = shared_from_this();
    co_await (serve_http(*conn) || watch_idle(*conn));
    conn->close();
    std::lock_guard lock(mutex);
    connections.erase(id);
    if (lane) --lane_load[*lane];
  }

  bool host_is_ours(std::string_view host) const {
    return host == fmt::format("127.0.0.1:{}", port) || host == fmt::format("localhost:{}", port);
  }
  bool origin_is_ours(std::string_view origin) const {
    return origin == fmt::format("http://127.0.0.1:{}", port) || origin == fmt::format("http://localhost:{}", port);
  }

  // Empty when the request may go on; else the refusal's status and text.
  std::optional<std::pair<http::status, std::string>> refuse(const http::request<http::string_body>& req,
                                                             bool& token_from_query) const {
    std::size_t hosts = 0, origins = 0;
    bool host_ok = false, origin_ok = true;
    for (const auto& field : req) {
      if (field.name() == http::field::host) {
        ++hosts;
        host_ok = host_is_ours(field.value());
      } else if (field.name() == http::field::origin) {
        ++origins;
        origin_ok = origin_is_ours(field.value());
      }
    }
    if (hosts != 1 || !host_ok) return std::pair{http::status::forbidden, std::string("host not allowed")};
    if (origins > 1 || !origin_ok) return std::pair{http::status::forbidden, std::string("origin not allowed")};

    std::string_view target = req.target();
    std::size_t q = target.find('?');
    std::string_view query = q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
    token_from_query = false;
    auto header = req.find(kTokenHeader);
    if (header != req.end() && same_secret(header->value(), options.token)) return std::nullopt;
    if (auto v = query_value(query, "token"); v && same_secret(*v, options.token)) {
      token_from_query = true;
      return std::nullopt;
    }
    for (auto it = req.find(http::field::cookie); it != req.end() && it->name() == http::field::cookie; ++it) {
      if (auto v = cookie_value(it->value(), cookie_name); v && same_secret(*v, options.token)) return std::nullopt;
    }
    return std::pair{http::status::unauthorized, std::string("missing or wrong token")};
  }

  template <class Body>
  void common_fields(http::response<Body>& res) const {
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    res.set("Referrer-Policy", "no-referrer");
  }

  http::response<http::string_body> text_response(const http::request<http::string_body>& req, http::status status,
                                                  std::string content_type, std::string body) const {
    http::response<http::string_body> res{status, req.version()};
    res.set(http::field::content_type, content_type);
    common_fields(res);
    res.keep_alive(req.keep_alive());
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
  }

  runtime::Task<http::response<http::string_body>> invoke(const http::request<http::string_body>& req,
                                                          std::string_view name) {
    auto reply_json = [&](http::status status, const nlohmann::json& body) {
      return text_response(req, status, "application/json", body.dump());
    };
    if (req.method() != http::verb::post) {
      co_return reply_json(http::status::method_not_allowed, {{"err", "invoke takes POST"}});
    }
    if (!is_command_name(name)) {
      co_return reply_json(http::status::not_found, {{"err", fmt::format("command {} not found", std::string(name).substr(0, 128))}});
    }
    std::string args = req.body();
    if (args.empty() || args == "null") args = "{}";
    // Only an object reaches the dispatcher; it decodes the keys itself.
    nlohmann::json parsed = nlohmann::json::parse(args, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
      co_return reply_json(http::status::bad_request,
                           {{"err", fmt::format("arguments of {} must be one JSON object", name)}});
    }
    CommandReply reply = co_await handler(std::string(name), std::move(args));
    if (reply.ok) {
      std::string body = "{\"ok\":";
      body += reply.text.empty() ? "null" : reply.text;
      body += '}';
      co_return text_response(req, http::status::ok, "application/json", std::move(body));
    }
    co_return reply_json(http::status::ok, {{"err", reply.text}});
  }

  http::response<http::string_body> page(const http::request<http::string_body>& req, std::string_view path,
                                         bool token_from_query) const {
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      return text_response(req, http::status::method_not_allowed, "text/plain", "method not allowed");
    }
    PageFile file = find_page_file(path);
    http::response<http::string_body> res = text_response(req, http::status::ok, std::string(file.content_type),
                                                          std::string(file.bytes));
    res.set("Content-Security-Policy", csp);
    if (token_from_query) {
      res.set(http::field::set_cookie,
              fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", cookie_name, options.token));
    }
    if (req.method() == http::verb::head) {
      res.body().clear();
      res.content_length(file.bytes.size());
    }
    return res;
  }

  // Ends the connection when a read or write of the HTTP phase has waited longer
  // than the idle limit. Runs beside serve_http until that ends it (its return
  // would end the connection), so after an upgrade to WebSocket it only waits.
  runtime::Task<void> watch_idle(Connection& conn) {
    const auto limit = options.idle_limit;
    const auto period =
        std::min<std::chrono::milliseconds>(kIdleCheckMax, std::max(limit / 8, std::chrono::milliseconds(1)));
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      if (conn.watched) {
        timer.expires_after(period);
      } else {
        timer.expires_at(asio::steady_timer::time_point::max());
      }
      auto [ec] = co_await timer.async_wait(kUse);
      if (ec) co_return;
      if (conn.watched && conn.op_in_flight && std::chrono::steady_clock::now() - conn.op_started >= limit) {
        conn.close();
        co_return;
      }
    }
  }

  runtime::Task<void> answer_too_large(Connection& conn) {
    http::response<http::string_body> res{http::status::payload_too_large, 11};
    res.keep_alive(false);
    res.body() = "request too large";
    res.prepare_payload();
    conn.begin_op();
    co_await http::async_write(conn.http, res, kUse);
    conn.end_op();
  }

  runtime::Task<void> serve_http(Connection& conn) {
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(kHeaderLimit);
      parser.body_limit(kBodyLimit);
      // The head alone decides whether the request may go on: a body is read
      // only for a request that may send it.
      conn.begin_op();
      auto [hec, hn] = co_await http::async_read_header(conn.http, buffer, parser, kUse);
      conn.end_op();
      if (hec) {
        if (hec == http::error::header_limit || hec == http::error::body_limit) co_await answer_too_large(conn);
        co_return;
      }
      bool token_from_query = false;
      std::optional<std::pair<http::status, std::string>> refusal = refuse(parser.get(), token_from_query);
      bool read_body = !parser.is_done();
      if (refusal && read_body) {
        const auto length = parser.content_length();
        read_body = !parser.chunked() && length && *length <= kRefusedBodyLimit;
      }
      if (read_body) {
        conn.begin_op();
        auto [ec, n] = co_await http::async_read(conn.http, buffer, parser, kUse);
        conn.end_op();
        if (ec) {
          if (ec == http::error::body_limit) co_await answer_too_large(conn);
          co_return;
        }
      }
      http::request<http::string_body> req = parser.release();
      std::optional<http::response<http::string_body>> res;
      if (refusal) {
        res = text_response(req, refusal->first, "text/plain", refusal->second);
        res->keep_alive(false);
      } else {
        std::string_view target = req.target();
        std::string_view path = target.substr(0, target.find('?'));
        if (path == "/events" && websocket::is_upgrade(req)) {
          co_await serve_events(conn, std::move(req));
          co_return;
        }
        if (path.starts_with("/invoke/")) {
          res = co_await invoke(req, path.substr(8));
        } else {
          res = page(req, path, token_from_query);
        }
      }
      bool keep = res->keep_alive();
      conn.begin_op();
      auto [wec, written] = co_await http::async_write(conn.http, *res, kUse);
      conn.end_op();
      if (wec || !keep || stopped) co_return;
    }
  }

  runtime::Task<void> serve_events(Connection& conn, http::request<http::string_body> req) {
    conn.watched = false;
    conn.http.expires_never();
    conn.ws.emplace(std::move(conn.http));
    auto& ws = *conn.ws;
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws.read_message_max(kSocketMessageLimit);
    ws.text(true);
    auto [ec] = co_await ws.async_accept(req, kUse);
    if (ec) co_return;
    auto sink = std::make_shared<SocketSink>();
    if (!attach_sink(sink.get())) co_return;
    co_await (read_requests(ws, sink) || write_events(ws, *sink));
    detach_sink(sink.get());
    sink->close();
  }

  runtime::Task<void> read_requests(websocket::stream<beast::tcp_stream>& ws, std::shared_ptr<SocketSink> sink) {
    beast::flat_buffer buffer;
    for (;;) {
      buffer.clear();
      auto [ec, n] = co_await ws.async_read(buffer, kUse);
      if (ec) co_return;
      SocketRequest request = parse_socket_request(beast::buffers_to_string(buffer.data()));
      if (request.kind == SocketRequest::Kind::kListen) {
        bool queued = true;
        bool open = subscribe(request.event, sink, [&](std::uint64_t sub_id) {
          queued = sink->deliver(nlohmann::json{{"listening", sub_id}, {"seq", request.seq}}.dump());
        });
        if (!open || !queued) co_return;
      } else if (request.kind == SocketRequest::Kind::kUnlisten) {
        unsubscribe(request.event, request.id, sink.get());
      } else {
        if (!sink->deliver(nlohmann::json{{"error", request.error}}.dump())) co_return;
      }
    }
  }

  runtime::Task<void> write_events(websocket::stream<beast::tcp_stream>& ws, SocketSink& sink) {
    for (bool open = true; open;) {
      while (std::optional<std::string> next = sink.next()) {
        auto [ec, n] = co_await ws.async_write(asio::buffer(*next), kUse);
        if (ec) {
          open = false;
          break;
        }
      }
      if (open) open = co_await sink.wait();
    }
    // The queue overflowed or the bridge stopped: the reader must not wait on.
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
  }
};

HttpBridge::HttpBridge(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpBridge::~HttpBridge() { stop(); }

Result<std::unique_ptr<HttpBridge>> HttpBridge::start(runtime::Executor executor, InvokeHandler handler,
                                                      EventHub& hub, HttpBridgeOptions options) {
  if (options.token.empty()) options.token = random_token();
  auto impl = std::make_shared<Impl>(executor, std::move(handler), hub, std::move(options));
  beast::error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), impl->options.port);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return io_error(fmt::format("page bridge cannot listen on 127.0.0.1:{}: {}", impl->options.port, ec.message()));
  impl->port = impl->acceptor.local_endpoint().port();
  impl->csp = content_security_policy(impl->port, impl->options.media_server_port);
  impl->cookie_name = fmt::format("quorbelle_token_{}", impl->port);
  impl->lane_load.assign(impl->options.lanes.size(), 0);
  runtime::spawn_on(impl->acceptor.get_executor(), impl->accept_loop());
  return std::unique_ptr<HttpBridge>(new HttpBridge(std::move(impl)));
}

std::uint16_t HttpBridge::port() const { return impl_->port; }
const std::string& HttpBridge::token() const { return impl_->options.token; }
std::string HttpBridge::url() const { return fmt::format("http://127.0.0.1:{}/?token={}", impl_->port, impl_->options.token); }
void HttpBridge::stop() { impl_->stop(); }

}  // namespace quorbelle::shell
