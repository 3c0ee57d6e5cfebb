// The coordinator as start-up builds it, with authentication on and the
// reactor driven by a manual tick source, over HTTP on 127.0.0.1: an
// "execute-review" parent from its creation to a stalled review.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/loop.h"
#include "base/text.h"
#include "net/server.h"
#include "net/testkit.h"
#include "startup.h"
#include "store/test_util.h"

namespace kelvo::coordinator {
namespace {

using store::testing::ScratchDir;
using ::testing::HasSubstr;

// The status and body of one HTTP reply. Call returns status 0 and an empty body when the request
// never got an answer. json() gives a default base::Json instead of failing when the body is not
// valid JSON.
struct Reply {
  int status = 0;
  std::string body;
  base::Json json() const {
    auto j = base::ParseJson(body);
    return j ? *j : base::Json();
  }
};

class EngineE2ETest : public ::testing::Test {
 protected:
  // Builds the coordinator the way start-up does: flags are parsed from an argv-style list, with
  // auth on and an ephemeral port. Its loops are started on the test's manual ticker, so nothing
  // runs until a test calls ticks_.Fire().
  void SetUp() override {
    // Log lines are thrown away during the test; TearDown puts back the default sink with an empty
    // function.
    base::DefaultLogger().SetSink([](std::string_view) {});
    CoordinatorFlags flags;
    std::ostringstream usage;
    ASSERT_TRUE(ParseCoordinatorFlags(
                    {"kelvo-coordinator", "--db", dir_.File("kelvo.db"),
                     "--auth", "--addr", "127.0.0.1:0"},
                    usage, &flags)
                    .ok())
        << usage.str();
    // On failure the error text is shown and the ASSERT returns from SetUp, leaving the
    // coordinator, server and token unset.
    auto c = Prepare(flags, "");
    ASSERT_TRUE(c) << c.error().text();
    coordinator_ = std::move(*c);
    // The loops take their timer from ticks_, so each Fire() is one deterministic tick and the
    // tests never sleep.
    StartLoops(coordinator_, ticks_.Factory());
    // A separate server wraps the coordinator's handler. Listening on port 0 lets the OS pick a
    // free port, and Address() later gives the real one.
    http_ = std::make_unique<net::Server>(coordinator_.server->Handler());
    ASSERT_TRUE(http_->Listen("127.0.0.1:0"));
    http_->Start();
    // The admin bearer token is read from a file in the scratch directory once preparation is
    // done. Whitespace around it, such as a trailing newline, is trimmed.
    auto secret = base::ReadFile(dir_.File(std::string(kBootstrapTokenFile)));
    ASSERT_TRUE(secret);
    admin_ = std::string(base::TrimSpace(*secret));
  }

  // Each step is guarded because a failed ASSERT in SetUp can return before http_ or the loops
  // were set.
  void TearDown() override {
    if (http_) http_->Shutdown();
    if (coordinator_.loops) coordinator_.loops->Stop();
    base::DefaultLogger().SetSink({});
  }

  // Sends a bearer token with every request, and adds a JSON content type only when there is a
  // body. A transport error is recorded as a non-fatal failure and gives a zero Reply, so the test
  // carries on and its later checks fail as well.
  Reply Call(std::string_view method, std::string_view target,
             std::string_view token, std::string_view body = "") {
    net::HeaderMap headers;
    headers.Set("Authorization", "Bearer " + std::string(token));
    if (!body.empty()) headers.Set("Content-Type", "application/json");
    auto r = net::testkit::Do(http_->Address(), method, target, body, headers);
    if (!r) {
      ADD_FAILURE() << method << " " << target << ": " << r.error().text();
      return {};
    }
    return {r->status, r->body};
  }

  // The task as the listing shows it.
  base::Json Task(std::string_view id) {
    // Fetches the whole listing with the admin token and scans it for a matching "id"; a missing
    // task records a failure and returns an empty object.
    Reply r = Call("GET", "/tasks", admin_);
    EXPECT_EQ(r.status, 200) << r.body;
    for (const base::Json& t : r.json()) {
      if (t.value("id", "") == id) return t;
    }
    ADD_FAILURE() << "no task " << id;
    return base::Json::object();
  }

  // GET /next for the worker: the claimed task's id, or "" for none.
  std::string Next(std::string_view token, std::string_view worker) {
    // 204 means nothing is claimable by this worker right now; any other status but 200 is a
    // failure, and then the id comes out "".
    Reply r = Call("GET", "/next?worker=" + std::string(worker), token);
    if (r.status == 204) return "";
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json().value("id", "");
  }

