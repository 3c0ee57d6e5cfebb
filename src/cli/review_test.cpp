/*
 * Tests the review commands against a fake server: GET /tasks returns the fixture kTasks and POST
 * /tasks/{id}/review answers 204 unless a test overrides it. The fixture covers what the commands
 * distinguish: r-1 with caveat references (including an upper-case "TRUE" that must not count), a
 * second queued review, a done review with a padded approve condition, a non-review parent t-1,
 * and rx with no type. The list tests queue two /pipelines answers because list asks for active
 * pipelines first and approved ones second. FindAndVerdicts drives each subcommand through a table
 * and checks that every refused call posts nothing.
 */
#include "cli/review.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/cmd_test_util.h"

namespace kelvo::cli::review_test {
namespace {

// r-3 is done, so list hides it without --all, yet the approved section still reads its condition
// through by_id.
constexpr char kTasks[] = R"([
  {"id":"r-1","type":"review","status":"queued","project":"p1","brief":"check it",
   "contextRefs":["branch=b1 ran-long=true","subject=t-1 resumed=true ran-long=true","interrupted=TRUE"]},
  {"id":"r-2","type":"review","status":"queued","project":"p2","brief":"second"},
  {"id":"r-3","type":"review","status":"done","project":"p1","brief":"old","resultRef":"approve:   keep the flag off   "},
  {"id":"t-1","type":"execute","status":"done","project":"p1","brief":"the parent"},
  {"id":"rx","type":"","status":"queued","project":"p1","brief":"x"}
])";

class ReviewTest : public CmdTest {
 protected:
  void SetUp() override {
    CmdTest::SetUp();
    server_.On("GET /tasks", {.status = 200, .body = kTasks});
    server_.On("POST /tasks/{id}/review", {.status = 204});
  }
  std::string Verdict() {
    auto sent = Sent("POST", "/tasks/r-1/review");
    if (sent.empty()) return "<none>";
    return nlohmann::json::parse(sent.back().body)["verdict"];
  }
};

TEST_F(ReviewTest, ListWholeOutput) {
  // The first answer is read as the active list and the second as the approved list, following the
  // order of calls in list.
  server_.OnSequence(
      "GET /pipelines",
      {{.status = 200,
        .body =
            R"([{"parentTask":"t-1","reviewTask":"r-1","attempts":1,"maxAttempts":2}])"},
       {.status = 200,
        .body =
            R"([{"parentTask":"t-1","reviewTask":"r-3","draftVerdict":"passed:branch=feat/x ok"}])"}});
  CmdRun r = Call(CmdReview, {"list"});
  ASSERT_TRUE(r.status) << r.Error();
  // r-1 is final, so the footnote follows the table, and its caveats skip interrupted=TRUE. r-2
  // has no pipeline and rx has no review type, so only two rows; t-1's brief fills the approved
  // row.
  EXPECT_EQ(r.out,
            "ID   STATUS  ATTEMPTS       CAVEATS           PROJECT  BRIEF\n"
            "r-1  queued  2 of 2 ⛔ LAST  ran-long,resumed  p1       check it\n"
            "r-2  queued  0 of ?                           p2       second\n" +
                std::string("⛔ LAST = the next reject on that row is TERMINAL "
                            "and ends the pipeline.\n") +
                "\nAWAITING REVIEW BEFORE LAND\n"
                "ID   REVIEW ID  BRANCH  CONDITION          BRIEF\n"
                "t-1  r-3        feat/x  keep the flag off  the parent\n");
}

TEST_F(ReviewTest, ListFailuresAndEmpty) {
  // Active listing failing only loses the attempt cells; approved failing
  // fails before anything is printed.
  server_.OnSequence("GET /pipelines", {{.status = 500, .body = "x"},
                                        {.status = 200, .body = "[]"}});
  CmdRun r = Call(CmdReview, {"list"});
  ASSERT_TRUE(r.status) << r.Error();
  // With the active call failed, r-1 shows the no-pipeline attempts cell.
  EXPECT_NE(r.out.find("r-1  queued  0 of ?"), std::string::npos) << r.out;
  server_.OnSequence("GET /pipelines", {{.status = 200, .body = "[]"},
                                        {.status = 500, .body = "x"}});
  r = Call(CmdReview, {"list"});
  EXPECT_FALSE(r.status);
  // The approved call failed after the tasks were read, and nothing had been written yet.
  EXPECT_EQ(r.out, "");
  server_.On("GET /tasks", {.status = 200, .body = "[]"});
  server_.On("GET /pipelines", {.status = 200, .body = "[]"});
  // No tasks and no approved pipelines print only the placeholder.
  EXPECT_EQ(Call(CmdReview, {"list"}).out, "(no pending reviews)\n");
}

