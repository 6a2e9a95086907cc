#include "core/wire/message_order.h"

#include <algorithm>
#include <mutex>

#include "core/crypto/uuid.h"

namespace quorbelle::wire {

namespace {

struct LastStamp {
  std::mutex lock;
  std::int64_t timestamp = 0;
};

LastStamp& last_stamp() {
  static LastStamp last;
  return last;
}

std::int64_t floor_seconds(std::int64_t ms) { return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000); }

}  // namespace

MessageKey next_message_stamp(std::int64_t now_ms, const std::optional<MessageKey>& answered,
                              std::optional<std::int64_t> fixed_timestamp) {
  MessageKey key;
  key.id = crypto::time_ordered_uuid(now_ms);
  if (fixed_timestamp) {
    key.timestamp = *fixed_timestamp;
    return key;
  }
  const std::int64_t now = floor_seconds(now_ms);
  LastStamp& last = last_stamp();
  std::lock_guard guard(last.lock);
  std::int64_t ts = std::max(now, last.timestamp);
  if (answered && answered->timestamp <= now + kReplyLeadSeconds) {
    if (ts < answered->timestamp) ts = answered->timestamp;
    // In the answered message's second the reply's id may sort before its id (an
    // older random one): the reply then takes the next second.
    if (ts == answered->timestamp && key.id <= answered->id) ts = answered->timestamp + 1;
  }
  last.timestamp = ts;
  key.timestamp = ts;
  return key;
}

}  // namespace quorbelle::wire
