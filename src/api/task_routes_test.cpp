/*
 * Exercises the task routes end to end through the HTTP test fixture: tests get tokens from
 * MakeToken, create tasks and workers with AddTask and Register, then send requests with Call and
 * compare status codes and exact bodies. They cover the poll, complete, fail and release cycle,
 * racing pollers, the project checks on creation, the store's refusals, the strict listing query,
 * the shared host's refusal of executor work, the cancellation probe, and the ledger with its cost
 * and runs reports. Some setup goes straight to the fixture's store_ with ctx_ rather than over
 * HTTP. Error bodies end in a newline, which the exact comparisons rely on.
 */
#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/http_test_fixture.h"

namespace kelvo::api {
namespace {

using testing::HTTPReply;
using testing::HTTPTest;

// Adds nothing to HTTPTest; it only groups these tests under one name.
class TaskRoutesTest : public HTTPTest {};

// The queue's life over HTTP: a runner polls, completes, fails and returns
// tasks, and each report moves the task as the listing shows.
TEST_F(TaskRoutesTest, PollCompleteFailRelease) {
  const std::string runner = MakeToken("runner");
  const std::string user = MakeToken("user");
  // The worker id returned here is what the poll and the release take as their worker query value.
  const std::string worker = Register(runner, "r1", R"(["can-execute"])");

  // Priorities 1, 2 and 3 come back from the poll in that order: first, then second, then third.
  const std::string first = AddTask(user, R"({"brief":"one","type":"execute","priority":1})");
  const std::string second = AddTask(user, R"({"brief":"two","type":"execute","priority":2})");
  const std::string third = AddTask(user, R"({"brief":"three","type":"execute","priority":3})");
  // Ids are sixteen characters; the unknown-worker poll below uses an id of the same length.
  EXPECT_EQ(first.size(), 16u);

  // The user token is refused by the role rules before Next runs; only the runner token may poll.
  EXPECT_EQ(Call("GET", "/next?worker=" + worker, user).status, 403);
  HTTPReply polled = Call("GET", "/next?worker=" + worker, runner);
  ASSERT_EQ(polled.status, 200) << polled.body;
  EXPECT_EQ(polled.content_type, "application/json");
  base::Json task = polled.json();
  EXPECT_EQ(task["id"], first);
  EXPECT_EQ(task["status"], "claimed");
  EXPECT_EQ(task["assignedWorker"], worker);
  // A task sent with no project skips CheckTaskProject and is stored under "default".
  EXPECT_EQ(task["project"], "default");

  // The user token cannot report on the task, while the runner's completion answers 204 and its
  // result ref reappears in the done listing.
  EXPECT_EQ(Call("POST", "/tasks/" + first + "/complete", user, R"({"resultRef":"x"})").status,
            403);
  EXPECT_EQ(
      Call("POST", "/tasks/" + first + "/complete", runner, R"({"resultRef":"branch=b1"})").status,
      204);

  ASSERT_EQ(Call("GET", "/next?worker=" + worker, runner).json()["id"], second);
  EXPECT_EQ(Call("POST", "/tasks/" + second + "/fail", runner, R"({"reason":"build broke"})")
                .status,
            204);
  // Releasing a failed task, even by its worker, is a conflict.
  HTTPReply conflict = Call("POST", "/tasks/" + second + "/release?worker=" + worker, user);
  // ReleaseTask maps record::ErrTaskTerminal to 409, whereas FailTask has no such mapping, so
  // failing a done task below answers 500 with the same text.
  EXPECT_EQ(conflict.status, 409);
  EXPECT_TRUE(conflict.body.ends_with("task is already in a terminal state\n")) << conflict.body;
  // A failed task can still be completed; a done one cannot be failed.
  EXPECT_EQ(Call("POST", "/tasks/" + second + "/complete", runner, R"({"resultRef":"ok"})").status,
            204);
  HTTPReply fail_done = Call("POST", "/tasks/" + first + "/fail", runner, R"({"reason":"late"})");
  EXPECT_EQ(fail_done.status, 500);
  EXPECT_TRUE(fail_done.body.ends_with("task is already in a terminal state\n")) << fail_done.body;

  ASSERT_EQ(Call("GET", "/next?worker=" + worker, runner).json()["id"], third);
  // Without a worker query value ReleaseTask answers 400 before the store is touched.
  EXPECT_EQ(Call("POST", "/tasks/" + third + "/release", user).body, "missing worker\n");
  // A worker that does not hold the claim makes the store report not found, which
  // WriteNoContentOr404 turns into 404.
  EXPECT_EQ(Call("POST", "/tasks/" + third + "/release?worker=someone-else", user).body,
            "not found\n");
  EXPECT_EQ(Call("POST", "/tasks/" + third + "/release?worker=" + worker, user).status, 204);

  // The released task is queued again with its assigned worker cleared.
  base::Json queued = Call("GET", "/tasks?status=queued", user).json();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0]["id"], third);
  EXPECT_EQ(queued[0]["assignedWorker"], "");
  base::Json done = Call("GET", "/tasks?status=done", user).json();
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0]["resultRef"], "branch=b1");
  EXPECT_EQ(done[1]["resultRef"], "ok");

  // The poll's other answers.
  ASSERT_EQ(Call("GET", "/next?worker=" + worker, runner).status, 200);
  // The third task was reclaimed by the call above, so nothing is left: 204 with an empty body.
  HTTPReply none = Call("GET", "/next?worker=" + worker, runner);
  EXPECT_EQ(none.status, 204);
  EXPECT_EQ(none.body, "");
  EXPECT_EQ(Call("GET", "/next", runner).body, "missing worker\n");
  // An empty worker value counts as missing because Next tests for empty, not for presence.
  EXPECT_EQ(Call("GET", "/next?worker=", runner).body, "missing worker\n");
  // ClaimNext's not-found error for a worker nobody registered becomes 404 "unknown worker" rather
  // than 500.
  HTTPReply unknown = Call("GET", "/next?worker=0000000000000000", runner);
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "unknown worker\n");

  // The runner holds an API token, not a login session, so SessionHoldsTask passes at once and the
  // store's not-found for "nope" gives 404 on each route.
  for (const char* route : {"/complete", "/fail", "/project"}) {
    HTTPReply missing = Call("POST", std::string("/tasks/nope") + route, runner, "{}");
    EXPECT_EQ(missing.status, 404) << route;
    EXPECT_EQ(missing.body, "not found\n") << route;
  }
}

