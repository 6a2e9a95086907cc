#pragma once
// Whether this node's clock is off, told by what peers send. Every gossip
// envelope carries its publisher's time of publishing, and gossip delivers it
// within seconds: the difference to our own clock is the publisher's clock
// against ours. One peer may be wrong (or lie); when most of the peers heard
// from lately are more than the tolerance away in the same direction, it is
// this node's clock. A clock ahead makes every other member drop this node's
// messages (they look dated in the future); a clock behind makes this node drop
// everyone's.
//
// The watch keeps the last difference of at most kMaxPeers publishers and
// judges again at every envelope; it reports only a change of verdict.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/crypto/peer_id.h"
#include "core/runtime/clock.h"

namespace quorbelle::events {

// The network status entry that keeps the verdict for the page.
inline constexpr std::string_view kClockStrategy = "Reloj del sistema";

enum class ClockState { kOk, kAhead, kBehind };

struct ClockVerdict {
  ClockState state = ClockState::kOk;
  // How far our clock is off, in seconds (0 when it is not).
  std::int64_t off_by = 0;
  bool operator==(const ClockVerdict&) const = default;
};

class ClockSkewWatch {
 public:
  static constexpr std::size_t kMaxPeers = 256;
  // Publishers not heard from for this long no longer count.
  static constexpr runtime::Duration kFreshFor = std::chrono::minutes(30);

  // `tolerance`: the difference beyond which peers drop what the other sends.
  explicit ClockSkewWatch(std::chrono::seconds tolerance);

  // One envelope of `peer` stamped `stamp` (Unix seconds), received when our
  // clock read `now_unix` (and the monotonic clock `now`). The new verdict when
  // it changed.
  std::optional<ClockVerdict> observe(const crypto::PeerId& peer, std::int64_t stamp, std::int64_t now_unix,
                                      runtime::TimePoint now);
  const ClockVerdict& verdict() const { return verdict_; }

 private:
  struct Heard {
    std::int64_t offset = 0;  // their clock less ours
    runtime::TimePoint at{};
  };
  ClockVerdict judge(runtime::TimePoint now) const;

  std::int64_t tolerance_;
  std::unordered_map<crypto::PeerId, Heard> heard_;
  ClockVerdict verdict_;
};

// The page's notice of a verdict, in Spanish: what is off and what it causes;
// empty for a clock that is right.
std::string clock_notice_text(const ClockVerdict& verdict);

}  // namespace quorbelle::events
