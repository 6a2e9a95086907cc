#pragma once
// The list of content ids that the page asked for on demand, with the instant of
// each request: a CID stays foreground for the download scheduler while its entry
// is younger than 300 s.
#include <chrono>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/runtime/clock.h"

namespace quorbelle::desktop::transfer {

using RecentCids = std::vector<std::pair<std::string, runtime::TimePoint>>;

inline constexpr runtime::Duration kForegroundAge = std::chrono::seconds(300);

// Keeps the entries younger than 300 s; one 300 s old or older goes.
void prune_recent_cids(RecentCids& list, runtime::TimePoint now);
// Removes every entry of the CID; how many went.
std::size_t remove_recent_cid(RecentCids& list, std::string_view cid);
// Whether an entry of the CID is younger than 300 s, counted in whole seconds
// (an entry 299.9 s old still counts).
bool is_recent(const RecentCids& list, std::string_view cid, runtime::TimePoint now);
std::unordered_set<std::string> recent_cid_set(const RecentCids& list);

}  // namespace quorbelle::desktop::transfer
