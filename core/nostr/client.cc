/*
 * Keeps a pool of Nostr relays connected over TLS WebSockets and turns their messages into fetch
 * results, publish outcomes and one notification stream. Each relay has one background task that
 * runs a session, records why it ended and tries again after a growing pause. Callers do not touch
 * a socket: they queue text on a relay's channel, which the session's writer sends, while its
 * reader matches answers to waiting fetches, publishes and subscriptions by id. One mutex in Core
 * guards those tables and the relays' state. Subscriptions outlive connections, whereas fetches
 * and publishes involve only the relays connected when they begin.
 */
#include "core/nostr/client.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <unordered_set>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "core/log/log.h"
#include "core/nostr/recent_ids.h"
#include "core/runtime/notify.h"
#include "core/runtime/runtime.h"
#include "core/runtime/semaphore.h"
#include "core/runtime/timeout.h"
#include "core/runtime/wall_clock.h"

namespace quorbelle::nostr {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

constexpr const char* kLogTarget = "quorbelle::nostr";
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
// A connection that lasted this long starts the next back-off from the shortest delay.
constexpr auto kStableConnection = std::chrono::seconds(30);
constexpr std::size_t kRecentIds = 20'000;
// Bad frames logged per connection; the rest are only counted.
constexpr int kLoggedBadFrames = 5;
constexpr std::size_t kReadChunk = 64 * 1024;

using WsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

}  // namespace

// One relay of the pool, shared by Core's list, its background task and the fetches that asked it.
// The url is set before the relay joins the pool and not changed afterwards, so the session reads
// it without the mutex.
struct RelayConn {
  RelayUrl url;
  // Guarded by Client::Core::mutex.
  std::string status = "Initialized";
  std::string last_error;
  // Requests are queued only while this holds; whatever a relay misses while it is down is limited
  // to the subscriptions, which relay_up sends again.
  bool connected = false;
  bool started = false;
  runtime::UnboundedSender<std::string> out;
  runtime::Receiver<std::string> out_rx;
  runtime::Notify stop;
};

// A fetch in progress. It ends when pending runs empty: a relay leaves the set by EOSE, by CLOSED
// or by losing its connection. The set holds bare pointers because they serve only as keys and are
// not followed, while asked keeps the relays alive for the closing message.
struct FetchState {
  Filter filter;
  std::set<const RelayConn*> pending;
  std::vector<std::shared_ptr<RelayConn>> asked;
  std::vector<Event> events;
  std::unordered_set<std::string> ids;
  runtime::Notify done;
};

// A publish in progress. Unlike a fetch it can end early: the first acceptance wakes the caller
// though other relays are still pending, whereas refusals wake it only once pending is empty.
struct PublishState {
  std::set<const RelayConn*> pending;
  bool accepted = false;
  std::vector<std::string> refusals;
  runtime::Notify done;
};

// The state behind a Client. Relay tasks share ownership of Core and not of Client, so dropping
// the last Client still runs its destructor, whose shutdown ends the tasks, and Core lives on
// until the last of them has returned.
struct Client::Core : std::enable_shared_from_this<Client::Core> {
  Core(runtime::Executor ex, identity::NostrKeys k, ClientOptions o)
      : executor(std::move(ex)), keys(std::move(k)), options(std::move(o)), tls(ssl::context::tls_client) {
    // At least two places, because on_event may queue a loss report and then the event itself;
    // with a single place the report would crowd out the event that follows it.
    auto [tx, rx] = runtime::channel<Notification>(std::max<std::size_t>(options.notification_capacity, 2));
    notify_tx = std::move(tx);
    notify_rx = std::move(rx);
    pubkey_hex = keys.public_key_hex();
  }

  runtime::Executor executor;
  identity::NostrKeys keys;
  ClientOptions options;
  ssl::context tls;
  std::string pubkey_hex;

  runtime::Semaphore resolving{1};