  // A runner token's secret.
  std::string RunnerToken() {
    // Mints a token with role "runner" using the admin token; its secret is what workers send as
    // their bearer token.
    Reply token = Call("POST", "/tokens", admin_,
                       R"({"name":"runners","role":"runner"})");
    EXPECT_EQ(token.status, 200) << token.body;
    return token.json().value("secret", "");
  }
  // A registered, heart-beating worker's id.
  std::string Enrol(std::string_view runner, std::string_view name,
                    std::string_view caps) {
    // The name is quoted into the JSON by %q, while `caps` is inserted as it stands, so it must
    // already be a JSON array. The heartbeat reports the worker idle with maxTier 70, and any 2xx
    // status is accepted.
    Reply r =
        Call("POST", "/workers/register", runner,
             base::Sprintf(R"({"name":%q,"capabilities":%s})", name, caps));
    EXPECT_EQ(r.status, 200) << r.body;
    const std::string id = r.json().value("id", "");
    Reply hb = Call("POST", "/workers/" + id + "/heartbeat", runner,
                    R"({"status":"idle","maxTier":70})");
    EXPECT_EQ(hb.status / 100, 2) << hb.body;
    return id;
  }
  // Creates the parent task as admin and returns its id, or "" when creation failed.
  std::string CreateParent(std::string_view body) {
    Reply created = Call("POST", "/tasks", admin_, body);
    EXPECT_EQ(created.status, 200) << created.body;
    return created.json().value("id", "");
  }
  // The result is sent as "resultRef", and any 2xx status counts as success.
  void Complete(std::string_view runner, const std::string& id,
                std::string_view result) {
    Reply r = Call("POST", "/tasks/" + id + "/complete", runner,
                   base::Sprintf(R"({"resultRef":%q})", result));
    EXPECT_EQ(r.status / 100, 2) << r.body;
  }

