/*
 * Table-driven tests of the task subcommands, run against the fixture's fake coordinator. Each
 * case calls a command with arguments and optional standard input, then checks the requests the
 * fake recorded along with the command's stdout, stderr and error. Task add cases expect either a
 * refusal that posts nothing or one exact POST /tasks body. Task done cases check the resultRef
 * text built from the flags, and the pipeline lookup that decides whether a bare note may be sent.
 * Routes and recorded requests outlive a single call, so loops clear requests before each case.
 */
#include "cli/tasks.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "cli/cmd_test_util.h"

// Table rows name only the fields they check.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kelvo::cli {
namespace {

using json = nlohmann::json;
using net::testkit::Reply;

// ---- task add ----

struct AddCase {
  // Shown by SCOPED_TRACE, so a failing row names itself.
  std::string name;
  // Passed to CmdTaskAdd as given; flags may come before or after the positional brief.
  Args args;
  // Fed to the command as standard input, which is what "--file -" reads.
  std::string stdin_text;
  std::string board;  // GET /tasks reply for the open-task check; "" none
  // Expected on success: body fields and the streams.
  json refs = nullptr;
  // Left as nullptr, this expects requiredCaps to be null or absent, because indexing a parsed
  // body with a missing key yields null.
  json caps = nullptr;
  // Expected deps list; nullptr likewise asserts that no list was sent.
  json deps = nullptr;
  // Compared on every success row, so tierStrict must be present as false unless a strict flag is
  // given.
  bool tier_strict = false;
  // The exact brief text; for --file this is after trailing whitespace is stripped.
  std::string brief;
  // Compared exactly, so an unexpected warning or a change in warning order fails the row.
  std::string err;  // standard error, warnings in order
  // Expected refusal (nothing posted): a prefix of the error.
  std::string refusal;
};

// No members of its own; server_, Call, Sent and WriteConfig come from CmdTest.
class TaskAddTest : public CmdTest {};

TEST_F(TaskAddTest, Table) {
  // Every successful add prints the id from the POST reply plus a newline.
  const std::string id_out = "t-new\n";
  // One queued task whose contextRefs hold "target:T", so "--target T" finds exactly one open
  // match.
  const std::string open_board =
      R"([{"id":"t-old","status":"queued","contextRefs":["target:T"]}])";
  // Rows cover execute rows that need a pipeline choice, where positional parsing stops, --file
  // from standard input, splitting of deps and files, the open-target check, both strict spellings
  // and warning order.
  const std::vector<AddCase> cases = {
      {.name = "execute type without pipeline refused",
       .args = {"fix-x", "--type", "execute"},
       .refusal = "task add: this is an execute row (type=\"execute\", "
                  "caps=[]) and a row with no pipeline can never be reviewed"},
      {.name = "execute with a pipeline",
       .args = {"fix-x", "--type", "execute", "--pipeline", "execute-review"},
       .brief = "fix-x"},
      {.name = "execute with no-pipeline",
       .args = {"fix-x", "--type", "execute", "--no-pipeline"},
       .brief = "fix-x"},
      {.name = "can-execute alone is an execute row",
       .args = {"b", "--caps", "a,can-execute"},
       .refusal = "task add: this is an execute row (type=\"\", "
                  "caps=[a can-execute])"},
      {.name = "padded can-execute is not exact",
       .args = {"b", "--caps", " can-execute"},
       .caps = {" can-execute"},
       .brief = "b"},
      {.name = "flag parser stops at the brief",
       .args = {"--type", "x", "brief", "--priority", "2"},
       .refusal = "unexpected argument \"--priority\" — it would be silently "
                  "discarded\n  this command only accepts one positional"},
      {.name = "flags after a leading brief",
       .args = {"brief", "--type", "x", "--priority", "2"},
       .brief = "brief",
       .err = "warning: task type \"x\" has no dispatch behaviour — it will "
              "not be picked up by the executor or review stages\n"},
      {.name = "extra positional after a leading brief",
       .args = {"brief", "--type", "review", "more"},
       .refusal = "unexpected argument \"more\""},
      {.name = "no brief",
       .args = {"--type", "review"},
       .refusal = "task add: brief is required: kelvo task add \"<brief>\" "
                  "[flags], or --file <path>"},
      {.name = "file from standard input keeps leading space",
       .args = {"--file", "-"},
       .stdin_text = "\n  do it\nnow\t \r\n\n",
       .brief = "\n  do it\nnow"},
      {.name = "blank file",
       .args = {"--file", "-"},
       .stdin_text = "\n\n \n",
       .refusal = "task add: --file -: brief is empty"},
      {.name = "brief and file",
       .args = {"b", "--file", "-"},
       .stdin_text = "x",
       .refusal = "task add: pass a brief or --file, not both"},
      {.name = "file with a leftover",
       .args = {"--file", "-", "extra"},
       .stdin_text = "x",
       .refusal = "unexpected argument \"extra\""},
      {.name = "missing file",
       .args = {"--file", "/nonexistent/brief.md"},
       .refusal = "task add: --file /nonexistent/brief.md: "},
      {.name = "deps with an empty element",
       .args = {"b", "--deps", "a,,c"},
       .refusal = "task add: --depends contains an empty element"},
      {.name = "deps with a trailing comma",
       .args = {"b", "--deps", "a,"},
       .refusal = "task add: --depends contains an empty element"},
      {.name = "deps trimmed",
       .args = {"b", "--deps", " a , c "},
       .deps = {"a", "c"},
       .brief = "b"},
      {.name = "files keep empty elements, target after them",
       .args = {"b", "--files", "x,,y", "--target", "T"},
       .board = "[]",
       .refs = {"x", "", "y", "target:T"},
       .brief = "b"},
      {.name = "target-strict refuses an open match",
       .args = {"b", "--target", "T", "--target-strict"},
       .board = open_board,
       .refusal = "task add: an open task already targets \"T\" and "
                  "--target-strict was set"},
      {.name = "target without strict warns and creates",
       .args = {"b", "--target", "T"},
       .board = open_board,
       .refs = {"target:T"},
       .brief = "b",
       .err = "warning: 1 open task(s) already target \"T\":\n"
              "         t-old  status=queued   age unknown\n"
              "         this is either a duplicate or a deliberate split — "
              "your call\n"},
      {.name = "both strict spellings",
       .args = {"b", "--tier-strict"},
       .tier_strict = true,
       .brief = "b"},
      {.name = "complexity-strict",
       .args = {"b", "--complexity-strict"},
       .tier_strict = true,
       .brief = "b"},
      {.name = "bad schedule",
       .args = {"b", "--schedule", "25:00-26:00"},
       .refusal = "schedule \"25:00-26:00\""},
      {.name = "both warnings in order",
       .args = {"b", "--type", "foo", "--caps", "can-review"},
       .caps = {"can-review"},
       .brief = "b",
       .err = "warning: task type \"foo\" has no dispatch behaviour — it will "
              "not be picked up by the executor or review stages\n"
              "warning: this task requires can-review but its type is foo, "
              "not \"review\" — `kelvo review` filters on type, so no verdict "
              "can be recorded against it; re-create it with --type review\n"},
      {.name = "can-review with no type",
       .args = {"b", "--caps", " can-review"},
       .caps = {" can-review"},
       .brief = "b",
       .err = "warning: this task requires can-review but its type is "
              "(none), not \"review\" — `kelvo review` filters on type, so no "
              "verdict can be recorded against it; re-create it with --type "
              "review\n"},
      {.name = "can-review on a review task",
       .args = {"b", "--type", "review", "--caps", "can-review"},
       .caps = {"can-review"},
       .brief = "b"},
  };
  for (const AddCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, Sent would also return earlier rows' posts and the size check would fail.
    server_.ClearRequests();
    server_.On("POST /tasks", {.status = 200, .body = R"({"id":"t-new"})"});
    // Rows without a board make GET /tasks answer 500; only the --target rows set a listing.
    server_.On("GET /tasks",
               c.board.empty() ? Reply{.status = 500} : Reply{.body = c.board});
    CmdRun run = Call(CmdTaskAdd, c.args, c.stdin_text);
    auto posts = Sent("POST", "/tasks");
    // A prefix match, since some refusals carry a tail the table does not pin, such as the cause
    // after the missing file's path.
    if (!c.refusal.empty()) {
      EXPECT_TRUE(run.Error().starts_with(c.refusal)) << run.Error();
      // A refusal must happen before any write: no post and nothing on stdout.
      EXPECT_TRUE(posts.empty());
      EXPECT_EQ(run.out, "");
      continue;
    }
    // ASSERT returns from the whole test, so one failing success row skips the remaining rows.
    ASSERT_TRUE(run.status) << run.Error();
    ASSERT_EQ(posts.size(), 1u);
    json body = json::parse(posts[0].body);
    EXPECT_EQ(body["brief"], c.brief);
    // No row passes --project, so this is the project the fixture supplies.
    EXPECT_EQ(body["project"], "proj");
    // Example: "--files x,,y --target T" gives ["x","","y","target:T"]; the target ref is appended
    // after the files.
    EXPECT_EQ(body["contextRefs"], c.refs);
    EXPECT_EQ(body["requiredCaps"], c.caps);
    EXPECT_EQ(body["deps"], c.deps);
    EXPECT_EQ(body["tierStrict"], c.tier_strict);
    EXPECT_EQ(run.out, id_out);
    EXPECT_EQ(run.err, c.err);
  }
}

// Checks the defaults of a plain add (priority 3, empty type) and how help and unknown flags end
// the command.
TEST_F(TaskAddTest, DefaultsAndFlagEndings) {
  server_.On("POST /tasks", {.status = 200, .body = R"({"id":"t1"})"});
  CmdRun run = Call(CmdTaskAdd, {"b"});
  ASSERT_TRUE(run.status) << run.Error();
  json body = json::parse(Sent("POST", "/tasks").at(0).body);
  EXPECT_EQ(body["priority"], 3);
  EXPECT_EQ(body["type"], "");
  EXPECT_EQ(run.err, "");

  // Help is not a failure: exit code 0, with the flag list on stderr in single-dash spelling.
  run = Call(CmdTaskAdd, {"-h"});
  EXPECT_EQ(ExitCodeOf(run.status.error()), 0);
  EXPECT_NE(run.err.find("-tier-strict"), std::string::npos) << run.err;
  // An undefined flag exits with code 2, and its message uses the single-dash name.
  run = Call(CmdTaskAdd, {"b", "--bogus"});
  EXPECT_EQ(ExitCodeOf(run.status.error()), 2);
  EXPECT_TRUE(run.err.starts_with("flag provided but not defined: -bogus\n"))
      << run.err;
  // Requests were not cleared, so a count of one shows that neither help nor the bad flag posted.
  EXPECT_EQ(Sent("POST", "/tasks").size(), 1u);
}

// splitList neither trims nor drops: "" gives no elements, yet "," gives two empty ones. The deps
// rows above trim and refuse empties on top of this.
TEST(SplitListTest, KeepsEverything) {
  EXPECT_EQ(splitList(""), std::vector<std::string>{});
  EXPECT_EQ(splitList("a"), std::vector<std::string>{"a"});
  EXPECT_EQ(splitList(" a,,b "), (std::vector<std::string>{" a", "", "b "}));
  EXPECT_EQ(splitList(","), (std::vector<std::string>{"", ""}));
}

// ---- task done ----

class TaskDoneTest : public CmdTest {};

// resultRef is space-separated key=value fields, a blank line, then the note, which defaults to
// "done". Example: "--branch fix/a --passed=false --pr 12" gives "branch=fix/a committed=true
// passed=false pr=12\n\ndone".
TEST_F(TaskDoneTest, ResultReferences) {
  struct Case {
    Args args;
    std::string ref;  // "" for a refusal
    // A prefix of the expected error, checked only when ref is empty.
    std::string refusal = "";
  };
  const std::vector<Case> cases = {
      {{"X", "--branch", "fix/a"},
       "branch=fix/a committed=true passed=true\n\ndone"},
      {{"X", "--branch", "fix/a", "--passed=false", "--pr", "12"},
       "branch=fix/a committed=true passed=false pr=12\n\ndone"},
      {{"X", "--branch", "b", "--committed=false", "--note", "n"},
       "branch=b committed=false passed=true\n\nn"},
      {{"X", "--already-landed", "--pr", "7", "--note", "dup"},
       "already-landed=true pr=7\n\ndup"},
      {{"X", "--already-landed", "--branch", "b", "--pr", "7",
        "--passed=false"},
       "already-landed=true branch=b pr=7\n\ndone"},
      {{"X", "--branch", "b", "--no-branch"},
       "branch=b committed=true passed=true\n\ndone"},
      {{"X", "--no-branch", "--pr", "7"}, "committed=false no-branch\n\ndone"},
      {{"X", "--already-landed"}, "", "-already-landed needs evidence"},
      {{"--note", "x", "X"}, "", "task id is required: kelvo task done <id>"},
      {{"X", "extra"},
       "",
       "unexpected argument \"extra\" — it would be silently discarded\n  "
       "use -note to record a result note\n  usage: kelvo task done <id> "
       "[flags]"},
      {{"X", "--branch", "a b"}, "", "task done: --branch \"a b\" holds white"},
      {{"X", "--branch", "a\nx passed=false"}, "", "task done: --branch"},
      {{"X", "--branch", "b", "--pr", "1\t2"}, "", "task done: --pr"},
      {{"X", "--already-landed", "--pr", "7 passed=false"},
       "",
       "task done: --pr"},
  };
  // Registered once; the loop clears only recorded requests, so the route serves every row.
  server_.On("POST /tasks/{id}/complete", {.status = 204});
  for (const Case& c : cases) {
    // Rows have no names, so the joined arguments identify a failing one.
    SCOPED_TRACE(base::Join(c.args, " "));
    server_.ClearRequests();
    CmdRun run = Call(CmdTaskDone, c.args);
    auto sent = Sent("POST", "/tasks/X/complete");
    // Refusal rows must send nothing; an empty ref marks a refusal.
    if (c.ref.empty()) {
      EXPECT_TRUE(run.Error().starts_with(c.refusal)) << run.Error();
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_TRUE(run.status) << run.Error();
    ASSERT_EQ(sent.size(), 1u);
    // The body holds resultRef and nothing else.
    EXPECT_EQ(json::parse(sent[0].body), json({{"resultRef", c.ref}}));
    // A prefix, because --no-branch adds a note line after this one.
    EXPECT_TRUE(run.out.starts_with("task X done\n")) << run.out;
  }
}

// committed=false with no branch succeeds but prints a note explaining what a pipeline will do
// with that ref.
TEST_F(TaskDoneTest, NoBranchNotePrinted) {
  server_.On("POST /tasks/{id}/complete", {.status = 204});
  CmdRun run = Call(CmdTaskDone, {"X", "--no-branch"});
  ASSERT_TRUE(run.status) << run.Error();
  EXPECT_EQ(run.out,
            "task X done\nnote: X recorded committed=false with no branch — "
            "if this is a pipeline task the reactor will FAIL its parent with "
            "\"result ref parses but names no branch\". That is the accurate "
            "refusal rather than the misleading \"does not parse\"; use "
            "-already-landed instead if the work is in fact on main.\n");
}

// A bare note is sent as the result only when GET /pipelines/by-task answers 404. A pipeline reply
// refuses, and any other failure refuses because membership cannot be told.
TEST_F(TaskDoneTest, ProseResultOnlyForATaskOfNoPipeline) {
  server_.On("POST /tasks/{id}/complete", {.status = 204});
  struct Case {
    std::string name;
    Reply pipeline;
    std::string refusal;  // "" when the note is sent
  };
  const std::vector<Case> cases = {
      {"no pipeline (404)", {.status = 404, .body = "no pipeline"}, ""},
      {"a pipeline's draft",
       {.body = R"({"parentTask":"P1","status":"running"})"},
       "task X belongs to pipeline \"P1\", so its result ref is parsed"},
      {"coordinator failing",
       {.status = 500, .body = "db locked"},
       "task done: cannot tell whether X belongs to a pipeline: pipeline by "
       "task X: GET /pipelines/by-task/X: 500: db locked"},
      {"not authorised",
       {.status = 401, .body = "bad token"},
       "task done: cannot tell whether X belongs to a pipeline: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.ClearRequests();
    // Re-registered per row, replacing the previous row's reply.
    server_.On("GET /pipelines/by-task/{id}", c.pipeline);
    CmdRun run = Call(CmdTaskDone, {"X", "--note", "looked, fine"});
    auto sent = Sent("POST", "/tasks/X/complete");
    if (c.refusal.empty()) {
      ASSERT_TRUE(run.status) << run.Error();
      ASSERT_EQ(sent.size(), 1u);
      // The note goes verbatim, with no key=value header.
      EXPECT_EQ(json::parse(sent[0].body)["resultRef"], "looked, fine");
    } else {
      EXPECT_TRUE(run.Error().starts_with(c.refusal)) << run.Error();
      EXPECT_TRUE(sent.empty());
    }
  }
}

// Called directly, an empty pr is omitted and an empty note leaves the text ending in the blank
// line; no default note is added here.
TEST(ResultRefForTest, Format) {
  EXPECT_EQ(resultRefFor("b", false, true, "", "n"),
            "branch=b committed=false passed=true\n\nn");
  EXPECT_EQ(resultRefFor("b", true, false, "9", ""),
            "branch=b committed=true passed=false pr=9\n\n");
}

// ---- task claim, cancel, project, revalidate ----

class TaskSmallCommandsTest : public CmdTest {};

// The claim body carries the worker's name from GET /workers (here "lead"), and an id with a space
// is used as is in the path.
TEST_F(TaskSmallCommandsTest, Claim) {
  server_.On(
      "GET /workers",
      {.body = R"([{"id":"w-0","name":"other"},{"id":"w-1","name":"lead"}])"});
  server_.On("POST /tasks/{id}/claim", {.status = 204});
  CmdRun run = Call(CmdTaskClaim, {"T 1"});
  ASSERT_TRUE(run.status) << run.Error();
  EXPECT_EQ(run.out, "claimed T 1\n");
  auto sent = Sent("POST", "/tasks/T 1/claim");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(json::parse(sent[0].body), json({{"worker", "lead"}}));

  run = Call(CmdTaskClaim, {});
  EXPECT_EQ(run.Error(), "task id is required: kelvo task claim <id>");

  // A configured worker id absent from GET /workers is refused.
  WriteConfig(R"({"project":"proj","worker":"w-9"})");
  run = Call(CmdTaskClaim, {"T"});
  EXPECT_TRUE(run.Error().starts_with(
      "cannot claim T: worker id \"w-9\" is not registered"))
      << run.Error();

  server_.ClearRequests();
  // With no worker configured, the refusal comes before any request; the counter was cleared just
  // above.
  WriteConfig(R"({"project":"proj"})");
  run = Call(CmdTaskClaim, {"T"});
  EXPECT_TRUE(run.Error().starts_with("no session registered in "))
      << run.Error();
  EXPECT_EQ(server_.RequestCount(), 0u);
}

// Cancel ignores a second argument and reports the reply's previous status. Project retags each id
// separately, printing A's success and returning B's failure. Revalidate trims the id, ignores
// extras and prints the reply's fields.
TEST_F(TaskSmallCommandsTest, CancelProjectRevalidate) {
  server_.On("POST /tasks/{id}/cancel",
             {.body = R"({"cancelled":true,"previous":"running"})"});
  CmdRun run = Call(CmdTaskCancel, {"X", "ignored"});
  ASSERT_TRUE(run.status) << run.Error();
  EXPECT_EQ(run.out, "pipeline X cancelled (was running)\n");
  // "--" ends flags with nothing after it, so there is no id.
  EXPECT_EQ(Call(CmdTaskCancel, {"--"}).Error(),
            "task id is required: kelvo task cancel <id>");

  server_.On("POST /tasks/A/project", {.status = 204});
  server_.On("POST /tasks/B/project", {.status = 500, .body = "boom"});
  run = Call(CmdTaskProject, {"A", "B", "proj2"});
  EXPECT_EQ(run.out, "task A -> project proj2\n");
  EXPECT_EQ(run.Error(), "retag task B: POST /tasks/B/project: 500: boom");
  // Project needs at least one id plus the project, so a single argument is a usage error.
  EXPECT_EQ(Call(CmdTaskProject, {"A"}).Error(),
            "usage: kelvo task project <id...> <project>");

  server_.On("POST /tasks/{id}/revalidate",
             {.body = R"({"task":"X","pipeline":"P","draft":"D",)"
                      R"("branch":"fix/x","passed":true})"});
  run = Call(CmdTaskRevalidate, {"  X  ", "more"});
  ASSERT_TRUE(run.status) << run.Error();
  EXPECT_EQ(run.out,
            "task X revalidated: verdict updated to passing on branch fix/x "
            "(pipeline P, draft D)\n");
  EXPECT_EQ(Sent("POST", "/tasks/X/revalidate").size(), 1u);
  // A blank id, once trimmed, gives the usage error.
  EXPECT_EQ(Call(CmdTaskRevalidate, {"  "}).Error(),
            "usage: kelvo task revalidate <task-id>");
}

}  // namespace
}  // namespace kelvo::cli
