/*
 * Runs a small Nostr relay inside the test process, speaking websocket over TLS. start() opens the
 * acceptor and spawns accept_loop, which spawns one serve coroutine per socket; after both
 * handshakes a session runs a reader and a writer side by side until either ends. Incoming text
 * goes to handle, which answers by queueing frames on the connection's channel, and write_loop
 * sends them. One mutex guards the stored events, connection list and settings, which the
 * coroutines share with the public methods. The coroutines hold their own reference to State, so
 * they can outlive the FakeRelay object.
 */
#include "core/nostr/testing/fake_relay.h"

#include <algorithm>
#include <map>
#include <mutex>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/runtime/channel.h"
#include "core/runtime/notify.h"
#include "core/runtime/runtime.h"

namespace quorbelle::nostr::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
// Makes each operation return its error code instead of throwing, so the loops below end with a
// plain co_return.
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

// One client. Frames are queued on `out` under State::mutex and drained by write_loop; notifying
// `stop` makes serve cancel the session.
struct Conn {
  runtime::UnboundedSender<std::string> out;
  runtime::Receiver<std::string> out_rx;
  runtime::Notify stop;
  std::map<std::string, std::vector<Filter>> subscriptions;  // under State::mutex
};

}  // namespace

struct FakeRelay::State : std::enable_shared_from_this<FakeRelay::State> {
  State(runtime::Executor ex, std::string at)
      : executor(std::move(ex)), address(std::move(at)), tls(ssl::context::tls_server) {}

  runtime::Executor executor;
  std::string address;
  ssl::context tls;
  mutable std::mutex mutex;
  // 0 lets the system pick a free port; start() writes the chosen one back, so a later start binds
  // the same port.
  std::uint16_t port = 0;
  std::shared_ptr<tcp::acceptor> acceptor;
  std::shared_ptr<runtime::Notify> stop_listening;
  std::vector<std::shared_ptr<Conn>> conns;
  std::vector<Event> events;
  std::vector<std::string> received;
  std::vector<ClientMessage> requests;
  bool stall = false;
  std::string refusal;
  // Counted before the TLS handshake, so clients that fail a handshake are included.
  std::size_t accepted = 0;

  runtime::Task<void> accept_loop(std::shared_ptr<tcp::acceptor> acc) {
    for (;;) {
      auto [ec, socket] = co_await acc->async_accept(kUse);
      if (ec) co_return;
      auto conn = std::make_shared<Conn>();
      auto [tx, rx] = runtime::unbounded_channel<std::string>();
      conn->out = std::move(tx);
      conn->out_rx = std::move(rx);
      {
        std::lock_guard lock(mutex);
        ++accepted;
      }
      runtime::spawn(executor, serve(shared_from_this(), conn, std::move(socket)));
    }
  }

  static runtime::Task<void> serve(std::shared_ptr<State> self, std::shared_ptr<Conn> conn, tcp::socket socket) {
    // Whichever side finishes first cancels the other, so a stop signal ends the session at
    // whatever it is waiting for. The lock is taken only afterwards and is never held across a
    // co_await.
    co_await (self->session(conn, std::move(socket)) || conn->stop.notified());
    std::lock_guard lock(self->mutex);
    std::erase(self->conns, conn);
  }

