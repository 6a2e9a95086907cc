#pragma once
// The per-peer flood limit of the media protocols: one fixed 60 s window per
// peer, shared by media v1 and media v2 requests; each protocol compares the
// window's count with its own limit. A window is a fixed one: it starts at the
// first request after the previous one ran out.
#include <cstdint>
#include <unordered_map>

#include "core/crypto/peer_id.h"
#include "core/runtime/clock.h"

namespace quorbelle::network {

class RequestWindows {
 public:
  static constexpr runtime::Duration kWindow = std::chrono::seconds(60);
  static constexpr std::uint32_t kMediaV1Limit = 240;
  static constexpr std::uint32_t kMediaV2Limit = 6000;
  // A refused request is logged only at multiples of this count.
  static constexpr std::uint32_t kLogEvery = 120;
  // Past this many peers the windows that ran out go: such a window behaves as
  // no window at all, so dropping it changes no answer.
  static constexpr std::size_t kPruneAbove = 1024;

  // Counts one request of `peer` at `now`; the count of its window after it.
  std::uint32_t count(const crypto::PeerId& peer, runtime::TimePoint now);
  std::size_t size() const { return windows_.size(); }

 private:
  struct Window {
    runtime::TimePoint start;
    std::uint32_t count = 0;
  };
  void prune(runtime::TimePoint now);

  std::unordered_map<crypto::PeerId, Window> windows_;
};

}  // namespace quorbelle::network
