#pragma once
// The count of fragment requests this node served from its Vezuz store since
// local midnight. The day and the count share one atomic word, so a request
// counted just as the day turns can neither land on the old day's figure nor be
// lost from the new one's.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>

namespace quorbelle::desktop::state {

class LetheHitCounter {
 public:
  using WallTime = std::chrono::system_clock::time_point;

  // One served fragment request at `now`.
  void record(WallTime now = std::chrono::system_clock::now()) {
    const std::uint64_t day = local_day(now);
    std::uint64_t seen = word_.load(std::memory_order_relaxed);
    for (;;) {
      const std::uint64_t count = (seen >> kDayBits) == day ? (seen & kCountMask) : 0;
      const std::uint64_t next = (day << kDayBits) | ((count + 1) & kCountMask);
      if (word_.compare_exchange_weak(seen, next, std::memory_order_relaxed)) return;
    }
  }

  // The requests served since the last local midnight before `now`.
  std::uint64_t today(WallTime now = std::chrono::system_clock::now()) const {
    const std::uint64_t seen = word_.load(std::memory_order_relaxed);
    return (seen >> kDayBits) == local_day(now) ? (seen & kCountMask) : 0;
  }

  // The local calendar day of `t`, counted from an arbitrary origin and kept to
  // the word's day bits.
  static std::uint64_t local_day(WallTime t) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm local{};
    if (localtime_r(&secs, &local) == nullptr) return 0;
    const auto ymd = std::chrono::year(local.tm_year + 1900) / std::chrono::month(local.tm_mon + 1) /
                     std::chrono::day(local.tm_mday);
    const auto days = std::chrono::sys_days(ymd).time_since_epoch().count() + kDayOrigin;
    return static_cast<std::uint64_t>(days) & kDayMask;
  }

 private:
  static constexpr unsigned kDayBits = 40;  // low bits: the count
  static constexpr std::uint64_t kCountMask = (std::uint64_t{1} << kDayBits) - 1;
  static constexpr std::uint64_t kDayMask = (std::uint64_t{1} << (64 - kDayBits)) - 1;
  static constexpr std::int64_t kDayOrigin = 1'000'000;  // keeps days before 1970 positive

  std::atomic<std::uint64_t> word_{0};
};

}  // namespace quorbelle::desktop::state
