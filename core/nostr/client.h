#pragma once
// Our Nostr client: a pool of relays over WebSocket on TLS ("wss://" only), each
// kept connected in the background (reconnecting with growing delays and sending
// its subscriptions again), signing with the node's Nostr keys.
//
//   auto client = nostr::Client::create(executor, keys, options).value();
//   client->add_relay("wss://relay.example");
//   client->connect();                        // returns at once
//   auto stored = co_await client->fetch_events(filter, 10s);   // until EOSE or 10 s
//   auto id = co_await client->sign_and_publish(10100, "", tags);
//   auto rx = client->notifications();        // one reader
//
// Every event handed out has a valid id and BIP-340 signature and matches the
// filter it was asked for; anything else a relay sends is dropped with a log
// line, never passed on.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/identity/nostr_keys.h"
#include "core/nostr/event.h"
#include "core/nostr/messages.h"
#include "core/runtime/channel.h"
#include "core/runtime/clock.h"
#include "core/runtime/task.h"

namespace quorbelle::nostr {

using namespace std::chrono_literals;

// The status text of a connected relay; every other status lacks this word.
inline constexpr std::string_view kConnectedStatus = "Connected";

struct ClientOptions {
  // A PEM file of further trusted certificate authorities, besides the system's.
  std::string ca_file;
  runtime::Duration connect_timeout = 10s;
  runtime::Duration min_reconnect_delay = 1s;
  runtime::Duration max_reconnect_delay = 120s;
  // How long publish waits for the first relay to accept.
  runtime::Duration publish_timeout = 10s;
  // Room for notifications not yet read; beyond it events are dropped and the
  // loss is reported to the reader.
  std::size_t notification_capacity = 4096;
  // The most events one fetch keeps.
  std::size_t max_fetch_events = 10'000;
};

struct RelayUrl {
  std::string text;    // as given
  std::string host;    // without brackets
  std::uint16_t port = 443;
  std::string target;  // path and query, "/" at least
};

// "wss://host[:port][/path]". Anything else (ws://, user info, fragments, no
// host, a bad port) is an error.
Result<RelayUrl> parse_relay_url(std::string_view url);

struct Notification {
  enum class Type {
    kEvent,     // a new event of a subscription
    kLost,      // `lost` events were dropped because the reader fell behind
    kShutdown,  // the client was shut down; nothing follows
  };
  Type type = Type::kEvent;
  std::string relay_url;
  std::string subscription_id;
  Event event;
  std::uint64_t lost = 0;
};

class Client {
 public:
  // Fails when the CA file cannot be loaded.
  static Result<std::shared_ptr<Client>> create(runtime::Executor executor, identity::NostrKeys keys,
                                                ClientOptions options = {});
  // Shuts down.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& public_key_hex() const;

  // Adds a relay to the pool (a second add of one address changes nothing).
  // Relays added after connect() start connecting at once.
  Status add_relay(std::string_view url);
  // Starts every relay's connection in the background.
  void connect();
  // "Connected", or another text ("Initialized", "Connecting", "Disconnected",
  // "Stopped"); kNotFound when the address is not in the pool.
  Result<std::string> relay_status(std::string_view url) const;
  // Why the relay's last connection attempt or connection ended ("" when none did).
  Result<std::string> relay_last_error(std::string_view url) const;
  std::size_t connected_relays() const;

  // Asks every connected relay for stored events and collects them until each
  // has sent EOSE (or CLOSED, or dropped the connection) or `limit` has passed;
  // then closes the subscription. Each event once, newest first. Fails only when
  // no relay is connected.
  runtime::Task<Result<std::vector<Event>>> fetch_events(Filter filter, runtime::Duration limit);

  // Subscribes on every connected relay, and on each relay again whenever it
  // (re)connects. New events arrive through notifications(), each id once.
  // Answers the subscription id.
  Result<std::string> subscribe(Filter filter);
  void unsubscribe(const std::string& subscription_id);

  // Sends the event to every connected relay; answers its id as soon as one
  // relay accepts it, else an error with the relays' answers.
  runtime::Task<Result<std::string>> publish(Event event);
  // Builds an event with the current time, signs it with the client's keys and
  // publishes it.
  runtime::Task<Result<std::string>> sign_and_publish(std::uint32_t kind, std::string content, Tags tags);

  // The notification stream. The first call takes it; later calls get a
  // receiver that is closed at once.
  runtime::Receiver<Notification> notifications();

  // Closes every connection and stops reconnecting; the reader gets kShutdown.
  void shutdown();

  struct Core;

 private:
  explicit Client(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
};

}  // namespace quorbelle::nostr
