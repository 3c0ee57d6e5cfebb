/*
 * Drives the reactor through whole passes on a scratch store and reads back the rows each pass
 * leaves. Tests add parent tasks that name a pipeline template, call Tick, and check the parent's
 * status, its pipeline row and the first stage task. They cover how template and escalation choose
 * the first stage's type, capabilities and brief; dependency gating and unknown templates; the
 * stale-claim time-out read from the enrolment profile; review-chain repair; and that a failed
 * step, or a parent failed by hand, leaves nothing changed.
 */
#include "coord/reactor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "coord/plan.h"
#include "coord/reactor_test_fixture.h"

namespace kelvo::coord {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing::LogCapture;
using ::testing::Not;
using testing::ReactorTest;

using Caps = std::vector<std::string>;

// With the fixture's caps, an execute stage takes the parent's own caps when it has any, else
// [can-execute]; a plan or brief stage takes [can-write] unless the parent is escalated and has
// caps. For example, plan-execute with [can-execute, has-gpu] gives [can-write], but gives
// [can-execute, has-gpu] once escalated.
TEST_F(ReactorTest, FirstStageByTemplateCapsAndEscalation) {
  struct Case {
    const char* template_name;
    const char* parent_type;
    Caps parent_caps;
    bool escalated;
    const char* want_type;
    Caps want_caps;
    // Whether the stage's brief is planPrompt wrapped around the parent's brief rather than the
    // brief itself.
    bool plan_brief;
  };
  // clang-format off
  const Case cases[] = {
      {"execute-review", "pipeline", {"can-execute", "has-gpu"}, false, "execute",
       {"can-execute", "has-gpu"}, false},
      {"execute-review", "pipeline", {}, false, "execute", {"can-execute"}, false},
      {"execute-review", "pipeline", {}, true, "execute", {"can-execute"}, false},
      {"plan-execute", "pipeline", {"can-execute", "has-gpu"}, false, "plan", {"can-write"}, true},
      {"plan-execute", "pipeline", {"can-execute", "has-gpu"}, true, "plan",
       {"can-execute", "has-gpu"}, true},
      {"plan-execute-shared", "pipeline", {}, true, "plan", {"can-write"}, true},
      {"draft-review", "brief", {}, false, "brief", {"can-write"}, false},
      {"draft-review", "brief", {"is-lead"}, false, "brief", {"can-write"}, false},
      {"draft-review", "brief", {"is-lead"}, true, "brief", {"is-lead"}, false},
  };
  // clang-format on
  for (const Case& c : cases) {
    // All cases share one store, so the pipelines of earlier cases are still there when a later
    // case ticks; the trace names the failing case.
    SCOPED_TRACE(std::string(c.template_name) +
                 " escalated=" + (c.escalated ? "yes" : "no"));
    record::Task parent;
    parent.type = c.parent_type;
    parent.brief = "Make the thing";
    parent.priority = 3;
    parent.required_caps = record::StrList(c.parent_caps);
    parent.context_refs = record::StrList({"model=m"});
    // wasEscalated looks for exactly this entry, so the marker is appended verbatim.
    if (c.escalated) parent.context_refs.push_back("escalated=true");
    parent.project = "proj";
    parent.complexity = 45;
    parent.tier_strict = true;
    const std::string id = AddParent(c.template_name, parent);
    // One pass is enough to start a pipeline whose parent has no dependencies.
    Tick();
    EXPECT_EQ(Task(id).status, "blocked");
    record::Pipeline p = Pipeline(id);
    EXPECT_EQ(p.status, "active");
    EXPECT_EQ(p.template_name, c.template_name);
    EXPECT_EQ(p.attempts, 0);
    ASSERT_FALSE(p.draft_task.empty());
    record::Task stage = Task(p.draft_task);
    EXPECT_EQ(stage.type, c.want_type);
    EXPECT_THAT(stage.required_caps, ElementsAreArray(c.want_caps));
    EXPECT_EQ(stage.brief,
              c.plan_brief ? planPrompt("Make the thing") : "Make the thing");
    EXPECT_EQ(stage.status, "queued");
    // The stage carries no template of its own, so it is not taken up as a pipeline parent.
    EXPECT_EQ(stage.pipeline, "");
    EXPECT_EQ(stage.priority, 3);
    EXPECT_EQ(stage.project, "proj");
    EXPECT_EQ(stage.complexity, 45);
    EXPECT_TRUE(stage.tier_strict);
    // The stage copies the parent's references, the escalation marker included.
    EXPECT_THAT(stage.context_refs, ElementsAreArray(parent.context_refs));
  }
}

TEST_F(ReactorTest, DependenciesAndUnknownTemplates) {
  record::Task dep_task;
  dep_task.type = "execute";
  const std::string dep = Add(dep_task);
  record::Task waits;
  waits.deps = record::StrList({dep});
  const std::string waiting = AddParent("execute-review", waits);
  record::Task dangling;
  // A dependency that no task in this store will ever complete, so this parent is never started.
  dangling.deps = record::StrList({"0000000000000000"});
  const std::string never = AddParent("execute-review", dangling);
  // A name outside the four templates; it stays queued on every pass.
  const std::string odd = AddParent("review-execute");

  // The dependency is not yet done, so the first pass starts nothing.
  Tick();
  EXPECT_FALSE(HasPipeline(waiting));
  EXPECT_FALSE(HasPipeline(never));
  EXPECT_FALSE(HasPipeline(odd));
  EXPECT_EQ(Task(waiting).status, "queued");

  // Only after its dependency completes does the next pass start the waiting parent.
  ASSERT_TRUE(store_->CompleteTask(ctx_, dep, "ok"));
  Tick();
  EXPECT_TRUE(HasPipeline(waiting));
  EXPECT_EQ(Task(waiting).status, "blocked");
  EXPECT_FALSE(HasPipeline(never));
  EXPECT_EQ(Task(never).status, "queued");
  EXPECT_FALSE(HasPipeline(odd));
  EXPECT_EQ(Task(odd).status, "queued");
}

// One worker holds a claim; each case sets a profile, moves the clock past the last heartbeat and
// checks whether a pass returns the task to the queue. Example: a profile of 0 is below 1, so the
// time-out is 300, and 301 seconds exceeds it.
TEST_F(ReactorTest, StaleClaimTimeOut) {
  auto worker =
      store_->RegisterWorker(ctx_, "w1", record::StrList({"can-execute"}));
  ASSERT_TRUE(worker);
  record::Task plain;
  plain.type = "execute";
  plain.required_caps = record::StrList({"can-execute"});
  const std::string task = Add(plain);
  ASSERT_TRUE(store_->ClaimTaskAsWithTier(ctx_, task, worker->id, 0));

  struct Case {
    const char* profile;  // stored enrolment profile; nullptr: none
    int64_t advance;      // seconds past the last heartbeat
    int64_t want_ttl;
    bool released;
  };
  // clang-format off
  const Case cases[] = {
      {nullptr, 299, 300, false},
      {R"({"workerStaleTtlSec":0})", 301, 300, true},
      {R"({"workerStaleTtlSec":120})", 121, 120, true},
      {"not json", 100000, 0, false},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile ? c.profile : "none");
    // Cleared each case so a case with no profile does not see the previous case's row.
    store::testing::RunSql(db(),
                           "DELETE FROM settings WHERE key = 'enroll_profile'");
    if (c.profile) {
      store::testing::RunSql(
          db(), std::string("INSERT INTO settings (key, value) VALUES "
                            "('enroll_profile', '") +
                    c.profile + "')");
    }
    // Heartbeats now, so each advance counts from this moment and not from time added by earlier
    // cases.
    ASSERT_TRUE(
        store_->Heartbeat(ctx_, worker->id, "working", std::nullopt, ""));
    // An earlier case may have released the task; claim it again so every case starts claimed.
    if (Task(task).status == "queued") {
      ASSERT_TRUE(store_->ClaimTaskAsWithTier(ctx_, task, worker->id, 0));
    }
    clock_.Advance(std::chrono::seconds(c.advance));
    logs_.Clear();
    EXPECT_EQ(reactor_->staleClaimTTL(ctx_), c.want_ttl);
    // A new parent each case shows that the pass goes on to start pipelines whether or not reaping
    // ran.
    const std::string parent = AddParent("execute-review");
    Tick();
    EXPECT_TRUE(HasPipeline(parent)) << "the pass goes on";
    EXPECT_EQ(Task(task).status, c.released ? "queued" : "claimed");
    if (c.released) {
      EXPECT_THAT(logs_.text(),
                  HasSubstr("released task " + task +
                            ": claiming worker stopped heartbeating (>" +
                            std::to_string(c.want_ttl) + "s)"));
    }
    // An unreadable profile yields 0 and switches reaping off for that pass, so even 100000
    // seconds leaves the claim.
    if (c.want_ttl == 0) {
      EXPECT_THAT(logs_.text(),
                  HasSubstr("stale-claim TTL: unmarshal enroll profile: "));
      EXPECT_THAT(
          logs_.text(),
          HasSubstr(" — reaping is OFF this tick because the stale-claim "
                    "TTL could not be read"));
    }
  }
}