  mutable std::mutex mutex;
  std::vector<std::shared_ptr<RelayConn>> relays;
  // Set by the first connect() and never cleared: from then on add_relay starts new relays itself.
  bool connecting = false;
  bool stopped = false;
  std::uint64_t next_sub = 0;
  std::map<std::string, Filter> subscriptions;
  std::map<std::string, std::shared_ptr<FetchState>> fetches;
  std::multimap<std::string, std::shared_ptr<PublishState>> publishes;
  runtime::Sender<Notification> notify_tx;
  std::optional<runtime::Receiver<Notification>> notify_rx;
  RecentIds delivered{kRecentIds};  // ids already handed to the reader
  std::uint64_t lost = 0;

  // Needs the mutex held. The text is compared as given, so one address with and without a
  // trailing slash counts as two relays.
  std::shared_ptr<RelayConn> find(std::string_view url) const {
    for (const auto& relay : relays) {
      if (relay->url.text == url) return relay;
    }
    return nullptr;
  }

  // Needs the mutex held. Both kinds of id draw on one counter, so no id is used twice: a fetch
  // may get f1 and the next subscription s2.
  std::string new_subscription_id(char prefix) { return std::string(1, prefix) + std::to_string(++next_sub); }

  // Under the mutex: marks the relay as starting. The caller spawns its task
  // after releasing the mutex, since a spawn may run the task's first steps
  // (which take the mutex) at once on the calling thread.
  void mark_started(const std::shared_ptr<RelayConn>& relay) {
    relay->started = true;
    relay->status = "Connecting";
  }
  void spawn_relay(const std::shared_ptr<RelayConn>& relay) {
    runtime::spawn(executor, run_relay(shared_from_this(), relay));
  }

  static runtime::Task<void> run_relay(std::shared_ptr<Core> core, std::shared_ptr<RelayConn> relay) {
    // Whichever side finishes first cancels the other, so a stop request interrupts a session or a
    // back-off pause. The status is written after both have ended, and so cannot be overwritten by
    // the loop.
    co_await (core->relay_loop(relay) || relay->stop.notified());
    std::lock_guard lock(core->mutex);
    relay->connected = false;
    relay->status = "Stopped";
  }

  runtime::Task<void> relay_loop(std::shared_ptr<RelayConn> relay) {
    runtime::Duration delay = options.min_reconnect_delay;
    for (;;) {
      {
        std::lock_guard lock(mutex);
        // A relay's task is spawned after the mutex is released, so a shutdown may come in
        // between; this check keeps such a task from opening a connection.
        if (stopped) co_return;
        relay->status = "Connecting";
      }
      const auto began = runtime::SteadyClock::now();
      std::string reason = co_await session(relay);
      const bool was_up = relay_down(*relay, reason);
      if (was_up) {
        log::info(kLogTarget, "[NOSTR] Relay {} disconnected: {}", relay->url.text, reason);
        if (runtime::SteadyClock::now() - began >= kStableConnection) delay = options.min_reconnect_delay;
      } else {
        log::debug(kLogTarget, "[NOSTR] Relay {} unreachable: {}", relay->url.text, reason);
      }
      // Up to a quarter more, so that relays dropped together do not return together.
      const auto jitter = std::chrono::duration_cast<runtime::Duration>(delay * (std::rand() % 256) / 1024);
      Status slept = co_await runtime::sleep(delay + jitter);
      if (!slept) co_return;
      // With the default options the pauses before jitter run 1, 2, 4, 8, 16, 32, 64 and then 120
      // seconds. The doubling comes after the sleep, so a delay just reset to the shortest is used
      // once at that length.
      delay = std::min(delay * 2, options.max_reconnect_delay);
    }
  }

