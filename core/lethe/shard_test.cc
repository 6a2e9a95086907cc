// Shard arithmetic and the automatic choice of a node's own shards.
#include <gtest/gtest.h>

#include "core/lethe/auto.h"
#include "core/lethe/shard.h"

namespace quorbelle::lethe {
namespace {

using crypto::PeerId;

TEST(Shard, PrefixMatching) {
  // Each case sets both texts and a width. The short ones matter most: at width 8 two digits are
  // compared, so "a" against "ab" fails for want of a second digit instead of matching on the
  // first.
  struct Case {
    std::string_view key, prefix;
    std::uint8_t bits;
    bool matches;
  };
  const Case cases[] = {
      {"ab12", "AB", 8, true},  {"AB12", "ab", 8, true}, {"ab12", "ac", 8, false}, {"zz", "aa", 0, true},
      {"", "", 0, true},        {"a", "ab", 8, false},   {"ab", "a", 8, false},    {"abc", "abd", 12, false},
      {"abc", "ABC", 12, true}, {"x", "y", 3, true},  // widths 1 to 3 compare no digit
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shard_prefix_matches(c.key, c.prefix, c.bits), c.matches) << c.key << " " << c.prefix << " " << int(c.bits);
  }
}

TEST(Shard, ValidWidthsAndTheirErrorTexts) {
  for (std::uint8_t ok : {0, 4, 8, 12}) EXPECT_TRUE(validate_shard_bits(ok)) << int(ok);
  struct Case {
    std::uint8_t bits;
    std::string_view text;
  };
  // 13 and 255 break both rules, and the expected text shows that the multiple-of-4 rule is tested
  // first. Of these widths only 16 passes it and reaches the upper limit.
  const Case cases[] = {{6, "shard_bits must be a multiple of 4 (got 6)"},
                        {13, "shard_bits must be a multiple of 4 (got 13)"},
                        {16, "shard_bits must be <= 12 (got 16)"},
                        {255, "shard_bits must be a multiple of 4 (got 255)"}};
  for (const auto& c : cases) {
    auto st = validate_shard_bits(c.bits);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.text);
  }
}

TEST(Shard, PrefixOfAKeyAndCoverage) {
  EXPECT_EQ(shard_prefix_of("anything", 0), "");
  // SHA-256("abc") = ba7816bf...
  EXPECT_EQ(shard_prefix_of("abc", 12), "ba7");
  EXPECT_EQ(shard_prefix_of("abc", 4), "b");
  // Width 2 shifts down to 0 digits, so the result is empty, as at width 0. Nothing here rejects
  // the odd width; that is left to validate_shard_bits.
  EXPECT_EQ(shard_prefix_of("abc", 2), "");

  const std::vector<std::string> none;
  // At width 8 "abcd" is covered by "AB" through case folding, "a" is too short for two digits,
  // and "acdc" differs from "AB" in its second digit.
  const std::vector<std::string> ab{"0f", "AB"};
  EXPECT_TRUE(peer_covers_cid("ff", 0, none));
  EXPECT_FALSE(peer_covers_cid("ab", 4, none));
  EXPECT_TRUE(peer_covers_cid("abcd", 8, ab));
  EXPECT_FALSE(peer_covers_cid("a", 8, ab));
  EXPECT_FALSE(peer_covers_cid("acdc", 8, ab));
}

// The id is random, so such a peer counts as another node until a test overwrites peer_id with its
// own.
LethePeer peer(std::uint32_t capacity, std::uint8_t bits = 0, std::vector<std::string> prefixes = {}) {
  LethePeer p{PeerId::random()};
  p.capacity_gb = capacity;
  p.shard_bits = bits;
  p.shard_prefixes = std::move(prefixes);
  return p;
}

// `count` others sharing `total` GB as evenly as integers allow, at a width that
// covers no shard (no prefixes), so that only the sizing rules act.
std::vector<LethePeer> others(std::size_t count, std::uint64_t total, std::uint8_t bits = 12) {
  std::vector<LethePeer> out;
  for (std::size_t i = 0; i < count; ++i) {
    // The remainder goes to the first entries, one GB each, so the sum is exact: 500 over 49 gives
    // ten peers 11 GB and thirty-nine 10 GB. A count of 0 never reaches the division.
    const std::uint64_t share = total / count + (i < total % count ? 1 : 0);
    out.push_back(peer(static_cast<std::uint32_t>(share), bits));
  }
  return out;
}