// No store is needed: building the reactor only repairs its arguments.
TEST(ReactorChainTest, EmptyStagesAreRepairedAndLogged) {
  LogCapture logs;
  auto r =
      NewReactor(nullptr, {}, {}, 2, -1, {{"can-review", "is-lead"}, {}}, true);
  EXPECT_THAT(r->reviewChain(),
              ElementsAre(Caps{"can-review", "is-lead"}, Caps{"can-review"}));
  EXPECT_EQ(r->maxContinuations(), 0);
  // The first and last positions match, so the repair message appears once; the next check shows
  // it appears at all.
  EXPECT_EQ(logs.text().find("reactor: review stage"),
            logs.text().rfind("reactor: review stage"));
  EXPECT_THAT(
      logs.text(),
      HasSubstr(
          "reactor: review stage 1 had no required capabilities; using "
          "[can-review] — an empty stage is satisfied by ANY worker, which is "
          "never what a caller means\n"));
  auto d = NewReactor(nullptr, {}, {}, 2, 2, {}, true);
  EXPECT_THAT(d->reviewChain(), ElementsAre(Caps{"can-review"}));
  // Stages outside the chain clamp: 3 on a one-stage chain gives its last stage, -1 gives stage 0.
  EXPECT_THAT(d->reviewCapsFor(3), ElementsAre("can-review"));
  EXPECT_THAT(r->reviewCapsFor(-1), ElementsAre("can-review", "is-lead"));
}

