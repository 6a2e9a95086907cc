#include "desktop/network/peer_tables.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/crypto/ed25519.h"

namespace quorbelle::network {
namespace {

using namespace std::chrono_literals;

p2p::Multiaddr addr(const std::string& text) { return *p2p::Multiaddr::from_string(text); }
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
  EXPECT_FALSE(table.on_closed(peer, 1));
  ASSERT_NE(table.find(peer), nullptr);
  EXPECT_EQ(table.find(peer)->at(2).label, "RELAY:/dns4/x.org/tcp/1");
  EXPECT_TRUE(table.on_closed(peer, 2));
  EXPECT_EQ(table.find(peer), nullptr);
  EXPECT_TRUE(table.all().empty());
}

TEST(PeerTablesTest, FilteredPeersAreEmptiedAtTheirLimit) {
  FilteredPeers filtered;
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
  EXPECT_FALSE(told.changed("identify:b", "protocols x"));
  EXPECT_TRUE(told.changed("one more", "s"));
  EXPECT_TRUE(told.changed("identify:b", "protocols x"));
}

TEST(PeerTablesTest, TimedTables) {
  const PeerId peer = PeerId::random();
  DirSyncRequests dir;
  EXPECT_TRUE(dir.due(peer, at(0s)));
  EXPECT_FALSE(dir.due(peer, at(299s)));
  EXPECT_TRUE(dir.due(peer, at(300s)));

  CircuitDenials deny;
  EXPECT_FALSE(deny.denied(peer, at(0s)));
  EXPECT_TRUE(deny.deny(peer, at(0s)));    // logged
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
  relay.forget(peer);
  EXPECT_FALSE(relay.recent(peer, at(21s)));
}

// Bounds drop only entries that have aged into acting like no entry.
TEST(PeerTablesTest, BoundsDropOnlyAgedEntries) {
  DirSyncRequests dir;
  CircuitDenials deny;
  for (std::size_t i = 0; i < DirSyncRequests::kLimit; ++i) {
    const PeerId p = PeerId::random();
    ASSERT_TRUE(dir.due(p, at(0s)));
    deny.deny(p, at(0s));
  }
  const PeerId fresh = PeerId::random();
  // All still live: nothing can go, the table grows past its mark.
  EXPECT_TRUE(dir.due(fresh, at(10s)));
  EXPECT_EQ(dir.size(), DirSyncRequests::kLimit + 1);
  // Later every old one has aged out and is dropped; the fresh one stays.
  EXPECT_TRUE(dir.due(PeerId::random(), at(301s)));
  EXPECT_EQ(dir.size(), 2u);
  EXPECT_FALSE(dir.due(fresh, at(302s)));

  EXPECT_TRUE(deny.deny(fresh, at(301s)));
  EXPECT_EQ(deny.size(), 1u);
  EXPECT_TRUE(deny.denied(fresh, at(302s)));
}

TEST(PeerTablesTest, EphemeralExternalAddresses) {
  EphemeralExternalAddrs table;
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
  for (std::size_t i = 0; i < FailedMedia::kLimit; ++i) failed.record_failure("cid" + std::to_string(i));
  EXPECT_EQ(failed.size(), FailedMedia::kLimit);
  // The first to fail made room for the last.
  EXPECT_FALSE(failed.contains("a"));
  EXPECT_EQ(failed.cids().front(), "cid0");
  EXPECT_EQ(failed.cids().back(), "cid" + std::to_string(FailedMedia::kLimit - 1));
  failed.erase("cid0");
  failed.erase("missing");
  EXPECT_EQ(failed.size(), FailedMedia::kLimit - 1);
  EXPECT_EQ(failed.cids().front(), "cid1");
}

TEST(PeerTablesTest, TakingAConnectionGivesItsRecordAndForgetsAnEmptyPeer) {
  PeerConnections table;
  const PeerId peer = PeerId::from_ed25519(crypto::Ed25519KeyPair::generate().public_key());
  const auto at = TimePoint(1h);
  table.on_established(peer, 1, *p2p::Multiaddr::from_string("/ip4/1.2.3.4/tcp/1"), at);
  table.on_established(peer, 2, *p2p::Multiaddr::from_string("/dns4/x.example/tcp/1"), at);
  table.find_mut(peer)->at(2).counted = ConnectionRecord::Counted::kRelay;
  EXPECT_FALSE(table.take(peer, 3));
  auto second = table.take(peer, 2);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->label, "RELAY:/dns4/x.example/tcp/1");
  EXPECT_EQ(second->counted, ConnectionRecord::Counted::kRelay);
  ASSERT_TRUE(table.take(peer, 1));
  EXPECT_EQ(table.find(peer), nullptr);
}