  // One connection, from resolving to the end; answers why it ended.
  runtime::Task<std::string> session(std::shared_ptr<RelayConn> relay) {
    const RelayUrl& url = relay->url;
    auto ex = co_await asio::this_coro::executor;
    // On the blocking pool, one relay at a time: Asio's asynchronous resolver
    // starts a thread of its own that lives as long as the runtime, and a stalled
    // name server holds one blocking thread, never all of them.
    boost::system::error_code rec;
    tcp::resolver::results_type endpoints;
    {
      auto permit = co_await resolving.acquire();
      if (!permit) co_return "resolve failed: " + permit.error().message();
      endpoints = co_await runtime::spawn_blocking([&url, &rec] {
        asio::io_context io;
        tcp::resolver resolver(io);
        return resolver.resolve(url.host, std::to_string(url.port), rec);
      });
    }
    if (rec) co_return "resolve failed: " + rec.message();

    WsStream ws(ex, tls);
    SSL* native = ws.next_layer().native_handle();
    // These settings make OpenSSL compare the certificate with the relay's name or address during
    // the handshake. Verifying the chain alone would accept a certificate issued to any other
    // host. A mismatch therefore shows up below as a failed TLS handshake.
    X509_VERIFY_PARAM* param = SSL_get0_param(native);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    boost::system::error_code addr_ec;
    (void)asio::ip::make_address(url.host, addr_ec);
    if (!addr_ec) {
      if (!X509_VERIFY_PARAM_set1_ip_asc(param, url.host.c_str())) co_return "bad relay address";
    } else {
      if (!X509_VERIFY_PARAM_set1_host(param, url.host.c_str(), url.host.size())) co_return "bad relay host";
      // Server name indication is for names only, never addresses.
      SSL_set_tlsext_host_name(native, url.host.c_str());
    }
    ws.next_layer().set_verify_mode(ssl::verify_peer);

    auto& tcp_layer = beast::get_lowest_layer(ws);
    // One deadline spans both the TCP connection and the TLS handshake, since it is set once and
    // lifted only after both.
    tcp_layer.expires_after(options.connect_timeout);
    auto [cec, endpoint] = co_await tcp_layer.async_connect(endpoints, kUse);
    if (cec) co_return "connect failed: " + cec.message();
    auto [hec] = co_await ws.next_layer().async_handshake(ssl::stream_base::client, kUse);
    if (hec) co_return "TLS handshake failed: " + hec.message();
    // From here the WebSocket layer keeps its own timers. A deadline left on the TCP layer would
    // cut a healthy connection once it passed.
    tcp_layer.expires_never();

    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = options.connect_timeout;
    timeouts.idle_timeout = std::chrono::seconds(120);
    timeouts.keep_alive_pings = true;
    ws.set_option(timeouts);
    ws.read_message_max(0);  // the reader bounds messages itself and skips big ones
    // The Host header names the port only when it is not the default, and puts an IPv6 host back
    // in the brackets that parse_relay_url removed: ::1 with port 7447 becomes [::1]:7447.
    const std::string host_header =
        (url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host) +
        (url.port == 443 ? "" : ":" + std::to_string(url.port));
    auto [wec] = co_await ws.async_handshake(host_header, url.target, kUse);
    if (wec) co_return "WebSocket handshake failed: " + wec.message();
    ws.text(true);

    // What was queued for an earlier connection is stale: its answers went with it.
    while (relay->out_rx.try_recv()) {
    }
    // Must follow the draining above: relay_up queues the subscription requests for this
    // connection, and draining afterwards would throw them away.
    relay_up(relay);
    log::info(kLogTarget, "[NOSTR] Relay {} connected", url.text);

    std::string reason;
    co_await (read_frames(*relay, ws, reason) || write_frames(*relay, ws, reason));
    if (reason.empty()) reason = "connection ended";
    // A polite close, bounded: the relay may be gone already.
    beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(2));
    beast::get_lowest_layer(ws).close();
    co_return reason;
  }

  runtime::Task<void> read_frames(RelayConn& relay, WsStream& ws, std::string& reason) {
    beast::flat_buffer buffer;
    int bad_frames = 0;
    // Said once the connection ends, so that a flood costs a handful of lines.
    struct Summary {
      const RelayConn& relay;
      const int& count;
      // The members are references, so the count is read when the coroutine ends, whatever ended
      // it, and not when summary is made. With 8 bad messages it reports 3.
      ~Summary() {
        if (count > kLoggedBadFrames) {
          log::warn(kLogTarget, "[NOSTR] Dropped {} more bad messages from {}", count - kLoggedBadFrames, relay.url.text);
        }
      }
    } summary{relay, bad_frames};
    for (;;) {
      buffer.clear();
      bool oversize = false;
      // A message may arrive in several pieces. Once the buffer passes the limit it is emptied,
      // but reading goes on to the message's end, because only from there can the next message be
      // told apart. Memory thus stays near the limit however long the message is.
      do {
        auto [ec, n] = co_await ws.async_read_some(buffer, kReadChunk, kUse);
        if (ec) {
          reason = ec == websocket::error::closed ? "closed by the relay" : "read failed: " + ec.message();
          co_return;
        }
        if (buffer.size() > kMaxMessageBytes) {
          oversize = true;
          buffer.clear();
        }
      } while (!ws.is_message_done());
      if (oversize) {
        if (bad_frames++ < kLoggedBadFrames) {
          log::warn(kLogTarget, "[NOSTR] Dropped a message over 256 KiB from {}", relay.url.text);
        }
        continue;
      }
      if (!ws.got_text()) {
        if (bad_frames++ < kLoggedBadFrames) log::warn(kLogTarget, "[NOSTR] Dropped a binary frame from {}", relay.url.text);
        continue;
      }
      const auto data = buffer.cdata();
      std::string_view text(static_cast<const char*>(data.data()), data.size());
      if (auto handled = on_message(relay, text); !handled) {
        if (bad_frames++ < kLoggedBadFrames) {
          log::warn(kLogTarget, "[NOSTR] Dropped a message from {}: {}", relay.url.text, handled.error().message());
        }
      }
    }
  }

  runtime::Task<void> write_frames(RelayConn& relay, WsStream& ws, std::string& reason) {
    for (;;) {
      // Messages go out one at a time, in the order queued. next owns the text for the whole
      // write, since the buffer passed to async_write does not copy it.
      Result<std::string> next = co_await relay.out_rx.recv();
      if (!next) co_return;
      auto [ec, n] = co_await ws.async_write(asio::buffer(*next), kUse);
      if (ec) {
        reason = "write failed: " + ec.message();
        co_return;
      }
    }
  }

  void relay_up(const std::shared_ptr<RelayConn>& relay) {
    std::lock_guard lock(mutex);
    relay->connected = true;
    relay->status = std::string(kConnectedStatus);
    relay->last_error.clear();
    // Setting connected and queuing the subscriptions under one lock means that subscribe(), which
    // takes the same lock, either finds the relay connected and queues the request itself or
    // leaves it to this loop; for one connection a request is neither missed nor queued twice.
    for (const auto& [id, filter] : subscriptions) (void)relay->out.send(req_message(id, {filter}));
  }

  // Answers whether the relay had been connected.
  bool relay_down(RelayConn& relay, const std::string& reason) {
    std::lock_guard lock(mutex);
    const bool was_up = relay.connected;
    relay.connected = false;
    relay.status = "Disconnected";
    relay.last_error = reason;
    // No answer can come from this connection any more, so the relay is taken out of what fetches
    // and publishes wait for. After a failed attempt these loops change nothing, because only
    // connected relays are put into pending.
    for (auto& [id, fetch] : fetches) {
      if (fetch->pending.erase(&relay) != 0 && fetch->pending.empty()) fetch->done.notify_one();
    }
    for (auto& [id, publish] : publishes) {
      if (publish->pending.erase(&relay) != 0) {
        publish->refusals.push_back(relay.url.text + ": " + reason);
        if (publish->pending.empty()) publish->done.notify_one();
      }
    }
    return was_up;
  }

  Status on_message(RelayConn& relay, std::string_view text) {
    auto parsed = parse_relay_message(text);
    if (!parsed) return parsed.error();
    RelayMessage& msg = *parsed;
    switch (msg.type) {
      case RelayMessage::Type::kEvent: return on_event(relay, msg);
      case RelayMessage::Type::kOk: {
        std::lock_guard lock(mutex);
        // Several publishes may wait on one event id, and one answer settles this relay's part in
        // all of them. A repeated answer finds the relay gone from pending and is skipped.
        auto [begin, end] = publishes.equal_range(msg.event_id);
        for (auto it = begin; it != end; ++it) {
          auto& publish = *it->second;
          if (publish.pending.erase(&relay) == 0) continue;
          if (msg.accepted) {
            publish.accepted = true;
            publish.done.notify_one();
          } else {
            publish.refusals.push_back(relay.url.text + ": " + msg.message);
            if (publish.pending.empty()) publish.done.notify_one();
          }
        }
        return {};
      }
      case RelayMessage::Type::kEose:
      case RelayMessage::Type::kClosed: {
        std::lock_guard lock(mutex);
        auto fetch = fetches.find(msg.subscription_id);
        if (fetch != fetches.end()) {
          if (fetch->second->pending.erase(&relay) != 0 && fetch->second->pending.empty()) {
            fetch->second->done.notify_one();
          }
        } else if (msg.type == RelayMessage::Type::kClosed && subscriptions.count(msg.subscription_id) != 0) {
          log::warn(kLogTarget, "[NOSTR] Relay {} closed subscription {}: {}", relay.url.text, msg.subscription_id,
                    msg.message.substr(0, 200));
        }
        return {};
      }
      case RelayMessage::Type::kNotice:
        log::info(kLogTarget, "[NOSTR] Notice from {}: {}", relay.url.text, msg.message.substr(0, 200));
        return {};
    }
    return {};
  }

  Status on_event(RelayConn& relay, RelayMessage& msg) {
    {
      // Cheap checks first: an event for no subscription of ours costs no signature check.
      std::lock_guard lock(mutex);
      auto fetch = fetches.find(msg.subscription_id);
      const Filter* filter = nullptr;
      if (fetch != fetches.end()) filter = &fetch->second->filter;
      auto sub = subscriptions.find(msg.subscription_id);
      if (sub != subscriptions.end()) filter = &sub->second;
      if (filter == nullptr) return {};
      if (!filter->matches(msg.event)) return invalid_data("event does not match its subscription");
    }
    // Checked without the mutex, as signature checks are slow and other relays and callers need
    // the lock. The lookup is repeated afterwards, since the fetch or subscription may have ended
    // meanwhile.
    if (auto valid = verify_event(msg.event); !valid) return valid.error();

    std::lock_guard lock(mutex);
    auto fetch = fetches.find(msg.subscription_id);
    if (fetch != fetches.end()) {
      auto& state = *fetch->second;
      // Ids are recorded only after verification, so a forged event cannot shut out the genuine
      // one with the same id. The size test comes first, so a full fetch stops growing its id set
      // too.
      if (state.events.size() < options.max_fetch_events && state.ids.insert(msg.event.id).second) {
        state.events.push_back(std::move(msg.event));
      }
      return {};
    }
    if (subscriptions.count(msg.subscription_id) == 0) return {};
    if (!delivered.insert(msg.event.id)) return {};
    // The loss report goes ahead of the event, so the reader learns of the gap before what follows
    // it. With room for 4 and 20 events unread, lost is 16; once there is room, the next event
    // queues a report of 16 and then itself. If even the report does not fit, the current event
    // joins the count.
    if (lost != 0) {
      Notification loss{.type = Notification::Type::kLost, .relay_url = relay.url.text, .lost = lost};
      if (!notify_tx.try_send(std::move(loss))) {
        ++lost;
        return {};
      }
      lost = 0;
    }
    Notification note{.type = Notification::Type::kEvent,
                      .relay_url = relay.url.text,
                      .subscription_id = msg.subscription_id,
                      .event = std::move(msg.event)};
    if (!notify_tx.try_send(std::move(note))) ++lost;
    return {};
  }

  // Runs once; later calls return at the flag. Setting stopped under the mutex makes add_relay,
  // connect, subscribe and publish turn callers away from then on, and waking every fetch and
  // publish keeps their callers from sitting out their time limits.
  void shutdown() {
    std::vector<std::shared_ptr<RelayConn>> all;
    {
      std::lock_guard lock(mutex);
      if (stopped) return;
      stopped = true;
      all = relays;
      for (auto& [id, fetch] : fetches) fetch->done.notify_one();
      for (auto& [id, publish] : publishes) publish->done.notify_one();
      (void)notify_tx.try_send(Notification{.type = Notification::Type::kShutdown});
      notify_tx.reset();
    }
    for (auto& relay : all) relay->stop.notify_one();
  }
};

