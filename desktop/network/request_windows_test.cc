// The per-peer flood windows stay bounded: past the pruning size, windows that
// ran out go, and a pruned peer starts a fresh window as it would have anyway.
// The token buckets give a peer its burst, then its rate, and stay bounded too.
#include "desktop/network/request_windows.h"

#include <gtest/gtest.h>

#include <vector>

using namespace std::chrono_literals;

namespace quorbelle::network {
namespace {

TEST(RequestWindows, RunOutWindowsArePrunedPastTheBoundAndLiveOnesKeepTheirCount) {
  RequestWindows windows;
  const runtime::TimePoint t0{std::chrono::hours(5)};
  std::vector<crypto::PeerId> peers;
  for (std::size_t i = 0; i < RequestWindows::kPruneAbove + 10; ++i) {
    peers.push_back(crypto::PeerId::random());
    EXPECT_EQ(windows.count(peers.back(), t0), 1u);
  }
  const crypto::PeerId busy = crypto::PeerId::random();
  const runtime::TimePoint later = t0 + RequestWindows::kWindow + std::chrono::seconds(1);
  EXPECT_EQ(windows.count(busy, later - std::chrono::seconds(30)), 1u);
  EXPECT_GT(windows.size(), RequestWindows::kPruneAbove);
  // One more peer once the first windows ran out: they go, the live one stays.
  EXPECT_EQ(windows.count(crypto::PeerId::random(), later), 1u);
  EXPECT_LE(windows.size(), 3u);
  EXPECT_EQ(windows.count(busy, later), 2u);
  EXPECT_EQ(windows.count(peers.front(), later), 1u);
}

TEST(TokenBuckets, APeerGetsItsBurstThenItsRateAndEveryPeerHasABucketOfItsOwn) {
  TokenBuckets buckets({3, 2});
  const runtime::TimePoint t0{std::chrono::hours(5)};
  const crypto::PeerId flooding = crypto::PeerId::random();
  const crypto::PeerId other = crypto::PeerId::random();
  struct Step {
    std::chrono::milliseconds at;
    const crypto::PeerId* peer;
    bool granted;
  };
  const Step steps[] = {
      {0ms, &flooding, true},    {0ms, &flooding, true},     {0ms, &flooding, true},  {0ms, &flooding, false},
      {0ms, &other, true},       {250ms, &flooding, false},  {500ms, &flooding, true}, {500ms, &flooding, false},
      // A long pause refills the bucket only up to its burst.
      {60000ms, &flooding, true}, {60000ms, &flooding, true}, {60000ms, &flooding, true},
      {60000ms, &flooding, false},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(buckets.take(*s.peer, t0 + s.at), s.granted) << s.at.count() << (s.peer == &other ? " other" : "");
  }
}

TEST(TokenBuckets, PastTheBoundFullBucketsGoFirstThenTheLeastRecentlyUsed) {
  TokenBuckets buckets({2, 0.125}, 4);
  const runtime::TimePoint t0{std::chrono::hours(5)};
  std::vector<crypto::PeerId> peers;
  for (int i = 0; i < 4; ++i) {
    peers.push_back(crypto::PeerId::random());
    // Each emptied, one second after the one before.
    EXPECT_TRUE(buckets.take(peers.back(), t0 + std::chrono::seconds(i)));
    EXPECT_TRUE(buckets.take(peers.back(), t0 + std::chrono::seconds(i)));
  }
  // None is full again: the one used longest ago goes, and comes back full.
  EXPECT_TRUE(buckets.take(crypto::PeerId::random(), t0 + std::chrono::seconds(4)));
  EXPECT_EQ(buckets.size(), 4u);
  EXPECT_FALSE(buckets.take(peers[3], t0 + std::chrono::seconds(4)));
  EXPECT_TRUE(buckets.take(peers[0], t0 + std::chrono::seconds(4)));
  EXPECT_EQ(buckets.size(), 4u);
  // Long after, every bucket is full again: a newcomer clears them all.
  EXPECT_TRUE(buckets.take(crypto::PeerId::random(), t0 + std::chrono::seconds(100)));
  EXPECT_EQ(buckets.size(), 1u);
}

}  // namespace
}  // namespace quorbelle::network
