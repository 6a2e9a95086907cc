/*
 * Checks short_peer_id on an empty id, on ids of 16 and 17 characters around the limit, and on a
 * long one; a failure prints its input.
 */
#include <gtest/gtest.h>

#include "core/wire/peer_text.h"

namespace quorbelle::wire {
namespace {

TEST(ShortPeerIdTest, KeepsShortIdsAndShortensLongOnes) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"1234567890abcdef", "1234567890abcdef"},
      {"1234567890abcdefg", "12345678...bcdefg"},
      {"12D3KooWQYhTNQdmr3ArTeUHRYzFg94BKyTkoWBDWez9kSCVe2Xo", "12D3KooW...CVe2Xo"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(short_peer_id(in), want) << in;
}

}  // namespace
}  // namespace quorbelle::wire
