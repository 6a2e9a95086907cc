#pragma once
// Record batches: the lists of gossip records that history-sync and
// directory-sync answers carry. Each entry is a u32 big-endian length and one
// protobuf record. Decoders never fail: they stop at an entry that runs past the
// end (and at 1 to 3 stray bytes) and skip entries that do not decode.
#include <cstddef>
#include <vector>

#include "core/base/bytes.h"
#include "core/wire/chat_message.h"
#include "core/wire/group.h"
#include "core/wire/moderation.h"

namespace quorbelle::wire {

// The history-sync answer's cap on its messages batch.
inline constexpr std::size_t kHistoryBatchCap = 4 * 1024 * 1024;

struct MessageBatch {
  Bytes bytes;
  std::size_t count = 0;  // messages the batch holds
};

// Messages in order until the next would take the batch past `cap`; the first
// message is always taken, and a batch of exactly `cap` bytes is allowed.
MessageBatch encode_message_batch(const std::vector<ChatMessage>& messages, std::size_t cap);
std::vector<ChatMessage> decode_message_batch(ByteView bytes);

Bytes encode_like_batch(const std::vector<ContentLike>& likes);
std::vector<ContentLike> decode_like_batch(ByteView bytes);

Bytes encode_report_batch(const std::vector<ContentReport>& reports);
std::vector<ContentReport> decode_report_batch(ByteView bytes);

Bytes encode_group_batch(const std::vector<Group>& groups);
std::vector<Group> decode_group_batch(ByteView bytes);

}  // namespace quorbelle::wire