// A prefix that is not hex makes value() throw, which fails the test instead of yielding a number.
std::uint64_t hex(const std::string& s) { return parse_prefix_hex(s).value(); }

TEST(AutoShard, WorkedFigures) {
  const PeerId own = PeerId::random();
  const std::vector<std::string> none;
  {
    // 100 nodes hold 1000 GB. Over 16 shards that is 62 GB each, and 100 / 62 = 1, so the node
    // takes its primary shard alone.
    auto got = choose_auto_shard(own, 100, none, others(99, 900));
    EXPECT_EQ(got.shard_bits, 4);
    EXPECT_EQ(got.prefixes, std::vector<std::string>{shard_prefix_of(own.to_base58(), 4)});
  }
  {
    // H = 500 / 62 = 8: the primary shard and the seven nearest in XOR distance.
    auto got = choose_auto_shard(own, 500, none, others(49, 500));
    ASSERT_EQ(got.shard_bits, 4);
    ASSERT_EQ(got.prefixes.size(), 8u);
    const std::uint64_t p0 = hex(got.prefixes[0]);
    EXPECT_EQ(got.prefixes[0], shard_prefix_of(own.to_base58(), 4));
    // With a primary of "a" the list would run a, b, 8, 9, e, f, c, d: the digit XORed with 0 to 7
    // in turn. The order is part of what is checked.
    for (std::uint64_t i = 1; i < 8; ++i) EXPECT_EQ(hex(got.prefixes[i]), p0 ^ i) << i;
  }
  {
    // 800 nodes hold 2000 GB. Over 256 shards that is 7 GB each, and 10 / 7 = 1, so one two-digit
    // prefix is expected.
    auto got = choose_auto_shard(own, 10, none, others(799, 1990));
    EXPECT_EQ(got.shard_bits, 8);
    EXPECT_EQ(got.prefixes, std::vector<std::string>{shard_prefix_of(own.to_base58(), 8)});
  }
  // 47 nodes get the default assignment, however large our own share; the last test shows 48 nodes
  // being given 4 bits.
  EXPECT_EQ(choose_auto_shard(own, 1000, none, others(46, 10)), ShardAssignment{});
}

TEST(AutoShard, NoShardingCases) {
  const PeerId own = PeerId::random();
  const std::vector<std::string> none;
  // In turn: no capacity of our own, an empty registry, a registry holding only ourselves, a
  // single other peer, and many others that offer no capacity.
  EXPECT_EQ(choose_auto_shard(own, 0, none, others(99, 900)), ShardAssignment{});
  EXPECT_EQ(choose_auto_shard(own, 100, none, {}), ShardAssignment{});
  LethePeer self = peer(100);
  self.peer_id = own;
  EXPECT_EQ(choose_auto_shard(own, 100, none, std::vector<LethePeer>{self}), ShardAssignment{});
  EXPECT_EQ(choose_auto_shard(own, 100, none, others(1, 900)), ShardAssignment{});
  EXPECT_EQ(choose_auto_shard(own, 100, none, others(99, 0)), ShardAssignment{});
}

TEST(AutoShard, OwnEntriesCountNowhere) {
  const PeerId own = PeerId::random();
  const std::vector<std::string> none;
  auto registry = others(49, 500);
  const auto plain = choose_auto_shard(own, 500, none, registry);
  // Our own entries, whatever they claim, change neither n, nor the capacity
  // sum, nor the coverage.
  for (int i = 0; i < 3; ++i) {
    // Width 0 covers every shard, so three such entries, if counted, would put each shard at three
    // covering peers and block new prefixes. The capacity would swamp the 500 GB of the others.
    LethePeer self = peer(4000000000u, 0);
    self.peer_id = own;
    registry.push_back(self);
  }
  EXPECT_EQ(choose_auto_shard(own, 500, none, registry), plain);
  EXPECT_EQ(sum_peer_capacity_gb(registry, own), 500u);
  // The sum is 12000000500, beyond 32 bits, so it also shows that the 32-bit capacities are added
  // in 64 bits.
  EXPECT_EQ(sum_peer_capacity_gb(registry, std::nullopt), 500ull + 3ull * 4000000000ull);
}

