/*
 * Exercises the reactor's decomposition of plan-execute and plan-execute-shared parents through
 * the ReactorTest store and its Tick loop. Each test starts a parent and uses FinishPlan to have
 * one Tick create the plan task, which is then completed with a scripted result. Later Ticks
 * follow while subtasks are completed or failed by hand. Checks cover created subtask fields,
 * ordering by deps or by status, the parent's final result, the single combined review, and
 * rollback when an insert fails. A threaded run has workers claim and finish tasks at random while
 * the reactor ticks.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "base/format.h"
#include "coord/reactor_test_fixture.h"
#include "coord/review.h"

namespace kelvo::coord {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ReactorTest;

class DecomposeTest : public ReactorTest {
 protected:
  // Starts the parent's pipeline and completes its plan with `ref`.
  void FinishPlan(const std::string& parent, const std::string& ref) {
    // The first Tick starts the pipeline, which gives it the plan task that is then completed.
    Tick();
    ASSERT_TRUE(store_->CompleteTask(ctx_, Pipeline(parent).draft_task, ref));
  }
  // Ends a "plan-execute" subtask's own pipeline as the landing route does.
  void Land(const std::string& sub) {
    ASSERT_TRUE(store_->CompleteTask(ctx_, sub, "landed"));
    // Only subtasks the reactor has already started have a pipeline row to close.
    if (HasPipeline(sub)) {
      ASSERT_TRUE(store_->SetPipelineStatus(ctx_, sub, "done"));
    }
  }
  // The "plan-execute" subtasks with this brief.
  size_t WithBrief(std::string_view brief) {
    auto all = store_->ListTasks(ctx_, {});
    size_t n = 0;
    if (all) {
      // Each bool adds as 0 or 1.
      for (const auto& t : *all) n += t.type == "pipeline" && t.brief == brief;
    }
    return n;
  }
};

TEST_F(DecomposeTest, PlanExecuteRunsSubtasksInTurn) {
  record::Task in;
  in.priority = 3;
  in.complexity = 30;
  in.project = "p1";
  in.context_refs = record::StrList({"model=m"});
  const std::string parent = AddParent("plan-execute", in);
  // Prose around a single bracketed list is accepted and yields three subtasks.
  FinishPlan(parent, "Here it is:\n[\"A\", \"B\", \"C\"]\nDone.");
  Tick();
  const record::Pipeline p = Pipeline(parent);
  ASSERT_EQ(p.subtasks.size(), 3u);
  const std::string a = p.subtasks[0], b = p.subtasks[1], c = p.subtasks[2];
  EXPECT_THAT(logs_.text(),
              HasSubstr(base::Sprintf(
                  "decomposed pipeline %s (plan-execute) into 3 subtasks: "
                  "[%s %s %s]",
                  parent, a, b, c)));
  const char* briefs[] = {"A", "B", "C"};
  for (size_t i = 0; i < 3; ++i) {
    const record::Task t = Task(p.subtasks[i]);
    EXPECT_EQ(t.type, "pipeline");
    EXPECT_EQ(t.pipeline, "execute-review");
    EXPECT_EQ(t.brief, briefs[i]);
    EXPECT_EQ(t.priority, 3);
    EXPECT_EQ(t.complexity, 30);
    EXPECT_EQ(t.project, "p1");
    EXPECT_THAT(t.context_refs, ElementsAre("model=m"));
    EXPECT_TRUE(t.required_caps.empty());
    if (i == 0) {
      EXPECT_TRUE(t.deps.empty());
    } else {
      EXPECT_THAT(t.deps, ElementsAre(p.subtasks[i - 1]));
    }
  }

  // Only a gets a pipeline; b and c still wait on their deps.
  Tick();
  EXPECT_TRUE(HasPipeline(a));
  EXPECT_FALSE(HasPipeline(b));
  Land(a);
  Tick();
  EXPECT_TRUE(HasPipeline(b));
  EXPECT_FALSE(HasPipeline(c));
  Land(b);
  Tick();
  Land(c);
  // With all three landed, the next Tick completes both parent and pipeline.
  Tick();
  EXPECT_EQ(Pipeline(parent).status, "done");
  EXPECT_EQ(Task(parent).status, "done");
  EXPECT_EQ(Task(parent).result_ref, "decomposed into 3 subtasks, all landed");
  EXPECT_THAT(logs_.text(), HasSubstr("decomposition " + parent +
                                      " complete: all 3 subtasks done"));
}

TEST_F(DecomposeTest, FailedSubtaskOrUnusablePlanFails) {
  const std::string parent = AddParent("plan-execute");
  FinishPlan(parent, "[\"A\", \"B\"]");
  Tick();
  // Failing the second subtask while the first is still pending is enough to fail the parent.
  ASSERT_TRUE(store_->FailTask(ctx_, Pipeline(parent).subtasks[1], "no"));
  Tick();
  EXPECT_EQ(Pipeline(parent).status, "failed");
  EXPECT_EQ(Task(parent).result_ref, "decomposition: a subtask failed");

  const std::string prose = AddParent("plan-execute-shared");
  // A second bracketed group in the text makes the plan unusable, so no subtasks are made.
  FinishPlan(prose, "[\"A\", \"B\"] and [that] is all");
  Tick();
  EXPECT_EQ(Pipeline(prose).status, "failed");
  EXPECT_EQ(Task(prose).result_ref,
            "decomposition: planner produced no usable subtasks");
}

TEST_F(DecomposeTest, AFailedCreationLeavesNoSubtaskBehind) {
  const std::string parent = AddParent("plan-execute");
  FinishPlan(parent, "[\"first part\", \"second part\", \"third part\"]");
  // Refuses only the third insert, after two have already gone in within the same step.
  store::testing::RunSql(
      db(),
      "CREATE TRIGGER refuse BEFORE INSERT ON tasks WHEN NEW.brief = 'third "
      "part' BEGIN SELECT RAISE(ABORT, 'insert refused'); END");
  auto st = reactor_->Tick(ctx_);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(),
              HasSubstr("create subtask for \"" + parent + "\": "));
  // The first two inserts were rolled back with the third, and the subtask list was not recorded.
  EXPECT_EQ(WithBrief("first part"), 0u);
  EXPECT_EQ(WithBrief("second part"), 0u);
  EXPECT_TRUE(Pipeline(parent).subtasks.empty());

  store::testing::RunSql(db(), "DROP TRIGGER refuse");
  // Once the trigger is gone, the same finished plan decomposes fully, with each brief made once.
  Tick();
  Tick();
  EXPECT_EQ(WithBrief("first part"), 1u);
  EXPECT_EQ(WithBrief("third part"), 1u);
  EXPECT_EQ(Pipeline(parent).subtasks.size(), 3u);
}

TEST_F(DecomposeTest, SharedPartsRunOneAtATimeThenOneReview) {
  record::Task in;
  in.complexity = 10;
  // These caps come out merged with the executor's can-execute and sorted, as the ElementsAre
  // below shows.
  in.required_caps = record::StrList({"has-gpu", "can-execute"});
  in.context_refs = record::StrList({"model=m"});
  const std::string parent = AddParent("plan-execute-shared", in);
  FinishPlan(parent, "[\"one\", \"two\", \"three\"]");
  Tick();
  const record::Pipeline planned = Pipeline(parent);
  const std::vector<std::string> parts(planned.subtasks.begin(),
                                       planned.subtasks.end());
  ASSERT_EQ(parts.size(), 3u);
  const char* statuses[] = {"queued", "blocked", "blocked"};
  for (size_t i = 0; i < 3; ++i) {
    const record::Task t = Task(parts[i]);
    EXPECT_EQ(t.type, "execute");
    EXPECT_EQ(t.status, statuses[i]);
    EXPECT_THAT(t.required_caps, ElementsAre("can-execute", "has-gpu"));
    // Parts have no deps; their order comes from the blocked and queued states.
    EXPECT_TRUE(t.deps.empty());
  }

  ASSERT_TRUE(store_->CompleteTask(ctx_, parts[0],
                                   "branch=b committed=true passed=true"));
  Tick();
  EXPECT_EQ(Task(parts[1]).status, "queued");
  EXPECT_THAT(Task(parts[1]).context_refs,
              ElementsAre("continue=b", "model=m"));
  EXPECT_EQ(Task(parts[2]).status, "blocked");
  EXPECT_THAT(logs_.text(),
              HasSubstr("decomposition(shared) " + parent +
                        ": part 0 passed on b -> readied part 1"));

  // A plain sentence counts as passed.
  ASSERT_TRUE(store_->CompleteTask(ctx_, parts[1], "did it"));
  Tick();
  EXPECT_EQ(Task(parts[2]).status, "queued");
  // An outcome header plus free text; the review gets the whole result as its first ref.
  const std::string ref = "branch=b committed=true passed=true\n\nall three";
  ASSERT_TRUE(store_->CompleteTask(ctx_, parts[2], ref));
  Tick();
  const record::Pipeline p = Pipeline(parent);
  EXPECT_EQ(p.draft_task, parts[2]);
  ASSERT_FALSE(p.review_task.empty());
  const record::Task review = Task(p.review_task);
  EXPECT_EQ(review.type, "review");
  EXPECT_EQ(review.brief, "Review the decomposed change for task " + parent);
  EXPECT_THAT(review.deps, ElementsAre(parts[2]));
  EXPECT_THAT(review.context_refs, ElementsAre(ref, "subject=" + parent));
  EXPECT_THAT(review.required_caps, ElementsAre("can-review"));
  // Parent complexity 10 is raised to the review floor.
  EXPECT_EQ(review.complexity, 60);
  EXPECT_TRUE(review.tier_strict);
  EXPECT_THAT(logs_.text(), HasSubstr("decomposition(shared) " + parent +
                                      ": all 3 parts passed on b -> review"));

  // Approval moves the pipeline to approved, while the parent task stays blocked.
  ASSERT_TRUE(store_->CompleteTask(ctx_, p.review_task, "approve"));
  Tick();
  EXPECT_EQ(Pipeline(parent).status, "approved");
  EXPECT_EQ(Task(parent).status, "blocked");
}

TEST_F(DecomposeTest, SharedPartOutcomes) {
  struct Case {
    const char* ref;  // the only part's result
    const char* status;
    const char* parent_ref;  // prefix
  };
  // Each case uses a one-part plan, so that part is also the last. A false passed or committed
  // fails at once, and already-landed closes as done with that result. A plain sentence passes the
  // part check but names no branch, so no review opens.
  const Case cases[] = {
      {"branch=b committed=true passed=false", "failed",
       "decomposition(shared): a subtask did not reach a passing build"},
      {"committed=false", "failed",
       "decomposition(shared): a subtask did not reach a passing build"},
      {"already-landed=true pr=7", "done", "already-landed=true pr=7"},
      {"a plain sentence", "failed", "no review opened: last subtask "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    const std::string parent = AddParent("plan-execute-shared");
    FinishPlan(parent, "[\"only\"]");
    Tick();
    ASSERT_TRUE(
        store_->CompleteTask(ctx_, Pipeline(parent).subtasks[0], c.ref));
    Tick();
    EXPECT_EQ(Pipeline(parent).status, c.status);
    EXPECT_EQ(Task(parent).status, c.status);
    EXPECT_THAT(Task(parent).result_ref, ::testing::StartsWith(c.parent_ref));
  }
  // A failed first part of two fails the parent without waiting for the second.
  const std::string parent = AddParent("plan-execute-shared");
  FinishPlan(parent, "[\"x\", \"y\"]");
  Tick();
  ASSERT_TRUE(store_->FailTask(ctx_, Pipeline(parent).subtasks[0], "no"));
  Tick();
  EXPECT_EQ(Task(parent).result_ref, "decomposition(shared): a subtask failed");
}

TEST_F(DecomposeTest, RaceWithReviewsAndPlans) {
  ASSERT_TRUE(store_->SetLandTaskCapability(ctx_, "can-land"));
  reactor_ = NewReactor(store_, {"can-write"}, {"can-execute"}, 3, 1,
                        DefaultReviewChain(), true);
  const char* templates[] = {"draft-review", "execute-review", "plan-execute",
                             "plan-execute-shared"};
  std::vector<std::string> parents;
  // Twelve parents, three of each template.
  for (int i = 0; i < 12; ++i) parents.push_back(AddParent(templates[i % 4]));
  std::vector<std::string> workers;
  for (int i = 0; i < 3; ++i) {
    // Three workers, each able to execute, review and write, marked idle by heartbeat.
    auto w = store_->RegisterWorker(
        ctx_, "w" + std::to_string(i),
        record::StrList({"can-execute", "can-review", "can-write"}));
    ASSERT_TRUE(w);
    ASSERT_TRUE(store_->Heartbeat(ctx_, w->id, "idle", 90, ""));
    workers.push_back(w->id);
  }
  std::atomic<bool> stop{false};
  std::atomic<int> unnamed{0}, claims{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&, i] {
      // A fixed seed per thread repeats each thread's choices, though not their interleaving with
      // the reactor.
      std::mt19937 rng(99 + i);
      const char* verdicts[] = {"approve", "reject: tests fail",
                                "reject:escalate: too hard", "approve: ok"};
      const char* outcomes[] = {
          "branch=b committed=true passed=true", "committed=false",
          "branch=b committed=true passed=false", "a sentence"};
      while (!stop) {
        auto t = store_->ClaimNext(ctx_, workers[i], "");
        // No task or a claim error: yield and retry until stopped.
        if (!t || !*t) {
          std::this_thread::yield();
          continue;
        }
        ++claims;
        const record::Task& task = **t;
        // Every claimed task should be found by PipelineByTaskID; unnamed counts those that are
        // not.
        if (!store_->PipelineByTaskID(ctx_, task.id)) ++unnamed;
        std::string ref;
        if (task.type == "review") {
          ref = verdicts[rng() % 4];
        } else if (task.type == "plan") {
          // Three plans in four give a two-part list; the rest give an unusable one.
          ref = rng() % 4 ? "[\"part one\", \"part two\"]" : "no plan";
        } else if (rng() % 5 == 0) {
          (void)store_->FailTask(ctx_, task.id, "worker gave up");
          continue;
        } else {
          ref = outcomes[rng() % 4];
        }
        (void)store_->CompleteTask(ctx_, task.id, ref);
      }
    });
  }
  // Ticks race the workers, and their errors are ignored.
  for (int pass = 0; pass < 300; ++pass) (void)reactor_->Tick(ctx_);
  stop = true;
  for (std::thread& t : threads) t.join();
  // Five more ticks after the workers stop let the pipelines settle.
  for (int i = 0; i < 5; ++i) Tick();

  EXPECT_GT(claims.load(), 0);
  EXPECT_EQ(unnamed.load(), 0);
  auto all = store_->ListTasks(ctx_, {});
  ASSERT_TRUE(all);
  std::map<std::string, int> land_per_parent;
  std::set<std::string> recorded;
  for (const record::Task& t : *all) {
    if (t.type == "land") {
      ASSERT_EQ(t.context_refs.size(), 1u);
      // Land tasks are counted by their single context ref, which names the parent.
      ++land_per_parent[t.context_refs[0]];
    }
    if (auto p = store_->PipelineFor(ctx_, t.id)) {
      recorded.insert(p->subtasks.begin(), p->subtasks.end());
    }
  }
  // No parent may have two land tasks.
  for (const auto& [marker, n] : land_per_parent) EXPECT_EQ(n, 1) << marker;
  for (const record::Task& t : *all) {
    // Every planned "plan-execute" subtask is in its pipeline's list.
    if (t.type == "pipeline" &&
        (t.brief == "part one" || t.brief == "part two")) {
      EXPECT_TRUE(recorded.count(t.id)) << t.id;
    }
    auto p = store_->PipelineFor(ctx_, t.id);
    if (!p) continue;
    SCOPED_TRACE(t.id + " " + p->status);
    // Finished pipelines match their parent's status; in any other state the parent stays blocked.
    if (p->status == "done" || p->status == "failed") {
      EXPECT_EQ(t.status, p->status);
    } else {
      EXPECT_EQ(t.status, "blocked");
    }
    if (p->status == "approved") {
      // An approved pipeline has exactly one land task. operator[] yields 0 when there is none,
      // which fails the check.
      EXPECT_EQ(land_per_parent[landParentRef(t.id)], 1);
    }
  }
}

}  // namespace
}  // namespace kelvo::coord
