/*
 * Holds a map from CID to release time beside a set of peers already met. No timer sweeps the map:
 * an expired entry stays until it is looked up, parked again or cleared with the rest.
 */
#include "desktop/state/notfound_park.h"

namespace quorbelle::desktop::state {
namespace {

NotFoundPark& process_park() {
  static NotFoundPark park(runtime::system_clock());
  return park;
}

}  // namespace

void NotFoundPark::park(std::string_view cid) {
  const runtime::TimePoint release = clock_.now() + kParkTime;
  std::lock_guard guard(parked_lock_);
  parked_not_found_.insert_or_assign(std::string(cid), release);
}

bool NotFoundPark::is_parked(std::string_view cid) {
  const runtime::TimePoint now = clock_.now();
  std::lock_guard guard(parked_lock_);
  auto it = parked_not_found_.find(std::string(cid));
  if (it == parked_not_found_.end()) return false;
  // A release time equal to now counts as expired: parked at 0 s, a CID is held at 1,199 s and let
  // go at 1,200 s.
  if (it->second > now) return true;
  parked_not_found_.erase(it);
  return false;
}

void NotFoundPark::unpark_on_peer(std::string_view peer_id) {
  bool first_time;
  {
    std::lock_guard guard(peers_lock_);
    // Only the call that inserts the peer gets true, so concurrent reports of one new peer clear
    // the park once.
    first_time = park_peers_seen_.emplace(peer_id).second;
  }
  if (!first_time) return;
  std::lock_guard guard(parked_lock_);
  parked_not_found_.clear();
}

std::size_t NotFoundPark::parked_count() const {
  std::lock_guard guard(parked_lock_);
  // Includes expired entries not yet looked up.
  return parked_not_found_.size();
}

void park_not_found_cid(std::string_view cid) { process_park().park(cid); }
bool is_cid_parked(std::string_view cid) { return process_park().is_parked(cid); }
void unpark_cid(std::string_view peer_id) { process_park().unpark_on_peer(peer_id); }

}  // namespace quorbelle::desktop::state
