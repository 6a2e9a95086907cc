#pragma once
// What makes a stalled or overloaded network loop visible: the counts of each
// 10 s window with the longest slow handling and what it was, and the breaker that
// drops a peer whose media replies keep failing to send (a dead link or a flood).
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/crypto/peer_id.h"
#include "core/runtime/clock.h"

namespace quorbelle::network {

// A handling longer than this (strictly) is slow.
inline constexpr auto kSlowHandling = std::chrono::milliseconds(250);

// How long the loop's handlings took since it started: a histogram with 32
// buckets to each doubling (a figure read from it is at most about 3 % off), so
// that a tail percentile can be read without keeping every duration.
class PassTimes {
 public:
  void add(runtime::Duration elapsed);
  std::uint64_t count() const { return count_; }
  // The handling time below which a share `q` (0 to 1) of the handlings fall;
  // zero when there were none.
  runtime::Duration percentile(double q) const;
  // What was added after `earlier`, a copy taken from this one before.
  PassTimes since(const PassTimes& earlier) const;

 private:
  static constexpr int kPerDoubling = 32;
  static constexpr int kBuckets = kPerDoubling * 36;  // up to about 2,000 s
  std::array<std::uint64_t, kBuckets> counts_{};
  std::uint64_t count_ = 0;
};

class LoopStats {
 public:
  // A command was handled in `elapsed`; true when it was slow (and logged so).
  bool command_done(runtime::Duration elapsed);
  // A node event labelled `label` was handled in `elapsed`; true when slow (logged).
  bool event_done(std::string_view label, runtime::Duration elapsed);
  // The window's "[LOOP] alive: …" line and a new window. The line is written at
  // info level for the first window and for any with a slow handling; a quiet
  // window's goes to debug, so a node at rest does not write one every 10 s.
  void tick();

  std::uint64_t events() const { return events_; }
  std::uint64_t slow() const { return slow_; }
  std::uint64_t max_ms() const { return max_ms_; }
  const std::string& max_label() const { return max_label_; }
  // Every command and node event handled since the loop started.
  const PassTimes& pass_times() const { return pass_times_; }

 private:
  bool note(std::string_view label, runtime::Duration elapsed);
  std::uint64_t events_ = 0;
  std::uint64_t slow_ = 0;
  std::uint64_t max_ms_ = 0;
  std::string max_label_;
  bool told_ = false;
  PassTimes pass_times_;
};

// Consecutive failed media v2 reply sends per peer.
class ChunkSendBreaker {
 public:
  static constexpr std::uint32_t kTrip = 5;
  // A failed send; true when it was the fifth in a row for `peer` (the breaker
  // line is logged and the count starts again): the caller disconnects the peer.
  bool failed(const crypto::PeerId& peer);
  void succeeded(const crypto::PeerId& peer) { failures_.erase(peer); }
  std::uint32_t failures(const crypto::PeerId& peer) const;
  std::size_t size() const { return failures_.size(); }

 private:
  std::unordered_map<crypto::PeerId, std::uint32_t> failures_;
};

}  // namespace quorbelle::network