// Splits the address by hand, from scheme to authority to port, and leaves port at 443 when none
// is given. The scheme must be in lower case. text keeps the address as given, since the pool is
// searched by it.
Result<RelayUrl> parse_relay_url(std::string_view url) {
  constexpr std::string_view kScheme = "wss://";
  if (url.size() < kScheme.size() || url.substr(0, kScheme.size()) != kScheme) {
    return invalid_argument("relay address must begin with wss://");
  }
  for (char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
      return invalid_argument("relay address holds a space or a character outside ASCII");
    }
  }
  std::string_view rest = url.substr(kScheme.size());
  if (rest.find('#') != std::string_view::npos) return invalid_argument("relay address has a fragment");
  const auto path_at = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, path_at);
  RelayUrl out;
  out.text = std::string(url);
  out.target = path_at == std::string_view::npos ? "/" : std::string(rest.substr(path_at));
  if (!out.target.empty() && out.target[0] == '?') out.target = "/" + out.target;
  if (authority.find('@') != std::string_view::npos) return invalid_argument("relay address has user info");
  std::string_view port_text;
  if (!authority.empty() && authority[0] == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return invalid_argument("relay address has an unclosed IPv6 bracket");
    out.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return invalid_argument("relay address has text after its IPv6 host");
      port_text = after.substr(1);
      if (port_text.empty()) return invalid_argument("relay address has an empty port");
    }
    boost::system::error_code ec;
    (void)asio::ip::make_address_v6(out.host, ec);
    if (ec) return invalid_argument("relay address has a bad IPv6 host");
  } else {
    // An IPv6 address without brackets is turned down through this split: fe80::1 parts at its
    // first colon into the host fe80 and the port text :1, which is not a number.
    const auto colon = authority.find(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      if (port_text.empty()) return invalid_argument("relay address has an empty port");
    }
  }
  if (out.host.empty()) return invalid_argument("relay address has no host");
  if (!port_text.empty()) {
    // Five digits at most means stoi cannot overflow or throw: the largest text, 99999, still fits
    // an int and is refused by the range check below.
    if (port_text.size() > 5 || !std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return invalid_argument("relay address has a bad port");
    }
    const int port = std::stoi(std::string(port_text));
    if (port < 1 || port > 65535) return invalid_argument("relay address has a bad port");
    out.port = static_cast<std::uint16_t>(port);
  }
  return out;
}

