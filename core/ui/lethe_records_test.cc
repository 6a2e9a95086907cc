/*
 * Pins the JSON text of the storage and nerve records, and the values that LetheStatus::make()
 * derives. Each test builds a record, through make() or by listing its members in declaration
 * order, passes it to to_json() and compares the whole text. Key spelling, member order and number
 * formatting are therefore all part of what is checked. Changing the order of a struct's fields
 * affects both sides: the positional initializers here and the expected text.
 */
#include "core/ui/lethe_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/ui/to_json.h"

namespace quorbelle::ui {
namespace {

// The fraction is compared as JSON text rather than as a double, so the test also fixes how small
// numbers are written, such as "9.5367431640625e-7" for 1/1048576.
TEST(LetheStatus, CoverageFromShardBits) {
  struct Case {
    std::uint8_t bits;
    const char* fraction;
    const char* label;
  };
  const Case cases[] = {
      {0, "1.0", "toda la red"},
      {1, "0.5", "1/2"},
      {2, "0.25", "1/4"},
      {3, "0.125", "1/8"},
      {8, "0.00390625", "1/256"},
      {20, "9.5367431640625e-7", "1/1048576"},
      {63, "1.0842021724855044e-19", "1/9223372036854775808"},
      // Past 63 bits the denominator no longer fits in 64 bits: still exact.
      {64, "5.421010862427522e-20", "1/18446744073709551616"},
      {100, "7.888609052210118e-31", "1/1267650600228229401496703205376"},
      {255, "1.727233711018889e-77",
       "1/57896044618658097711785492504343953926634992332820282019728792003956564819968"},
  };
  for (const auto& c : cases) {
    const auto s = LetheStatus::make(true, 0, 0, 0, 0, {}, c.bits);
    EXPECT_EQ(to_json(s.coverage_fraction), c.fraction) << int(c.bits);
    EXPECT_EQ(s.coverage_label, c.label) << int(c.bits);
  }
}

// used_gb is used_bytes / 2^30: 1610612736 / 1073741824 gives 1.5. The largest 64-bit value, 2^64
// - 1, has no exact double and rounds to 2^64, so the result is 2^34, written "17179869184.0".
// Whole results keep their ".0".
TEST(LetheStatus, UsedGbFromBytes) {
  struct Case {
    std::uint64_t bytes;
    const char* used_gb;
  };
  const Case cases[] = {
      {0, "0.0"},
      {1073741824, "1.0"},
      {1610612736, "1.5"},
      {1, "9.313225746154785e-10"},
      {std::numeric_limits<std::uint64_t>::max(), "17179869184.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_json(LetheStatus::make(false, 0, c.bytes, 0, 0, {}, 0).used_gb), c.used_gb) << c.bytes;
  }
}

TEST(LetheStatus, Golden) {
  const auto s = LetheStatus::make(true, 50, 1610612736, 7, 3, {"0", "1"}, 2);
  EXPECT_EQ(to_json(s),
            R"({"enabled":true,"capacity_gb":50,"used_bytes":1610612736,"used_gb":1.5,)"
            R"("fragments_count":7,"hits_served_today":3,"shard_prefixes":["0","1"],)"
            R"("shard_bits":2,"coverage_fraction":0.25,"coverage_label":"1/4"})");
}

// shard_bits is an 8-bit integer, which a writer could take for a character; 255 must come out as
// a number.
TEST(LetheConfig, Golden) {
  EXPECT_EQ(to_json(LetheConfig{true, 10, {}, 255, 1700000000}),
            R"({"enabled":true,"capacity_gb":10,"shard_prefixes":[],"shard_bits":255,)"
            R"("updated_at":1700000000})");
}

TEST(LethePeerView, LastSeenAndReachabilityBeforeAddresses) {
  LethePeerView p{"12D3", {"a"}, 1, 100, 20, 1700000000, "relay", {"/ip4/127.0.0.1/tcp/9"}};
  EXPECT_EQ(to_json(p),
            R"({"peer_id":"12D3","shard_prefixes":["a"],"shard_bits":1,"capacity_gb":100,)"
            R"("used_gb":20,"last_seen":1700000000,"reachability":"relay",)"
            R"("multiaddrs":["/ip4/127.0.0.1/tcp/9"]})");
}

// The optional timestamp separates "no attestation" from a time of 0: an unset one is written as
// null, and the key stays in place.
TEST(AttestationSummary, NullTimestampWithoutAttestations) {
  EXPECT_EQ(to_json(AttestationSummary{}), R"({"count":0,"attesters":[],"latest_ts_ns":null})");
  EXPECT_EQ(to_json(AttestationSummary{2, {"p1", "p2"}, 1700000000123456789ULL}),
            R"({"count":2,"attesters":["p1","p2"],"latest_ts_ns":1700000000123456789})");
  // Zero is a timestamp like any other, not "none".
  EXPECT_EQ(to_json(AttestationSummary{1, {"p"}, 0}), R"({"count":1,"attesters":["p"],"latest_ts_ns":0})");
}

// The totals are set by hand because the record holds them as plain members. The different numbers
// from 5 to 9 make a swap between these members visible in the text.
TEST(NerveNetwork, GoldenWithOneNerve) {
  NerveNetwork n;
  n.nerves = {{"12D3KooWLongPeer", "12D3KooW...gPeer", "http://127.0.0.1:8080", 5, 6, 7, 8, true}};
  n.total_nerves = 1;
  n.discovered_nerves = 1;
  n.total_storage_mb = 5;
  n.total_messages = 6;
  n.total_groups = 7;
  n.total_media = 8;
  n.total_clients = 9;
  EXPECT_EQ(to_json(n),
            R"({"nerves":[{"peer_id":"12D3KooWLongPeer","peer_id_short":"12D3KooW...gPeer",)"
            R"("api_url":"http://127.0.0.1:8080","storage_used_mb":5,"messages_count":6,)"
            R"("groups_count":7,"media_count":8,"connected":true}],"total_nerves":1,)"
            R"("discovered_nerves":1,"total_storage_mb":5,"total_messages":6,"total_groups":7,)"
            R"("total_media":8,"total_clients":9})");
}

TEST(NerveStatsAndSyncReport, Golden) {
  EXPECT_EQ(to_json(NerveStats{true, "all", 3, 400, 12, 987654321}),
            R"({"enabled":true,"scope":"all","groups_pinned":3,"messages_stored":400,)"
            R"("media_count":12,"storage_bytes":987654321})");
  EXPECT_EQ(to_json(SyncReport{}), R"({"synced":0,"errors":[]})");
  // The second error contains quotation marks, which must be escaped inside the JSON string.
  EXPECT_EQ(to_json(SyncReport{4, {"nerve 1: timeout", "\"x\""}}),
            R"({"synced":4,"errors":["nerve 1: timeout","\"x\""]})");
}

}  // namespace
}  // namespace quorbelle::ui
