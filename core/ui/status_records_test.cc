/*
 * Pins the JSON text of the status records and the shortening of peer ids done by NodeInfo::make.
 * Most checks compare complete strings, so key names, key order and the form of empty lists are
 * all fixed. NetworkStatus is checked twice: first as text with empty lists, then parsed again
 * with some lists filled, to look at the nested objects on their own.
 */
#include "core/ui/status_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ui/to_json.h"

namespace quorbelle::ui {
namespace {

TEST(NodeInfo, GoldenWithShortenedPeerId) {
  // The short form keeps "12D3KooW" from the front and "CVe2Xo" from the end, while the full id is
  // still written whole, which also shows that moving it into the record came after shortening it.
  const auto info = NodeInfo::make("12D3KooWQYhTNQdmr3ArTeUHRYzFg94BKyTkoWBDWez9kSCVe2Xo", "anon_1",
                                   3, {"/ip4/127.0.0.1/tcp/4001"}, 2, "2026-12-15T03:00:00Z");
  EXPECT_EQ(to_json(info),
            R"({"peer_id":"12D3KooWQYhTNQdmr3ArTeUHRYzFg94BKyTkoWBDWez9kSCVe2Xo",)"
            R"("peer_id_short":"12D3KooW...CVe2Xo","display_name":"anon_1","connected_peers":3,)"
            R"("listeners":["/ip4/127.0.0.1/tcp/4001"],"groups_count":2,)"
            R"("build_timestamp":"2026-12-15T03:00:00Z"})");
}

TEST(NodeInfo, ShortIdsAndEmptyListeners) {
  struct Case {
    const char* peer_id;
    const char* short_id;
  };
  // The cases sit on both sides of the length limit: 16 characters are kept, 17 are shortened. At
  // 17 the short form is itself 17 characters long (8 + 3 + 6), so shortening at that length saves
  // nothing.
  const Case cases[] = {
      {"", ""},
      {"0123456789abcdef", "0123456789abcdef"},  // 16 characters stay whole
      {"0123456789abcdefg", "01234567...bcdefg"},
  };
  for (const auto& c : cases) {
    const auto info = NodeInfo::make(c.peer_id, "", 0, {}, 0, "");
    EXPECT_EQ(info.peer_id_short, c.short_id) << c.peer_id;
    // Searches for the key with its empty array and the following comma, so the test fails if an
    // empty list is dropped or written as null.
    EXPECT_NE(to_json(info).find(R"("listeners":[],)"), std::string::npos);
  }
}

TEST(PeerSummary, Golden) {
  // A plain vector of records goes straight through to_json and keeps its order.
  EXPECT_EQ(to_json(std::vector<PeerSummary>{{"p1", "s1"}, {"p2", "s2"}}),
            R"([{"peer_id":"p1","short_id":"s1"},{"peer_id":"p2","short_id":"s2"}])");
}

TEST(EndpointStatus, PeerIdOnlyWhenKnown) {
  struct Case {
    EndpointStatus endpoint;
    const char* expected;
  };
  // Covers the three states of the optional: absent, filled, and present but empty.
  const std::vector<Case> cases = {
      {{"wss://relay.example", "conectado", std::nullopt},
       R"({"url":"wss://relay.example","status":"conectado"})"},
      {{"/ip4/127.0.0.1/tcp/1", "ok", "12D3Koo"},
       R"({"url":"/ip4/127.0.0.1/tcp/1","status":"ok","peer_id":"12D3Koo"})"},
      // A known but empty id is still a member: absence is what leaves it out.
      {{"u", "s", ""}, R"({"url":"u","status":"s","peer_id":""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json(c.endpoint), c.expected);
}

TEST(NetworkStatus, NineteenMembersInOrderWithEmptyLists) {
  // Flags not set below keep their default of false and are still expected in the text, as are the
  // five lists' worth of structure left empty.
  NetworkStatus s;
  s.nat_status = "Private";
  s.direct_connections = 1;
  s.relay_connections = 2;
  s.hole_punch_attempted = true;
  s.hole_punch_detail = "dcutr";
  s.relay_peer_circuits = 4;
  s.ip_stack = "IPv4";
  s.upnp_status = "off";
  s.upnp_detail = "-";
  s.nostr_status = "ok";
  s.nostr_peers_discovered = 9;
  EXPECT_EQ(to_json(s),
            R"({"nat_status":"Private","direct_connections":1,"relay_connections":2,)"
            R"("hole_punch_attempted":true,"hole_punch_success":false,"hole_punch_failed":false,)"
            R"("hole_punch_detail":"dcutr","relay_active":false,"relay_reservation_only":false,)"
            R"("relay_peer_circuits":4,"ip_stack":"IPv4","upnp_status":"off","upnp_detail":"-",)"
            R"("strategies":[],"nostr_status":"ok","nostr_peers_discovered":9,)"
            R"("bootstrap_entries":[],"nerve_entries":[],"mdns_entries":[]})");

  s.strategies = {{"upnp", "pending", ""}};
  s.mdns_entries = {{"m", "visto", "12D3"}};
  // ordered_json keeps the keys in the order they were parsed. The plain json type sorts them, so
  // the dump below would begin with "detail" instead of "name".
  const auto parsed = nlohmann::ordered_json::parse(to_json(s));
  // Counts the distinct top-level keys, so a member added to or dropped from the writer shows up
  // here.
  EXPECT_EQ(parsed.size(), 19u);
  EXPECT_EQ(parsed["strategies"].dump(), R"([{"name":"upnp","status":"pending","detail":""}])");
  EXPECT_EQ(parsed["mdns_entries"].dump(), R"([{"url":"m","status":"visto","peer_id":"12D3"}])");
}

TEST(NostrStatus, Golden) {
  // The relay has no peer id, so its nested object ends after status.
  NostrStatus s{2, 5, 1700000000, {{"wss://a", "ok", std::nullopt}}};
  EXPECT_EQ(to_json(s),
            R"({"connected_relays":2,"peers_discovered":5,"last_announce":1700000000,)"
            R"("relays":[{"url":"wss://a","status":"ok"}]})");
  EXPECT_EQ(to_json(NostrStatus{}),
            R"({"connected_relays":0,"peers_discovered":0,"last_announce":0,"relays":[]})");
}

TEST(SmallStatusRecords, Golden) {
  // The timestamp is signed, and -1 must come out as a negative number rather than wrap round.
  EXPECT_EQ(to_json(NetworkTotals{10, 200, -1}),
            R"({"total_groups":10,"total_messages":200,"timestamp":-1})");
  EXPECT_EQ(to_json(VersionInfo{"0.1.0", "0.2.0", std::string(kDefaultTelegramUrl), true, true}),
            R"({"current":"0.1.0","latest":"0.2.0","telegram_url":"https://t.me/quorbelle",)"
            R"("update_available":true,"checked":true})");
  EXPECT_EQ(to_json(IdentityStatus{true, false}), R"({"is_new":true,"seed_acknowledged":false})");
}

}  // namespace
}  // namespace quorbelle::ui
