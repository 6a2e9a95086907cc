#include "core/log/filter.h"

#include <gtest/gtest.h>

namespace quorbelle::log {
namespace {

struct Case {
  const char* filter;
  Level level;
  const char* target;
  bool written;
};

// Test names show the case instead of its bytes (which hold pointers and change
// from build to build).
void PrintTo(const Case& c, std::ostream* os) {
  *os << '"' << c.filter << "\" " << level_name(c.level) << ' ' << c.target;
}

class FilterTable : public ::testing::TestWithParam<Case> {};

TEST_P(FilterTable, DecidesLikeTheDirectivesSay) {
  const Case& c = GetParam();
  Filter f = Filter::parse_lenient(c.filter);
  EXPECT_EQ(f.enabled(c.level, c.target), c.written)
      << "filter \"" << c.filter << "\" level " << level_name(c.level) << " target " << c.target;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FilterTable,
    ::testing::Values(
        // The default: a plain text prefix, so the core's and the desktop's targets alike.
        Case{"quorbelle=info,libp2p=info", Level::kInfo, "quorbelle_desktop", true},
        Case{"quorbelle=info,libp2p=info", Level::kError, "quorbelle::lethe::sync", true},
        Case{"quorbelle=info,libp2p=info", Level::kDebug, "quorbelle_desktop::swarm_task", false},
        Case{"quorbelle=info,libp2p=info", Level::kWarn, "libp2p_swarm", true},
        Case{"quorbelle=info,libp2p=info", Level::kDebug, "libp2p_gossipsub", false},
        // Targets no directive covers are not written, at any level.
        Case{"quorbelle=info,libp2p=info", Level::kError, "hyper", false},
        Case{"quorbelle=info,libp2p=info", Level::kError, "quorbell", false},
        // The longest prefix decides, in either direction and in any order.
        Case{"quorbelle=info,quorbelle::lethe=debug", Level::kDebug, "quorbelle::lethe::sync", true},
        Case{"quorbelle::lethe=debug,quorbelle=info", Level::kDebug, "quorbelle::store", false},
        Case{"quorbelle=debug,quorbelle_desktop=warn", Level::kInfo, "quorbelle_desktop::swarm_task", false},
        Case{"quorbelle=trace,quorbelle_desktop=off", Level::kError, "quorbelle_desktop", false},
        // A later directive for the same prefix replaces the earlier.
        Case{"libp2p=error,libp2p=debug", Level::kDebug, "libp2p_kad", true},
        // Bare level: every target. Bare target: every level. Letter case of levels is free.
        Case{"warn", Level::kWarn, "anything", true},
        Case{"warn", Level::kInfo, "anything", false},
        Case{"libp2p_swarm", Level::kTrace, "libp2p_swarm", true},
        Case{"quorbelle=DEBUG", Level::kDebug, "quorbelle_desktop", true},
        Case{" quorbelle = info ", Level::kInfo, "quorbelle", true},
        // Directives that do not parse are skipped, the rest still apply.
        Case{"quorbelle=loud,libp2p=info", Level::kError, "quorbelle_desktop", false},
        Case{"quorbelle=loud,libp2p=info", Level::kInfo, "libp2p_swarm", true},
        Case{"a b=info,=info,x[span]=debug,libp2p=warn", Level::kWarn, "libp2p", true},
        Case{"a b=info,=info,x[span]=debug,libp2p=warn", Level::kError, "x", false},
        Case{"", Level::kError, "quorbelle", false}));

TEST(Filter, StrictRejectsAnyBadDirectiveOrNone) {
  for (const char* bad : {"quorbelle=loud", "quorbelle=info,libp2p=", "x y", "=info", "", " , ", "a=b=c"}) {
    EXPECT_FALSE(Filter::parse_strict(bad)) << bad;
  }
  auto ok = Filter::parse_strict("quorbelle=debug,,libp2p_swarm=trace");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->to_string(), "libp2p_swarm=trace,quorbelle=debug");
}

TEST(Filter, EnvironmentValueOrDefault) {
  const std::string def = Filter::parse_lenient(kDefaultFilter).to_string();
  EXPECT_EQ(def, "quorbelle=info,libp2p=info");
  EXPECT_EQ(Filter::from_env_value(nullptr).to_string(), def);
  // Invalid values fall back to the whole default, not to their good half.
  EXPECT_EQ(Filter::from_env_value("quorbelle=loud").to_string(), def);
  EXPECT_EQ(Filter::from_env_value("quorbelle=debug,nonsense=???").to_string(), def);
  EXPECT_EQ(Filter::from_env_value("").to_string(), def);
  Filter custom = Filter::from_env_value("quorbelle=debug");
  EXPECT_EQ(custom.to_string(), "quorbelle=debug");
  EXPECT_TRUE(custom.enabled(Level::kDebug, "quorbelle_desktop"));
  EXPECT_FALSE(custom.enabled(Level::kError, "libp2p_swarm"));
}

}  // namespace
}  // namespace quorbelle::log
