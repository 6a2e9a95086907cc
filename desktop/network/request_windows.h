#pragma once
// The per-peer flood limits of the protocols this node serves to peers.
//
// The media protocols: one fixed 60 s window per peer, shared by media v1 and
// media v2 requests; each protocol compares the window's count with its own
// limit. A window is a fixed one: it starts at the first request after the
// previous one ran out.
//
// The catch-up protocols (history pages, directory pages, thumbnail batches): a
// token bucket per peer and protocol (TokenBuckets, ServeRates).
#include <cstddef>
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

// A token bucket per peer: a peer may ask `burst` times at once and then
// `per_second` times a second. Used for the catch-up protocols this node serves
// (history pages, directory pages, thumbnail batches), whose answers cost store
// work: a peer past its rate gets the protocol's empty answer at once, with no
// store work, and every other peer is served as before.
class TokenBuckets {
 public:
  struct Rate {
    double burst = 1;       // what a full bucket holds
    double per_second = 1;  // what it gains a second, up to full
  };
  // Past this many peers, room is made before a new one is taken: first the
  // buckets that are full again go (such a bucket behaves as a new one, so
  // dropping it changes no answer), else the one used longest ago.
  static constexpr std::size_t kPeersKept = 1024;

  explicit TokenBuckets(Rate rate, std::size_t peers_kept = kPeersKept) : rate_(rate), peers_kept_(peers_kept) {}

  // Takes one token of `peer`'s bucket at `now`; false when it holds none.
  bool take(const crypto::PeerId& peer, runtime::TimePoint now);
  std::size_t size() const { return buckets_.size(); }

 private:
  struct Bucket {
    double tokens = 0;
    runtime::TimePoint at;  // when `tokens` was counted
  };
  double level(const Bucket& b, runtime::TimePoint now) const;
  void make_room(runtime::TimePoint now);

  Rate rate_;
  std::size_t peers_kept_;
  std::unordered_map<crypto::PeerId, Bucket> buckets_;
};

// The rates of the catch-up protocols one peer may ask this node to serve. A
// catching-up peer asks one history page at a time, half a second apart, a
// thumbnail batch or a few after each page and the directory once per
// connection (then page by page): each rate lies above that, and a burst
// leaves room for the catch-ups of many groups in a row.
struct ServeRates {
  static constexpr TokenBuckets::Rate kHistory{30, 2};
  static constexpr TokenBuckets::Rate kDirectory{10, 0.5};
  static constexpr TokenBuckets::Rate kThumbs{60, 4};
  // A refusal is logged for the first of a protocol and then every this many.
  static constexpr std::uint64_t kLogEvery = 100;

  TokenBuckets history{kHistory};
  TokenBuckets directory{kDirectory};
  TokenBuckets thumbs{kThumbs};
  std::uint64_t history_refused = 0;
  std::uint64_t directory_refused = 0;
  std::uint64_t thumbs_refused = 0;
};

}  // namespace quorbelle::network
