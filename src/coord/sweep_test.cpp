/*
 * Tests the reactor's final stall sweep. Pipelines are wired by hand to stage tasks in chosen
 * statuses, including ids with no row and rows the store cannot decode. Each test checks the
 * logged sweep state and whether the pipeline and parent fail. Other tests cover a terminal parent
 * and a stage that moves between a step's read and the sweep. The last test races worker threads
 * against a ticking reactor and checks that every pipeline ends in agreement with its parent.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "coord/reactor_test_fixture.h"

namespace kelvo::coord {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::ReactorTest;

// A stage task in the given status ("" leaves it queued).
std::string Stage(store::Store& st, const base::Context& ctx,
                  std::string_view type, std::string_view status) {
  // Creates a plain task and sets its status only when one is given. On a failed create it records
  // a test failure and returns "".
  record::Task task;
  task.type = std::string(type);
  task.brief = "stage";
  task.priority = 2;
  auto id = st.CreateTask(ctx, task);
  EXPECT_TRUE(id);
  if (!status.empty()) {
    EXPECT_TRUE(st.SetTaskStatus(ctx, *id, status));
  }
  return id ? *id : "";
}

TEST_F(ReactorTest, StallSweep) {
  // An id with no row: the sweep records it with an empty status, which never counts as live.
  const std::string kGone = "ffffffffffffffff";
  struct Case {
    const char* name;
    const char* template_name;
    const char*
        draft;  // status of the draft; "gone": an id with no row; "": no draft
    const char* review;                 // likewise for the review
    std::vector<const char*> subtasks;  // statuses
    const char* state;
    bool failed;
  };
  // clang-format off
  const Case cases[] = {
      {"failed review", "execute-review", "done", "failed", {}, "stalled", true},
      // Judged in the pass: an empty verdict rejects, and the re-run is queued.
      {"done review is judged first", "execute-review", "done", "done", {}, "live", false},
      {"failed plan without subtasks", "plan-execute", "failed", "", {}, "stalled", true},
      {"plan with no row", "plan-execute", "gone", "", {}, "stalled", true},
      {"review with no row", "execute-review", "done", "gone", {}, "stalled", true},
      {"draft with no row", "execute-review", "gone", "", {}, "stalled", true},
      {"no first stage recorded", "execute-review", "", "", {}, "stalled", true},
      {"finished parts then blocked ones", "plan-execute-shared", "done", "", {"done", "blocked"},
       "live", false},
      {"running review", "draft-review", "done", "claimed", {}, "live", false},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto make = [&](std::string_view status) -> std::string {
      if (status.empty()) return "";
      if (status == "gone") return kGone;
      return Stage(*store_, ctx_, "execute", status);
    };
    record::Task parent;
    // A blocked parent can still be failed, so the failing cases can check that the parent's
    // status follows.
    parent.status = "blocked";
    const std::string id = AddParent(c.template_name, parent);
    // The stages are set directly instead of by the reactor, so each case's statuses are exactly
    // the ones listed.
    ASSERT_TRUE(store_->StartPipeline(ctx_, id, c.template_name));
    ASSERT_TRUE(store_->SetDraftTask(ctx_, id, make(c.draft)));
    ASSERT_TRUE(store_->SetReviewTask(ctx_, id, make(c.review)));
    std::vector<std::string> subtasks;
    for (const char* s : c.subtasks) subtasks.push_back(make(s));
    ASSERT_TRUE(store_->SetSubtasks(ctx_, id, subtasks));
    logs_.Clear();
    Tick();
    EXPECT_THAT(logs_.text(),
                HasSubstr("sweep " + id + ": state=" + c.state + "\n"));
    EXPECT_EQ(Pipeline(id).status, c.failed ? "failed" : "active");
    if (c.failed) {
      EXPECT_EQ(Task(id).status, "failed");
      EXPECT_EQ(Task(id).result_ref, "pipeline stalled: no stage left to run");
      EXPECT_THAT(logs_.text(), HasSubstr("pipeline stalled: failing " + id +
                                          " (no live stage remaining)"));
    } else {
      EXPECT_EQ(Task(id).status, "blocked");
    }
  }
}

TEST_F(ReactorTest, SweepLeavesPipelinesWithUnreadableStagesAlone) {
  record::Task parent;
  parent.status = "blocked";
  const std::string id = AddParent("plan-execute", parent);
  const std::string plan = Stage(*store_, ctx_, "plan", "failed");
  ASSERT_TRUE(store_->StartPipeline(ctx_, id, "plan-execute"));
  ASSERT_TRUE(store_->SetDraftTask(ctx_, id, plan));
  // A row the store cannot decode.
  store::testing::RunSql(
      db(), "UPDATE tasks SET required_caps = '{' WHERE id = '" + plan + "'");
  Tick();
  EXPECT_THAT(
      logs_.text(),
      HasSubstr("sweep " + id + ": state=unknown (lookup failed: stage \"" +
                plan + "\": get task \"" + plan + "\": "));
  EXPECT_EQ(Pipeline(id).status, "active");

  // A queued subtask makes the pipeline live even though the unreadable stage is still logged.
  // Liveness is decided before the lookup error.
  const std::string part = Stage(*store_, ctx_, "execute", "queued");
  ASSERT_TRUE(store_->SetSubtasks(ctx_, id, {part}));
  logs_.Clear();
  Tick();
  EXPECT_THAT(logs_.text(),
              HasSubstr("sweep " + id + ": state=live (lookup failed: stage"));
  EXPECT_EQ(Pipeline(id).status, "active");
}

// The parent is already done, so only the pipeline is marked failed. The parent keeps its status,
// and the refusal is logged with the terminal-state error.
TEST_F(ReactorTest, SweepOfATerminalParentStillFailsThePipeline) {
  record::Task parent;
  parent.status = "done";
  const std::string id = AddParent("execute-review", parent);
  ASSERT_TRUE(store_->StartPipeline(ctx_, id, "execute-review"));
  Tick();
  EXPECT_EQ(Pipeline(id).status, "failed");
  EXPECT_EQ(Task(id).status, "done");
  EXPECT_THAT(logs_.text(), HasSubstr("pipeline stalled: parent " + id +
                                      " not marked failed (fail task \"" + id +
                                      "\": task is already in a terminal "
                                      "state); marking the pipeline failed "
                                      "anyway"));
}

// A draft that finishes after the draft stage read it and before the sweep
// is followed up by the next pass, not failed as stalled.
TEST_F(ReactorTest, AStageThatMovesDuringThePassIsLeftForTheNext) {
  struct Case {
    bool fail;
    const char* ref;
  };
  for (const Case& c : {Case{false, "branch=b committed=true passed=true"},
                        Case{true, "boom"}}) {
    SCOPED_TRACE(c.ref);
    const std::string id = AddParent("execute-review");
    Tick();
    const std::string draft = Pipeline(id).draft_task;
    auto w = store_->RegisterWorker(ctx_, "w-" + id,
                                    record::StrList({"can-execute"}));
    ASSERT_TRUE(w);
    // Claimed, so the draft step sees a live draft. The hook then finishes it, giving it a
    // different status at sweep time than the pass first read.
    ASSERT_TRUE(store_->ClaimTaskAsWithTier(ctx_, draft, w->id, 0));
    reactor_->SetBeforeSweepHook([&](const base::Context& ctx) {
      if (c.fail) {
        ASSERT_TRUE(store_->FailTask(ctx, draft, c.ref));
      } else {
        ASSERT_TRUE(store_->CompleteTask(ctx, draft, c.ref));
      }
    });
    logs_.Clear();
    Tick();
    reactor_->SetBeforeSweepHook(nullptr);
    EXPECT_EQ(Pipeline(id).status, "active");
    EXPECT_EQ(Task(id).status, "blocked");
    EXPECT_THAT(logs_.text(),
                Not(HasSubstr("pipeline stalled: failing " + id)));

    // The next pass follows the change: a failed draft becomes a re-run with one attempt, and a
    // completed one opens a review.
    Tick();
    const record::Pipeline p = Pipeline(id);
    EXPECT_EQ(p.status, "active");
    if (c.fail) {
      EXPECT_EQ(p.attempts, 1);
      EXPECT_NE(p.draft_task, draft);
    } else {
      EXPECT_FALSE(p.review_task.empty());
    }
  }
}

// Workers claim, complete and fail at random while the reactor ticks; every
// review fails. No claimed task is ever unknown to its pipeline, and once
// nothing is live every pipeline has ended in agreement with its parent.
TEST_F(ReactorTest, RaceWithWorkers) {
  // Every third parent uses draft-review; the rest use execute-review.
  constexpr int kParents = 12;
  constexpr int kWorkers = 3;
  std::vector<std::string> parents;
  for (int i = 0; i < kParents; ++i) {
    parents.push_back(
        AddParent(i % 3 == 0 ? "draft-review" : "execute-review"));
  }
  std::vector<std::string> workers;
  for (int i = 0; i < kWorkers; ++i) {
    auto w = store_->RegisterWorker(
        ctx_, "w" + std::to_string(i),
        record::StrList({"can-execute", "can-review", "can-write"}));
    ASSERT_TRUE(w);
    ASSERT_TRUE(store_->Heartbeat(ctx_, w->id, "idle", 90, ""));
    workers.push_back(w->id);
  }

  std::atomic<bool> stop{false};
  // "unnamed" counts claimed tasks for which the store finds no pipeline, and the test requires
  // none.
  std::atomic<int> unnamed{0}, claims{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWorkers; ++i) {
    threads.emplace_back([&, i] {
      // Each thread gets a fixed seed, so its choices repeat, though the interleaving between
      // threads does not.
      std::mt19937 rng(1234 + i);
      const char* outcomes[] = {"branch=b committed=true passed=true",
                                "committed=false",
                                "branch=b committed=true passed=false",
                                "already-landed=true pr=3", "a sentence"};
      while (!stop) {
        auto t = store_->ClaimNext(ctx_, workers[i], "");
        // A failed claim and an empty queue are treated alike: yield and retry.
        if (!t || !*t) {
          std::this_thread::yield();
          continue;
        }
        ++claims;
        if (!store_->PipelineByTaskID(ctx_, (*t)->id)) ++unnamed;
        // Reviews always fail. Other tasks fail about one time in three, and otherwise complete
        // with one of the five result strings.
        if ((*t)->type == "review" || rng() % 3 == 0) {
          (void)store_->FailTask(ctx_, (*t)->id, "worker gave up");
        } else {
          (void)store_->CompleteTask(ctx_, (*t)->id, outcomes[rng() % 5]);
        }
      }
    });
  }
  std::thread ticker([&] {
    // Runs at most 2000 passes and stops early once a pass after the first finds no active
    // pipeline. It then sets stop for the workers.
    for (int pass = 0; pass < 2000 && !stop; ++pass) {
      (void)reactor_->Tick(ctx_);
      auto active = store_->ActivePipelines(ctx_);
      if (pass > 0 && active && active->empty()) break;
    }
    stop = true;
  });
  ticker.join();
  for (std::thread& t : threads) t.join();
  // Settle whatever the last worker moves left for a pass.
  for (int i = 0; i < 10; ++i) Tick();

  EXPECT_GT(claims.load(), 0);
  EXPECT_EQ(unnamed.load(), 0);
  auto active = store_->ActivePipelines(ctx_);
  ASSERT_TRUE(active);
  EXPECT_TRUE(active->empty());
  for (const std::string& id : parents) {
    SCOPED_TRACE(id);
    const record::Pipeline p = Pipeline(id);
    const record::Task parent = Task(id);
    EXPECT_TRUE(p.status == "failed" || p.status == "done") << p.status;
    // Each parent's status must equal its pipeline's final status, and no pipeline may record more
    // than one attempt.
    EXPECT_EQ(parent.status, p.status);
    EXPECT_LE(p.attempts, 1);
  }
  // No queued task may remain anywhere in the store after settling.
  auto live = store_->ListTasks(ctx_, {.status = "queued"});
  ASSERT_TRUE(live);
  EXPECT_TRUE(live->empty());
}

}  // namespace
}  // namespace kelvo::coord