TEST_F(ReviewTest, FindAndVerdicts) {
  struct Case {
    Args args;
    std::string error;    // "" on success
    std::string verdict;  // sent for r-1
  };
  // An error entry holds a substring of the expected message; "r" matches r-1, r-2 and r-3 but not
  // rx, whose type is empty.
  const std::vector<Case> cases = {
      {{"approve", "r-1"}, "", "approve"},
      {{"approve", "r-1", " wait\r\nfor", "CI "}, "", "approve: wait  for CI"},
      {{"approve", "r-1", "-"}, "", "approve: -"},
      {{"approve", "r-1", "--"}, "\"--\""},
      {{"reject", "r-1", "bad\nline"}, "", "reject: bad\nline"},
      {{"reject", "r-1", "  "}, "", "reject: changes requested"},
      {{"reject", "r-1", "why", "--escalate"}, "", "reject:escalate: why"},
      {{"reject", "r-1"},
       "usage: kelvo review reject [--escalate] <task-id> <reason>"},
      {{"approve", " "}, "usage: kelvo review approve <task-id> [condition]"},
      {{"approve", ""}, "usage: kelvo review approve <task-id> [condition]"},
      {{"reject", "", "x"}, "usage: kelvo review reject"},
      {{"show", " "}, "usage: kelvo review show <task-id>"},
      {{"claim", ""}, "usage: kelvo review claim <task-id>"},
      {{"approve", "r"}, "\"r\" matches 3 review tasks; use a longer id"},
      {{"approve", "t-1"},
       "task t-1 exists but is type execute, not a review — re-queue it as a "
       "review task before recording a verdict"},
      {{"show", "t-1"},
       "task t-1 exists but is type execute, not a review — to see its "
       "verdict look at the paired type:review row's result_ref"},
      {{"approve", "rx"}, "task rx exists but is type (no type set)"},
      {{"approve", "zz"}, "no review task matching \"zz\""},
      {{"bogus"}, "unknown review subcommand \"bogus\""},
  };
  // Each refused case must leave the number of posts for r-1 unchanged, showing the refusal
  // happens before ReviewTask.
  for (const Case& c : cases) {
    size_t before = Sent("POST", "/tasks/r-1/review").size();
    CmdRun r = Call(CmdReview, c.args);
    if (!c.error.empty()) {
      EXPECT_NE(r.Error().find(c.error), std::string::npos)
          << c.args[0] << ": " << r.Error();
      EXPECT_EQ(Sent("POST", "/tasks/r-1/review").size(), before);
      continue;
    }
    ASSERT_TRUE(r.status) << r.Error();
    EXPECT_EQ(Verdict(), c.verdict);
  }
  // With the server answering 409, approve fails with the status in its error and prints nothing.
  server_.On("POST /tasks/{id}/review",
             {.status = 409,
              .body = "a verdict has already been recorded for this review"});
  CmdRun r = Call(CmdReview, {"approve", "r-2"});
  EXPECT_NE(r.Error().find("409"), std::string::npos) << r.Error();
  EXPECT_EQ(r.out, "");
}

TEST_F(ReviewTest, ShowCaveats) {
  server_.On("GET /pipelines/by-task/{id}", {.status = 404, .body = "none"});
  // The pipeline lookup returns 404, so the attempts line is the no-pipeline one; ran-long appears
  // in two references but is listed once, and interrupted=TRUE gives no caveat.
  CmdRun r = Call(CmdReview, {"show", "r-1"});
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_EQ(r.out,
            "Review task r-1  [queued]\nProject: p1\n\ncheck it\n"
            "Attempts: " +
                attemptsLine(nullptr) +
                "\n"
                "\n--- change under review ---\nbranch=b1 ran-long=true\n"
                "subject=t-1 resumed=true ran-long=true\ninterrupted=TRUE\n"
                "\n⚠ CAVEATS\n"
                "  ran-long     hit the turn cap; work is real but the run was "
                "cut short\n"
                "  resumed      the diff contains commits this run did not "
                "produce\n");
}

TEST(ReviewHelpersTest, CaveatsAndBranch) {
  // Input order does not matter, and only the exact lower-case value true counts.
  EXPECT_EQ(draftCaveats("resumed=true x interrupted=true ran-long=true"),
            (std::vector<std::string>{"ran-long", "interrupted", "resumed"}));
  EXPECT_TRUE(draftCaveats("ran-long=TRUE interrupted= resumed=false").empty());
  // Only the first branch field is used, and a verdict without ":" is read whole.
  EXPECT_EQ(branchFromDraftVerdict("passed:branch=a b branch=c"), "a");
  EXPECT_EQ(branchFromDraftVerdict("branch=x"), "x");
  EXPECT_EQ(branchFromDraftVerdict("failed:no branch"), "");
}

}  // namespace
}  // namespace kelvo::cli::review_test
