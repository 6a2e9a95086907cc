/*
 * Turns the later event that settles a dial into the return value of one awaited call. dial()
 * files a shared record under the connection id the swarm gives it and waits on that record under
 * a time limit; the two hooks look the id up, fill the record and wake the waiter. Events whose id
 * has no record, such as those of a dial made elsewhere, are ignored.
 */
#include "p2p/swarm/dial_outcomes.h"

#include <optional>

#include "core/runtime/notify.h"
#include "core/runtime/timeout.h"

namespace p2p {

using quorbelle::Error;
using quorbelle::ErrorCode;

struct DialOutcomes::Pending {
  std::optional<Connected> connected;
  std::optional<Error> failure;
  quorbelle::runtime::Notify done;
};

void DialOutcomes::on_connection_established(const ConnectionEstablished& event) {
  auto it = pending_.find(event.connection_id);
  if (it == pending_.end()) return;
  // The outcome is stored before the wake because the waiter goes back to waiting if it finds
  // neither field set.
  it->second->connected = Connected{event.connection_id, event.endpoint.remote_address()};
  it->second->done.notify_one();
  pending_.erase(it);
}

void DialOutcomes::on_dial_failure(const OutgoingConnectionError& event) {
  auto it = pending_.find(event.connection_id);
  if (it == pending_.end()) return;
  it->second->failure = Error(ErrorCode::kUnavailable, event.error.to_string());
  it->second->done.notify_one();
  pending_.erase(it);
}

Task<Result<DialOutcomes::Connected>> DialOutcomes::dial(std::shared_ptr<Swarm> swarm, DialOpts opts,
                                                         quorbelle::runtime::Clock& clock,
                                                         quorbelle::runtime::Duration limit) {
  auto dialled = swarm->dial(std::move(opts));
  if (!dialled) co_return Error(ErrorCode::kUnavailable, dialled.error().to_string());
  const ConnectionId id = *dialled;
  auto pending = std::make_shared<Pending>();
  pending_.insert_or_assign(id, pending);
  // Removes the entry on a timeout too; after an event the hook has already erased it, and this
  // does nothing.
  struct Forget {
    DialOutcomes& outcomes;
    ConnectionId id;
    ~Forget() { outcomes.pending_.erase(id); }
  } forget{*this, id};
  auto settled = [](std::shared_ptr<Pending> p) -> Task<quorbelle::Status> {
    while (!p->connected && !p->failure) {
      quorbelle::Status woke = co_await p->done.notified();
      if (!woke) co_return woke;
    }
    co_return quorbelle::Status{};
  };
  quorbelle::Status waited = co_await quorbelle::runtime::timeout(clock, limit, settled(pending));
  if (!waited) co_return waited.error();
  if (pending->failure) co_return std::move(*pending->failure);
  co_return std::move(*pending->connected);
}

}  // namespace p2p
