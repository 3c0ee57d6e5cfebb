/*
 * Checks how result references are read and acted on, and checks the wording of the planner
 * prompt. The first test is a table in which each row gives one reference and what
 * parseExecOutcomeFull, producedNothing and reviewableBranch must return for it, so all three
 * readers are held to one reading. The other tests pin the exact refusal texts and identity of
 * errAlreadyLanded, when a draft continues and whether its out-parameter is written, how continue=
 * entries are replaced, and fixed passages of planPrompt.
 */
#include "coord/outcome.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "coord/plan.h"

namespace kelvo::coord {
namespace {

using ::testing::ElementsAre;

// Rows cover case-sensitive keys, repeated keys, non-boolean values, tab and wide-space
// separators, and text after the first newline.
TEST(OutcomeTest, ReadsTheFirstLineOnly) {
  struct Case {
    const char* ref;
    bool is_outcome, committed, committed_known, passed, passed_known, landed;
    const char* branch;
    const char* pr;
    bool nothing;        // producedNothing
    // An empty string here means reviewableBranch must fail.
    const char* review;  // reviewableBranch: the branch, or "" for an error
  };
  // clang-format off
  const Case cases[] = {
      {"branch=feat/x committed=true passed=true ran-long=true\n\nall good", true, true, true,
       true, true, false, "feat/x", "", false, "feat/x"},
      {"branch=feat/x", false, false, false, false, false, false, "feat/x", "", false, ""},
      {"committed=yes branch=b", true, false, false, false, false, false, "b", "", false, "b"},
      {"committed=true branch=b", true, true, true, false, false, false, "b", "", false, "b"},
      {"already-landed=true pr=17", true, false, false, false, false, true, "", "17", false, ""},
      {"already-landed=true", true, false, false, false, false, true, "", "", false, ""},
      {"already-landed=yes committed=true branch=b", true, true, true, false, false, false, "b",
       "", false, "b"},
      {"committed=false committed=true branch=b", true, true, true, false, false, false, "b", "",
       false, "b"},
      {"committed=true committed=false branch=b", true, false, true, false, false, false, "b", "",
       true, ""},
      {"Committed=false branch=b", false, false, false, false, false, false, "b", "", false, ""},
      {"done\nbranch=b committed=true", false, false, false, false, false, false, "", "", false,
       ""},
      {"branch=a branch=b\tpassed=false\u3000pr=1 pr=2", true, false, false, false, true, false,
       "b", "2", false, "b"},
      {"passed=maybe branch=c", true, false, false, false, false, false, "c", "", false, "c"},
      {"", false, false, false, false, false, false, "", "", false, ""},
  };
  // clang-format on
  for (const Case& c : cases) {
    // Labels every failure in this iteration with the reference under test.
    SCOPED_TRACE(c.ref);
    std::string pr;
    execOutcome o = parseExecOutcomeFull(c.ref, &pr);
    EXPECT_EQ(o.is_outcome, c.is_outcome);
    EXPECT_EQ(o.committed, c.committed);
    EXPECT_EQ(o.committed_known, c.committed_known);
    EXPECT_EQ(o.passed, c.passed);
    EXPECT_EQ(o.passed_known, c.passed_known);
    EXPECT_EQ(o.already_landed, c.landed);
    EXPECT_EQ(o.branch, c.branch);
    EXPECT_EQ(pr, c.pr);
    EXPECT_EQ(producedNothing(c.ref), c.nothing);
    auto review = reviewableBranch(c.ref);
    // *c.review is non-zero exactly when an expected branch is given.
    if (*c.review) {
      // An ASSERT failure returns from the whole test, so the remaining rows are not checked.
      ASSERT_TRUE(review) << review.error().text();
      EXPECT_EQ(*review, c.review);
    } else {
      EXPECT_FALSE(review);
    }
  }
}

// Each refusal quotes its input, with a newline shown escaped as \n, and none may compare equal to
// errAlreadyLanded.
TEST(OutcomeTest, ReviewRefusalsSayWhy) {
  struct Case {
    const char* ref;
    const char* want;
  };
  // clang-format off
  const Case cases[] = {
      {"branch=feat/x",
       "result ref does not parse as an execution outcome (needs committed=, passed= or "
       "already-landed=; branch= alone does not count): \"branch=feat/x\""},
      {"already-landed=true\n\nnote",
       "already-landed=true carries no evidence (needs branch= or pr=): "
       "\"already-landed=true\\n\\nnote\""},
      {"branch=b committed=false",
       "executor reported committed=false — no work exists on \"b\" to review"},
      {"committed=true passed=true", "result ref parses but names no branch: "
                                     "\"committed=true passed=true\""},
  };
  // clang-format on
  for (const Case& c : cases) {
    auto r = reviewableBranch(c.ref);
    ASSERT_FALSE(r) << c.ref;
    EXPECT_EQ(r.error().text(), c.want);
    EXPECT_FALSE(base::Is(r.error(), errAlreadyLanded));
  }
  // A branch= counts as evidence, so this refusal is errAlreadyLanded by identity and carries its
  // fixed text.
  auto landed = reviewableBranch("already-landed=true branch=b");
  ASSERT_FALSE(landed);
  EXPECT_TRUE(base::Is(landed.error(), errAlreadyLanded));
  EXPECT_EQ(landed.error().text(), "already landed: no review needed");
}

// Continuation needs committed=true, no passed=true, and a branch.
TEST(OutcomeTest, ContinuationNeedsACommitWithoutAPass) {
  struct Case {
    const char* ref;
    bool want;
  };
  // clang-format off
  const Case cases[] = {
      {"committed=true branch=b", true},
      {"committed=true passed=false branch=b", true},
      {"committed=true passed=true branch=b", false},
      {"committed=yes branch=b", false},
      {"committed=true", false},
      {"branch=b", false},
  };
  // clang-format on
  for (const Case& c : cases) {
    record::Task draft;
    draft.result_ref = c.ref;
    // The sentinel shows that the branch is written only when the call returns true.
    std::string branch = "untouched";
    EXPECT_EQ(draftNeedsContinuation(draft, &branch), c.want) << c.ref;
    EXPECT_EQ(branch, c.want ? "b" : "untouched") << c.ref;
  }
}

TEST(OutcomeTest, ContinuationRefsReplaceOlderContinueEntries) {
  // An empty "continue=" is dropped like any other, and the entries that are not continue= keep
  // their order.
  EXPECT_THAT(continuationRefs("b", {"continue=a", "model=m",
                                     "continue=", "escalated=true"}),
              ElementsAre("continue=b", "model=m", "escalated=true"));
  // With no refs, the result is just the continue entry.
  EXPECT_THAT(continuationRefs("b", {}), ElementsAre("continue=b"));
}

TEST(PlanPromptTest, EndsWithTheParentBrief) {
  // The brief's newline is kept as is after the final "TASK: ", and the limit is printed as 20
  // from kMaxSubtasks.
  const std::string p = planPrompt("Add a cache\nto the store");
  EXPECT_TRUE(p.starts_with("You are a senior engineer planning a large task"));
  EXPECT_NE(p.find("(at most 20). A subtask is a CHANGE TO THE CODE."),
            std::string::npos);
  EXPECT_NE(
      p.find(
          "the same agent that reverts it, in the same run.\nBefore emitting"),
      std::string::npos);
  EXPECT_TRUE(p.ends_with(
      "No prose, no numbering, no keys.\n\nTASK: Add a cache\nto the store"));
}

}  // namespace
}  // namespace kelvo::coord