Result<std::shared_ptr<Client>> Client::create(runtime::Executor executor, identity::NostrKeys keys,
                                               ClientOptions options) {
  auto core = std::make_shared<Core>(std::move(executor), std::move(keys), std::move(options));
  boost::system::error_code ec;
  core->tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                        ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  core->tls.set_default_verify_paths(ec);
  if (ec) log::warn(kLogTarget, "[NOSTR] System certificate store not found: {}", ec.message());
  if (!core->options.ca_file.empty()) {
    core->tls.load_verify_file(core->options.ca_file, ec);
    // A CA file that was named but cannot be loaded fails creation, so the mistake does not
    // surface later as handshake failures on the relays that need it.
    if (ec) return io_error("cannot load the relay CA file " + core->options.ca_file + ": " + ec.message());
  }
  core->tls.set_verify_mode(ssl::verify_peer);
  return std::shared_ptr<Client>(new Client(std::move(core)));
}

Client::Client(std::shared_ptr<Core> core) : core_(std::move(core)) {}

Client::~Client() { shutdown(); }

const std::string& Client::public_key_hex() const { return core_->pubkey_hex; }

Status Client::add_relay(std::string_view url) {
  auto parsed = parse_relay_url(url);
  if (!parsed) return parsed.error();
  auto relay = std::make_shared<RelayConn>();
  relay->url = std::move(*parsed);
  auto [tx, rx] = runtime::unbounded_channel<std::string>();
  relay->out = std::move(tx);
  relay->out_rx = std::move(rx);
  bool start = false;
  {
    std::lock_guard lock(core_->mutex);
    if (core_->stopped) return Error(ErrorCode::kClosed, "client shut down");
    if (core_->find(url)) return {};
    core_->relays.push_back(relay);
    if (core_->connecting) {
      core_->mark_started(relay);
      start = true;
    }
  }
  if (start) core_->spawn_relay(relay);
  return {};
}