  // Holds the database and the bootstrap token file, and is removed after the test.
  ScratchDir dir_;
  // Records the schedule the loops ask for, and fires ticks only when a test calls Fire().
  base::ManualTicker ticks_;
  Coordinator coordinator_;
  std::unique_ptr<net::Server> http_;
  std::string admin_;
};

TEST_F(EngineE2ETest, ExecuteReviewFromRetryToAStalledReview) {
  // The loops asked the ticker for a first tick after one second and then one every second.
  EXPECT_EQ(ticks_.first_delay(), std::chrono::seconds(1));
  EXPECT_EQ(ticks_.period(), std::chrono::seconds(1));

  Reply token =
      Call("POST", "/tokens", admin_, R"({"name":"runners","role":"runner"})");
  ASSERT_EQ(token.status, 200) << token.body;
  const std::string runner = token.json().value("secret", "");

  // Same steps as Enrol: register with the runner token, then send an idle heartbeat.
  auto enrol = [&](std::string_view name, std::string_view caps) {
    Reply r =
        Call("POST", "/workers/register", runner,
             base::Sprintf(R"({"name":%q,"capabilities":%s})", name, caps));
    EXPECT_EQ(r.status, 200) << r.body;
    const std::string id = r.json().value("id", "");
    Reply hb = Call("POST", "/workers/" + id + "/heartbeat", runner,
                    R"({"status":"idle","maxTier":70})");
    EXPECT_EQ(hb.status / 100, 2) << hb.body;
    return id;
  };
  // w1 may execute and review, w2 only review, so the test can tell which worker each stage is
  // offered to.
  const std::string w1 = enrol("w1", R"(["can-execute","can-review"])");
  const std::string w2 = enrol("w2", R"(["can-review"])");

  Reply created = Call("POST", "/tasks", admin_,
                       R"({"brief":"Add the widget","type":"pipeline",)"
                       R"("pipeline":"execute-review","priority":2})");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string parent = created.json().value("id", "");

  // The parent itself is never handed out.
  EXPECT_EQ(Next(runner, w1), "");
  // The first tick blocks the parent and queues its first stage; before it, even the capable w1
  // got nothing.
  ASSERT_TRUE(ticks_.Fire());
  EXPECT_EQ(Task(parent).value("status", ""), "blocked");
  EXPECT_EQ(Next(runner, w2), "") << "w2 cannot execute";
  const std::string draft = Next(runner, w1);
  ASSERT_FALSE(draft.empty());
  EXPECT_EQ(Task(draft).value("type", ""), "execute");

  // 1. A failed draft brings a retry.
  ASSERT_EQ(Call("POST", "/tasks/" + draft + "/fail", runner,
                 R"({"reason":"tests crashed"})")
                    .status /
                100,
            2);
  // One tick after the failure a new execute task appears with a different id, while the parent
  // stays blocked.
  ASSERT_TRUE(ticks_.Fire());
  const std::string retry = Next(runner, w1);
  ASSERT_FALSE(retry.empty());
  EXPECT_NE(retry, draft);
  EXPECT_EQ(Task(parent).value("status", ""), "blocked");

  // 2. A finished draft opens a review only w2 may claim.
  ASSERT_EQ(Call("POST", "/tasks/" + retry + "/complete", runner,
                 R"({"resultRef":"branch=feat/x committed=true passed=true"})")
                    .status /
                100,
            2);
  ASSERT_TRUE(ticks_.Fire());
  // w1 has can-review but wrote the draft, so the review is offered only to w2.
  EXPECT_EQ(Next(runner, w1), "") << "the drafter may not review its own draft";
  const std::string review = Next(runner, w2);
  ASSERT_FALSE(review.empty());
  EXPECT_EQ(Task(review).value("type", ""), "review");
  EXPECT_EQ(Task(parent).value("status", ""), "blocked");

  // 3. A failed review leaves nothing to run: the parent fails.
  ASSERT_EQ(Call("POST", "/tasks/" + review + "/fail", runner,
                 R"({"reason":"crashed"})")
                    .status /
                100,
            2);
  // A failed review with no stage left makes the parent itself fail, and its resultRef gives the
  // reason.
  ASSERT_TRUE(ticks_.Fire());
  const base::Json done = Task(parent);
  EXPECT_EQ(done.value("status", ""), "failed");
  EXPECT_EQ(done.value("resultRef", ""),
            "pipeline stalled: no stage left to run");
}

// The approved parent ends "done". Its resultRef is the draft's result, "an old pond", not the
// review's "approve: lovely".
TEST_F(EngineE2ETest, DraftReviewApprovedCompletesTheParent) {
  const std::string runner = RunnerToken();
  const std::string writer = Enrol(runner, "writer", R"(["can-execute"])");
  const std::string reviewer = Enrol(runner, "reviewer", R"(["can-review"])");
  const std::string parent = CreateParent(
      R"({"brief":"write a haiku","type":"brief","pipeline":"draft-review"})");
  ASSERT_TRUE(ticks_.Fire());
  const std::string draft = Next(runner, writer);
  ASSERT_FALSE(draft.empty());
  Complete(runner, draft, "an old pond");
  ASSERT_TRUE(ticks_.Fire());
  const std::string review = Next(runner, reviewer);
  ASSERT_FALSE(review.empty());
  Complete(runner, review, "approve: lovely");
  ASSERT_TRUE(ticks_.Fire());
  const base::Json done = Task(parent);
  EXPECT_EQ(done.value("status", ""), "done");
  EXPECT_EQ(done.value("resultRef", ""), "an old pond");
}

TEST_F(EngineE2ETest, ExecuteReviewRejectedThenApprovedQueuesItsLandTask) {
  // The land stage here requires workers with the "can-land" capability, and it is set before the
  // parent is created.
  ASSERT_TRUE(
      coordinator_.store->SetLandTaskCapability(base::Context(), "can-land"));
  const std::string runner = RunnerToken();
  const std::string exec = Enrol(runner, "exec", R"(["can-execute"])");
  const std::string reviewer = Enrol(runner, "reviewer", R"(["can-review"])");
  const std::string lander = Enrol(runner, "lander", R"(["can-land"])");
  const std::string parent =
      CreateParent(R"({"brief":"Add the widget","type":"pipeline",)"
                   R"("pipeline":"execute-review"})");
  ASSERT_TRUE(ticks_.Fire());
  const std::string draft = Next(runner, exec);
  ASSERT_FALSE(draft.empty());
  Complete(runner, draft, "branch=feat/w committed=true passed=true");
  ASSERT_TRUE(ticks_.Fire());
  const std::string review = Next(runner, reviewer);
  ASSERT_FALSE(review.empty());
  // A "reject: ..." result sends the work back to be executed again instead of failing the parent.
  Complete(runner, review, "reject: the widget has no tests");

  ASSERT_TRUE(ticks_.Fire());
  const std::string rerun = Next(runner, exec);
  ASSERT_FALSE(rerun.empty());
  EXPECT_NE(rerun, draft);
  const base::Json again = Task(rerun);
  // The reason for the rejection is carried into the new brief, and the first context ref
  // continues the branch named in the draft's result.
  EXPECT_THAT(again.value("brief", ""), HasSubstr("the widget has no tests"));
  EXPECT_EQ(again["contextRefs"][0], "continue=feat/w");
  Complete(runner, rerun, "branch=feat/w committed=true passed=true");
  ASSERT_TRUE(ticks_.Fire());
  const std::string second = Next(runner, reviewer);
  ASSERT_FALSE(second.empty());
  Complete(runner, second, "approve");
  ASSERT_TRUE(ticks_.Fire());

  // Even after approval the parent stays blocked while a land task waits; only the lander, not the
  // executor, may claim it.
  EXPECT_EQ(Task(parent).value("status", ""), "blocked");
  EXPECT_EQ(Next(runner, exec), "");
  const std::string land = Next(runner, lander);
  ASSERT_FALSE(land.empty());
  const base::Json landed = Task(land);
  EXPECT_EQ(landed.value("type", ""), "land");
  // The land task points back at its parent through the context ref "land-parent=<parent id>".
  EXPECT_EQ(landed["contextRefs"][0], "land-parent=" + parent);
}

TEST_F(EngineE2ETest, SharedDecompositionReachesApproved) {
  const std::string runner = RunnerToken();
  const std::string exec = Enrol(runner, "exec", R"(["can-execute"])");
  const std::string reviewer = Enrol(runner, "reviewer", R"(["can-review"])");
  const std::string parent =
      CreateParent(R"({"brief":"Build the feature","type":"pipeline",)"
                   R"("pipeline":"plan-execute-shared"})");
  ASSERT_TRUE(ticks_.Fire());
  const std::string plan = Next(runner, exec);
  ASSERT_FALSE(plan.empty());
  EXPECT_EQ(Task(plan).value("type", ""), "plan");
  // A plan's result is a JSON array of briefs, one for each part to execute.
  Complete(runner, plan, R"(["Add the model", "Add the view"])");
  ASSERT_TRUE(ticks_.Fire());
  const std::string first = Next(runner, exec);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(Task(first).value("brief", ""), "Add the model");
  // The parts run one at a time in the plan's order; the second is held back until the first
  // completes.
  EXPECT_EQ(Next(runner, exec), "") << "the second part waits";
  Complete(runner, first, "branch=feat/f committed=true passed=true");
  ASSERT_TRUE(ticks_.Fire());
  const std::string second = Next(runner, exec);
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(Task(second).value("brief", ""), "Add the view");
  // The second part continues the branch that the first part's result named.
  EXPECT_EQ(Task(second)["contextRefs"][0], "continue=feat/f");
  Complete(runner, second, "branch=feat/f committed=true passed=true");
  ASSERT_TRUE(ticks_.Fire());
  const std::string review = Next(runner, reviewer);
  ASSERT_FALSE(review.empty());
  Complete(runner, review, "approve");
  ASSERT_TRUE(ticks_.Fire());
  EXPECT_EQ(Task(parent).value("status", ""), "blocked");
  // The parent's status stays "blocked", so the store's pipeline record is what shows the
  // approval.
  auto p = coordinator_.store->PipelineFor(base::Context(), parent);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->status, "approved");
}

// Run fails with exit code 1 on the address "no-port", yet every loop it started, three of them,
// is stopped before it returns. The ticker's period shows the schedule of the last loop started.
TEST(StartupLoopsTest, RunStopsItsLoopsBeforeReturning) {
  ScratchDir dir;
  base::DefaultLogger().SetSink([](std::string_view) {});
  base::ManualTicker ticks;
  EXPECT_EQ(coordinator::Run({"kelvo-coordinator", "--db", dir.File("kelvo.db"),
                              "--addr", "no-port"},
                             ticks.Factory()),
            1);
  base::DefaultLogger().SetSink({});
  // The reactor, tracker synchronisation and notification fan-out; the
  // last one started ticks every 30 s.
  EXPECT_EQ(ticks.period(), std::chrono::seconds(30));
  EXPECT_EQ(ticks.loops_stopped(), 3);
}

}  // namespace
}  // namespace kelvo::coordinator
