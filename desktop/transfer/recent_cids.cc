/*
 * Filters and searches a caller's request list by age or CID, taking no lock itself.
 */
#include "desktop/transfer/recent_cids.h"

#include <algorithm>

namespace quorbelle::desktop::transfer {

void prune_recent_cids(RecentCids& list, runtime::TimePoint now) {
  std::erase_if(list, [&](const auto& entry) { return now - entry.second >= kForegroundAge; });
}

std::size_t remove_recent_cid(RecentCids& list, std::string_view cid) {
  return std::erase_if(list, [&](const auto& entry) { return entry.first == cid; });
}

// One young entry suffices, even beside expired duplicates.
bool is_recent(const RecentCids& list, std::string_view cid, runtime::TimePoint now) {
  return std::any_of(list.begin(), list.end(), [&](const auto& entry) {
    if (entry.first != cid) return false;
    // Dropping the fraction still agrees with pruning: 299.9 s becomes 299 and passes, 300.0 s
    // fails both.
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - entry.second);
    return age < kForegroundAge;
  });
}

// Ages are not checked, so prune first; duplicates collapse.
std::unordered_set<std::string> recent_cid_set(const RecentCids& list) {
  std::unordered_set<std::string> out;
  for (const auto& entry : list) out.insert(entry.first);
  return out;
}

}  // namespace quorbelle::desktop::transfer