void Client::connect() {
  std::vector<std::shared_ptr<RelayConn>> starting;
  {
    std::lock_guard lock(core_->mutex);
    // A second call finds connecting set and returns, so no relay gets two tasks.
    if (core_->stopped || core_->connecting) return;
    core_->connecting = true;
    for (const auto& relay : core_->relays) core_->mark_started(relay);
    starting = core_->relays;
  }
  for (const auto& relay : starting) core_->spawn_relay(relay);
}

Result<std::string> Client::relay_status(std::string_view url) const {
  std::lock_guard lock(core_->mutex);
  auto relay = core_->find(url);
  if (!relay) return Error(ErrorCode::kNotFound, "relay not in the pool: " + std::string(url));
  return relay->status;
}

Result<std::string> Client::relay_last_error(std::string_view url) const {
  std::lock_guard lock(core_->mutex);
  auto relay = core_->find(url);
  if (!relay) return Error(ErrorCode::kNotFound, "relay not in the pool: " + std::string(url));
  return relay->last_error;
}

std::size_t Client::connected_relays() const {
  std::lock_guard lock(core_->mutex);
  return static_cast<std::size_t>(
      std::count_if(core_->relays.begin(), core_->relays.end(), [](const auto& r) { return r->connected; }));
}

runtime::Task<Result<std::vector<Event>>> Client::fetch_events(Filter filter, runtime::Duration limit) {
  auto core = core_;
  auto state = std::make_shared<FetchState>();
  state->filter = filter;
  std::string id;
  {
    // The id is registered and the requests are queued under one lock. An answer needs the same
    // lock in on_message, so it cannot be handled before the fetch is in the table.
    std::lock_guard lock(core->mutex);
    id = core->new_subscription_id('f');
    const std::string req = req_message(id, {filter});
    for (const auto& relay : core->relays) {
      if (!relay->connected) continue;
      state->pending.insert(relay.get());
      state->asked.push_back(relay);
      (void)relay->out.send(req);
    }
    if (state->asked.empty()) co_return Error(ErrorCode::kUnavailable, "no relay connected");
    core->fetches.emplace(id, state);
  }
  Status waited = co_await runtime::timeout(limit, state->done.notified());
  std::vector<Event> events;
  {
    std::lock_guard lock(core->mutex);
    // From here on_event no longer finds the fetch, so nothing is added to events while they are
    // moved out, and late events are ignored.
    core->fetches.erase(id);
    for (const auto& relay : state->asked) {
      if (relay->connected) (void)relay->out.send(close_message(id));
    }
    events = std::move(state->events);
  }
  if (!waited && waited.error().code() == ErrorCode::kTimeout) {
    log::debug(kLogTarget, "[NOSTR] Fetch {} ended by its time limit with {} events", id, events.size());
  }
  // Equal times are ordered by ascending id, so the result does not depend on which relay answered
  // first.
  std::sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
    return a.created_at != b.created_at ? a.created_at > b.created_at : a.id < b.id;
  });
  co_return events;
}

