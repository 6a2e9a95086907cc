#pragma once
// A Nostr relay for tests, on 127.0.0.1 (or another address) over wss with
// certificates made by the test: it stores events (the newest one per key for replaceable kinds), answers
// REQ with the stored matches (newest first, up to "limit") and EOSE, forwards new
// events to matching subscriptions, answers EVENT with OK and honours CLOSE. A
// test can make it stall, send raw frames, drop its connections and restart on
// the same port.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/nostr/event.h"
#include "core/nostr/messages.h"
#include "core/nostr/testing/test_tls.h"
#include "core/runtime/task.h"

namespace quorbelle::nostr::testing {

class FakeRelay {
 public:
  // `address`: where it listens; a whole-node test puts it on a namespace's
  // "0.0.0.0" (the listener belongs to the namespace of the thread that starts it).
  FakeRelay(runtime::Executor executor, const TestCertificates& certs, std::string address = "127.0.0.1");
  ~FakeRelay();
  FakeRelay(const FakeRelay&) = delete;
  FakeRelay& operator=(const FakeRelay&) = delete;

  // Listens on its address (a free port the first time, the same port after a stop).
  Status start();
  // Closes the listener and every connection.
  void stop();
  // Closes every connection, keeps listening.
  void drop_connections();

  std::uint16_t port() const;
  std::string url() const;  // "wss://<address>:<port>"

  // Stores an event as if a client had published it (no OK is sent).
  void store(const Event& event);
  std::vector<Event> stored() const;
  // REQ gets neither stored events nor EOSE while stalled.
  void set_stall(bool stall);
  // EVENT is answered OK false with this message when not empty.
  void set_refusal(std::string message);
  // Sends `text` as one text frame to every open connection.
  void send_raw(const std::string& text);
  // Every message received from clients, in order.
  std::vector<std::string> received() const;
  // The REQ messages received, parsed.
  std::vector<ClientMessage> requests() const;
  std::size_t open_connections() const;
  // Connections accepted since construction.
  std::size_t accepted_connections() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quorbelle::nostr::testing
