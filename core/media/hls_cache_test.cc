// The HLS package cache on a manual clock: eviction by age of access, the
// segment window, and the request and regeneration marks.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/media/hls_cache.h"

namespace quorbelle::media {
namespace {

using namespace std::chrono_literals;

Bytes bytes_of(std::size_t n, std::uint8_t v) { return Bytes(n, v); }

HlsPackage package_of(std::size_t segments) {
  HlsPackage p;
  p.init_segment = bytes_of(10, 0xee);
  p.init_cid = "init";
  for (std::size_t i = 0; i < segments; ++i) {
    p.segments.push_back(HlsSegment{bytes_of(10, static_cast<std::uint8_t>(i)), 4.0, static_cast<std::uint32_t>(i)});
    p.segment_cids.push_back(fmt::format("s{}", i));
  }
  return p;
}

class HlsCacheTest : public ::testing::Test {
 protected:
  runtime::ManualClock clock;
};

TEST_F(HlsCacheTest, EvictsTheLeastRecentlyUsedAndCountsReplacedBytesOnce) {
  HlsPackageCache cache(100, clock);
  cache.insert("a", bytes_of(40, 1));
  clock.advance(1s);
  cache.insert("b", bytes_of(40, 2));
  clock.advance(1s);
  ASSERT_TRUE(cache.get("a"));  // a is now newer than b
  clock.advance(1s);
  EXPECT_TRUE(cache.contains("b"));  // contains is no access
  cache.insert("c", bytes_of(40, 3));
  EXPECT_TRUE(cache.contains("a"));
  EXPECT_FALSE(cache.contains("b"));
  EXPECT_EQ(cache.total_bytes(), 80u);
  cache.insert("a", bytes_of(10, 9));
  EXPECT_EQ(cache.total_bytes(), 50u);
  EXPECT_EQ(*cache.get("a"), bytes_of(10, 9));
}

// An object no one read or stored for the idle limit goes; one read meanwhile
// stays, and its age starts again at the read.
TEST_F(HlsCacheTest, DropIdleTakesOnlyWhatWasNotReadForTheLimit) {
  HlsPackageCache cache(1000, clock);
  cache.insert("old", bytes_of(40, 1));
  cache.insert("read", bytes_of(30, 2));
  clock.advance(15s);
  ASSERT_TRUE(cache.get("read"));
  cache.insert("new", bytes_of(20, 3));
  clock.advance(5s);
  EXPECT_EQ(cache.drop_idle(20s), 40u);
  EXPECT_FALSE(cache.contains("old"));
  EXPECT_TRUE(cache.contains("read"));
  EXPECT_TRUE(cache.contains("new"));
  EXPECT_EQ(cache.total_bytes(), 50u);
  EXPECT_EQ(cache.drop_idle(20s), 0u);
  clock.advance(15s);
  EXPECT_EQ(cache.drop_idle(20s), 50u);
  EXPECT_EQ(cache.item_count(), 0u);
  EXPECT_EQ(cache.total_bytes(), 0u);
}

TEST_F(HlsCacheTest, ItemLargerThanTheCapacityIsNotStoredAndKeepsItsMark) {
  HlsPackageCache cache(100, clock);
  cache.hls_mark_requested("big");
  cache.insert("big", bytes_of(101, 1));
  EXPECT_FALSE(cache.contains("big"));
  EXPECT_TRUE(cache.hls_recently_requested("big"));
  cache.insert("big", bytes_of(100, 1));
  EXPECT_FALSE(cache.hls_recently_requested("big"));  // an insert clears the mark
}

TEST_F(HlsCacheTest, SegmentWindowKeepsNeighboursAndTheInit) {
  struct Case {
    std::size_t segments;
    std::string key;
    std::size_t first, last;  // window kept, inclusive
    std::optional<std::uint8_t> returned;
  };
  const Case cases[] = {
      {20, "s0", 0, 8, 0},     {20, "s5", 3, 13, 5},     {20, "s19", 17, 19, 19},
      {20, "init", 0, 8, 0xee}, {20, "other", 0, 8, std::nullopt}, {3, "s1", 0, 2, 1},
  };
  for (const auto& c : cases) {
    HlsPackageCache cache(kHlsCacheCapacity, clock);
    auto got = cache.segment_window(package_of(c.segments), c.key);
    if (c.returned) {
      ASSERT_TRUE(got) << c.key;
      EXPECT_EQ(*got, bytes_of(10, *c.returned)) << c.key;
    } else {
      EXPECT_FALSE(got) << c.key;
    }
    for (std::size_t i = 0; i < c.segments; ++i) {
      EXPECT_EQ(cache.contains(fmt::format("s{}", i)), i >= c.first && i <= c.last) << c.key << " s" << i;
    }
    EXPECT_TRUE(cache.contains("init"));
  }
  // The requested object is returned even when the cache cannot keep it.
  HlsPackageCache tiny(5, clock);
  EXPECT_TRUE(tiny.segment_window(package_of(4), "s2"));
  EXPECT_EQ(tiny.item_count(), 0u);
}

TEST_F(HlsCacheTest, RequestMarksLast120Seconds) {
  HlsPackageCache cache(100, clock);
  cache.hls_mark_requested("k");
  clock.advance(119s);
  EXPECT_TRUE(cache.hls_recently_requested("k"));
  clock.advance(1s);
  EXPECT_FALSE(cache.hls_recently_requested("k"));
  EXPECT_EQ(cache.request_mark_count(), 0u);
}

TEST_F(HlsCacheTest, RequestMarksAreBounded) {
  HlsPackageCache cache(100, clock);
  for (int i = 0; i < 100; ++i) cache.hls_mark_requested(fmt::format("old{}", i));
  clock.advance(120s);
  for (int i = 100; i < 8192; ++i) cache.hls_mark_requested(fmt::format("new{}", i));
  cache.hls_mark_requested("x");  // drops only the 100 old marks
  EXPECT_EQ(cache.request_mark_count(), 8192u - 100 + 1);
  for (int i = 0; i < 99; ++i) cache.hls_mark_requested(fmt::format("more{}", i));
  ASSERT_EQ(cache.request_mark_count(), 8192u);
  cache.hls_mark_requested("y");  // all young: all dropped first
  EXPECT_EQ(cache.request_mark_count(), 1u);
}

TEST_F(HlsCacheTest, OneRegenerationAtATimeFor600Seconds) {
  HlsPackageCache cache(100, clock);
  EXPECT_TRUE(cache.hls_begin_regeneration("k"));
  clock.advance(599s);
  EXPECT_FALSE(cache.hls_begin_regeneration("k"));
  cache.hls_end_regeneration("k");
  EXPECT_TRUE(cache.hls_begin_regeneration("k"));
  clock.advance(600s);
  EXPECT_TRUE(cache.hls_begin_regeneration("k"));  // a stale mark no longer blocks
}

}  // namespace
}  // namespace quorbelle::media
