/*
 * Times each handled command and node event, and counts failed chunk sends per peer. Both kinds of
 * handling pass through note(), which feeds a histogram kept since the start and, for slow ones
 * only, the current window's figures. tick() logs that window and clears it, leaving the histogram
 * alone. Nothing here takes a lock, so calls on one object must not overlap.
 */
#include "desktop/network/loop_stats.h"

#include <algorithm>
#include <bit>

#include "core/log/log.h"

namespace quorbelle::network {

namespace {

constexpr const char* kLogTarget = "quorbelle_desktop";

// Values below 32 ns have a bucket each; above, each doubling [32·2^e, 64·2^e)
// is cut into 32 equal buckets.
int bucket_of(std::uint64_t ns) {
  // For 100 ns, e is 1 and the bucket 32 + 32 + (50 - 32) = 82, which holds 100 and 101 ns;
  // middle_of(82) gives 101 ns back.
  if (ns < 32) return static_cast<int>(ns);
  const int e = std::bit_width(ns) - 6;
  return 32 + e * 32 + static_cast<int>((ns >> e) - 32);
}

runtime::Duration middle_of(int bucket) {
  if (bucket < 32) return std::chrono::nanoseconds(bucket);
  const int e = (bucket - 32) / 32;
  const std::uint64_t low = static_cast<std::uint64_t>(32 + (bucket - 32) % 32) << e;
  return std::chrono::nanoseconds(low + (std::uint64_t{1} << e) / 2);
}

}  // namespace

void PassTimes::add(runtime::Duration elapsed) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  // A negative duration counts as zero, since the cast to unsigned would put it in the last
  // bucket.
  const int bucket = bucket_of(ns < 0 ? 0 : static_cast<std::uint64_t>(ns));
  ++counts_[static_cast<std::size_t>(std::min(bucket, kBuckets - 1))];
  ++count_;
}

runtime::Duration PassTimes::percentile(double q) const {
  if (count_ == 0) return runtime::Duration::zero();
  // The rank of the value sought, counted from 1.
  const auto rank = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::clamp(q, 0.0, 1.0) * double(count_) + 0.5));
  std::uint64_t seen = 0;
  for (int b = 0; b < kBuckets; ++b) {
    seen += counts_[static_cast<std::size_t>(b)];
    if (seen >= rank) return middle_of(b);
  }
  return middle_of(kBuckets - 1);
}

PassTimes PassTimes::since(const PassTimes& earlier) const {
  PassTimes out;
  for (std::size_t b = 0; b < counts_.size(); ++b) {
    // Held at zero because an unsigned difference would wrap; the total is summed from these
    // differences so that percentile()'s rank matches the buckets.
    out.counts_[b] = counts_[b] >= earlier.counts_[b] ? counts_[b] - earlier.counts_[b] : 0;
    out.count_ += out.counts_[b];
  }
  return out;
}

bool LoopStats::note(std::string_view label, runtime::Duration elapsed) {
  pass_times_.add(elapsed);
  if (elapsed <= kSlowHandling) return false;
  const auto ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  ++slow_;
  // Strictly greater, so of two equally long handlings the first keeps its label.
  if (ms > max_ms_) {
    max_ms_ = ms;
    max_label_ = std::string(label);
  }
  return true;
}

bool LoopStats::command_done(runtime::Duration elapsed) {
  if (!note("cmd", elapsed)) return false;
  log::warn(kLogTarget, "[LOOP] slow CMD took {}ms",
            std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  return true;
}

bool LoopStats::event_done(std::string_view label, runtime::Duration elapsed) {
  ++events_;
  if (!note(label, elapsed)) return false;
  log::warn(kLogTarget, "[LOOP] slow event {} took {}ms", label,
            std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  return true;
}

void LoopStats::tick() {
  // Must be read before told_ is set and slow_ cleared below.
  const log::Level level = !told_ || slow_ > 0 ? log::Level::kInfo : log::Level::kDebug;
  told_ = true;
  log::log(level, kLogTarget, "[LOOP] alive: {} eventos, {} lentos, max {}ms ({}), backlog_cmd~?", events_, slow_,
           max_ms_, max_label_);
  events_ = 0;
  slow_ = 0;
  max_ms_ = 0;
  max_label_.clear();
}

bool ChunkSendBreaker::failed(const crypto::PeerId& peer) {
  auto& count = failures_[peer];
  if (count < UINT32_MAX) ++count;
  if (count < kTrip) return false;
  log::warn(kLogTarget,
            "[MEDIA-V2] Circuit breaker: dropping connection to {} after {} consecutive chunk-send failures (dead "
            "link / flood)",
            peer.to_base58(), count);
  // `count` refers into this entry, so the erase has to follow the log line that prints it.
  failures_.erase(peer);
  return true;
}

std::uint32_t ChunkSendBreaker::failures(const crypto::PeerId& peer) const {
  // A lookup with find leaves no entry behind for a peer without failures, so size() stays true.
  auto it = failures_.find(peer);
  return it == failures_.end() ? 0 : it->second;
}

}  // namespace quorbelle::network
