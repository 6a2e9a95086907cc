/*
 * Meters requests per peer without any timer: an entry is brought up to date from the `now` passed
 * in when its peer asks again. Both maps are trimmed only when a peer without an entry arrives, so
 * known peers never pay for the scan.
 */
#include "desktop/network/request_windows.h"

#include <algorithm>
#include <chrono>

namespace quorbelle::network {

namespace {

bool ran_out(runtime::TimePoint start, runtime::TimePoint now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - start) >= RequestWindows::kWindow;
}

}  // namespace

std::uint32_t RequestWindows::count(const crypto::PeerId& peer, runtime::TimePoint now) {
  if (windows_.size() >= kPruneAbove && windows_.count(peer) == 0) prune(now);
  auto [it, fresh] = windows_.try_emplace(peer, Window{now, 0});
  Window& w = it->second;
  if (!fresh && ran_out(w.start, now)) w = Window{now, 0};
  // Stops at the maximum, since wrapping to 0 would put a flooding peer back under its limit.
  if (w.count < UINT32_MAX) ++w.count;
  return w.count;
}

void RequestWindows::prune(runtime::TimePoint now) {
  std::erase_if(windows_, [&](const auto& entry) { return ran_out(entry.second.start, now); });
}

double TokenBuckets::level(const Bucket& b, runtime::TimePoint now) const {
  const double elapsed = now > b.at ? std::chrono::duration<double>(now - b.at).count() : 0.0;
  return std::min(rate_.burst, b.tokens + elapsed * rate_.per_second);
}

void TokenBuckets::make_room(runtime::TimePoint now) {
  std::erase_if(buckets_, [&](const auto& entry) { return level(entry.second, now) >= rate_.burst; });
  if (buckets_.size() < peers_kept_) return;
  auto oldest = std::min_element(buckets_.begin(), buckets_.end(),
                                 [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
  if (oldest != buckets_.end()) buckets_.erase(oldest);
}

bool TokenBuckets::take(const crypto::PeerId& peer, runtime::TimePoint now) {
  auto it = buckets_.find(peer);
  if (it == buckets_.end()) {
    if (buckets_.size() >= peers_kept_) make_room(now);
    it = buckets_.emplace(peer, Bucket{rate_.burst, now}).first;
  }
  Bucket& b = it->second;
  b.tokens = level(b, now);
  // Never moves back, or an earlier `now` would let the same seconds be credited twice.
  b.at = std::max(b.at, now);
  // A refusal still keeps the fraction gained: at 2 tokens a second an empty bucket holds 0.5
  // after 250 ms and 1.0 after 500 ms.
  if (b.tokens < 1.0) return false;
  b.tokens -= 1.0;
  return true;
}

}  // namespace quorbelle::network
