#pragma once
// The one order of a group's messages, the same on every member because it is
// computed from the messages alone: by timestamp (seconds), then by id in byte
// order. Nothing of when or from whom a node received a message enters it, so a
// message that arrives late (from a history page, after a restart) lands where
// it belongs and nothing around it moves.
//
// What makes the order read as the conversation went is how this node names
// and dates what it sends (next_message_stamp): ids are version 7 UUIDs, whose
// text begins with the millisecond they were made, so one second's messages
// order by when within the second they were sent, a sender's own in the order it
// sent them; and a reply is dated no earlier than what it answers and, in that
// second, after it. Older ids (random version 4 UUIDs of earlier versions, or
// any text a peer chose) keep the place their (timestamp, id) gives them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/wire/chat_message.h"

namespace quorbelle::wire {

// Where a message stands in its group's order.
struct MessageKey {
  std::int64_t timestamp = 0;
  std::string id;

  friend bool operator<(const MessageKey& a, const MessageKey& b) {
    if (a.timestamp != b.timestamp) return a.timestamp < b.timestamp;
    return a.id < b.id;  // std::string compares as unsigned bytes: SQLite's BINARY
  }
  bool operator==(const MessageKey&) const = default;
};

inline MessageKey key_of(const ChatMessage& m) { return MessageKey{m.timestamp, m.id}; }
inline bool comes_before(const ChatMessage& a, const ChatMessage& b) { return key_of(a) < key_of(b); }

// How far ahead of this node's clock an answered message may be dated for a
// reply to be dated after it: beyond that its sender's clock is wrong, and the
// reply keeps this node's time rather than carry that error on.
inline constexpr std::int64_t kReplyLeadSeconds = 120;

// The timestamp and id of a message this node sends now (`now_ms`, the wall
// clock in milliseconds). The id is a fresh version 7 UUID. The timestamp is the
// present second, never earlier than the last stamp this process gave (a clock
// that steps back does not put a later message before an earlier one), and, for
// a reply, late enough that the reply's key follows the answered message's key
// when that one is dated at most kReplyLeadSeconds ahead. A `fixed_timestamp`
// (a batch of media shares its first file's time) is used as it is; the id still
// orders the batch's messages as they were sent.
MessageKey next_message_stamp(std::int64_t now_ms, const std::optional<MessageKey>& answered = std::nullopt,
                              std::optional<std::int64_t> fixed_timestamp = std::nullopt);

}  // namespace quorbelle::wire
