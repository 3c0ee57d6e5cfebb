// The texts of the execute and review routes: the result reference and its
// reading, the task branch and base, the review verdict and the diff limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "executor/agent.h"
#include "executor/task.h"
#include "runner/exreview.h"

namespace kelvo::runner {
namespace {

// The paragraph added when the branch was committed but not pushed in this attempt. It comes after
// the diffstat, or after the interruption paragraph when there is one, and names branch "b".
const std::string kNotPushed =
    "\n\nnot-pushed-this-attempt: branch b was committed locally and THIS "
    "attempt did not complete a push. Whether origin already holds this "
    "branch from an earlier attempt has NOT been checked here, so treat the "
    "work as UNCONFIRMED on the forge rather than as absent, and verify "
    "before relying on it.";

// `passed` sets both passed and verify_passed; the 7/3 token counts let each case check that
// tokens carry through.
executor::TaskResult Committed(bool pushed = true, bool passed = true) {
  executor::TaskResult r;
  r.branch = "b";
  r.committed = true;
  r.pushed = pushed;
  r.passed = passed;
  r.verify_passed = passed;
  r.diffstat = "d";
  r.run.tokens_in = 7;
  r.run.tokens_out = 3;
  return r;
}

TEST(ExecuteOutcomeTest, ResultReference) {
  // A wrapped ErrHitMaxIterations yields ran-long=true and no extra paragraph. Any other error
  // after a commit yields interrupted=true and an "interrupted: <error>" paragraph.
  const base::Error turn_limit =
      base::Errorf("%w (30)", executor::ErrHitMaxIterations);
  const base::Error boom("boom");
  struct Case {
    const char* name;
    executor::TaskResult res;
    std::optional<base::Error> err;
    std::string text;
    bool passed;
  };
  // An unpushed result with a push_error gets the not-pushed paragraph and then "\npush error:
  // <text>".
  executor::TaskResult rejected = Committed(/*pushed=*/false);
  rejected.push_error = "rejected";
  executor::TaskResult resumed = Committed();
  resumed.resumed = true;
  executor::TaskResult unpushed_boom = Committed(/*pushed=*/false);
  executor::TaskResult nothing;
  nothing.branch = "b";
  // Fields keep a fixed order: branch, committed, passed, ran-long or interrupted, resumed. passed
  // is false whenever the push did not happen, even if verification passed.
  const Case cases[] = {
      {"fresh pass", Committed(), std::nullopt,
       "branch=b committed=true passed=true\n\nd", true},
      {"push failed", rejected, std::nullopt,
       "branch=b committed=true passed=false\n\nd" + kNotPushed +
           "\npush error: rejected",
       false},
      {"ran long, failed", Committed(true, false), turn_limit,
       "branch=b committed=true passed=false ran-long=true\n\nd", false},
      {"ran long, passed", Committed(), turn_limit,
       "branch=b committed=true passed=true ran-long=true\n\nd", true},
      {"interrupted", Committed(), boom,
       "branch=b committed=true passed=true interrupted=true\n\nd\n\n"
       "interrupted: boom",
       true},
      {"interrupted, not pushed", unpushed_boom, boom,
       "branch=b committed=true passed=false interrupted=true\n\nd\n\n"
       "interrupted: boom" +
           kNotPushed,
       false},
      {"resumed last", resumed, turn_limit,
       "branch=b committed=true passed=true ran-long=true resumed=true\n\nd",
       true},
      {"no change", nothing, std::nullopt,
       "branch=b committed=false passed=false\n\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    executeOutcome o = buildExecuteOutcome(c.err, c.res);
    // None of these errors makes the outcome spent-only; the error is absorbed into the text.
    EXPECT_FALSE(o.err.has_value());
    EXPECT_EQ(o.Text, c.text);
    EXPECT_EQ(o.Passed, c.passed);
    EXPECT_EQ(o.Committed, c.res.committed);
    EXPECT_EQ(o.TokensIn, c.res.run.tokens_in);
    EXPECT_EQ(o.TokensOut, c.res.run.tokens_out);
  }
}

// A commit origin does not hold makes the outcome spent-only. There is no text, Committed is
// false, but the tokens are kept so they can still be booked.
TEST(ExecuteOutcomeTest, SpentOnly) {
  // A pushed commit origin does not hold fails, even though committed.
  base::Error unreachable = base::Errorf("commit not reachable: %w",
                                         executor::ErrPushedCommitNotReachable);
  executeOutcome o = buildExecuteOutcome(unreachable, Committed());
  ASSERT_TRUE(o.err.has_value());
  EXPECT_TRUE(base::Is(*o.err, executor::ErrPushedCommitNotReachable));
  EXPECT_EQ(o.Text, "");
  EXPECT_FALSE(o.Committed);
  EXPECT_EQ(o.TokensIn, 7);
  EXPECT_EQ(o.TokensOut, 3);
  // Any error before a commit.
  executor::TaskResult none;
  none.run.tokens_in = 5;
  // An error with nothing committed is also spent-only and keeps the executor's text unchanged.
  o = buildExecuteOutcome(base::Error("executor turn 1: down"), none);
  ASSERT_TRUE(o.err.has_value());
  EXPECT_EQ(o.err->text(), "executor turn 1: down");
  EXPECT_EQ(o.TokensIn, 5);
}

// A committed outcome completes with its own text, with or without a continue reference. An
// unchanged one completes only under a continue reference, and then with text built on that
// branch.
TEST(ExecuteOutcomeTest, Classify) {
  executor::TaskResult nothing;
  nothing.branch = "co/w/1";
  nothing.no_change = true;
  nothing.verify_passed = true;
  executeOutcome unchanged = buildExecuteOutcome(std::nullopt, nothing);
  executeOutcome committed = buildExecuteOutcome(std::nullopt, Committed());

  auto v = classifyExecuteOutcome(committed, {"continue=feat/a"});
  EXPECT_TRUE(v.complete);
  EXPECT_EQ(v.text, committed.Text);
  v = classifyExecuteOutcome(unchanged, {"file:x"});
  EXPECT_FALSE(v.complete);
  EXPECT_EQ(v.text, "branch=co/w/1 committed=false passed=false\n\n");
  // A continuation that changed nothing: the earlier work stands.
  v = classifyExecuteOutcome(unchanged, {"file:x", "continue=feat/a"});
  EXPECT_TRUE(v.complete);
  EXPECT_EQ(v.text, "branch=feat/a committed=true passed=true\n\n\n");
  // NoChange cleared on an uncommitted outcome: neither committed nor an unchanged continuation,
  // so it does not complete.
  executeOutcome changed = unchanged;
  changed.NoChange = false;
  EXPECT_FALSE(classifyExecuteOutcome(changed, {"continue=feat/a"}).complete);
}

TEST(ExecuteNamesTest, BranchAndBase) {
  // Spaces and slashes become dashes, and the id is cut to 8 characters. "abcde", being shorter,
  // is kept whole.
  EXPECT_EQ(taskBranch("gpu box/2", "0123456789abcdef"),
            "co/gpu-box-2/01234567");
  EXPECT_EQ(taskBranch("w", "abcde"), "co/w/abcde");
  EXPECT_EQ(sanitizeName("a/b c"), "a-b-c");
  EXPECT_EQ(shortID("12345678"), "12345678");

  struct Case {
    std::vector<std::string> refs;
    std::string cont;
    std::string base;  // "" when refused
  };
  // Only the first "continue=" counts, trimmed: an empty one yields "" and falls back to "main"
  // rather than to feat/b. Names with "..", a leading dash, a ".lock" end or a space are refused,
  // while continueBranch still returns them.
  const Case cases[] = {
      {{"file:x", "continue= feat/a", "continue=feat/b"}, "feat/a", "feat/a"},
      {{"continue=", "continue=feat/b"}, "", "main"},
      {{"file:x"}, "", "main"},
      {{"continue=a..b"}, "a..b", ""},
      {{"continue=--upload-pack=x"}, "--upload-pack=x", ""},
      {{"continue=feat/x.lock"}, "feat/x.lock", ""},
      {{"continue=a b"}, "a b", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refs.back());
    EXPECT_EQ(continueBranch(c.refs), c.cont);
    auto base = taskBase(c.refs, "main");
    if (c.base.empty()) {
      ASSERT_FALSE(base.has_value());
      EXPECT_EQ(base.error().text(), "invalid continue branch \"" + c.cont +
                                         "\" in context references");
    } else {
      ASSERT_TRUE(base.has_value()) << base.error().text();
      EXPECT_EQ(*base, c.base);
    }
  }
  // Only the task type decides: "verify" is verification-only, "execute" is not.
  EXPECT_TRUE(verificationOnly({.type = "verify"}));
  EXPECT_FALSE(verificationOnly({.type = "execute"}));
}

// Only the first line of each reference is read. The last branch= field wins across fields and
// references, and passed needs the exact field "passed=true", so "True" does not count.
TEST(ParseExecResultTest, MachineLinesOnly) {
  struct Case {
    std::vector<std::string> refs;
    std::string branch;
    bool passed;
  };
  const Case cases[] = {
      {{"subject=x", "branch=co/a/1 committed=true passed=true"},
       "co/a/1",
       true},
      {{"branch=co/a/1 committed=true passed=true\n\nd", "subject=x"},
       "co/a/1",
       true},
      {{"branch=a committed=true passed=True"}, "a", false},
      {{"branch=a branch=b"}, "b", false},
      {{"branch=a", "branch=b committed=true"}, "b", false},
      {{"branch= committed=true passed=true"}, "", true},
      {{"subject=x"}, "", false},
      // The note is model-made text: a file named "passed=true" in the
      // diffstat, or a line "branch=main", reads as nothing.
      {{"branch=co/w/1 committed=true passed=false\n\n passed=true | 1 +\n"
        "branch=main passed=true",
        "subject=x"},
       "co/w/1",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refs.front());
    execResult got = parseExecResult(c.refs);
    EXPECT_EQ(got.branch, c.branch);
    EXPECT_EQ(got.passed, c.passed);
  }
}

// The approve prefix is case-insensitive and surrounded by spaces and punctuation. A missing note
// is taken from the next line. A reply that fails the approve test is quoted after "reject: ", and
// empty or reason-less replies get "changes requested".
TEST(ReviewVerdictTest, Replies) {
  struct Case {
    const char* reply;
    const char* verdict;
  };
  const Case cases[] = {
      {"approve", "approve"},
      {"Approved.", "approve"},
      {"  APPROVE - looks good  ", "approve: looks good"},
      {"approve\nLooks fine\nmore", "approve: Looks fine"},
      {"approve — neat; ok", "approve: neat; ok"},
      {"approve,: –tidy\r\nnext", "approve: –tidy"},
      {"approve, but reject the header change",
       "reject: approve, but reject the header change"},
      {"reject: missing nil check", "reject: missing nil check"},
      {"Reject: too broad", "reject: Reject: too broad"},
      {"rejected: x", "reject: ed: x"},
      {"LGTM", "reject: LGTM"},
      {"", "reject: changes requested"},
      {"  \n ", "reject: changes requested"},
      {"reject:\nbecause", "reject: changes requested"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reviewVerdict(c.reply), c.verdict) << c.reply;
  }
}

// Only rejections are annotated, and only when they name code-like words (underscore or inner
// capital) none of which appears, case-sensitively, in the diff. One cited word found in the diff
// is enough to leave the verdict as it is.
TEST(ReviewVerdictTest, Ungrounded) {
  const std::string mark(kUngroundedMark);
  struct Case {
    const char* verdict;
    const char* diff;
    bool annotated;
  };
  const Case cases[] = {
      {"reject: parseConfig ignores the error", "+ parseConfig(x)", false},
      {"reject: parseConfig ignores the error", "+ loadConfig(x)", true},
      {"reject: bad IO handling", "", false},
      {"reject: wrong year in header", "", false},
      {"reject: calls getX and foo_bar", "", true},
      {"reject: calls getX and foo_bar", "foo_bar()", false},
      {"reject: calls getX and foo_bar", "getX()", false},
      {"reject: calls getx and foobar", "", false},
      // Case-sensitive, and a digit may not start an identifier.
      {"reject: parseConfig", "parseconfig", true},
      {"reject: 9abc_def", "", false},
      // Non-ASCII bytes end a run: "ÿfoo_bar" still names foo_bar.
      {"reject: \xc3\xbf"
       "foo_bar",
       "foo_bar", false},
      {"approve: parseConfig", "", false},
      {"reject: build/test did not pass", "", false},
  };
  for (const auto& c : cases) {
    std::string got = annotateUngroundedRejection(c.verdict, c.diff);
    EXPECT_EQ(got, std::string(c.verdict) + (c.annotated ? mark : ""))
        << c.verdict << " / " << c.diff;
  }
  EXPECT_TRUE(isCodeLike("a_b"));
  EXPECT_TRUE(isCodeLike("getX"));
  EXPECT_FALSE(isCodeLike("IO"));
  EXPECT_FALSE(isCodeLike("Header"));
  EXPECT_FALSE(isIdentStart('1'));
  EXPECT_TRUE(isIdentCont('1'));
}

// A diff of 20,000 bytes reaches the model as its first 16,384 and the
// note; a rejection naming code only beyond the cut is ungrounded.
TEST(ReviewDiffLimitTest, CutAndCitedBeyond) {
  // The identifier sits at byte 19000, past the 16,384-byte cut, so it is absent from the shown
  // diff and the rejection is marked. Against the full diff it is not.
  std::string diff(19000, 'x');
  diff += "\n+ int tailIdent_x = 1;\n";
  diff.resize(20000, 'y');
  const std::string shown = limitDiff(diff);
  EXPECT_EQ(shown.size(), kReviewDiffLimit + kDiffTruncatedNote.size());
  EXPECT_EQ(shown, diff.substr(0, kReviewDiffLimit) + "\n… [diff truncated]");
  const std::string verdict = "reject: tailIdent_x is never read";
  EXPECT_EQ(annotateUngroundedRejection(verdict, shown),
            verdict + std::string(kUngroundedMark));
  EXPECT_EQ(annotateUngroundedRejection(verdict, diff), verdict);
  // A diff of exactly the limit is passed through without the note.
  EXPECT_EQ(limitDiff(std::string(kReviewDiffLimit, 'z')),
            std::string(kReviewDiffLimit, 'z'));
}

// The brief follows "Task: " and the diff follows "Diff:\n"; the rest of the prompt is fixed text.
TEST(ReviewPromptTest, Verbatim) {
  EXPECT_EQ(
      reviewPrompt("add hello", "DIFF"),
      "You are a senior code reviewer. Judge whether this change correctly "
      "and safely accomplishes the task below — and only that. Reject ONLY "
      "for a concrete defect visible in the diff: incorrect or buggy code, a "
      "security problem, edits unrelated to the task, or clearly leftover "
      "placeholder logic. You are shown only the diff, not the whole "
      "repository, so do NOT infer problems from missing context. In "
      "particular, files in this repository conventionally begin with a "
      "copyright/license header line — that is expected and correct; never "
      "reject a standard header as 'fabricated', 'wrong', or a bad year. If "
      "the change does what the task asks and the build and tests passed, "
      "approve it.\n\nTask: add hello\n\nDiff:\nDIFF\n\nReply with EXACTLY "
      "one line: `approve` if it is correct and on-task, otherwise `reject: "
      "<one short concrete reason>`. Output only that line.");
}

}  // namespace
}  // namespace kelvo::runner