Result<std::string> Client::subscribe(Filter filter) {
  std::lock_guard lock(core_->mutex);
  if (core_->stopped) return Error(ErrorCode::kClosed, "client shut down");
  std::string id = core_->new_subscription_id('s');
  const std::string req = req_message(id, {filter});
  core_->subscriptions.emplace(id, std::move(filter));
  for (const auto& relay : core_->relays) {
    if (relay->connected) (void)relay->out.send(req);
  }
  return id;
}

void Client::unsubscribe(const std::string& subscription_id) {
  std::lock_guard lock(core_->mutex);
  if (core_->subscriptions.erase(subscription_id) == 0) return;
  for (const auto& relay : core_->relays) {
    if (relay->connected) (void)relay->out.send(close_message(subscription_id));
  }
}

runtime::Task<Result<std::string>> Client::publish(Event event) {
  auto core = core_;
  auto state = std::make_shared<PublishState>();
  std::multimap<std::string, std::shared_ptr<PublishState>>::iterator entry;
  {
    std::lock_guard lock(core->mutex);
    if (core->stopped) co_return Error(ErrorCode::kClosed, "client shut down");
    const std::string msg = event_message(event);
    for (const auto& relay : core->relays) {
      if (!relay->connected) continue;
      state->pending.insert(relay.get());
      (void)relay->out.send(msg);
    }
    if (state->pending.empty()) co_return Error(ErrorCode::kUnavailable, "no relay connected");
    entry = core->publishes.emplace(event.id, state);
  }
  Status waited = co_await runtime::timeout(core->options.publish_timeout, state->done.notified());
  std::lock_guard lock(core->mutex);
  // Erased by iterator, not by id, so another publish of the same event keeps its own entry.
  // Inserting or erasing other entries of a multimap leaves the iterator valid.
  core->publishes.erase(entry);
  // Looked at before the wait's result, so an acceptance that arrives just as the time runs out
  // still counts.
  if (state->accepted) co_return event.id;
  if (!waited && waited.error().code() == ErrorCode::kTimeout && state->refusals.empty()) {
    co_return Error(ErrorCode::kTimeout, "no relay answered the event in time");
  }
  // In the relays' order, not their answers': the same refusals read the same.
  std::sort(state->refusals.begin(), state->refusals.end());
  std::string detail;
  for (const auto& refusal : state->refusals) {
    if (!detail.empty()) detail += "; ";
    detail += refusal;
  }
  co_return Error(ErrorCode::kUnavailable, "no relay accepted the event: " + detail.substr(0, 1000));
}

runtime::Task<Result<std::string>> Client::sign_and_publish(std::uint32_t kind, std::string content, Tags tags) {
  auto event = sign_event(core_->keys.secret_key, kind, std::move(content), std::move(tags), runtime::unix_seconds());
  if (!event) co_return event.error();
  co_return co_await publish(std::move(*event));
}

runtime::Receiver<Notification> Client::notifications() {
  std::lock_guard lock(core_->mutex);
  if (!core_->notify_rx) return {};
  // The receiver is moved out and the optional emptied, which is how later calls know it has been
  // taken.
  runtime::Receiver<Notification> rx = std::move(*core_->notify_rx);
  core_->notify_rx.reset();
  return rx;
}

void Client::shutdown() { core_->shutdown(); }

}  // namespace quorbelle::nostr