TEST(AutoShard, CurrentPrefixesKeptUpToThreeCoveringPeersNewOnesBelowThree) {
  const PeerId own = PeerId::random();
  const std::string primary = shard_prefix_of(own.to_base58(), 4);
  const std::uint64_t p0 = hex(primary);
  // The value indexes a 16-character string and must stay below 16. XOR of a hex digit with at
  // most 15 keeps it there.
  auto fmt1 = [](std::uint64_t v) { return std::string(1, "0123456789abcdef"[v]); };
  const std::string near1 = fmt1(p0 ^ 1), near2 = fmt1(p0 ^ 2), far = fmt1(p0 ^ 15);
  // 43 peers share 494 GB, the three below add 2 GB each and the last four add none, so the others
  // still total 500 GB while the shards differ in coverage.
  auto registry = others(43, 494);
  // Shard p0^1 covered by exactly 3 others, p0^15 by 4, p0^2 by 3.
  for (int i = 0; i < 3; ++i) registry.push_back(peer(2, 4, {near1, near2}));
  for (int i = 0; i < 4; ++i) registry.push_back(peer(0, 0 + 4, {far}));
  ASSERT_EQ(registry.size(), 50u);
  // n = 51, u = 1000: 4 bits, H = 8.
  const std::vector<std::string> current{"AB", primary, far, near1, std::string(1, primary[0])};
  auto got = choose_auto_shard(own, 500, current, registry);
  ASSERT_EQ(got.shard_bits, 4);
  ASSERT_EQ(got.prefixes.size(), 8u);
  EXPECT_EQ(got.prefixes[0], primary);
  // Kept: near1 (exactly 3 covering); dropped: "AB" (length), the primary again,
  // far (4 covering).
  EXPECT_EQ(got.prefixes[1], near1);
  std::vector<std::uint64_t> values;
  for (const auto& p : got.prefixes) values.push_back(hex(p));
  // Not taken anew: near2 (exactly 3 covering) and far.
  EXPECT_EQ(std::count(values.begin(), values.end(), p0 ^ 2), 0);
  EXPECT_EQ(std::count(values.begin(), values.end(), p0 ^ 15), 0);
  // Filled by XOR distance from the primary: 3, 4, 5, 6, 7, 8.
  const std::vector<std::uint64_t> fill(values.begin() + 2, values.end());
  // The primary and the kept near1 take two of the eight places. Since p0^2 is passed over, the
  // fill has to run on to p0^8 to find six more.
  EXPECT_EQ(fill, (std::vector<std::uint64_t>{p0 ^ 3, p0 ^ 4, p0 ^ 5, p0 ^ 6, p0 ^ 7, p0 ^ 8}));
}

TEST(AutoShard, NeverMoreThanThirtyThreePrefixesNorMoreThanTarget) {
  const PeerId own = PeerId::random();
  const std::vector<std::string> none;
  // 768 nodes, u = 241 < 256: 8 bits with a per-shard capacity of 0, so H = 256.
  auto got = choose_auto_shard(own, 1, none, others(767, 240));
  EXPECT_EQ(got.shard_bits, 8);
  EXPECT_EQ(got.prefixes.size(), 33u);
  // The set drops repeats, so its size proves that the 33 places hold different shards.
  std::set<std::string> distinct(got.prefixes.begin(), got.prefixes.end());
  EXPECT_EQ(distinct.size(), 33u);
  // 48 nodes where our share gives H = 3.
  auto small = choose_auto_shard(own, 200, none, others(47, 800));
  EXPECT_EQ(small.shard_bits, 4);
  EXPECT_EQ(small.prefixes.size(), 3u);  // c = 62, H = 200 / 62 = 3
}

}  // namespace
}  // namespace quorbelle::lethe
