#include "version/commit_log.h"

#include <gtest/gtest.h>

namespace kelvo::version {
namespace {

TEST(MissingSinceTest, EntriesAheadOfTheRunningCommit) {
  const std::vector<CommitEntry> log = {
      {"c3", "third"}, {"c2", "second"}, {"c1", "first"}};
  EXPECT_EQ(MissingSince(log, "c1"),
            (std::vector<CommitEntry>{{"c3", "third"}, {"c2", "second"}}));
  EXPECT_TRUE(MissingSince(log, "c3").empty());
  EXPECT_TRUE(MissingSince(log, "c9").empty());
  EXPECT_TRUE(MissingSince(log, "").empty());
  EXPECT_TRUE(MissingSince(log, "c").empty());  // exact, not a prefix
}

}  // namespace
}  // namespace kelvo::version
