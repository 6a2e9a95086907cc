/*
 * Checks the batch sizes, the order of ids within a peer, and that a peer's batches stay together.
 */
#include "core/lethe/batches.h"

#include <gtest/gtest.h>

namespace quorbelle::lethe {
namespace {

// Numbered ids, such as a0, a1, a2, so a lost, repeated or reordered id shows in a comparison.
std::vector<std::string> cids(std::size_t n, const std::string& tag) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(tag + std::to_string(i));
  return out;
}

TEST(CidBatchesTest, EachPeersListInBatchesOfFiveHundred) {
  const auto a = crypto::PeerId::random();
  const auto b = crypto::PeerId::random();
  const auto c = crypto::PeerId::random();
  // 1001 leaves a remainder of one, 500 fills one batch exactly and must not add an empty second,
  // and the empty list must give no batch.
  auto batches = batch_cids_by_peer({{a, cids(1001, "a")}, {b, cids(500, "b")}, {c, {}}});
  std::vector<std::size_t> sizes_a, sizes_b;
  std::vector<std::string> order_a;
  for (const auto& [peer, batch] : batches) {
    ASSERT_NE(peer, c);
    (peer == a ? sizes_a : sizes_b).push_back(batch.size());
    if (peer == a) order_a.insert(order_a.end(), batch.begin(), batch.end());
  }
  EXPECT_EQ(sizes_a, (std::vector<std::size_t>{500, 500, 1}));
  EXPECT_EQ(sizes_b, (std::vector<std::size_t>{500}));
  EXPECT_EQ(order_a, cids(1001, "a"));
  // One peer's batches follow each other.
  std::size_t first_a = 0;
  while (batches[first_a].first != a) ++first_a;
  // The map's order is unspecified, so the first batch of a is searched for rather than assumed at
  // index 0.
  EXPECT_EQ(batches[first_a + 1].first, a);
  EXPECT_EQ(batches[first_a + 2].first, a);
  EXPECT_TRUE(batch_cids_by_peer({}).empty());
}

}  // namespace
}  // namespace quorbelle::lethe
