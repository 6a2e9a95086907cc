/*
 * Drives each in-memory peer table across its boundaries: the last second before an interval ends
 * and the first after it, the last entry that fits and the one past the limit. Times are made up
 * and passed in, so nothing waits on a real clock. Each test builds its own tables, and within a
 * test the calls depend on their order, since later checks count on the times, deadlines and
 * entries left by earlier ones.
 */
#include "desktop/network/peer_tables.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/crypto/ed25519.h"

namespace quorbelle::network {
namespace {

using namespace std::chrono_literals;

p2p::Multiaddr addr(const std::string& text) { return *p2p::Multiaddr::from_string(text); }
// Offsets from a fixed moment one hour after the clock's zero point, so at(0s) differs from a
// default TimePoint.
TimePoint at(Duration since) { return TimePoint{} + 1h + since; }

TEST(PeerTablesTest, ConnectionLabels) {
  EXPECT_EQ(connection_label(addr("/ip4/1.2.3.4/tcp/4001")), "DIRECT:/ip4/1.2.3.4/tcp/4001");
  EXPECT_EQ(connection_label(addr("/ip6/2001:db8::1/udp/1/quic-v1")), "DIRECT:/ip6/2001:db8::1/udp/1/quic-v1");
  EXPECT_EQ(connection_label(addr("/dns4/example.org/tcp/4001")), "RELAY:/dns4/example.org/tcp/4001");
  const std::string relayed =
      "/ip4/1.2.3.4/tcp/4001/p2p/12D3KooWRBhwfeP2Y7TCx1Q6YJ3JX6xTyxL2eRdwwwPw5EV2Ue2f/p2p-circuit/p2p/"
      "12D3KooWRBhwfeP2Y7TCx1Q6YJ3JX6xTyxL2eRdwwwPw5EV2Ue2f";
  EXPECT_EQ(connection_label(addr(relayed)), "RELAY:" + relayed);
}

TEST(PeerTablesTest, ConnectionsComeAndGo) {
  PeerConnections table;
  const PeerId peer = PeerId::random();
  EXPECT_FALSE(table.on_closed(peer, 1));  // no entry: nothing changes
  table.on_established(peer, 1, addr("/ip4/1.2.3.4/tcp/1"), at(0s));
  const auto& both = table.on_established(peer, 2, addr("/dns4/x.org/tcp/1"), at(1s));
  EXPECT_EQ(both.size(), 2u);
  // Connection 2 is still open, so the peer keeps its entry; closing that one below is what
  // returns true.
  EXPECT_FALSE(table.on_closed(peer, 1));
  ASSERT_NE(table.find(peer), nullptr);
  EXPECT_EQ(table.find(peer)->at(2).label, "RELAY:/dns4/x.org/tcp/1");
  EXPECT_TRUE(table.on_closed(peer, 2));
  EXPECT_EQ(table.find(peer), nullptr);
  EXPECT_TRUE(table.all().empty());
}

TEST(PeerTablesTest, FilteredPeersAreEmptiedAtTheirLimit) {
  FilteredPeers filtered;
  // Exactly 8,192 fit, because the size is checked before the insert. The next insert finds the
  // set full, empties it and leaves only the new peer.
  for (std::size_t i = 0; i < FilteredPeers::kLimit; ++i) filtered.insert(PeerId::random());
  EXPECT_EQ(filtered.size(), FilteredPeers::kLimit);
  const PeerId last = PeerId::random();
  filtered.insert(last);
  EXPECT_EQ(filtered.size(), 1u);
  EXPECT_TRUE(filtered.contains(last));
}

TEST(PeerTablesTest, AReportIsToldWhenItsStateIsNewAndNotWhenItRepeats) {
  ToldStates told;
  EXPECT_TRUE(told.changed("identify:a", "protocols x"));
  EXPECT_FALSE(told.changed("identify:a", "protocols x"));
  EXPECT_TRUE(told.changed("identify:b", "protocols x"));  // another key, its own state
  EXPECT_TRUE(told.changed("identify:a", "protocols y"));
  EXPECT_TRUE(told.changed("identify:a", "protocols x"));  // back to the old state: news again
  EXPECT_FALSE(told.changed("identify:a", "protocols x"));
  // At the bound the table starts afresh, so a repeat is told once more.
  for (std::size_t i = 2; i < ToldStates::kLimit; ++i) told.changed(fmt::format("k{}", i), "s");
  // The loop began at 2 because two keys were already held, so the table now holds exactly 4,096.
  // A known key does not empty it; the new key on the next line does, and that is why the same
  // report is news again afterwards.
  EXPECT_FALSE(told.changed("identify:b", "protocols x"));
  EXPECT_TRUE(told.changed("one more", "s"));
  EXPECT_TRUE(told.changed("identify:b", "protocols x"));
}

TEST(PeerTablesTest, TimedTables) {
  const PeerId peer = PeerId::random();
  DirSyncRequests dir;
  EXPECT_TRUE(dir.due(peer, at(0s)));
  EXPECT_FALSE(dir.due(peer, at(299s)));
  // The refused call at 299 s did not move the noted time, so the interval still counts from 0 s.
  EXPECT_TRUE(dir.due(peer, at(300s)));

  CircuitDenials deny;
  EXPECT_FALSE(deny.denied(peer, at(0s)));
  EXPECT_TRUE(deny.deny(peer, at(0s)));    // logged
  // The deadline moves from 300 s to 100 + 300 = 400 s, which the checks at 399 s and 400 s
  // confirm: the deadline itself is no longer denied.
  EXPECT_FALSE(deny.deny(peer, at(100s)));  // extended, not logged
  EXPECT_TRUE(deny.denied(peer, at(399s)));
  EXPECT_FALSE(deny.denied(peer, at(400s)));
  EXPECT_TRUE(deny.deny(peer, at(400s)));  // the old deadline ran out: logged again

  RelayDialAttempts relay;
  EXPECT_FALSE(relay.recent(peer, at(0s)));
  relay.mark(peer, at(0s));
  EXPECT_TRUE(relay.recent(peer, at(14s)));
  EXPECT_FALSE(relay.recent(peer, at(15s)));
  relay.mark(peer, at(20s));
  // The mark at 20 s would have blocked dials until 35 s; forgetting it lifts that at once.
  relay.forget(peer);
  EXPECT_FALSE(relay.recent(peer, at(21s)));
}

// Bounds drop only entries that have aged into acting like no entry.
TEST(PeerTablesTest, BoundsDropOnlyAgedEntries) {
  DirSyncRequests dir;
  CircuitDenials deny;
  // Both tables have the same limit of 4,096, so one loop fills both.
  for (std::size_t i = 0; i < DirSyncRequests::kLimit; ++i) {
    const PeerId p = PeerId::random();
    ASSERT_TRUE(dir.due(p, at(0s)));
    deny.deny(p, at(0s));
  }
  const PeerId fresh = PeerId::random();
  // All still live: nothing can go, the table grows past its mark.
  EXPECT_TRUE(dir.due(fresh, at(10s)));
  // The others are only 10 s old, short of 300 s, so pruning finds nothing to drop and the size
  // becomes 4,097.
  EXPECT_EQ(dir.size(), DirSyncRequests::kLimit + 1);
  // Later every old one has aged out and is dropped; the fresh one stays.
  EXPECT_TRUE(dir.due(PeerId::random(), at(301s)));
  // At 301 s the first 4,096 are 301 s old and go, while `fresh`, noted at 10 s, is 291 s old and
  // stays beside the peer just added.
  EXPECT_EQ(dir.size(), 2u);
  // 292 s after its request at 10 s, `fresh` is still within its interval.
  EXPECT_FALSE(dir.due(fresh, at(302s)));

  // The old deadlines all ran out at 300 s, so the full table is cleared of them before `fresh` is
  // added.
  EXPECT_TRUE(deny.deny(fresh, at(301s)));
  EXPECT_EQ(deny.size(), 1u);
  EXPECT_TRUE(deny.denied(fresh, at(302s)));
}

TEST(PeerTablesTest, EphemeralExternalAddresses) {
  EphemeralExternalAddrs table;
  // The third value is the port, which is not part of the key.
  const MultiaddrParts key{"1.2.3.4", "tcp", 50000};
  auto first = table.put(key, addr("/ip4/1.2.3.4/tcp/50000"));
  EXPECT_TRUE(first.added);
  EXPECT_FALSE(first.replaced);
  auto same = table.put(key, addr("/ip4/1.2.3.4/tcp/50000"));
  EXPECT_FALSE(same.added);
  EXPECT_FALSE(same.replaced);
  auto moved = table.put(MultiaddrParts{"1.2.3.4", "tcp", 50001}, addr("/ip4/1.2.3.4/tcp/50001"));
  EXPECT_FALSE(moved.added);
  EXPECT_EQ(moved.replaced, addr("/ip4/1.2.3.4/tcp/50000"));
  // Another transport is another key.
  EXPECT_TRUE(table.put(MultiaddrParts{"1.2.3.4", "udp", 1}, addr("/ip4/1.2.3.4/udp/1/quic-v1")).added);

  // Past the bound the oldest key's address goes, for the caller to remove.
  for (std::size_t i = table.size(); i < EphemeralExternalAddrs::kLimit; ++i) {
    const std::string ip = "5.5." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    ASSERT_FALSE(table.put(MultiaddrParts{ip, "tcp", 1}, addr("/ip4/" + ip + "/tcp/1")).evicted);
  }
  auto over = table.put(MultiaddrParts{"6.6.6.6", "tcp", 1}, addr("/ip4/6.6.6.6/tcp/1"));
  EXPECT_EQ(over.evicted, addr("/ip4/1.2.3.4/tcp/50001"));
  EXPECT_EQ(table.size(), EphemeralExternalAddrs::kLimit);
}

TEST(PeerTablesTest, FailedMediaKeepsTheNewestFailuresUpToItsBound) {
  FailedMedia failed;
  EXPECT_EQ(failed.record_failure("a"), 1u);
  EXPECT_EQ(failed.record_failure("a"), 2u);
  // "a" and cid0 to cid510 make 512; cid511 then pushes out "a", whose second failure had not
  // renewed its place.
  for (std::size_t i = 0; i < FailedMedia::kLimit; ++i) failed.record_failure("cid" + std::to_string(i));
  EXPECT_EQ(failed.size(), FailedMedia::kLimit);
  // The first to fail made room for the last.
  EXPECT_FALSE(failed.contains("a"));
  EXPECT_EQ(failed.cids().front(), "cid0");
  EXPECT_EQ(failed.cids().back(), "cid" + std::to_string(FailedMedia::kLimit - 1));
  failed.erase("cid0");
  failed.erase("missing");
  // Only cid0 was removed; erasing the unknown id changed nothing.
  EXPECT_EQ(failed.size(), FailedMedia::kLimit - 1);
  EXPECT_EQ(failed.cids().front(), "cid1");
}

TEST(PeerTablesTest, TakingAConnectionGivesItsRecordAndForgetsAnEmptyPeer) {
  PeerConnections table;
  const PeerId peer = PeerId::from_ed25519(crypto::Ed25519KeyPair::generate().public_key());
  // This local hides the helper of the same name within the test.
  const auto at = TimePoint(1h);
  table.on_established(peer, 1, *p2p::Multiaddr::from_string("/ip4/1.2.3.4/tcp/1"), at);
  table.on_established(peer, 2, *p2p::Multiaddr::from_string("/dns4/x.example/tcp/1"), at);
  // Changed through the table's own record, so the check on `second` shows that take hands back
  // that record with its later edits.
  table.find_mut(peer)->at(2).counted = ConnectionRecord::Counted::kRelay;
  // An unknown id of a known peer gives nothing and leaves both connections in place.
  EXPECT_FALSE(table.take(peer, 3));
  auto second = table.take(peer, 2);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->label, "RELAY:/dns4/x.example/tcp/1");
  EXPECT_EQ(second->counted, ConnectionRecord::Counted::kRelay);
  ASSERT_TRUE(table.take(peer, 1));
  EXPECT_EQ(table.find(peer), nullptr);
}

}  // namespace
}  // namespace quorbelle::network