// A failing insert of a stage task leaves nothing behind: no stage task, no
// attempt spent, no row of a pipeline that has no first stage.
TEST_F(ReactorTest, AStepStandsOrFallsWhole) {
  const std::string parent = AddParent("execute-review");
  const size_t before = TaskCount();
  // The trigger makes every task insert abort, so any step that creates a stage task fails inside
  // its transaction.
  store::testing::RunSql(db(),
                         "CREATE TRIGGER refuse BEFORE INSERT ON tasks "
                         "BEGIN SELECT RAISE(ABORT, 'insert refused'); END");
  auto st = reactor_->Tick(ctx_);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(),
              HasSubstr("create first stage for \"" + parent + "\": "));
  EXPECT_THAT(st.error().text(), HasSubstr("insert refused"));
  EXPECT_FALSE(HasPipeline(parent));
  // The parent was not blocked either: the pipeline row, parent status and stage insert fell
  // together.
  EXPECT_EQ(Task(parent).status, "queued");
  EXPECT_EQ(TaskCount(), before);

  store::testing::RunSql(db(), "DROP TRIGGER refuse");
  Tick();
  EXPECT_EQ(TaskCount(), before + 1);
  const std::string draft = Pipeline(parent).draft_task;
  // A failed draft makes the next pass re-run the first stage.
  ASSERT_TRUE(store_->FailTask(ctx_, draft, "boom"));

  store::testing::RunSql(db(),
                         "CREATE TRIGGER refuse BEFORE INSERT ON tasks "
                         "BEGIN SELECT RAISE(ABORT, 'insert refused'); END");
  // The re-run's insert fails, so the attempt count, draft and status stay as they were.
  st = reactor_->Tick(ctx_);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(),
              HasSubstr("re-run failed draft for \"" + parent + "\": "));
  EXPECT_EQ(Pipeline(parent).attempts, 0);
  EXPECT_EQ(Pipeline(parent).draft_task, draft);
  EXPECT_EQ(Pipeline(parent).status, "active");
  EXPECT_EQ(TaskCount(), before + 1);

  store::testing::RunSql(db(), "DROP TRIGGER refuse");
  // With inserts allowed, the re-run lands: one attempt spent, a new draft, one task more.
  Tick();
  EXPECT_EQ(Pipeline(parent).attempts, 1);
  EXPECT_NE(Pipeline(parent).draft_task, draft);
  EXPECT_EQ(TaskCount(), before + 2);
}

TEST_F(ReactorTest, AParentFailedByHandIsNotRevived) {
  const std::string parent = AddParent("execute-review");
  ASSERT_TRUE(store_->FailTask(ctx_, parent, "not wanted"));
  // The step itself, as if the parent had been listed just before.
  store::Store::PipelineStep step;
  step.parent_task = parent;
  step.start_template = "execute-review";
  step.task_status.emplace_back(parent, "blocked");
  auto r = store_->ApplyPipelineStep(ctx_, step);
  ASSERT_TRUE(r) << r.error().text();
  // The store declines the step, so the failed parent is not turned blocked.
  EXPECT_FALSE(r->applied);
  // A real pass does not start it either; the parent keeps its failure and result.
  Tick();
  EXPECT_FALSE(HasPipeline(parent));
  EXPECT_EQ(Task(parent).status, "failed");
  EXPECT_EQ(Task(parent).result_ref, "not wanted");
}

}  // namespace
}  // namespace kelvo::coord
