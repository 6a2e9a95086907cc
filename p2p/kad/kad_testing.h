#pragma once
// Test helpers for Kademlia on real swarms on 127.0.0.1: a node with the
// behaviour whose every swarm event is read (a node nobody reads would stop
// answering once its connections' event buffers fill), and a runner that cancels
// a hung test task before failing, so that nothing of it outlives the test body.
#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/runtime/notify.h"
#include "p2p/kad/behaviour.h"
#include "p2p/request_response/node_testing.h"

namespace p2p::kad::testing {

// Settings without timers of their own: the tests start what they look at.
inline Config quiet_config() {
  Config c;
  c.periodic_bootstrap_interval.reset();
  c.automatic_bootstrap_throttle.reset();
  c.record_replication_interval.reset();
  c.record_publication_interval.reset();
  c.provider_publication_interval.reset();
  return c;
}

struct KadNode {
  explicit KadNode(boost::asio::io_context& io, Config config = quiet_config()) : node(io) {
    kad = std::make_shared<Behaviour>(node.peer, std::move(config));
    node.swarm->add_behaviour(kad);
    node.swarm->spawn(collect(this, node.swarm->shared_from_this()));
  }

  // Every swarm event is taken; the Kademlia ones are kept.
  static quorbelle::io::Task<void> collect(KadNode* self, std::shared_ptr<Swarm> swarm) {
    for (;;) {
      auto event = co_await swarm->next_event();
      auto* b = std::get_if<BehaviourEvent>(&event);
      if (!b || b->behaviour != kBehaviourName) continue;
      if (auto* e = std::any_cast<Event>(&b->event)) {
        self->events.push_back(std::move(*e));
        self->arrived.notify_one();
      }
    }
  }

  // The events of kind E kept so far that match.
  template <class E>
  std::vector<E> seen(std::function<bool(const E&)> match = nullptr) const {
    std::vector<E> out;
    for (const auto& e : events) {
      if (auto* x = std::get_if<E>(&e); x && (!match || match(*x))) out.push_back(*x);
    }
    return out;
  }

  // Waits until `count` events of kind E that match have come.
  template <class E>
  quorbelle::io::Task<std::vector<E>> wait_for(std::function<bool(const E&)> match = nullptr, std::size_t count = 1) {
    for (;;) {
      auto found = seen<E>(match);
      if (found.size() >= count) co_return found;
      (void)co_await arrived.notified();
    }
  }

  // Every step of query `id`, once its last step has come.
  quorbelle::io::Task<std::vector<OutboundQueryProgressed>> finished(QueryId id) {
    auto last = [id](const auto& e) { return e.id == id && e.step.last; };
    co_await wait_for<OutboundQueryProgressed>(std::move(last));
    co_return seen<OutboundQueryProgressed>([id](const auto& e) { return e.id == id; });
  }

  Multiaddr address() const { return node.address; }
  const PeerId& peer() const { return node.peer; }

  // Declared before the node, so that they outlive the swarm's tasks.
  std::vector<Event> events;
  quorbelle::runtime::Notify arrived;
  p2p::testing::TestNode node;
  std::shared_ptr<Behaviour> kad;
};

// Runs `task` on `io` until it completes; past `limit` the task is cancelled and
// wound down first, then the test fails.
template <class T>
T run(boost::asio::io_context& io, quorbelle::io::Task<T> task, std::chrono::seconds limit = std::chrono::seconds(60)) {
  namespace asio = boost::asio;
  asio::cancellation_signal cancel;
  auto future = asio::co_spawn(io, std::move(task), asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool cancelled = false;
  while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (!cancelled && std::chrono::steady_clock::now() > deadline) {
      cancel.emit(asio::cancellation_type::terminal);
      cancelled = true;
      deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    } else if (cancelled && std::chrono::steady_clock::now() > deadline) {
      std::terminate();  // a task that ignores cancellation would outlive the test
    }
    io.restart();
    io.run_one_for(std::chrono::milliseconds(50));
  }
  if (cancelled) throw std::runtime_error("task did not finish in time");
  return future.get();
}

template <class T>
const T* outcome(const OutboundQueryProgressed& e) {
  return std::get_if<T>(&e.result.outcome);
}

}  // namespace p2p::kad::testing
