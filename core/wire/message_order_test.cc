#include "core/wire/message_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace quorbelle::wire {
namespace {

// The stamps of one process ascend with every message it sends, and each reply
// follows what it answers, whatever the answered id looks like.
TEST(MessageOrder, StampsFollowTheSendersOrderAndRepliesFollowWhatTheyAnswer) {
  // Times far in the future of any other test of this binary, so the process's
  // last stamp is this test's.
  const std::int64_t base = 3'000'000'000'000;
  struct Case {
    const char* name;
    std::optional<MessageKey> answered;  // relative: timestamp added to base / 1000
    std::int64_t now_ms;
    bool follows_answered;
  };
  const std::int64_t s = base / 1000;
  const std::vector<Case> cases{
      {"v4 original in the same second, id above every v7", MessageKey{s + 10, "ffffffff-ffff-4fff-bfff-ffffffffffff"},
       base + 10'500, true},
      {"v4 original in the same second, id below", MessageKey{s + 20, "00000000-0000-4000-8000-000000000000"},
       base + 20'100, true},
      {"original a minute ahead of this clock", MessageKey{s + 90, "a0000000-0000-4000-8000-000000000000"},
       base + 30'000, true},
      {"original an hour ahead: its clock is wrong", MessageKey{s + 7300, "a0000000-0000-4000-8000-000000000000"},
       base + 3'610'000, false},
      {"no reply", std::nullopt, base + 3'620'000, false},
  };
  MessageKey previous{0, ""};
  for (const Case& c : cases) {
    const MessageKey stamp = next_message_stamp(c.now_ms, c.answered);
    EXPECT_LT(previous, stamp) << c.name;
    if (c.answered) {
      EXPECT_EQ(*c.answered < stamp, c.follows_answered) << c.name;
    }
    // Never later than the present second beyond what a reply needs.
    EXPECT_LE(stamp.timestamp, std::max(c.now_ms / 1000, c.answered ? c.answered->timestamp + 1 : 0)) << c.name;
    previous = stamp;
  }
}

TEST(MessageOrder, ABurstAndABatchKeepTheirOrderWithinOneSecondAndAClockStepBackMovesNothingBack) {
  const std::int64_t base = 3'100'000'000'000;
  std::vector<MessageKey> sent;
  for (int i = 0; i < 300; ++i) sent.push_back(next_message_stamp(base + i % 3));
  // The clock steps back by a minute: the next message still comes after.
  sent.push_back(next_message_stamp(base - 60'000));
  // A batch dated at its first file's second, sent over several seconds.
  for (int i = 0; i < 50; ++i) sent.push_back(next_message_stamp(base + 1000 + i * 100, std::nullopt, base / 1000 + 1));
  EXPECT_TRUE(std::is_sorted(sent.begin(), sent.end()));
  EXPECT_EQ(std::adjacent_find(sent.begin(), sent.end()), sent.end());
  EXPECT_EQ(sent[300].timestamp, base / 1000);
  EXPECT_EQ(sent.back().timestamp, base / 1000 + 1);
}

TEST(MessageOrder, KeysCompareByTimestampThenIdBytes) {
  EXPECT_LT((MessageKey{1, "z"}), (MessageKey{2, "a"}));
  EXPECT_LT((MessageKey{1, "A"}), (MessageKey{1, "a"}));
  // Byte order, as SQLite's BINARY collation: U+00E9 (C3 A9) after U+007A.
  EXPECT_LT((MessageKey{1, "z"}), (MessageKey{1, "\xc3\xa9"}));
  // A four-byte character (F0 ...) after one of three bytes (EF ...).
  EXPECT_LT((MessageKey{1, "\xef\xbf\xbd"}), (MessageKey{1, "\xf0\x9f\x98\x80"}));
}

}  // namespace
}  // namespace quorbelle::wire
