/*
 * Sorts known peers into buckets by the distance between their key and the local one, and decides
 * who gets a seat when a bucket is full. Changes start in bucket_of(), and new or moved entries go
 * through place(), which keeps disconnected entries ahead of connected ones; the eviction logic
 * relies on that order. Newcomers that find no room may wait in the pending slot until
 * apply_pending() seats or drops them. That step runs only when called, with the caller's time,
 * and add_address() and set_connected() call it themselves. size_ counts seated entries, not
 * waiting ones.
 */
#include "p2p/kad/routing_table.h"

#include <algorithm>

namespace p2p::kad {

RoutingTable::RoutingTable(const PeerId& local, RoutingTableConfig config)
    : local_(local), local_key_(Key::from_peer(local)), config_(config) {}

// Doubles as the count of disconnected entries: with two disconnected and then three connected it
// returns 2. With none connected it returns entries.size(), so on a full bucket 0 means that all
// are connected.
std::size_t RoutingTable::Bucket::first_connected() const {
  std::size_t i = 0;
  while (i < entries.size() && !entries[i].connected) ++i;
  return i;
}

// Empty when the distance is zero, which is how callers recognise the local peer.
std::optional<std::size_t> RoutingTable::bucket_of(const Key& key) const {
  return bucket_index(local_key_.distance(key));
}

void RoutingTable::add_to(std::vector<Multiaddr>& addresses, const Multiaddr& address) const {
  // A repeated address keeps its old position, so adding it again does not protect it from being
  // dropped as the oldest.
  if (std::find(addresses.begin(), addresses.end(), address) != addresses.end()) return;
  addresses.push_back(address);
  if (addresses.size() > config_.max_addresses) addresses.erase(addresses.begin());
}

// Checks neither capacity nor size_; callers handle both. A disconnected entry lands at the
// boundary: d3 put into [d1, d2, c1] gives [d1, d2, d3, c1].
void RoutingTable::place(Bucket& bucket, Entry entry) {
  if (entry.connected) {
    bucket.entries.push_back(std::move(entry));
  } else {
    auto at = bucket.entries.begin() + static_cast<std::ptrdiff_t>(bucket.first_connected());
    bucket.entries.insert(at, std::move(entry));
  }
}

AddOutcome RoutingTable::add_address(const PeerId& peer, const Multiaddr& address, bool connected, TimePoint now) {
  AddOutcome out;
  Key key = Key::from_peer(peer);
  auto index = bucket_of(key);
  if (!index) return out;  // ourselves
  // Runs before the lookup so that a waiting peer already due is found among the entries and its
  // pending slot is free again.
  apply_pending(now);
  out.bucket = *index;
  Bucket& bucket = buckets_[*index];
  for (auto& e : bucket.entries) {
    if (e.peer == peer) {
      // Only the addresses change for a known peer; its connected flag and position are left to
      // set_connected().
      add_to(e.addresses, address);
      out.update = RoutingUpdate::kSuccess;
      return out;
    }
  }
  if (bucket.pending && bucket.pending->entry.peer == peer) {
    add_to(bucket.pending->entry.addresses, address);
    out.update = RoutingUpdate::kPending;
    out.disconnected = bucket.entries.front().peer;
    return out;
  }
  Entry entry{peer, key, {address}, connected};
  if (bucket.entries.size() < config_.bucket_size) {
    place(bucket, std::move(entry));
    ++size_;
    out.update = RoutingUpdate::kSuccess;
    out.new_peer = true;
    return out;
  }
  if (bucket.first_connected() == 0 || bucket.pending) return out;  // all connected, or one already waits
  out.disconnected = bucket.entries.front().peer;
  // size_ stays as it is, since the newcomer holds no seat yet.
  bucket.pending = Pending{std::move(entry), now + config_.pending_timeout};
  out.update = RoutingUpdate::kPending;
  return out;
}

bool RoutingTable::remove_address(const PeerId& peer, const Multiaddr& address) {
  auto index = bucket_of(Key::from_peer(peer));
  if (!index) return false;
  Bucket& bucket = buckets_[*index];
  for (auto it = bucket.entries.begin(); it != bucket.entries.end(); ++it) {
    if (it->peer != peer) continue;
    auto& addrs = it->addresses;
    addrs.erase(std::remove(addrs.begin(), addrs.end(), address), addrs.end());
    if (!addrs.empty()) return false;
    // The erase invalidates the iterator, so the loop must end here.
    bucket.entries.erase(it);
    --size_;
    return true;
  }
  if (bucket.pending && bucket.pending->entry.peer == peer) {
    auto& addrs = bucket.pending->entry.addresses;
    addrs.erase(std::remove(addrs.begin(), addrs.end(), address), addrs.end());
    if (addrs.empty()) bucket.pending.reset();
  }
  return false;
}

void RoutingTable::address_failed(const PeerId& peer, const Multiaddr& address) {
  auto index = bucket_of(Key::from_peer(peer));
  if (!index) return;
  for (auto& e : buckets_[*index].entries) {
    if (e.peer != peer) continue;
    // Addresses are unique within an entry, so at most one is removed and a list of two or more
    // cannot become empty.
    if (e.addresses.size() > 1) {
      e.addresses.erase(std::remove(e.addresses.begin(), e.addresses.end(), address), e.addresses.end());
    }
    return;
  }
}

std::optional<EntryView> RoutingTable::remove_peer(const PeerId& peer) {
  auto index = bucket_of(Key::from_peer(peer));
  if (!index) return std::nullopt;
  Bucket& bucket = buckets_[*index];
  for (auto it = bucket.entries.begin(); it != bucket.entries.end(); ++it) {
    if (it->peer != peer) continue;
    EntryView v = view(*it);
    bucket.entries.erase(it);
    --size_;
    return v;
  }
  // A waiting peer is dropped too, but the result is empty because it never had a seat.
  if (bucket.pending && bucket.pending->entry.peer == peer) bucket.pending.reset();
  return std::nullopt;
}

void RoutingTable::set_connected(const PeerId& peer, bool connected, TimePoint now) {
  auto index = bucket_of(Key::from_peer(peer));
  if (!index) return;
  apply_pending(now);
  Bucket& bucket = buckets_[*index];
  if (bucket.pending && bucket.pending->entry.peer == peer) {
    // The flag decides which part of the bucket the peer joins once it is seated.
    bucket.pending->entry.connected = connected;
    return;
  }
  for (auto it = bucket.entries.begin(); it != bucket.entries.end(); ++it) {
    if (it->peer != peer) continue;
    // Seen now: it moves to the most recent end of its part.
    Entry e = std::move(*it);
    // Erased before place() runs, so that the boundary is computed from the remaining entries.
    bucket.entries.erase(it);
    e.connected = connected;
    place(bucket, std::move(e));
    return;
  }
}

bool RoutingTable::contains(const PeerId& peer) const { return entry(peer).has_value(); }

std::optional<EntryView> RoutingTable::entry(const PeerId& peer) const {
  auto index = bucket_of(Key::from_peer(peer));
  if (!index) return std::nullopt;
  for (const auto& e : buckets_[*index].entries) {
    if (e.peer == peer) return view(e);
  }
  return std::nullopt;
}

std::vector<EntryView> RoutingTable::closest(const Key& target, std::size_t count) const {
  std::vector<std::pair<Distance, const Entry*>> all;
  all.reserve(size_);
  for (const auto& b : buckets_) {
    for (const auto& e : b.entries) all.emplace_back(target.distance(e.key), &e);
  }
  // Clamped so that the partial sort stays in range when fewer than count entries exist.
  std::size_t n = std::min(count, all.size());
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n), all.end(),
                    [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<EntryView> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(view(*all[i].second));
  return out;
}

std::optional<std::size_t> RoutingTable::closest_non_empty_bucket() const {
  for (std::size_t i = 0; i < kNumBuckets; ++i) {
    if (!buckets_[i].entries.empty()) return i;
  }
  return std::nullopt;
}

std::vector<AppliedPending> RoutingTable::apply_pending(TimePoint now) {
  std::vector<AppliedPending> applied;
  for (std::size_t i = 0; i < kNumBuckets; ++i) {
    Bucket& bucket = buckets_[i];
    // A deadline equal to now is due: a peer queued at 0 s with a 60 s timeout is applied at 60 s,
    // not at 59 s.
    if (!bucket.pending || bucket.pending->deadline > now) continue;
    Entry entry = std::move(bucket.pending->entry);
    bucket.pending.reset();
    std::optional<PeerId> evicted;
    // If a removal has freed a seat meanwhile, this is skipped and the newcomer enters with
    // evicted empty.
    if (bucket.entries.size() >= config_.bucket_size) {
      // The oldest entry came back in the meantime: the newcomer is dropped.
      if (bucket.first_connected() == 0) continue;
      evicted = bucket.entries.front().peer;
      bucket.entries.erase(bucket.entries.begin());
      --size_;
    }
    // Copied before the entry is moved into the bucket.
    EntryView v = view(entry);
    place(bucket, std::move(entry));
    ++size_;
    applied.push_back(AppliedPending{std::move(v), std::move(evicted), i});
  }
  return applied;
}

std::optional<TimePoint> RoutingTable::next_pending_deadline() const {
  std::optional<TimePoint> next;
  for (const auto& b : buckets_) {
    if (b.pending && (!next || b.pending->deadline < *next)) next = b.pending->deadline;
  }
  return next;
}

}  // namespace p2p::kad
