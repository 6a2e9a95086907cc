/*
 * Keeps segment bytes in memory under a byte budget, dropping the least recently used first, and
 * holds two tables of timed marks: one for keys lately requested, one for packages being made
 * again. segment_window feeds a fresh package in through insert, which also clears the request
 * mark of each key it stores. All ages come from the injected clock.
 */
#include "core/media/hls_cache.h"

#include <algorithm>
#include <chrono>

namespace quorbelle::media {
namespace {

constexpr auto kRequestMarkLife = std::chrono::seconds(120);
constexpr auto kRegenerationMarkLife = std::chrono::seconds(600);
constexpr std::size_t kMaxRequestMarks = 8192;
constexpr std::size_t kWindowBefore = 2;
constexpr std::size_t kWindowAfter = 9;  // the requested segment and eight more

// Ages are compared in whole seconds elapsed.
std::int64_t whole_seconds(runtime::Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

}  // namespace

HlsPackageCache::HlsPackageCache(std::uint64_t capacity_bytes, const runtime::Clock& clock)
    : clock_(clock), capacity_bytes_(capacity_bytes) {}

// Unlike get, this does not refresh the item's last access.
bool HlsPackageCache::contains(std::string_view key) const { return items_.contains(std::string(key)); }

std::optional<Bytes> HlsPackageCache::get(std::string_view key) {
  auto it = items_.find(std::string(key));
  if (it == items_.end()) return std::nullopt;
  it->second.last_access = clock_.now();
  return it->second.bytes;
}

void HlsPackageCache::remove_item(std::unordered_map<std::string, Item>::iterator it) {
  // The min keeps the unsigned total from wrapping below zero.
  total_bytes_ -= std::min<std::uint64_t>(total_bytes_, it->second.bytes.size());
  items_.erase(it);
}

void HlsPackageCache::insert(std::string_view key, Bytes bytes) {
  // An item larger than the whole budget is ignored, and an older item under the same key stays.
  if (bytes.size() > capacity_bytes_) return;
  std::string k(key);
  request_marks_.erase(k);
  // Removed first, so its bytes are not counted twice.
  if (auto old = items_.find(k); old != items_.end()) remove_item(old);
  total_bytes_ += bytes.size();
  items_[std::move(k)] = Item{std::move(bytes), clock_.now()};
  // The new item fits by itself, so removing others is enough to get within the budget.
  while (total_bytes_ > capacity_bytes_ && !items_.empty()) {
    auto oldest = items_.begin();
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (it->second.last_access < oldest->second.last_access) oldest = it;
    }
    remove_item(oldest);
  }
}

std::optional<Bytes> HlsPackageCache::segment_window(const HlsPackage& package, std::string_view requested_key) {
  const std::size_t count = std::min(package.segments.size(), package.segment_cids.size());
  std::size_t begin = 0;
  // Used when the key names no segment, as with the init segment: the first nine are cached.
  std::size_t end = std::min<std::size_t>(count, kWindowAfter);
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < count; ++i) {
    if (package.segment_cids[i] == requested_key) {
      found = i;
      break;
    }
  }
  if (found) {
    // A hit at index 5 gives [3, 14), and one at index 1 starts at 0.
    begin = *found >= kWindowBefore ? *found - kWindowBefore : 0;
    end = std::min(count, *found + kWindowAfter);
  }
  std::optional<Bytes> out;
  // Copied from the package, so the answer does not depend on what the cache keeps.
  if (found) {
    out = package.segments[*found].bytes;
  } else if (requested_key == package.init_cid) {
    out = package.init_segment;
  }
  for (std::size_t i = begin; i < end; ++i) insert(package.segment_cids[i], package.segments[i].bytes);
  // Inserted last, so the segments above cannot push it out.
  insert(package.init_cid, package.init_segment);
  return out;
}

std::uint64_t HlsPackageCache::drop_idle(runtime::Duration idle) {
  const runtime::TimePoint now = clock_.now();
  const std::uint64_t before = total_bytes_;
  for (auto it = items_.begin(); it != items_.end();) {
    // Taken before a removal, which invalidates only the erased iterator.
    auto next = std::next(it);
    if (now - it->second.last_access >= idle) remove_item(it);
    it = next;
  }
  return before - total_bytes_;
}

bool HlsPackageCache::hls_recently_requested(std::string_view key) {
  auto it = request_marks_.find(std::string(key));
  if (it == request_marks_.end()) return false;
  // Fractions are cut off, so a mark of 119.9 s still counts; at 120 s it is erased.
  if (whole_seconds(clock_.now() - it->second) < kRequestMarkLife.count()) return true;
  request_marks_.erase(it);
  return false;
}

void HlsPackageCache::hls_mark_requested(std::string_view key) {
  if (request_marks_.size() >= kMaxRequestMarks) {
    const auto now = clock_.now();
    std::erase_if(request_marks_,
                  [&](const auto& m) { return whole_seconds(now - m.second) >= kRequestMarkLife.count(); });
    // If dropping expired marks frees nothing, all are forgotten, which bounds the table.
    if (request_marks_.size() >= kMaxRequestMarks) request_marks_.clear();
  }
  request_marks_[std::string(key)] = clock_.now();
}

// True means the caller may start. A mark of 600 s or more is taken over, so work that never
// reported its end does not block the key for good.
bool HlsPackageCache::hls_begin_regeneration(std::string_view key) {
  const auto now = clock_.now();
  auto [it, fresh] = regeneration_marks_.try_emplace(std::string(key), now);
  if (fresh) return true;
  if (whole_seconds(now - it->second) < kRegenerationMarkLife.count()) return false;
  it->second = now;
  return true;
}

void HlsPackageCache::hls_end_regeneration(std::string_view key) { regeneration_marks_.erase(std::string(key)); }

}  // namespace quorbelle::media
