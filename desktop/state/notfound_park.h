#pragma once
// The not-found park: content ids that no peer could supply, which the download
// scheduler and the fetch paths then answer locally for 20 minutes instead of
// asking the network again. The whole park is released at once when the node
// connects to a peer it has not met since the process started: a new peer may hold
// what the known ones did not.
//
// The functions work on one park per process (system clock); NotFoundPark itself
// is for tests with their own clock. Each of its two tables has its own lock, and
// no call holds both.
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "core/runtime/clock.h"

namespace quorbelle::desktop::state {

inline constexpr runtime::Duration kParkTime = std::chrono::seconds(1200);

class NotFoundPark {
 public:
  explicit NotFoundPark(runtime::Clock& clock) : clock_(clock) {}

  // Parks `cid` until now + 1,200 s, replacing an earlier release time.
  void park(std::string_view cid);
  // True while the release time lies ahead; an expired entry is removed.
  bool is_parked(std::string_view cid);
  // Notes the peer; the first time it is seen, releases every parked CID.
  void unpark_on_peer(std::string_view peer_id);
  std::size_t parked_count() const;

 private:
  runtime::Clock& clock_;
  mutable std::mutex parked_lock_;
  std::unordered_map<std::string, runtime::TimePoint> parked_not_found_;
  std::mutex peers_lock_;
  std::unordered_set<std::string> park_peers_seen_;
};

void park_not_found_cid(std::string_view cid);
bool is_cid_parked(std::string_view cid);
// `peer_id` is the base58 text of a peer that just connected.
void unpark_cid(std::string_view peer_id);

}  // namespace quorbelle::desktop::state