TEST(PeerTablesTest, SyncMismatchTotals) {
  SyncMismatchTotals totals;
  EXPECT_FALSE(totals.should_resync("g", 0, 0));
  EXPECT_FALSE(totals.should_resync("g", 10, 10));
  EXPECT_TRUE(totals.should_resync("g", 11, 10));
  EXPECT_FALSE(totals.should_resync("g", 11, 5));  // the same total: acted on already
  // A bigger total, but the last pass brought nothing: no further pass.
  EXPECT_FALSE(totals.should_resync("g", 12, 10));
  EXPECT_FALSE(totals.should_resync("g", 13, 9));
  // The group grew since the last pass: a new total is worth one more.
  EXPECT_TRUE(totals.should_resync("g", 12, 11));
  EXPECT_FALSE(totals.should_resync("g", 12, 11));
  EXPECT_TRUE(totals.should_resync("h", 12, 5));
}

TEST(PeerTablesTest, CatchUpsGoOneGroupAtATimeABoundedNumberAMinuteAndOncePerConnection) {
  PeerCatchUps table;
  const PeerId peer = PeerId::random();
  const PeerId other = PeerId::random();
  // Nothing queued: nothing to start.
  EXPECT_FALSE(table.next(peer, at(0s), std::nullopt));
  for (int i = 0; i < 200; ++i) EXPECT_TRUE(table.add(peer, "g" + std::to_string(i)));
  EXPECT_FALSE(table.add(peer, "g0"));  // once per connection
  EXPECT_EQ(table.queued(peer), 200u);

  // One at a time: the next waits for the end of the one under way.
  auto first = table.next(peer, at(0s), std::nullopt);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->group_id, "g0");
  EXPECT_EQ(first->at, at(0s));
  EXPECT_FALSE(table.next(peer, at(1s), std::nullopt));
  EXPECT_FALSE(table.finished(peer, "g1"));  // not the one under way
  EXPECT_FALSE(table.finished(other, "g0"));
  EXPECT_TRUE(table.finished(peer, "g0"));
  EXPECT_FALSE(table.finished(peer, "g0"));
  // The open group goes first when it is queued.
  auto open = table.next(peer, at(1s), std::string("g150"));
  ASSERT_TRUE(open);
  EXPECT_EQ(open->group_id, "g150");
  ASSERT_TRUE(table.finished(peer, "g150"));

  // Up to the bound in one minute at once; past it, each start waits until the
  // start a minute before it leaves the window.
  std::vector<TimePoint> starts{at(0s), at(1s)};
  for (std::size_t i = 2; i < PeerCatchUps::kPerMinute + 3; ++i) {
    auto s = table.next(peer, at(2s), std::nullopt);
    ASSERT_TRUE(s);
    starts.push_back(s->at);
    ASSERT_TRUE(table.finished(peer, s->group_id));
  }
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const TimePoint expected = i < 2 ? at(std::chrono::seconds(i))
                               : i < PeerCatchUps::kPerMinute ? at(2s)
                                                              : starts[i - PeerCatchUps::kPerMinute] + 60s;
    EXPECT_EQ(starts[i], expected) << i;
  }
  // A transfer that never reports its end stops holding the queue after a while.
  auto held = table.next(peer, at(200s), std::nullopt);
  ASSERT_TRUE(held);
  EXPECT_FALSE(table.next(peer, at(200s) + PeerCatchUps::kStuckAfter - 1s, std::nullopt));
  EXPECT_TRUE(table.next(peer, at(200s) + PeerCatchUps::kStuckAfter, std::nullopt));

  // The peer's last connection closed: its next connection asks everything again.
  table.forget(peer);
  EXPECT_EQ(table.queued(peer), 0u);
  EXPECT_TRUE(table.add(peer, "g0"));
  // Peers and groups a peer can make up are bounded.
  for (std::size_t i = 0; i < PeerCatchUps::kGroupsPerPeerLimit + 10; ++i) (void)table.add(other, std::to_string(i));
  EXPECT_EQ(table.queued(other), PeerCatchUps::kGroupsPerPeerLimit);
}

