/*
 * Keeps value records in one map, with a flag for the node's own, and provider records in two: one
 * for what this node provides and one for what peers announce. Every path that adds, converts or
 * deletes a peer's value record also adjusts a running count of them, which tells an insert
 * whether eviction is possible. Peers' provider lists stay sorted by distance to their key, and
 * insertion and eviction both rely on that order. Expired entries go when they are read or in a
 * periodic sweep by the caller.
 */
#include "p2p/kad/record_store.h"

#include <algorithm>

namespace p2p::kad {

using quorbelle::ByteView;

namespace {
Error exhausted(const char* text) { return Error(ErrorCode::kResourceExhausted, text); }
}  // namespace

RecordStore::RecordStore(const PeerId& local, StoreConfig config) : local_(local), config_(config) {}

Status RecordStore::put_local(Record record) {
  if (record.value.size() > config_.max_value_bytes) return exhausted(kValueTooLargeText);
  auto key = key_of(record.key);
  auto it = records_.find(key);
  if (it != records_.end()) {
    // A peer's record under this key becomes ours, so it leaves the count. This must be read
    // before the assignment below overwrites the flag.
    if (!it->second.local) --remote_records_;
    it->second = Stored{std::move(record), true};
    return {};
  }
  // Only a new key needs room, which is why replacing is handled first. Eviction is tried only
  // when the store is full.
  if (records_.size() >= config_.max_records && !evict_remote_record()) return exhausted(kMaxRecordsText);
  records_.emplace(std::move(key), Stored{std::move(record), true});
  return {};
}

Status RecordStore::put_remote(Record record) {
  if (record.value.size() > config_.max_value_bytes) return exhausted(kValueTooLargeText);
  auto key = key_of(record.key);
  auto it = records_.find(key);
  if (it != records_.end()) {
    if (it->second.local) return Error(ErrorCode::kPermissionDenied, kLocalRecordText);
    it->second.record = std::move(record);
    return {};
  }
  if (records_.size() >= config_.max_records) return exhausted(kMaxRecordsText);
  records_.emplace(std::move(key), Stored{std::move(record), false});
  ++remote_records_;
  return {};
}

bool RecordStore::evict_remote_record() {
  // This guarantees that the loop finds a victim, since erasing end() would be undefined.
  if (remote_records_ == 0) return false;
  // The one that would have gone first anyway.
  auto victim = records_.end();
  for (auto it = records_.begin(); it != records_.end(); ++it) {
    if (it->second.local) continue;
    const auto& e = it->second.record.expires;
    // A record without expiry counts as the last to go. With peers' records expiring never, in 3 h
    // and in 1 h, the victim moves from the first to the second to the third.
    if (victim == records_.end() || (e && (!victim->second.record.expires || *e < *victim->second.record.expires))) {
      victim = it;
    }
  }
  records_.erase(victim);
  --remote_records_;
  return true;
}

std::optional<Record> RecordStore::get(ByteView key, TimePoint now) {
  auto it = records_.find(key_of(key));
  if (it == records_.end()) return std::nullopt;
  if (it->second.record.is_expired(now)) {
    if (!it->second.local) --remote_records_;
    records_.erase(it);
    return std::nullopt;
  }
  return it->second.record;
}

bool RecordStore::is_local(ByteView key) const {
  auto it = records_.find(key_of(key));
  return it != records_.end() && it->second.local;
}

void RecordStore::remove(ByteView key) {
  auto it = records_.find(key_of(key));
  if (it == records_.end()) return;
  if (!it->second.local) --remote_records_;
  records_.erase(it);
}

std::vector<Bytes> RecordStore::local_record_keys() const {
  std::vector<Bytes> out;
  for (const auto& [k, s] : records_) {
    if (s.local) out.emplace_back(k.begin(), k.end());
  }
  return out;
}

std::vector<Bytes> RecordStore::remote_record_keys() const {
  std::vector<Bytes> out;
  out.reserve(remote_records_);
  for (const auto& [k, s] : records_) {
    if (!s.local) out.emplace_back(k.begin(), k.end());
  }
  return out;
}

void RecordStore::trim_addresses(std::vector<Multiaddr>& addresses) const {
  std::vector<Multiaddr> kept;
  for (auto& a : addresses) {
    if (kept.size() >= config_.max_provider_addresses) break;
    // An address that is too long is skipped without using up a place, so shorter ones after it
    // can still be kept.
    if (a.to_bytes().size() > config_.max_address_bytes) continue;
    kept.push_back(std::move(a));
  }
  addresses = std::move(kept);
}

Status RecordStore::add_local_provider(ProviderRecord record) {
  auto key = key_of(record.key);
  // Renewing a key already provided is allowed even at the limit, as it takes no new place.
  if (!provided_.count(key) && provided_.size() >= config_.max_provided_keys) return exhausted(kMaxProvidedKeysText);
  record.provider = local_;
  provided_.insert_or_assign(key, std::move(record));
  // Our own entry counts toward the per-key bound.
  if (auto it = providers_.find(key);
      it != providers_.end() && it->second.size() + 1 > config_.max_providers_per_key && !it->second.empty()) {
    // The last entry is the farthest peer. With a limit of 20, a list of 20 loses one and a list
    // of 19 stays as it is, so renewing our entry drops nobody further.
    it->second.pop_back();
  }
  return {};
}

void RecordStore::remove_local_provider(ByteView key) { provided_.erase(key_of(key)); }

void RecordStore::add_remote_provider(ProviderRecord record) {
  if (record.provider == local_) return;
  trim_addresses(record.addresses);
  auto key = key_of(record.key);
  auto it = providers_.find(key);
  if (it == providers_.end()) {
    // Checked before an entry is created. Refusing a limit of 0 here also keeps the subtraction
    // for `room` below from wrapping.
    if (providers_.size() >= config_.max_provider_keys || config_.max_providers_per_key == 0) return;
    it = providers_.emplace(key, std::vector<ProviderRecord>()).first;
  }
  auto& list = it->second;
  for (auto& p : list) {
    if (p.provider == record.provider) {
      // The position depends only on the provider's id, so replacing in place keeps the list
      // sorted.
      p = std::move(record);
      return;
    }
  }
  const std::size_t room = config_.max_providers_per_key - (provided_.count(key) ? 1 : 0);
  // Kept sorted by distance to the key, nearest first, so the farthest is dropped.
  Key target = Key::from_bytes(record.key);
  auto nearer = [&](const ProviderRecord& a, const ProviderRecord& b) {
    return target.distance(Key::from_peer(a.provider)) < target.distance(Key::from_peer(b.provider));
  };
  auto at = static_cast<std::size_t>(std::upper_bound(list.begin(), list.end(), record, nearer) - list.begin());
  if (list.size() >= room) {
    if (at >= list.size()) {  // farther than every provider kept
      // The list is empty here only when our own entry takes the sole place (limit 1, room 0). The
      // key just added is removed again so that it does not count towards max_provider_keys.
      if (list.empty()) providers_.erase(it);
      return;
    }
    // `at` lies before the old end, so it is still a valid position after the farthest entry is
    // gone.
    list.pop_back();
  }
  list.insert(list.begin() + static_cast<std::ptrdiff_t>(at), std::move(record));
}

std::vector<ProviderRecord> RecordStore::providers(ByteView key, TimePoint now) {
  std::vector<ProviderRecord> out;
  auto k = key_of(key);
  if (auto own = provided_.find(k); own != provided_.end()) out.push_back(own->second);
  if (auto it = providers_.find(k); it != providers_.end()) {
    auto& list = it->second;
    list.erase(std::remove_if(list.begin(), list.end(), [&](const ProviderRecord& p) { return p.is_expired(now); }),
               list.end());
    out.insert(out.end(), list.begin(), list.end());
    if (list.empty()) providers_.erase(it);
  }
  return out;
}

std::vector<Bytes> RecordStore::provided_keys() const {
  std::vector<Bytes> out;
  out.reserve(provided_.size());
  for (const auto& [k, r] : provided_) out.emplace_back(k.begin(), k.end());
  return out;
}

void RecordStore::remove_expired(TimePoint now) {
  for (auto it = records_.begin(); it != records_.end();) {
    if (it->second.record.is_expired(now)) {
      if (!it->second.local) --remote_records_;
      it = records_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = providers_.begin(); it != providers_.end();) {
    auto& list = it->second;
    list.erase(std::remove_if(list.begin(), list.end(), [&](const ProviderRecord& p) { return p.is_expired(now); }),
               list.end());
    // erase() returns the next entry, so the loop header must not advance as well.
    it = list.empty() ? providers_.erase(it) : std::next(it);
  }
}

}  // namespace p2p::kad
