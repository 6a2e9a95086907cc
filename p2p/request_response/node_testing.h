#pragma once
// Test nodes for the behaviours: a swarm on 127.0.0.1 with TCP and the plain test
// upgrader, and helpers that wait for swarm and behaviour events.
#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/runtime/clock.h"
#include "p2p/swarm/plain_upgrader_testing.h"
#include "p2p/swarm/swarm.h"
#include "p2p/swarm/swarm_testing.h"
#include "p2p/tcp/loopback_testing.h"
#include "p2p/tcp/tcp_transport.h"

namespace p2p::testing {

struct TestNode {
  explicit TestNode(boost::asio::io_context& io, bool listen = true, std::optional<PeerId> id = std::nullopt,
                    SwarmConfig config = {})
      : io_context(io), peer(id ? *id : PeerId::random()) {
    swarm = Swarm::create(io.get_executor(), peer, std::make_unique<tcp::TcpTransport>(io.get_executor()),
                          std::make_shared<PlainUpgrader>(peer), std::move(config));
    if (listen) {
      (void)swarm->listen_on(*Multiaddr::from_string("/ip4/127.0.0.1/tcp/0"));
      address = swarm->listen_addresses().at(0);
    }
  }
  // Drops the swarm (it shuts down) and waits for its tasks to end.
  ~TestNode() { drop_swarm(io_context, swarm); }
  Multiaddr dial_address() const { return *address.with_p2p(peer); }

  boost::asio::io_context& io_context;
  PeerId peer;
  std::shared_ptr<Swarm> swarm;
  Multiaddr address;
};

// The next event of type E (others are skipped), optionally one that matches.
template <class E>
quorbelle::io::Task<E> next_swarm_event(Swarm& swarm, std::function<bool(const E&)> match = nullptr) {
  for (;;) {
    auto event = co_await swarm.next_event();
    if (auto* e = std::get_if<E>(&event); e && (!match || match(*e))) co_return std::move(*e);
  }
}

// The next event of behaviour `name` holding a value of type E.
template <class E>
quorbelle::io::Task<E> next_behaviour_event(Swarm& swarm, std::string_view name,
                                            std::function<bool(const E&)> match = nullptr) {
  for (;;) {
    auto event = co_await swarm.next_event();
    auto* b = std::get_if<BehaviourEvent>(&event);
    if (!b || b->behaviour != name) continue;
    if (auto* e = std::any_cast<E>(&b->event); e && (!match || match(*e))) co_return std::move(*e);
  }
}

// The next event of behaviour `name` whose value, a Variant, holds an E.
template <class Variant, class E>
quorbelle::io::Task<E> next_alternative(Swarm& swarm, std::string_view name) {
  for (;;) {
    auto event = co_await swarm.next_event();
    auto* b = std::get_if<BehaviourEvent>(&event);
    if (!b || b->behaviour != name) continue;
    auto* v = std::any_cast<Variant>(&b->event);
    if (!v) continue;
    if (auto* e = std::get_if<E>(v)) co_return std::move(*e);
  }
}

// Every E of behaviour `name` (a Variant) waiting in the queue now; the rest of
// the queue is dropped.
template <class Variant, class E>
std::vector<E> drain_alternatives(Swarm& swarm, std::string_view name) {
  std::vector<E> out;
  while (auto event = swarm.try_next_event()) {
    auto* b = std::get_if<BehaviourEvent>(&*event);
    if (!b || b->behaviour != name) continue;
    auto* v = std::any_cast<Variant>(&b->event);
    if (!v) continue;
    if (auto* e = std::get_if<E>(v)) out.push_back(*e);
  }
  return out;
}

// Every behaviour event of `name` waiting in the queue right now (others dropped).
template <class E>
std::vector<E> drain_behaviour_events(Swarm& swarm, std::string_view name) {
  std::vector<E> out;
  while (auto event = swarm.try_next_event()) {
    auto* b = std::get_if<BehaviourEvent>(&*event);
    if (!b || b->behaviour != name) continue;
    if (auto* e = std::any_cast<E>(&b->event)) out.push_back(*e);
  }
  return out;
}

// Lets other tasks run for a little real time (no timing is asserted on it).
inline quorbelle::io::Task<void> yield_for(std::chrono::milliseconds d = std::chrono::milliseconds(1)) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

// Waits until `n` tasks sleep on `clock`.
inline quorbelle::io::Task<void> wait_sleepers(quorbelle::runtime::ManualClock& clock, std::size_t n) {
  while (clock.sleepers() < n) co_await yield_for();
}

inline quorbelle::io::Task<void> connect(TestNode& from, TestNode& to) {
  (void)from.swarm->dial(DialOpts::address(to.dial_address()));
  (void)co_await next_swarm_event<ConnectionEstablished>(*from.swarm);
  while (!to.swarm->is_connected(from.peer)) co_await yield_for();
}

}  // namespace p2p::testing
