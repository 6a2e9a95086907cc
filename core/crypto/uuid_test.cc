/*
 * Checks the text form of both UUID versions and that version 7 ids ascend. The generator keeps
 * its last time and counter for the whole process, so the tests affect one another: the fixed-time
 * test has to run before the ascending one, whose later times would otherwise replace its
 * milliseconds.
 */
#include "core/crypto/uuid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace quorbelle::crypto {
namespace {

bool uuid_text(const std::string& id, char version) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = id[i];
    if (dash != (c == '-')) return false;
    if (!dash && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  // Character 14 is the version digit. Character 19 holds the variant, top bits 10, which leaves
  // 8, 9, a or b.
  return id[14] == version && std::string("89ab").find(id[19]) != std::string::npos;
}

TEST(Uuid, VersionFourIsRandomText) {
  const std::string a = random_uuid_v4();
  EXPECT_TRUE(uuid_text(a, '4')) << a;
  EXPECT_NE(a, random_uuid_v4());
}

TEST(Uuid, VersionSevenCarriesItsMillisecondsFirst) {
  // 2026-01-01T00:00:00.123Z
  const std::string id = time_ordered_uuid(1'767'225'600'123);
  EXPECT_TRUE(uuid_text(id, '7')) << id;
  EXPECT_EQ(id.substr(0, 13), "019b76da-a87b") << id;
}

// Ids made one after the other sort as text in the order they were made: within
// one millisecond (thousands of them), and when the clock steps back.
TEST(Uuid, VersionSevenIdsAscendInTheOrderTheyAreMade) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> times;
  };
  // More than the 4096 values of the 12-bit counter, so the run also crosses the step where a full
  // counter moves the time on by a millisecond.
  std::vector<std::int64_t> same(5000, 1'800'000'000'000);
  const std::vector<Case> cases{
      {"one millisecond", same},
      {"clock steps back", {1'800'000'001'000, 1'800'000'000'000, 1'799'999'999'000, 1'800'000'001'001}},
      {"clock moves on", {1'800'000'002'000, 1'800'000'002'001, 1'800'000'003'500}},
  };
  for (const Case& c : cases) {
    std::string previous;
    std::set<std::string> seen;
    for (std::int64_t t : c.times) {
      const std::string id = time_ordered_uuid(t);
      EXPECT_TRUE(uuid_text(id, '7')) << c.name << ": " << id;
      EXPECT_LT(previous, id) << c.name;
      EXPECT_TRUE(seen.insert(id).second) << c.name;
      previous = id;
    }
  }
}

}  // namespace
}  // namespace quorbelle::crypto