  runtime::Task<void> session(std::shared_ptr<Conn> conn, tcp::socket socket) {
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(beast::tcp_stream(std::move(socket)), tls);
    // Bounds the TLS handshake. The deadline is lifted below because it would otherwise also hit
    // later reads and writes on this stream.
    beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(10));
    auto [hec] = co_await ws.next_layer().async_handshake(ssl::stream_base::server, kUse);
    if (hec) co_return;
    beast::get_lowest_layer(ws).expires_never();
    auto [aec] = co_await ws.async_accept(kUse);
    if (aec) co_return;
    ws.text(true);
    // A message above 1 MiB makes async_read fail, which ends read_loop and with it the session.
    ws.read_message_max(1024 * 1024);
    {
      std::lock_guard lock(mutex);
      // Listed only after both handshakes, so broadcasts, send_raw() and open_connections() never
      // include a half-open client.
      conns.push_back(conn);
    }
    // Both loops may borrow conn and ws because this coroutine owns them and waits for both to
    // finish.
    co_await (read_loop(*conn, ws) || write_loop(*conn, ws));
    beast::get_lowest_layer(ws).close();
  }

  template <class Ws>
  runtime::Task<void> write_loop(Conn& conn, Ws& ws) {
    for (;;) {
      Result<std::string> next = co_await conn.out_rx.recv();
      if (!next) co_return;
      // The buffer only points into `next`, which must stay alive until the write completes.
      auto [ec, n] = co_await ws.async_write(asio::buffer(*next), kUse);
      if (ec) co_return;
    }
  }

  template <class Ws>
  runtime::Task<void> read_loop(Conn& conn, Ws& ws) {
    beast::flat_buffer buffer;
    for (;;) {
      // async_read appends, so without this the next message would be glued to the previous one.
      buffer.clear();
      auto [ec, n] = co_await ws.async_read(buffer, kUse);
      if (ec) co_return;
      handle(conn, beast::buffers_to_string(buffer.cdata()));
    }
  }

  // Handles one message entirely under the mutex. No event can be stored between registering a
  // subscription and queueing its EOSE, so live events come after the replay and none falls in
  // between.
  void handle(Conn& conn, std::string text) {
    std::lock_guard lock(mutex);
    // Recorded before parsing, so text that fails to parse shows up in received() too.
    received.push_back(text);
    auto msg = parse_client_message(text);
    if (!msg) {
      (void)conn.out.send(R"(["NOTICE","error: )" + msg.error().message() + "\"]");
      return;
    }
    switch (msg->type) {
      case ClientMessage::Type::kReq: {
        requests.push_back(*msg);
        // A repeated subscription id replaces the earlier filters. This happens before the stall
        // check, so a stalled subscription still gets new events through broadcast_locked.
        conn.subscriptions[msg->subscription_id] = msg->filters;
        if (stall) return;
        for (const auto& filter : msg->filters) {
          // Pointers into `events` stay valid here because the held mutex keeps the vector from
          // changing.
          std::vector<const Event*> matches;
          for (const auto& event : events) {
            if (filter.matches(event)) matches.push_back(&event);
          }
          // Newest first, ties by smaller id: (200, "b"), (100, "c"), (100, "a") come out as b, a,
          // c. The limit is applied after sorting, so it keeps the newest; a limit of 0 leaves
          // only the EOSE.
          std::sort(matches.begin(), matches.end(), [](const Event* a, const Event* b) {
            return a->created_at != b->created_at ? a->created_at > b->created_at : a->id < b->id;
          });
          if (filter.limit && matches.size() > *filter.limit) matches.resize(*filter.limit);
          for (const Event* event : matches) (void)conn.out.send(event_frame(msg->subscription_id, *event));
        }
        std::string eose = "[\"EOSE\",";
        append_json_string(eose, msg->subscription_id);
        (void)conn.out.send(eose + "]");
        return;
      }
      case ClientMessage::Type::kClose:
        conn.subscriptions.erase(msg->subscription_id);
        return;
      case ClientMessage::Type::kEvent: {
        std::string ok = "[\"OK\",";
        append_json_string(ok, msg->event.id);
        // Checked before verification, so a refused event is neither verified nor stored.
        if (!refusal.empty()) {
          ok += ",false,";
          append_json_string(ok, refusal);
          (void)conn.out.send(ok + "]");
          return;
        }
        if (auto valid = verify_event(msg->event); !valid) {
          ok += ",false,";
          append_json_string(ok, "invalid: " + valid.error().message());
          (void)conn.out.send(ok + "]");
          return;
        }
        (void)conn.out.send(ok + ",true,\"\"]");
        // The OK is already queued, so a publisher that also subscribes sees it before its own
        // event. An outdated replaceable event gets OK true as well, though it is not kept.
        store_locked(msg->event);
        return;
      }
    }
  }

  static std::string event_frame(const std::string& sub, const Event& event) {
    std::string out = "[\"EVENT\",";
    append_json_string(out, sub);
    out += ',';
    out += event_to_json(event);
    out += ']';
    return out;
  }

  // The caller must hold the mutex. Replaceable kinds keep one event per kind and pubkey: with
  // (100, "b") stored, (100, "a") replaces it, while (99, "a") or the same event again is neither
  // stored nor broadcast. Other kinds are simply appended.
  void store_locked(const Event& event) {
    if (is_replaceable_kind(event.kind)) {
      for (auto& old : events) {
        if (old.kind == event.kind && old.pubkey == event.pubkey) {
          const bool newer = event.created_at > old.created_at || (event.created_at == old.created_at && event.id < old.id);
          if (newer) old = event;
          if (newer) broadcast_locked(event);
          return;
        }
      }
    }
    events.push_back(event);
    broadcast_locked(event);
  }

  // The caller must hold the mutex. A subscription gets the event once even if several of its
  // filters match, and the publisher's own subscriptions are included.
  void broadcast_locked(const Event& event) {
    for (const auto& c : conns) {
      for (const auto& [sub, filters] : c->subscriptions) {
        if (std::any_of(filters.begin(), filters.end(), [&](const Filter& f) { return f.matches(event); })) {
          (void)c->out.send(event_frame(sub, event));
        }
      }
    }
  }
};

