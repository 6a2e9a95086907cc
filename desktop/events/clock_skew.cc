/*
 * Turns the time stamps of incoming envelopes into a verdict on our own clock, and words that
 * verdict for the page. observe() stores the peer's latest offset in heard_ before judge() weighs
 * the fresh offsets, so the new entry already counts. verdict_ keeps the last result, against
 * which the next one is compared. clock_notice_text() works from a verdict alone.
 */
#include "desktop/events/clock_skew.h"

#include <algorithm>
#include <limits>
#include <vector>

#include <fmt/format.h>

namespace quorbelle::events {

ClockSkewWatch::ClockSkewWatch(std::chrono::seconds tolerance) : tolerance_(tolerance.count()) {}

std::optional<ClockVerdict> ClockSkewWatch::observe(const crypto::PeerId& peer, std::int64_t stamp,
                                                    std::int64_t now_unix, runtime::TimePoint now) {
  // A stamp may be anything: the difference is held to the range of the type.
  std::int64_t offset = 0;
  if (__builtin_sub_overflow(stamp, now_unix, &offset)) {
    // The sign of the stamp tells which end was passed: the largest stamp against a clock at -5
    // becomes the maximum.
    offset = stamp < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  auto it = heard_.find(peer);
  // A known peer overwrites its own entry, so only a new one at the limit costs the longest
  // unheard peer its place.
  if (it == heard_.end() && heard_.size() >= kMaxPeers) {
    auto oldest = std::min_element(heard_.begin(), heard_.end(),
                                   [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
    heard_.erase(oldest);
  }
  heard_[peer] = Heard{offset, now};
  ClockVerdict next = judge(now);
  if (next.state == verdict_.state) {
    // The distance is refreshed without a report, so verdict() stays current between changes of
    // state.
    verdict_.off_by = next.off_by;
    return std::nullopt;
  }
  verdict_ = next;
  return verdict_;
}

ClockVerdict ClockSkewWatch::judge(runtime::TimePoint now) const {
  std::vector<std::int64_t> ahead_of_us;   // peers whose clock is ahead: ours is behind
  std::vector<std::int64_t> behind_us;     // peers whose clock is behind: ours is ahead
  std::size_t fresh = 0;
  for (const auto& [peer, heard] : heard_) {
    // Stale entries stay in the map but count on neither side of the majority.
    if (now - heard.at > kFreshFor) continue;
    ++fresh;
    if (heard.offset > tolerance_) ahead_of_us.push_back(heard.offset);
    if (heard.offset < -tolerance_) behind_us.push_back(heard.offset);
  }
  // The median of those that agree: how far ours is off.
  auto median = [](std::vector<std::int64_t>& v) {
    // Needs a non-empty list, which the majority tests below ensure. An even count gives the upper
    // middle: 7200 and 7205 give 7205.
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  // A strict majority: two of three pass (4 > 3), one of two does not (2 > 2).
  if (fresh >= 2 && ahead_of_us.size() * 2 > fresh) return {ClockState::kBehind, median(ahead_of_us)};
  if (fresh >= 2 && behind_us.size() * 2 > fresh) {
    const std::int64_t m = median(behind_us);
    // The minimum has no positive counterpart, so negating it would overflow.
    return {ClockState::kAhead, m == std::numeric_limits<std::int64_t>::min() ? std::numeric_limits<std::int64_t>::max()
                                                                             : -m};
  }
  return {};
}

std::string clock_notice_text(const ClockVerdict& verdict) {
  if (verdict.state == ClockState::kOk) return {};
  const std::int64_t minutes = verdict.off_by / 60;
  // Hours are rounded to the nearest: 90 minutes give 120 / 60 = 2 h, while 89 stay minutes.
  const std::string amount =
      minutes >= 90 ? fmt::format("unas {} h", (minutes + 30) / 60) : fmt::format("unos {} min", minutes);
  if (verdict.state == ClockState::kAhead) {
    return fmt::format(
        "La hora de este equipo va {} por delante de la de los demás miembros: ellos descartan tus mensajes "
        "(les llegan fechados en el futuro), aunque aquí aparecen como enviados. Corrige la fecha y la hora del "
        "sistema.",
        amount);
  }
  return fmt::format(
      "La hora de este equipo va {} por detrás de la de los demás miembros: aquí se descartan los mensajes que te "
      "envían (llegan fechados en el futuro). Corrige la fecha y la hora del sistema.",
      amount);
}

}  // namespace quorbelle::events