// Pollers racing for one queue: every task is handed out exactly once.
TEST_F(TaskRoutesTest, ConcurrentPollersNeverShareATask) {
  const std::string runner = MakeToken("runner");
  constexpr int kTasks = 60;
  constexpr int kPollers = 8;
  for (int i = 0; i < kTasks; ++i) {
    // Priorities cycle through 1 to 4, so the claims draw on several priority levels at once.
    AddTask(runner, base::Sprintf(R"({"brief":"t%d","type":"plan","priority":%d})", i, 1 + i % 4));
  }
  std::vector<std::string> workers;
  for (int i = 0; i < kPollers; ++i) workers.push_back(Register(runner, base::Sprintf("p%d", i)));

  std::mutex mu;
  std::multiset<std::string> handed;
  std::atomic<int> errors{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kPollers; ++i) {
    threads.emplace_back([&, i] {
      for (;;) {
        HTTPReply reply = Call("GET", "/next?worker=" + workers[i], runner);
        // A poller stops at its first 204, so the threads end only once the queue is empty.
        if (reply.status == 204) return;
        if (reply.status != 200) {
          ++errors;
          return;
        }
        base::Json t = reply.json();
        // A task handed to one worker but assigned to another counts as an error.
        if (t["assignedWorker"] != workers[i]) ++errors;
        std::lock_guard lock(mu);
        handed.insert(t["id"].get<std::string>());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(errors.load(), 0);
  // Sixty entries in the multiset show no task was lost; sixty distinct ids in the set below show
  // none was handed out twice.
  EXPECT_EQ(handed.size(), static_cast<size_t>(kTasks));
  EXPECT_EQ(std::set<std::string>(handed.begin(), handed.end()).size(),
            static_cast<size_t>(kTasks));
}

TEST_F(TaskRoutesTest, CreateChecksProject) {
  const std::string user = MakeToken("user");
  // With no projects yet, ListProjects is empty and the error carries no list of known names.
  HTTPReply reply = Call("POST", "/tasks", user, R"({"brief":"x","project":"nope"})");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, "project \"nope\" does not exist\n");

  ASSERT_TRUE(store_->CreateProject(ctx_, "b"));
  ASSERT_TRUE(store_->CreateProject(ctx_, "a"));
  reply = Call("POST", "/tasks", user, R"({"brief":"x","project":"nope"})");
  EXPECT_EQ(reply.status, 400);
  // Projects were created as "b" then "a", and the names are sorted, giving "a, b".
  EXPECT_EQ(reply.body, "project \"nope\" does not exist -- known projects: a, b\n");

  ASSERT_TRUE(store_->SetProjectStatus(ctx_, "b", "retired"));
  reply = Call("POST", "/tasks", user, R"({"brief":"x","project":"b"})");
  // A retired project answers 409 rather than 400, since it exists.
  EXPECT_EQ(reply.status, 409);
  EXPECT_EQ(reply.body, "project \"b\" is retired — reactivate it before adding work\n");

  const std::string id = AddTask(user, R"({"brief":"x","project":"a"})");
  // An empty project skips the existence check and falls back to "default".
  const std::string fallback = AddTask(user, R"({"brief":"x","project":""})");
  base::Json tasks = Call("GET", "/tasks", user).json();
  ASSERT_EQ(tasks.size(), 2u);
  std::map<std::string, std::string> project_of;
  for (const auto& t : tasks) project_of[t["id"]] = t["project"];
  EXPECT_EQ(project_of[id], "a");
  EXPECT_EQ(project_of[fallback], "default");

  // Moving a task takes the target as sent.
  EXPECT_EQ(Call("POST", "/tasks/" + id + "/project", user, R"({"project":"b"})").status, 204);
  EXPECT_EQ(Call("GET", "/tasks?project=b", user).json()[0]["id"], id);
}

// The store's refusals of a task answer 500 with the store's text.
TEST_F(TaskRoutesTest, CreateRefusedByTheStore) {
  const std::string user = MakeToken("user");
  struct Case {
    const char* body;
    const char* want;
  };
  // Each body parses but the store's CreateTask rejects it, so the answer is 500 carrying the
  // store's own text.
  const Case cases[] = {
      {R"({"requiredCaps":["can-code"]})",
       "capability \"can-code\" was retired; use \"can-execute\" instead\n"},
      {R"({"requiredCaps":["can-fly"]})", "unknown capability: \"can-fly\"\n"},
      {R"({"schedule":"0900"})", "schedule \"0900\": want HH:MM-HH:MM\n"},
      {R"({"schedule":"09:00-09:00"})",
       "schedule \"09:00-09:00\": start and end are equal — a zero-length window would never "
       "dispatch\n"},
  };
  for (const Case& c : cases) {
    HTTPReply reply = Call("POST", "/tasks", user, c.body);
    EXPECT_EQ(reply.status, 500) << c.body;
    EXPECT_EQ(reply.body, c.want) << c.body;
  }
  // No refused case left a task behind.
  EXPECT_EQ(Call("GET", "/tasks", user).body, "[]\n");
}

TEST_F(TaskRoutesTest, ListQueryIsStrict) {
  const std::string user = MakeToken("user");
  ASSERT_TRUE(store_->CreateProject(ctx_, "p"));
  struct Case {
    std::string query;
    int status;
    std::string body;
  };
  // "%20" trims to empty and is refused; in "?worker=&limit=5" the empty-value check runs before
  // the unknown-key check, so the worker message wins; a status value is never validated, so an
  // unknown one just lists nothing.
  const Case cases[] = {
      {"", 200, "[]\n"},
      {"?project=p", 200, "[]\n"},
      {"?status=", 400,
       "status query parameter is present but empty; omit it to match every status\n"},
      {"?project=%20", 400,
       "project query parameter is present but empty; omit it to match every project\n"},
      {"?worker=&limit=5", 400,
       "worker query parameter is present but empty; omit it to match every worker\n"},
      {"?limit=5", 400, "unknown query parameter \"limit\" — accepted: project, status, worker\n"},
      {"?project=nope", 404, "unknown project \"nope\"\n"},
      {"?status=no-such-status", 200, "[]\n"},
  };
  for (const Case& c : cases) {
    HTTPReply reply = Call("GET", "/tasks" + c.query, user);
    EXPECT_EQ(reply.status, c.status) << c.query;
    EXPECT_EQ(reply.body, c.body) << c.query;
  }
}

class SharedHostTaskRoutesTest : public HTTPTest {
  // Turns on the shared host so that CreateTask applies IsExecutorWork.
  void Configure(Server& s) override { s.SetSharedHost(true); }
};

TEST_F(SharedHostTaskRoutesTest, RefusesExecutorWork) {
  const std::string user = MakeToken("user");
  for (const char* body : {R"({"type":"review"})", R"({"type":"execute"})",
                           R"({"type":"plan","pipeline":"execute-review"})"}) {
    HTTPReply reply = Call("POST", "/tasks", user, body);
    EXPECT_EQ(reply.status, 403) << body;
    EXPECT_EQ(reply.body,
              "the agentic executor is not available on the shared host — self-host to run "
              "code\n");
  }
  // "plan-execute" is not "execute-review" and the type is "plan", so IsExecutorWork is false and
  // the task is accepted.
  AddTask(user, R"({"type":"plan","pipeline":"plan-execute"})");
}

TEST_F(TaskRoutesTest, CancellationProbe) {
  const std::string user = MakeToken("user");
  const std::string parent = AddTask(user, R"({"brief":"p","pipeline":"draft-review"})");
  const std::string draft = AddTask(user, R"({"brief":"d","type":"draft"})");
  const std::string review = AddTask(user, R"({"brief":"r","type":"review"})");
  // Links the draft and review tasks to the parent's pipeline so that each probe lookup can find
  // it.
  ASSERT_TRUE(store_->StartPipeline(ctx_, parent, "draft-review"));
  ASSERT_TRUE(store_->SetDraftTask(ctx_, parent, draft));
  ASSERT_TRUE(store_->SetReviewTask(ctx_, parent, review));

  const std::string live = "{\"cancelled\":false,\"known\":true}\n";
  EXPECT_EQ(Call("GET", "/tasks/" + draft + "/cancelled", user).body, live);
  EXPECT_EQ(Call("GET", "/tasks/" + review + "/cancelled", user).body, live);
  // The parent is neither a draft nor a review task: both lookups report not found, which leaves
  // cancelled false and known true; an id that matches no task takes the same path.
  EXPECT_EQ(Call("GET", "/tasks/" + parent + "/cancelled", user).body, live);
  EXPECT_EQ(Call("GET", "/tasks/no-such-task/cancelled", user).body, live);

  ASSERT_TRUE(store_->SetPipelineStatus(ctx_, parent, "cancelled"));
  const std::string cancelled = "{\"cancelled\":true,\"known\":true}\n";
  EXPECT_EQ(Call("GET", "/tasks/" + draft + "/cancelled", user).body, cancelled);
  EXPECT_EQ(Call("GET", "/tasks/" + review + "/cancelled", user).body, cancelled);
}

TEST_F(TaskRoutesTest, LedgerCostAndRuns) {
  const std::string runner = MakeToken("runner");
  const std::string user = MakeToken("user");
  // With no runs Runs answers JSON null, not an empty array.
  EXPECT_EQ(Call("GET", "/runs", user).body, "null\n");
  // Cost is refused to the user token by the role rules, while admin_ may read it.
  EXPECT_EQ(Call("GET", "/cost", user).status, 403);
  HTTPReply empty = Call("GET", "/cost", admin_);
  ASSERT_EQ(empty.status, 200);
  EXPECT_TRUE(empty.json()["byDay"].is_null());

  const std::string task = AddTask(user, R"({"brief":"t","project":""})");
  EXPECT_EQ(Call("POST", "/ledger", runner,
                 base::Sprintf(R"({"id":99,"taskId":%q,"stage":"draft","cost":0.5,
                                   "frontierEquivCost":2,"ts":1700000100})",
                               task))
                .status,
            204);
  // An entry may carry no task id at all and still be accepted.
  EXPECT_EQ(Call("POST", "/ledger", runner,
                 R"({"stage":"review","cost":0,"frontierEquivCost":1,"local":true})")
                .status,
            204);
  // A string where a number belongs fails ReadJSON and answers 400.
  EXPECT_EQ(Call("POST", "/ledger", runner, R"({"cost":"lots"})").status, 400);

  base::Json cost = Call("GET", "/cost", admin_).json();
  EXPECT_DOUBLE_EQ(cost["frontierSpent"].get<double>(), 0.5);
  EXPECT_DOUBLE_EQ(cost["frontierAvoided"].get<double>(), 1);  // the task is not done

  base::Json runs = Call("GET", "/runs?task=" + task, user).json();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["project"], "default");
  EXPECT_EQ(runs[0]["outcome"], "queued");
  // The since value filters runs by their timestamp, here leaving one.
  EXPECT_EQ(Call("GET", "/runs?since=1700000050", user).json().size(), 1u);

  // ParseInt refuses a non-number, a fraction and a value beyond 64 bits, so each target gets the
  // same 400.
  for (const char* target : {"/cost?since=abc", "/runs?since=1.5", "/cost?since=99999999999999999999"}) {
    HTTPReply bad = Call("GET", target, admin_);
    EXPECT_EQ(bad.status, 400) << target;
    EXPECT_EQ(bad.body, "invalid 'since' parameter\n") << target;
  }
}

TEST_F(TaskRoutesTest, BadBodiesAre400) {
  const std::string runner = MakeToken("runner");
  const std::string task = AddTask(runner, R"({"brief":"t"})");
  struct Case {
    std::string target, body;
  };
  // Each body is empty, not JSON or holds a value of the wrong type, so ReadJSON answers 400
  // before any store call.
  const Case cases[] = {
      {"/tasks", ""},
      {"/tasks", R"({"priority":"high"})"},
      {"/tasks", R"({"requiredCaps":"can-execute"})"},
      {"/tasks/" + task + "/complete", R"({"resultRef":1})"},
      {"/tasks/" + task + "/fail", "not json"},
      {"/tasks/" + task + "/project", R"({"project":["a"]})"},
  };
  for (const Case& c : cases) {
    HTTPReply reply = Call("POST", c.target, runner, c.body);
    EXPECT_EQ(reply.status, 400) << c.target << " " << c.body << ": " << reply.body;
  }
  // The one task stays queued, which shows that none of the refused reports changed it.
  base::Json tasks = Call("GET", "/tasks", runner).json();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0]["status"], "queued");
}

}  // namespace
}  // namespace kelvo::api
