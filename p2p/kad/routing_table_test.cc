#include "p2p/kad/routing_table.h"

#include <algorithm>
#include <map>

#include <gtest/gtest.h>

namespace p2p::kad {
namespace {

using namespace std::chrono_literals;
using quorbelle::runtime::TimePoint;

const TimePoint kStart(std::chrono::hours(1));

Multiaddr addr(int port) { return *Multiaddr::from_string("/ip4/127.0.0.1/tcp/" + std::to_string(port)); }

// Random peers sorted into the bucket they fall in around `local`.
std::map<std::size_t, std::vector<PeerId>> peers_by_bucket(const PeerId& local, std::size_t per_bucket,
                                                           std::size_t bucket) {
  std::map<std::size_t, std::vector<PeerId>> out;
  Key lk = Key::from_peer(local);
  while (out[bucket].size() < per_bucket) {
    auto p = PeerId::random();
    auto b = bucket_index(lk.distance(Key::from_peer(p)));
    if (b && *b == bucket) out[*b].push_back(p);
  }
  return out;
}

TEST(KadKey, DistanceAndBuckets) {
  Key a = Key::from_bytes(quorbelle::to_bytes("a"));
  EXPECT_TRUE(a.distance(a).is_zero());
  EXPECT_FALSE(bucket_index(a.distance(a)));
  quorbelle::Sha256Digest d0{}, d1{}, d2{};
  d1[0] = 0x80;  // top bit differs: the farthest bucket
  d2[31] = 0x01; // last bit differs: the nearest bucket
  EXPECT_EQ(bucket_index(Key::from_digest(d0).distance(Key::from_digest(d1))), 255u);
  EXPECT_EQ(bucket_index(Key::from_digest(d0).distance(Key::from_digest(d2))), 0u);
  EXPECT_LT(Key::from_digest(d0).distance(Key::from_digest(d2)), Key::from_digest(d0).distance(Key::from_digest(d1)));
}

TEST(KadRoutingTable, AddRemoveAndClosest) {
  auto local = PeerId::random();
  RoutingTable table(local);
  EXPECT_EQ(table.add_address(local, addr(1), false, kStart).update, RoutingUpdate::kFailed);
  std::vector<PeerId> peers;
  for (int i = 0; i < 50; ++i) {
    peers.push_back(PeerId::random());
    auto out = table.add_address(peers.back(), addr(1000 + i), false, kStart);
    if (out.update == RoutingUpdate::kSuccess) {
      EXPECT_TRUE(out.new_peer);
    }
  }
  // A second address for a known peer is added, a repeated one is not.
  auto again = table.add_address(peers[0], addr(2), false, kStart);
  EXPECT_FALSE(again.new_peer);
  table.add_address(peers[0], addr(2), false, kStart);
  EXPECT_EQ(table.entry(peers[0])->addresses.size(), 2u);

  // Nearest first, against a plain sort of everything that is in the table.
  Key target = Key::from_bytes(quorbelle::to_bytes("target"));
  std::vector<PeerId> present;
  for (const auto& p : peers) {
    if (table.contains(p)) present.push_back(p);
  }
  EXPECT_EQ(table.size(), present.size());
  std::sort(present.begin(), present.end(), [&](const PeerId& a, const PeerId& b) {
    return target.distance(Key::from_peer(a)) < target.distance(Key::from_peer(b));
  });
  auto near = table.closest(target, 20);
  ASSERT_EQ(near.size(), 20u);
  for (std::size_t i = 0; i < near.size(); ++i) EXPECT_EQ(near[i].peer, present[i]);

  // The last address takes the peer with it.
  EXPECT_FALSE(table.remove_address(peers[0], addr(2)));
  EXPECT_TRUE(table.contains(peers[0]));
  EXPECT_TRUE(table.remove_address(peers[0], addr(1000)));
  EXPECT_FALSE(table.contains(peers[0]));
  auto other = present[0] == peers[0] ? present[1] : present[0];
  EXPECT_TRUE(table.remove_peer(other));
  EXPECT_FALSE(table.remove_peer(other));
  EXPECT_EQ(table.size(), present.size() - 2);
}

TEST(KadRoutingTable, FullBucketPendingEntry) {
  auto local = PeerId::random();
  RoutingTable table(local);
  auto peers = peers_by_bucket(local, 23, 255)[255];
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(table.add_address(peers[i], addr(i + 1), /*connected=*/i != 0, kStart).update,
              RoutingUpdate::kSuccess);
  }
  EXPECT_EQ(table.bucket_entries(255), 20u);
  // Full, with peers[0] the one disconnected entry: the newcomer waits for it.
  auto out = table.add_address(peers[20], addr(21), false, kStart);
  EXPECT_EQ(out.update, RoutingUpdate::kPending);
  EXPECT_EQ(out.disconnected, peers[0]);
  EXPECT_FALSE(table.contains(peers[20]));
  // Only one may wait per bucket.
  EXPECT_EQ(table.add_address(peers[21], addr(22), false, kStart).update, RoutingUpdate::kFailed);
  EXPECT_EQ(table.next_pending_deadline(), kStart + 60s);

  EXPECT_TRUE(table.apply_pending(kStart + 59s).empty());
  auto applied = table.apply_pending(kStart + 60s);
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0].inserted.peer, peers[20]);
  EXPECT_EQ(applied[0].evicted, peers[0]);
  EXPECT_TRUE(table.contains(peers[20]));
  EXPECT_FALSE(table.contains(peers[0]));
  EXPECT_EQ(table.size(), 20u);
}

TEST(KadRoutingTable, PendingEntryLosesWhenTheOldEntryComesBack) {
  auto local = PeerId::random();
  RoutingTable table(local);
  auto peers = peers_by_bucket(local, 22, 255)[255];
  for (int i = 0; i < 20; ++i) table.add_address(peers[i], addr(i + 1), i != 0, kStart);
  EXPECT_EQ(table.add_address(peers[20], addr(21), false, kStart).update, RoutingUpdate::kPending);
  table.set_connected(peers[0], true, kStart + 10s);
  EXPECT_TRUE(table.apply_pending(kStart + 61s).empty());
  EXPECT_TRUE(table.contains(peers[0]));
  EXPECT_FALSE(table.contains(peers[20]));
  // Every entry connected: a newcomer is turned away at once.
  EXPECT_EQ(table.add_address(peers[21], addr(22), false, kStart + 62s).update, RoutingUpdate::kFailed);
  // A failed address goes, but never a peer's last one.
  table.add_address(peers[1], addr(100), true, kStart + 62s);
  table.address_failed(peers[1], addr(2));
  table.address_failed(peers[1], addr(100));
  EXPECT_EQ(table.entry(peers[1])->addresses, std::vector<Multiaddr>{addr(100)});
}

}  // namespace
}  // namespace p2p::kad
