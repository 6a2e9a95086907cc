#pragma once
// The nerve push of a sent message: the encoded envelope is kept in the nerve
// outbox and posted to every known nerve, one after another; a message that one
// of them acknowledged (any 2xx) leaves the outbox, any other stays for the
// outbox retry. Run detached: the sender never waits for it.
#include <chrono>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/base/bytes.h"
#include "core/runtime/task.h"
#include "desktop/state/locked.h"

namespace quorbelle::store {
class Store;
}

namespace quorbelle::desktop::nerve {

inline constexpr std::chrono::seconds kNervePushLimit{10};

// The known nerves' base addresses, shared with the application state.
using NerveUrls = std::shared_ptr<state::Locked<std::unordered_set<std::string>>>;

// Posts the envelope to "{base}/push-message" of each nerve in turn, counting one
// attempt first; true when one answered 2xx (the row is then removed, once every
// nerve was tried). With no nerve nothing is sent and nothing counted. Blocks:
// run it on the blocking pool.
bool push_to_nerves(store::Store& store, const std::vector<std::string>& nerves, const std::string& message_id,
                    const Bytes& envelope);

// Queues the message in the outbox (a row already queued keeps its count) and
// pushes it to the nerves known at that moment.
runtime::Task<void> nerve_push(std::string message_id, std::string group_id, Bytes envelope,
                               std::shared_ptr<store::Store> store, NerveUrls nerve_urls);

// A copy of the known nerves, in the set's order.
std::vector<std::string> known_nerves(const NerveUrls& nerve_urls);

}  // namespace quorbelle::desktop::nerve
