/*
 * Drives the land, board, claim, claims, unclaim, budget and addresses commands against the
 * fixture's fake HTTP server, checking both the requests each command sends and its exact output.
 * Routes are stubbed per test with On, and ClearRequests resets the record so Sent and
 * RequestCount see only the calls that follow. proj is the project these commands use when no
 * --project is given, so it shows up in targets and output.
 */
#include "cli/board.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "cli/claims.h"
#include "cli/cmd_test_util.h"

namespace kelvo::cli {
namespace {

using json = nlohmann::json;
using net::testkit::Reply;

class LandTest : public CmdTest {};

TEST_F(LandTest, RequestBodies) {
  struct Case {
    Args args;
    std::string id;
    json body;  // null: no body
  };
  // A null body means none was sent: when every flag keeps its default no body goes out, and a
  // flag placed before the id is itself taken as the id, leaving the defaults.
  const std::vector<Case> cases = {
      {{"X"}, "X", nullptr},
      {{"X", "--base", "develop"},
       "X",
       {{"branch", ""},
        {"base", "develop"},
        {"force", false},
        {"squash", false}}},
      {{"X", "--squash", "--base", "develop"},
       "X",
       {{"branch", ""},
        {"base", "develop"},
        {"force", false},
        {"squash", true}}},
      {{"X", "--force"},
       "X",
       {{"branch", ""}, {"base", "main"}, {"force", true}, {"squash", false}}},
      {{"--force", "X"}, "--force", nullptr},
  };
  // {id} matches any task id, so one route serves every case.
  server_.On("POST /tasks/{id}/land", {.body = R"({"result":"ok"})"});
  for (const Case& c : cases) {
    // Labels failures with the first one or two arguments.
    SCOPED_TRACE(c.args.size() > 1 ? c.args[0] + " " + c.args[1] : c.args[0]);
    // Cleared each round so Sent returns exactly this call's request.
    server_.ClearRequests();
    CmdRun run = Call(CmdLand, c.args);
    ASSERT_TRUE(run.status) << run.Error();
    auto sent = Sent("POST", "/tasks/" + c.id + "/land");
    ASSERT_EQ(sent.size(), 1u);
    if (c.body.is_null()) {
      EXPECT_EQ(sent[0].body, "");
    } else {
      EXPECT_EQ(json::parse(sent[0].body), c.body);
    }
    EXPECT_EQ(run.out, "landed " + c.id + "\nok\n");
  }
}

TEST_F(LandTest, OutputAndRefusals) {
  // A merged field is printed on its own line after the result.
  server_.On("POST /tasks/{id}/land",
             {.body = R"({"result":"landed abc","merged":"PR #4 merged"})"});
  CmdRun run = Call(CmdLand, {"X", "--branch", "b"});
  ASSERT_TRUE(run.status) << run.Error();
  EXPECT_EQ(run.out, "landed X\nlanded abc\nmerged via forge: PR #4 merged\n");

  // Without merged, a requested branch adds the hint and no branch adds nothing.
  server_.On("POST /tasks/{id}/land", {.body = R"({"result":"landed abc"})"});
  run = Call(CmdLand, {"X", "--branch", "b"});
  EXPECT_EQ(run.out,
            "landed X\nlanded abc\n(forge auto-merge did not complete — see "
            "coordinator logs; is b pushed to the forge?)\n");
  run = Call(CmdLand, {"X"});
  EXPECT_EQ(run.out, "landed X\nlanded abc\n");

  server_.On("POST /tasks/{id}/land",
             {.status = 403, .body = "land blocked by policy: no"});
  // A refused land surfaces the server's text behind the method and path.
  EXPECT_EQ(Call(CmdLand, {"X"}).Error(),
            "POST /tasks/X/land: 403: land blocked by policy: no");
  EXPECT_EQ(Call(CmdLand, {}).Error(),
            "usage: kelvo land <task-id> [--branch b] [--base b] [--force] "
            "[--squash]");
}

class BoardTest : public CmdTest {};

// The rows cover the marks: t1 has passed=false on its first line and t2 ran long, while t3's
// passed=false, interrupted and resumed words sit below the first line, so t3 stays plain done and
// no !! or +r legend appears.
TEST_F(BoardTest, TableMarksAndLegend) {
  json tasks = json::array({
      {{"id", "t1"},
       {"priority", 1},
       {"type", "execute"},
       {"status", "done"},
       {"resultRef", "branch=a committed=true passed=false\n\nnote"},
       {"brief", std::string(41, 'x')}},
      {{"id", "t2"},
       {"priority", 2},
       {"type", "plan"},
       {"status", "queued"},
       {"resultRef", "ran-long=true"},
       {"brief", "tab\there \x1b[2Jclear"}},
      {{"id", "t3"},
       {"priority", 3},
       {"type", ""},
       {"status", "done"},
       {"resultRef",
        "branch=b passed=true\n\nnotes\npassed=false "
        "interrupted=true resumed=true"},
       {"brief", std::string(40, 'y')}},
  });
  server_.On("GET /tasks", {.body = tasks.dump()});
  CmdRun run = Call(CmdBoard, {});
  ASSERT_TRUE(run.status) << run.Error();
  // The 41-character brief is cut to 37 plus "...", the 40-character one is kept, and the tab and
  // escape byte appear as spaces.
  EXPECT_EQ(run.out,
            "PROJECT proj  (--all for every project)\n"
            "ID  PRI  TYPE     STATUS   BRIEF\n"
            "t1  1    execute  done!    " +
                std::string(37, 'x') +
                "...\n"
                "t2  2    plan     queued~  tab here  [2Jclear\n"
                "t3  3             done     " +
                std::string(40, 'y') +
                "\n"
                "  done!   = reported done, but its own verification FAILED — "
                "read the diff\n"
                "  failed+ = reported failed, but a branch exists — the work "
                "may be salvageable\n"
                "  ~     = hit the turn cap; work is real but the run was cut "
                "short\n");
  auto sent = server_.Requests();
  ASSERT_EQ(sent.size(), 1u);
  // Without --project the filter is proj.
  EXPECT_EQ(sent[0].target, "/tasks?project=proj");
}

TEST_F(BoardTest, UnchangedStatusesPrintNoLegend) {
  // resultRef "true" holds no mark and priority is absent, so the row shows done and 0 and no
  // legend follows.
  server_.On("GET /tasks",
             {.body = R"([{"id":"t","status":"done","resultRef":"true"}])"});
  CmdRun run = Call(CmdBoard, {"--status", "done", "--project", "p2"});
  ASSERT_TRUE(run.status) << run.Error();
  EXPECT_EQ(run.out,
            "PROJECT p2  (--all for every project)\n"
            "ID  PRI  TYPE  STATUS  BRIEF\n"
            "t   0          done    \n");
  // Both filters are passed as query parameters.
  EXPECT_EQ(server_.Requests().at(0).target, "/tasks?project=p2&status=done");
}

TEST_F(BoardTest, EmptyBoards) {
  server_.On("GET /tasks", {.body = "[]"});
  CmdRun run = Call(CmdBoard, {});
  EXPECT_EQ(run.out,
            "PROJECT proj  (--all for every project)\n"
            "no tasks in project proj (--all for every project)\n");
  // --all sends no project filter and words the empty board without a project.
  run = Call(CmdBoard, {"--all"});
  ASSERT_TRUE(run.status) << run.Error();
  EXPECT_EQ(run.out, "ALL PROJECTS\nno tasks\n");
  EXPECT_EQ(server_.Requests().back().target, "/tasks");

  server_.On("GET /tasks", {.status = 500, .body = "down"});
  // Server errors come back prefixed with "list tasks" and the request.
  EXPECT_EQ(Call(CmdBoard, {}).Error(),
            "list tasks: GET /tasks?project=proj: 500: down");
}

// Every write is checked, not only the table's: the header and the empty
// line alone must fail too.
TEST_F(BoardTest, WriteFailuresAreErrors) {
  // runBoard is called directly with its own client so the output can be a stream that fails.
  apiclient::Client client = apiclient::NewClient(server_.URL(), "");
  // One body takes the empty-board path, the other the table and legend path, so both kinds of
  // write are checked.
  for (const std::string& body :
       {std::string("[]"),
        std::string(
            R"([{"id":"t","status":"done","resultRef":"passed=false"}])")}) {
    server_.On("GET /tasks", {.body = body});
    // Writes to /dev/full fail with ENOSPC, which CheckWrite turns into the expected message.
    std::ofstream full("/dev/full");
    ASSERT_TRUE(full.is_open());
    base::Status st = runBoard(base::Context(), client, full, {});
    ASSERT_FALSE(st) << body;
    EXPECT_EQ(st.error().text(), "write output: No space left on device");
  }
}

class ClaimsTest : public CmdTest {};

TEST_F(ClaimsTest, ClaimWords) {
  // c0 belongs to another worker and overlaps src/a; c1 overlaps src/b but its worker is the one
  // the claim is sent as, and only the first is warned about.
  server_.On("GET /claims",
             {.body = R"([{"id":"c0","worker":"w-2","paths":["src/a","x"]},)"
                      R"({"id":"c1","worker":"w-1","paths":["src/b"]}])"});
  server_.On("POST /claims", {.body = R"({"id":"c9"})"});
  // Paths and flags mix freely; a repeated --note keeps the last value.
  CmdRun run = Call(CmdClaim, {"src/a", "--note", "n1", "src/b", "--note", "n2",
                               "--branch", "fix/a"});
  ASSERT_TRUE(run.status) << run.Error();
  EXPECT_EQ(run.out,
            "warning: src/a already claimed by w-2\n"
            "claimed 2 path(s) in proj (id c9)\n");
  auto sent = Sent("POST", "/claims");
  ASSERT_EQ(sent.size(), 1u);
  json body = json::parse(sent[0].body);
  EXPECT_EQ(body["project"], "proj");
  EXPECT_EQ(body["worker"], "w-1");
  EXPECT_EQ(body["paths"], json({"src/a", "src/b"}));
  EXPECT_EQ(body["note"], "n2");
  EXPECT_EQ(body["branch"], "fix/a");
  EXPECT_EQ(Sent("GET", "/claims").at(0).target, "/claims?project=proj");

  struct Refusal {
    Args args;
    std::string error;
  };
  // Each refusal happens before any request is sent.
  for (const Refusal& r : std::vector<Refusal>{
           {{}, "at least one path is required"},
           {{"src/a.go", "--note"}, "missing value for --note"},
           {{"src/a.go", "--branch"}, "missing value for --branch"},
           {{"-x"}, "unknown flag \"-x\"; see kelvo claim -h"},
       }) {
    server_.ClearRequests();
    EXPECT_EQ(Call(CmdClaim, r.args).Error(), r.error);
    EXPECT_EQ(server_.RequestCount(), 0u) << r.error;
  }

  // -h is not an error: usage goes to stderr and the call succeeds.
  run = Call(CmdClaim, {"a", "-h"});
  ASSERT_TRUE(run.status);
  EXPECT_EQ(run.err,
            "Usage: kelvo claim <path...> [--branch b] [--note msg]\n"
            "Use 'kelvo unclaim <id>' to release a claim.\n");

  // A config with only the project has no session, so claim and unclaim both stop before
  // contacting the server.
  WriteConfig(R"({"project":"proj"})");
  EXPECT_TRUE(Call(CmdClaim, {}).Error().starts_with("no session registered"));
  EXPECT_TRUE(
      Call(CmdUnclaim, {"c1"}).Error().starts_with("no session registered"));
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(ClaimsTest, ClaimsAndUnclaim) {
  server_.On("GET /claims",
             {.body = R"([{"id":"c0","worker":"w-2","paths":["a","b"],)"
                      R"("branch":"fix","note":"line\nbreak"}])"});
  // --all drops the project filter; the stray word x does not change the request.
  CmdRun run = Call(CmdClaims, {"x", "--all"});
  ASSERT_TRUE(run.status) << run.Error();
  // Paths are joined with commas and the note's newline is shown as a space.
  EXPECT_EQ(run.out,
            "ID  WORKER  PATHS  BRANCH  NOTE\n"
            "c0  w-2     a,b    fix     line break\n");
  EXPECT_EQ(server_.Requests().back().target, "/claims");

  // Both release routes are stubbed, so the test passes whichever one unclaim uses.
  server_.On("DELETE /claims/{id}", {.status = 204});
  server_.On("POST /claims/{id}/release", {.status = 204});
  // Arguments after the id are ignored.
  run = Call(CmdUnclaim, {"c0", "ignored"});
  ASSERT_TRUE(run.status) << run.Error();
  EXPECT_EQ(run.out, "released c0\n");
  EXPECT_EQ(Call(CmdUnclaim, {}).Error(), "usage: kelvo unclaim <id>");
}

class BudgetTest : public CmdTest {};

TEST_F(BudgetTest, ShowSetRm) {
  server_.On(
      "GET /budget",
      {.body = R"({"configured":true,"project":"proj","monthlyLimit":50,)"
               R"("alertPct":80,"hardStop":true,"spentMTD":12.345,)"
               R"("pctUsed":24.69})"});
  CmdRun run = Call(CmdBudget, {});
  ASSERT_TRUE(run.status) << run.Error();
  // Money is shown with two decimals, and pctUsed 24.69 rounds to 25%.
  EXPECT_EQ(run.out,
            "budget (proj)\n"
            "  monthly limit: $50.00\n"
            "  spent MTD:     $12.35  (25% used)\n"
            "  alert at:      80%\n"
            "  enforcement:   HARD-STOP at limit\n");

  server_.On("GET /budget", {.body = R"({"configured":false})"});
  run = Call(CmdBudget, {"show", "--project", "p2"});
  // An unconfigured budget prints a how-to hint instead of numbers.
  EXPECT_EQ(run.out,
            "budget: none set for project \"p2\"\n"
            "        set one: kelvo budget set --limit <usd> [--alert-pct 80] "
            "[--hard-stop]\n");
  EXPECT_EQ(server_.Requests().back().target, "/budget?project=p2");

  server_.ClearRequests();
  // A missing, zero, negative or NaN limit is refused before any request.
  for (const Args& bad : std::vector<Args>{{"set"},
                                           {"set", "--limit", "0"},
                                           {"set", "--limit", "-3"},
                                           {"set", "--limit", "NaN"}}) {
    EXPECT_EQ(Call(CmdBudget, bad).Error(), "--limit must be > 0");
  }
  EXPECT_EQ(server_.RequestCount(), 0u);

  server_.On("POST /budget", {.body = "{}"});
  run = Call(CmdBudget, {"set", "--limit", "25.5", "--hard-stop"});
  ASSERT_TRUE(run.status) << run.Error();
  // The alert defaults to 80% when --alert-pct is not given.
  EXPECT_EQ(run.out,
            "budget set: project \"proj\" → $25.50/mo (alert 80%, "
            "hard-stop=true)\n");
  json body = json::parse(Sent("POST", "/budget").at(0).body);
  EXPECT_EQ(body["monthlyLimit"], 25.5);
  EXPECT_EQ(body["project"], "proj");

  server_.On("DELETE /budget", {.status = 204});
  run = Call(CmdBudget, {"rm"});
  ASSERT_TRUE(run.status) << run.Error();
  EXPECT_EQ(run.out, "budget removed for project \"proj\"\n");

  // Only show, set and rm are accepted.
  EXPECT_EQ(Call(CmdBudget, {"drop"}).Error(),
            "unknown budget subcommand \"drop\" (want show|set|rm)");
}

TEST_F(ClaimsTest, AddressesUsesTheInjectedClock) {
  base::FakeClock clock;
  // Now is 1,000,000: heartbeat 999400 is 600s old and still live, while 999399 is 601s old and
  // stale, so the live window includes exactly 600 seconds.
  clock.SetUnix(1'000'000);
  ClockOverride use(&clock);
  server_.On("GET /workers",
             {.body = R"([{"id":"1","name":"n1","lastHeartbeat":999400,)"
                      R"("metadata":{"role":"lead"}},)"
                      R"({"id":"2","name":"n2","lastHeartbeat":999399}])"});
  // n1's role metadata adds a lead address of kind role; n2 has none.
  CmdRun run = Call(CmdAddresses, {"ignored"});
  ASSERT_TRUE(run.status) << run.Error();
  EXPECT_EQ(run.out,
            "ADDRESS  KIND    STATE\n"
            "lead     role    live 600s ago\n"
            "n1       worker  live 600s ago\n"
            "n2       worker  stale 601s\n");
}

}  // namespace
}  // namespace kelvo::cli
