/*
 * Checks the collection filters together with the task filters, mostly with inputs that sit on
 * either side of a rule. Peer ids are random, so expectations are built from the same variables
 * and never from fixed texts. Where results come out of hash containers, they are sorted or hold a
 * single element; the other lists are compared in order. The responsive peers test also needs a
 * state fixture, whose clock is advanced by hand.
 */
#include "desktop/events/collections.h"

#include <gtest/gtest.h>

#include "desktop/events/local_media.h"
#include "desktop/events/task_filters.h"
#include "desktop/state/testing/state_fixture.h"

namespace quorbelle::events {
namespace {

using namespace std::chrono_literals;
using crypto::PeerId;

TEST(Collections, RetryAndThumbnailPeersLeaveOutInfrastructureAndTheFailedPeer) {
  const PeerId failed = PeerId::random(), bootstrap = PeerId::random(), nerve = PeerId::random(),
               user = PeerId::random();
  const PeerIdTextSet bootstraps{bootstrap.to_base58()}, nerves{nerve.to_base58()};
  // With nobody but infrastructure connected, or only the failed peer, the answer is an empty list
  // and not a fallback to one of them.
  EXPECT_TRUE(collect_media_retry_peers({bootstrap, nerve}, failed, bootstraps, nerves).empty());
  EXPECT_TRUE(collect_media_retry_peers({failed}, failed, bootstraps, nerves).empty());
  EXPECT_EQ(collect_media_retry_peers({failed, bootstrap, user, nerve}, failed, bootstraps, nerves),
            std::vector<PeerId>{user});
  EXPECT_TRUE(collect_thumb_source_peers({bootstrap}, bootstraps).empty());
  // A nerve is asked for a thumbnail, not for a retry.
  EXPECT_EQ(collect_thumb_source_peers({bootstrap, nerve, user}, bootstraps), (std::vector<PeerId>{nerve, user}));
}

// Follows one set of thumbnails through the steps: messages to pairs, pairs to CIDs, then what is
// served and what is missing.
TEST(Collections, ThumbnailRefsTakeEachCidOnceWithItsFirstMessage) {
  auto msg = [](std::string id, std::string thumb) {
    wire::ChatMessage m;
    m.id = std::move(id);
    m.thumb_cid = std::move(thumb);
    return m;
  };
  // t1 comes three times and keeps message a; b has no thumbnail and leaves no pair.
  const auto refs = collect_thumb_refs({msg("a", "t1"), msg("b", ""), msg("c", "t1"), msg("d", "t2"), msg("e", "t1")});
  EXPECT_EQ(refs, (std::vector<std::pair<std::string, std::string>>{{"a", "t1"}, {"d", "t2"}}));
  EXPECT_EQ(collect_thumb_cids(refs), (std::vector<std::string>{"t1", "t2"}));
  const std::map<std::string, Bytes> held{{"t1", {1}}, {"t3", {3}}};
  // The request drives the result: t2 is not held and is skipped, t3 is held but not asked for,
  // and t1 is served for each mention.
  EXPECT_EQ(collect_served_thumbs({"t1", "t2", "t1"}, held),
            (std::vector<std::pair<std::string, Bytes>>{{"t1", {1}}, {"t1", {1}}}));
  EXPECT_TRUE(collect_missing_thumb_cids({"t1", "t2"}, {"t1", "t2"}).empty());
  EXPECT_EQ(collect_missing_thumb_cids({"t1", "t2", "t3"}, {"t2"}), (std::vector<std::string>{"t1", "t3"}));
}

TEST(Collections, LiveBootstrapIdsNeedExactlyOkAndAPeerId) {
  // Each rejected entry breaks one condition: b lacks a peer id, c differs in case, d has a
  // trailing space and e has another status.
  const std::vector<ui::EndpointStatus> entries{{"a", "ok", "P1"}, {"b", "ok", std::nullopt}, {"c", "OK", "P3"},
                                                {"d", "ok ", "P4"}, {"e", "fail", "P5"}, {"f", "ok", "P6"}};
  EXPECT_EQ(collect_live_bootstrap_ids(entries), (std::vector<std::string>{"P1", "P6"}));
}

TEST(Collections, LanAddressesAndDialTexts) {
  // The parse result is dereferenced directly, so the helper is only for well-formed address
  // texts.
  auto addr = [](const char* t) { return *p2p::Multiaddr::from_string(t); };
  const std::vector<p2p::Multiaddr> addrs{addr("/ip4/192.168.1.5/tcp/4001"), addr("/ip4/127.0.0.1/tcp/4001"),
                                          addr("/ip4/172.20.0.1/tcp/1"), addr("/ip4/8.8.8.8/tcp/1"),
                                          addr("/ip4/10.0.0.2/udp/9/quic-v1")};
  EXPECT_EQ(collect_lan_addrs(addrs), (std::vector<p2p::Multiaddr>{addrs[0], addrs[2], addrs[4]}));
  const PeerId p = PeerId::random();
  EXPECT_EQ(format_peer_dial_addrs({addrs[3]}, p), std::vector<std::string>{"/ip4/8.8.8.8/tcp/1/p2p/" + p.to_base58()});
  EXPECT_TRUE(collect_lan_addrs({}).empty());
  EXPECT_TRUE(format_peer_dial_addrs({}, p).empty());
}

TEST(TaskFilters, SupervisorPeersAreBackupPeersWithAConnection) {
  const TimePoint now(1h);
  const PeerId due_never = PeerId::random(), due_15 = PeerId::random(), early = PeerId::random(),
               offline = PeerId::random(), stranger = PeerId::random();
  std::unordered_map<PeerId, int> backups{{due_never, 0}, {due_15, 0}, {early, 0}, {offline, 0}};
  const ConnectedSet connected{due_never, due_15, early, stranger};
  // The limit is inclusive at 15 s: due_15 is due and early, 100 ms short of it, is not. due_never
  // has no entry and is due at once; offline is long overdue but not connected.
  const std::unordered_map<PeerId, TimePoint> started{{due_15, now - 15s}, {early, now - 14900ms}, {offline, now - 1h}};
  auto due = collect_heartbeat_due_peers(backups, connected, started, now);
  // Both lists are sorted because the ids are random and backups is a hash map, so no order can be
  // expected.
  std::sort(due.begin(), due.end());
  std::vector<PeerId> want{due_never, due_15};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(due, want);

  state::testing::HandleFixture f;
  f.handle->mark_peer_seen(due_15);
  f.handle->mark_peer_seen(stranger);
  f.clock.advance(44s);
  f.handle->mark_peer_seen(early);
  f.clock.advance(1s);
  // due_15 was seen 45 s ago: no longer responsive; early 1 s ago; due_never never.
  EXPECT_EQ(collect_responsive_peers(connected, backups, *f.handle), std::vector<PeerId>{early});

  // Two misses are enough and one is not. stranger and offline have more, but the first is no
  // backup peer and the second has no connection; early has no count at all.
  const std::unordered_map<PeerId, std::uint32_t> missed{{due_never, 1}, {due_15, 2}, {stranger, 9}, {offline, 3}};
  auto lookup = [&](const PeerId& p) -> std::optional<std::uint32_t> {
    auto it = missed.find(p);
    return it == missed.end() ? std::nullopt : std::optional<std::uint32_t>(it->second);
  };
  EXPECT_EQ(collect_zombie_peers(connected, backups, lookup), std::vector<PeerId>{due_15});
}

TEST(TaskFilters, RetriesHealthAndProbes) {
  const TimePoint now(1h);
  // An entry due exactly now is taken and one due a nanosecond later is not. The ordered map makes
  // the order of the result predictable.
  const std::map<std::string, std::pair<TimePoint, int>> retries{{"a", {now, 1}}, {"b", {now + 1ns, 1}}, {"c", {now - 1s, 2}}};
  EXPECT_EQ(collect_due_retries(retries, now, [](const auto& e) { return e.first; }),
            (std::vector<std::string>{"a", "c"}));
  // Repeated CIDs are kept, in the order they came.
  EXPECT_EQ(collect_recent_cids({{"x", now}, {"y", now}, {"x", now}}), (std::vector<std::string>{"x", "y", "x"}));
  std::unordered_map<std::string, state::HealthEntry> health;
  // Four replicas are still at risk, five no longer are.
  health["four"].replicas = 4;
  health["five"].replicas = 5;
  EXPECT_EQ(collect_at_risk_cids(health), (std::vector<std::pair<std::string, std::uint64_t>>{{"four", 4}}));
  // Both mentions of the excluded port go; without an excluded port the list comes back whole,
  // repeats included.
  EXPECT_EQ(filter_probe_ports({4001, 4002, 4001}, 4001), std::vector<std::uint16_t>{4002});
  EXPECT_EQ(filter_probe_ports({4001, 4002, 4001}, std::nullopt), (std::vector<std::uint16_t>{4001, 4002, 4001}));
  const std::string peer = PeerId::random().to_base58();
  const auto dial = build_probe_dial_addrs({4001}, "203.0.113.9", peer);
  // Asserted and not just expected, because the next line indexes the first element.
  ASSERT_EQ(dial.size(), 1u);
  EXPECT_EQ(dial[0].to_string(), "/ip4/203.0.113.9/tcp/4001/p2p/" + peer);
  // An address that does not parse yields no dial addresses for any of the ports.
  EXPECT_TRUE(build_probe_dial_addrs({4001, 4002}, "not-an-ip", peer).empty());
}

}  // namespace
}  // namespace quorbelle::events
