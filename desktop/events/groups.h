#pragma once
// Helpers of the group record handling.
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>

namespace quorbelle::events {

// A name a group gets locally before its real name is known: at least 6 bytes,
// beginning "grupo_" or "group_".
bool is_placeholder_name(std::string_view name);

// The groups a nerve that follows every announced group has subscribed for
// announcements, bounded so that a flood of announcements cannot make it follow
// without end. Lives on the loop's task.
class NerveSubscriptions {
 public:
  static constexpr std::size_t kDefaultLimit = 1000;
  explicit NerveSubscriptions(std::size_t limit = kDefaultLimit) : limit_(limit) {}
  // True when the group is followed already or fits under the bound; the first
  // refusal is logged.
  bool admit(const std::string& group_id);
  std::size_t size() const { return subscribed_.size(); }

 private:
  std::size_t limit_;
  std::unordered_set<std::string> subscribed_;
  bool bound_logged_ = false;
};

}  // namespace quorbelle::events