FakeRelay::FakeRelay(runtime::Executor executor, const TestCertificates& certs, std::string address)
    : state_(std::make_shared<State>(std::move(executor), std::move(address))) {
  // These overloads throw on unusable PEM, so a bad certificate or key surfaces in the
  // constructor, not in start().
  state_->tls.use_certificate_chain(asio::buffer(certs.cert_pem));
  state_->tls.use_private_key(asio::buffer(certs.key_pem), ssl::context::pem);
}

FakeRelay::~FakeRelay() { stop(); }

// Does nothing when already listening. The members change only after listen succeeded, so a failed
// start can be tried again.
Status FakeRelay::start() {
  std::lock_guard lock(state_->mutex);
  if (state_->acceptor) return {};
  auto acc = std::make_shared<tcp::acceptor>(state_->executor);
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(state_->address, ec);
  if (ec) return io_error("fake relay cannot listen on " + state_->address + ": " + ec.message());
  tcp::endpoint endpoint(ip, state_->port);
  acc->open(endpoint.protocol(), ec);
  // Must precede bind; it lets a restart take the same port while old connections linger in
  // TIME_WAIT.
  if (!ec) acc->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc->bind(endpoint, ec);
  if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return io_error("fake relay cannot listen: " + ec.message());
  state_->port = acc->local_endpoint().port();
  state_->acceptor = acc;
  // Every listener gets its own signal, so a stop reaches only the listener it was meant for.
  auto stop = std::make_shared<runtime::Notify>();
  state_->stop_listening = stop;
  auto self = state_;
  // The lambda captures nothing: its parameters are copied into the coroutine frame, whereas
  // captures would vanish with the temporary lambda.
  runtime::spawn(state_->executor, [](std::shared_ptr<State> s, std::shared_ptr<tcp::acceptor> a,
                                      std::shared_ptr<runtime::Notify> st) -> runtime::Task<void> {
    co_await (s->accept_loop(a) || st->notified());
    boost::system::error_code ignored;
    a->close(ignored);
  }(self, acc, stop));
  return {};
}

// Takes the signal out under the lock, so a second stop finds none and only drops connections. The
// acceptor is closed by the coroutine spawned in start() once it sees the signal.
void FakeRelay::stop() {
  std::shared_ptr<runtime::Notify> stop;
  {
    std::lock_guard lock(state_->mutex);
    stop = std::move(state_->stop_listening);
    state_->acceptor.reset();
  }
  if (stop) stop->notify_one();
  drop_connections();
}

// Notifies from a copy, outside the lock that serve needs to remove its entry. Entries disappear
// as the serve coroutines finish, so open_connections() may drop only later.
void FakeRelay::drop_connections() {
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lock(state_->mutex);
    conns = state_->conns;
  }
  for (auto& c : conns) c->stop.notify_one();
}

// 0 until the first successful start; kept after a stop.
std::uint16_t FakeRelay::port() const {
  std::lock_guard lock(state_->mutex);
  return state_->port;
}

std::string FakeRelay::url() const { return "wss://" + state_->address + ":" + std::to_string(port()); }

void FakeRelay::store(const Event& event) {
  std::lock_guard lock(state_->mutex);
  state_->store_locked(event);
}

std::vector<Event> FakeRelay::stored() const {
  std::lock_guard lock(state_->mutex);
  return state_->events;
}

void FakeRelay::set_stall(bool stall) {
  std::lock_guard lock(state_->mutex);
  state_->stall = stall;
}

void FakeRelay::set_refusal(std::string message) {
  std::lock_guard lock(state_->mutex);
  state_->refusal = std::move(message);
}

void FakeRelay::send_raw(const std::string& text) {
  std::lock_guard lock(state_->mutex);
  for (const auto& c : state_->conns) (void)c->out.send(text);
}

std::vector<std::string> FakeRelay::received() const {
  std::lock_guard lock(state_->mutex);
  return state_->received;
}

std::vector<ClientMessage> FakeRelay::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::size_t FakeRelay::open_connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->conns.size();
}

std::size_t FakeRelay::accepted_connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->accepted;
}

}  // namespace quorbelle::nostr::testing
