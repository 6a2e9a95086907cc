// The per-peer flood windows stay bounded: past the pruning size, windows that
// ran out go, and a pruned peer starts a fresh window as it would have anyway.
#include "desktop/network/request_windows.h"

#include <gtest/gtest.h>

#include <vector>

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

}  // namespace
}  // namespace quorbelle::network