// A peer back on a further connection while its older one stays open (it
// restarted and nothing here saw its old connection end): the groups asked
// before may be asked again, each once; those queued or under way are not
// doubled, and the minute's bound still holds.
TEST(PeerTablesTest, CatchUpsOfAPeerBackOnAFurtherConnectionAskTheAskedGroupsOnceMore) {
  PeerCatchUps table;
  const PeerId peer = PeerId::random();
  for (const char* g : {"asked", "under way", "queued"}) ASSERT_TRUE(table.add(peer, g));
  auto asked = table.next(peer, at(0s), std::nullopt);
  ASSERT_TRUE(asked && asked->group_id == "asked");
  ASSERT_TRUE(table.finished(peer, "asked"));
  auto under_way = table.next(peer, at(1s), std::nullopt);
  ASSERT_TRUE(under_way && under_way->group_id == "under way");

  table.reconnected(peer);
  struct Case {
    const char* group;
    bool queued;
  };
  for (const Case& c : {Case{"asked", true}, Case{"asked", false}, Case{"under way", false}, Case{"queued", false}}) {
    EXPECT_EQ(table.add(peer, c.group), c.queued) << c.group;
  }
  EXPECT_EQ(table.queued(peer), 2u);  // "queued", then "asked" again
  ASSERT_TRUE(table.finished(peer, "under way"));
  auto next = table.next(peer, at(2s), std::nullopt);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->group_id, "queued");
  ASSERT_TRUE(table.finished(peer, "queued"));
  next = table.next(peer, at(3s), std::nullopt);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->group_id, "asked");
  // A peer with no entry (its connections all closed) has nothing to reset.
  const PeerId stranger = PeerId::random();
  table.reconnected(stranger);
  EXPECT_EQ(table.queued(stranger), 0u);
  EXPECT_EQ(table.size(), 1u);
}

TEST(PeerTablesTest, HistoryPageRowsAreMarkedForAWhileAndBounded) {
  HistoryPageRows rows;
  rows.mark("g", "m1", at(0s));
  rows.mark("g", "m2", at(0s));
  EXPECT_TRUE(rows.take("g", "m1", at(1s)));
  EXPECT_FALSE(rows.take("g", "m1", at(1s)));  // taken once
  EXPECT_FALSE(rows.take("h", "m2", at(1s)));  // another group's id
  EXPECT_FALSE(rows.take("g", "m2", at(0s) + HistoryPageRows::kKeep + 1s));
  // Group and id cannot run into each other.
  rows.mark("ab", "c", at(0s));
  EXPECT_FALSE(rows.take("a", "bc", at(0s)));
  // Past the bound the oldest marks go.
  for (std::size_t i = 0; i < HistoryPageRows::kLimit + 5; ++i) rows.mark("g", std::to_string(i), at(10s));
  EXPECT_EQ(rows.size(), HistoryPageRows::kLimit);
  EXPECT_FALSE(rows.take("g", "0", at(10s)));
  EXPECT_TRUE(rows.take("g", std::to_string(HistoryPageRows::kLimit + 4), at(10s)));
}

}  // namespace
}  // namespace quorbelle::network
