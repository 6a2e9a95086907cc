#pragma once
// The moderation figures of one message in one group, as the store counts them
// for a page of messages (Moderation::get_moderation_batch). A message with no
// rows of a kind keeps these defaults. Kept apart from the store's headers so
// that the page's JSON writer can name it without the store.
#include <cstdint>

namespace quorbelle::store {

struct ModerationState {
  std::int64_t like_count = 0;
  std::int64_t report_count = 0;
  double weighted_sum = 0.0;  // sum of reporter scores
  bool is_tombstoned = false;
  bool user_liked = false;
  bool user_reported = false;
  double weighted_like_sum = 0.0;  // sum of voter scores

  bool operator==(const ModerationState&) const = default;
};

}  // namespace quorbelle::store
