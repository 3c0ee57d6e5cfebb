#include "executor/git.h"

#include <gtest/gtest.h>

#include "executor/git_test_util.h"

namespace kelvo::executor {
namespace {

// A worktree of the clone on branch "b" with `script` run in it.
std::string Worktree(Repos& r, const std::string& script) {
  r.In(r.work, "git worktree add -q -b b " + r.wt + " main");
  r.In(r.wt, script);
  return r.wt;
}

TEST(RescueWorkTest, DescriptionForms) {
  struct Case {
    const char* name;
    const char* setup;  // run in the clone first
    const char* work;   // run in the worktree
    std::string want;
  };
  const std::string local =
      " (local only — push to origin failed; the work is still recoverable "
      "on this host)";
  const Case cases[] = {
      {"tracked change and an untracked file, no origin",
       "git remote remove origin",
       "echo more >> README; echo u > u.txt; echo v > 'v w.txt'",
       "refs/kelvo/rescue/b" + local +
           " 1 file; 2 untracked file(s) not included in the rescue: u.txt, "
           "\"v w.txt\""},
      {"origin refuses the push", "git remote set-url origin ../missing.git",
       "echo more >> README; echo x >> docs/a.txt",
       "refs/kelvo/rescue/b" + local + " 2 files"},
      {"only untracked files", "", "echo u > u.txt",
       "uncommitted work present but not capturable (git stash create "
       "captures only tracked changes; untracked files were not included)"},
      {"clean", "", "true", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Repos r;
    if (*c.setup != '\0') r.In(r.work, c.setup);
    std::string wt = Worktree(r, c.work);
    EXPECT_EQ(RescueWork(base::Context(), wt, r.work, "b"), c.want);
  }
}

TEST(RescueWorkTest, NeverOverwritesAnEarlierRescue) {
  Repos r;
  std::string wt = Worktree(r, "echo one >> README");
  EXPECT_EQ(RescueWork(base::Context(), wt, r.work, "b"),
            "refs/kelvo/rescue/b (on origin) 1 file");
  r.In(wt, "git checkout -q README; echo two >> docs/a.txt");
  EXPECT_EQ(RescueWork(base::Context(), wt, r.work, "b"),
            "refs/kelvo/rescue/b-2 (on origin) 1 file");
  r.In(wt, "echo three >> docs/a.txt");
  EXPECT_EQ(RescueWork(base::Context(), wt, r.work, "b"),
            "refs/kelvo/rescue/b-3 (on origin) 1 file");
  EXPECT_EQ(r.In(r.origin, "git show refs/kelvo/rescue/b:README"),
            "hello\none");
  EXPECT_EQ(r.In(r.origin, "git show refs/kelvo/rescue/b-2:docs/a.txt"),
            "notes\ntwo");
  EXPECT_EQ(r.In(r.work, "git show refs/kelvo/rescue/b-3:docs/a.txt"),
            "notes\ntwo\nthree");
}

TEST(GitTest, OutputErrorsAndCancellation) {
  Repos r;
  GitOutcome ok =
      Git(base::Context(), r.work, {"rev-parse", "--abbrev-ref", "HEAD"});
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.output, "main");
  GitOutcome bad =
      Git(base::Context(), r.work, {"rev-parse", "--verify", "nope"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error->text(), "exit status 128");
  EXPECT_EQ(bad.output, "fatal: Needed a single revision");
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  EXPECT_FALSE(Git(ctx, r.work, {"status"}).ok());
}

TEST(GitTest, DiffstatFromTheMergeBase) {
  Repos r;
  std::string start = r.In(r.work, "git rev-parse origin/main");
  std::string wt =
      Worktree(r, "echo x > x.txt; git add x.txt; git commit -qm x");
  std::string stat = RunDiffstat(base::Context(), wt, start, "origin/main");
  EXPECT_EQ(stat, "x.txt | 1 +\n 1 file changed, 1 insertion(+)");
}

}  // namespace
}  // namespace kelvo::executor
