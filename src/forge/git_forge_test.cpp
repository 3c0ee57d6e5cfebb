// The three connectors against forges backed by real git: what lands in the
// base branch, not which requests were sent.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "forge/forge.h"
#include "forge/forgejo.h"
#include "forge/git_forge_for_test.h"
#include "forge/github.h"
#include "forge/gitlab.h"
#include "proc/proc.h"
#include "testsupport/tools.h"

namespace kelvo::forge {
namespace {

struct Family {
  std::string name;      // the fake's family
  std::string provider;  // as stored in the settings
  std::shared_ptr<const Provider> connector;
};

class GitForgeTest : public ::testing::TestWithParam<Family> {
 protected:
  void SetUp() override {
    // Without git on the PATH the fake cannot be built, so KELVO_MISSING_TOOL is reached before
    // any repository is made.
    if (!proc::LookPath("git")) KELVO_MISSING_TOOL("git is not installed");
  }
  // Every test lands feat into main titled "Land t1"; only the squash flag varies.
  base::Result<std::string> Merge(testing::GitForge& origin, bool squash) {
    return GetParam().connector->MergeBranch(
        ctx_, origin.ConfigFor(GetParam().provider), "main", "feat", "Land t1",
        squash);
  }
  base::Context ctx_;
};

TEST_P(GitForgeTest, MergeCommitLandsOnceThenAlreadyMerged) {
  testing::GitForge origin(GetParam().name);
  origin.PushBranch("feat", {{"a.txt", "one\n"}, {"b.txt", "two\n"}});
  ASSERT_EQ(origin.Ahead("main", "feat"), 2);

  auto url = Merge(origin, /*squash=*/false);
  ASSERT_TRUE(url) << url.error().text();
  // The fake lists every family's requests under /acme/tools/pulls/N.
  EXPECT_EQ(*url, origin.URL() + "/acme/tools/pulls/1");
  EXPECT_EQ(origin.Ahead("main", "feat"), 0);
  EXPECT_EQ(origin.Parents("main"), 2) << "a merge commit";
  EXPECT_EQ(origin.Show("main", "b.txt"), "two\n");

  // The second call finds feat 0 commits ahead and answers without merging, so Merges stays 1.
  auto again = Merge(origin, /*squash=*/false);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, "already merged into main; nothing to do");
  EXPECT_EQ(origin.Merges(), 1);
}

// A squash leaves the branch's own commits outside base, so the
// post-check would count them; the land still succeeds.
TEST_P(GitForgeTest, SquashLands) {
  testing::GitForge origin(GetParam().name);
  // a.txt is written twice, so main must end with the second content.
  origin.PushBranch("feat",
                    {{"a.txt", "one\n"}, {"a.txt", "one and a half\n"}});

  auto url = Merge(origin, /*squash=*/true);
  ASSERT_TRUE(url) << url.error().text();
  EXPECT_EQ(*url, origin.URL() + "/acme/tools/pulls/1");
  EXPECT_EQ(origin.Show("main", "a.txt"), "one and a half\n");
  EXPECT_EQ(origin.Parents("main"), 1) << "a single squashed commit";
  EXPECT_EQ(origin.Ahead("main", "feat"), 2);
  EXPECT_EQ(origin.Merges(), 1);
}

TEST_P(GitForgeTest, MergeAnsweredButNotMadeFails) {
  testing::GitForge origin(GetParam().name);
  origin.PushBranch("feat", {{"a.txt", "one\n"}, {"b.txt", "two\n"}});
  // Merges now answer 200 without touching main, so only the connector's comparison after the
  // merge can catch it.
  origin.LieAboutMerges();

  auto url = Merge(origin, /*squash=*/false);
  ASSERT_FALSE(url);
  // The prefix is the family name: the Forgejo connector, set up here as provider "gitea", still
  // names itself "forgejo".
  EXPECT_EQ(url.error().text(),
            GetParam().name +
                " merge: merge reported success but feat is still 2 commits "
                "ahead of main; the merge did not take");
  EXPECT_EQ(origin.Ahead("main", "feat"), 2);
  EXPECT_EQ(origin.Show("main", "a.txt"), "");
}

// Test names come from the family name.
INSTANTIATE_TEST_SUITE_P(
    Families, GitForgeTest,
    ::testing::Values(Family{"forgejo", "gitea", std::make_shared<Forgejo>()},
                      Family{"github", "github", std::make_shared<GitHub>()},
                      Family{"gitlab", "gitlab", std::make_shared<GitLab>()}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kelvo::forge
