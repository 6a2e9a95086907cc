#pragma once
// The nerve push of a sent message: the encoded envelope is kept in the nerve
// outbox and posted to every known nerve; an entry that no nerve acknowledges
// stays for the outbox retry. Run detached: the sender never waits for it.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/base/bytes.h"
#include "core/runtime/task.h"

namespace quorbelle::store {
class Store;
}

namespace quorbelle::desktop::commands {

inline constexpr std::chrono::seconds kNervePushLimit{10};

// `endpoints`: the nerves' HTTP base addresses ("http://host:port").
runtime::Task<void> nerve_push(std::string message_id, std::string group_id, Bytes envelope,
                               std::shared_ptr<store::Store> store, std::vector<std::string> endpoints);

}  // namespace quorbelle::desktop::commands
