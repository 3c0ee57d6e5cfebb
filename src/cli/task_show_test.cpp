/*
 * Tests the task show command against a stubbed server that serves one task list and one pipeline
 * reply. SetUp answers "GET /tasks" with kTasks, any pipeline lookup with kPipeline, and t9's
 * lookup with a 404. The tests check the full output for a draft, the stage label and warning
 * wording per role, output with no pipeline or a failed lookup, and the handling of words and
 * --brief-only. Some tests register a route again mid-test and expect the newer reply to answer
 * the following calls.
 */
#include "cli/task_show.h"

#include <gtest/gtest.h>

#include <string>

#include "cli/cmd_test_util.h"

namespace kelvo::cli {
namespace {

// Tasks of one pipeline: parent p1, draft d1 (done), review r1 (failed),
// subtasks s1 (canceled) and s2 (missing); t9 is in no pipeline.
constexpr char kTasks[] = R"([
  {"id":"p1","brief":"the whole job\n","type":"pipeline","status":"queued","project":"web","pipeline":"execute-review","priority":2},
  {"id":"d1","brief":"draft it","type":"execute","status":"done","project":"web","assignedWorker":"w-1","requiredCaps":["can-code","can-execute"],"contextRefs":["branch=task/x","repo=web"],"resultRef":"branch=task/x\n\nAll tests pass.","complexity":60},
  {"id":"r1","brief":"","type":"review","status":"failed","project":"web"},
  {"id":"s1","brief":"part","type":"execute","status":"canceled","project":"web"},
  {"id":"t9","brief":"","type":"execute","status":"queued","project":"web"}
])";
// s2 is listed as a subtask but has no row in kTasks, so its stage status resolves to
// "(unresolved)".
constexpr char kPipeline[] =
    R"({"parentTask":"p1","templateName":"execute-review","draftTask":"d1","reviewTask":"r1","attempts":1,"maxAttempts":2,"status":"active","subtasks":["s1","s2"]})";

class TaskShowTest : public CmdTest {
 protected:
  // The t9 route returns 404, which showPipelineInfo treats as "in no pipeline" and prints nothing
  // for.
  void SetUp() override {
    CmdTest::SetUp();
    server_.On("GET /tasks", {.body = kTasks});
    server_.On("GET /pipelines/by-task/{id}", {.body = kPipeline});
    server_.On("GET /pipelines/by-task/t9",
               {.status = 404, .body = "no pipeline for task\n"});
  }
};

// d1 has no priority, so no priority line appears; its result ref's blank line prints verbatim,
// and r1's "failed" status triggers the warning even though s1's "canceled" alone would not.
TEST_F(TaskShowTest, DraftOfAPipelineWithAFailedReview) {
  CmdRun run = Call(CmdTaskShow, {"d1"});
  ASSERT_EQ(run.Error(), "");
  EXPECT_EQ(run.out,
            "id: d1\n"
            "status: done\n"
            "type: execute\n"
            "project: web\n"
            "complexity: 60\n"
            "assigned worker: w-1\n"
            "required caps: can-code, can-execute\n"
            "context refs: branch=task/x, repo=web\n"
            "result ref: branch=task/x\n\nAll tests pass.\n"
            "\n"
            "pipeline:\n"
            "  parent: p1\n"
            "  current stage: draft\n"
            "  attempts: 2 of 2  ⛔ LAST ATTEMPT — the next reject is "
            "TERMINAL\n"
            "  stages:\n"
            "    - draft: done\n"
            "    - review: failed\n"
            "    - subtask:s1: canceled\n"
            "    - subtask:s2: (unresolved)\n"
            "  ** WARNING: a stage in this pipeline has status failed or "
            "cancelled — task \"d1\" will never become eligible while a "
            "dependency is stuck in a terminal state.\n"
            "\n"
            "draft it\n");
}

// Each role of the same pipeline must get its own stage label and its own warning wording, parent
// versus dependency.
TEST_F(TaskShowTest, StagesAndWarnings) {
  struct Case {
    std::string id;
    std::string stage;    // the "current stage" line's value
    std::string warning;  // a piece of the warning, "" for none
  };
  const Case cases[] = {
      {"p1", "parent", "the pipeline can no longer advance normally"},
      {"r1", "review", "task \"r1\" will never become eligible"},
      {"s1", "subtask (s1)", "task \"s1\" will never become eligible"},
  };
  for (const Case& c : cases) {
    CmdRun run = Call(CmdTaskShow, {c.id});
    ASSERT_EQ(run.Error(), "") << c.id;
    EXPECT_NE(run.out.find("  current stage: " + c.stage + "\n"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find(c.warning), std::string::npos) << run.out;
  }
  // "canceled" and "done" raise no warning.
  server_.On("GET /pipelines/by-task/{id}",
             {.body = R"({"parentTask":"p1","draftTask":"d1","subtasks":["s1"]})"});
  CmdRun run = Call(CmdTaskShow, {"p1"});
  EXPECT_EQ(run.out.find("WARNING"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("  attempts: 1 of ?\n"), std::string::npos)
      << run.out;
  // p1 is the only task with a priority, and its own pipeline field is printed as "pipeline id".
  EXPECT_NE(run.out.find("priority: 2\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("pipeline id: execute-review\n"), std::string::npos);
}

// A task with no pipeline and an empty brief ends with the blank line taskShow always writes
// before the brief.
TEST_F(TaskShowTest, NoPipelineAndLookupFailures) {
  CmdRun run = Call(CmdTaskShow, {"t9"});
  ASSERT_EQ(run.Error(), "");
  EXPECT_EQ(run.out,
            "id: t9\nstatus: queued\ntype: execute\nproject: web\n\n");

  // A server error on the pipeline lookup must not fail the command: a warning follows a blank
  // line and the brief "part" still prints last.
  server_.On("GET /pipelines/by-task/{id}",
             {.status = 500, .body = "database is locked\n"});
  run = Call(CmdTaskShow, {"s1"});
  ASSERT_EQ(run.Error(), "");
  EXPECT_NE(run.out.find("\n\n⚠ pipeline lookup failed: "), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("database is locked"), std::string::npos);
  EXPECT_TRUE(run.out.ends_with("\npart\n")) << run.out;
}

// Cases: a single-dash flag is accepted, an empty brief prints "\n", a flag in front of the id
// leaves no leading id and gives the usage error, as do no words and a blank word, and an unknown
// id surfaces the client's not-found error.
TEST_F(TaskShowTest, WordsAndBriefOnly) {
  struct Case {
    Args args;
    std::string error;
    std::string out;
  };
  const Case cases[] = {
      {{"p1", "--brief-only"}, "", "the whole job\n"},
      {{"d1", "-brief-only"}, "", "draft it\n"},
      {{"r1", "--brief-only"}, "", "\n"},
      {{"--brief-only", "p1"}, "usage: kelvo task show <task-id>", ""},
      {{}, "usage: kelvo task show <task-id>", ""},
      {{"  "}, "usage: kelvo task show <task-id>", ""},
      {{"p"}, "task p not found", ""},
  };
  for (const Case& c : cases) {
    server_.ClearRequests();
    CmdRun run = Call(CmdTaskShow, c.args);
    EXPECT_EQ(run.Error(), c.error);
    EXPECT_EQ(run.out, c.out);
    // A usage error must be decided locally, before any request reaches the server.
    if (c.error.starts_with("usage")) {
      EXPECT_TRUE(server_.Requests().empty());
    }
  }
}

}  // namespace
}  // namespace kelvo::cli
