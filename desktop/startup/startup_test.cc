/*
 * Checks that the build's commit id is ten lowercase hex digits and that the agent version ends in
 * it.
 */
#include "desktop/startup/startup.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "quorbelle/version.h"

namespace quorbelle::desktop {
namespace {

TEST(AgentVersion, NamesTheBuildsCommit) {
  // Needed beside the digit check, since all_of also holds for an empty id.
  ASSERT_EQ(kCommitId.size(), 10u);
  EXPECT_TRUE(std::all_of(kCommitId.begin(), kCommitId.end(),
                          [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
      << kCommitId;
  EXPECT_EQ(quorbelle::agent_version(), "quorbelle-desktop/" + std::string(kCommitId));
}

}  // namespace
}  // namespace quorbelle::desktop
