/*
 * Tests how the reactor acts on review verdicts: an approval finishes or approves a pipeline, a
 * rejection queues a new draft with a rewritten brief, and an escalation raises the re-run's tier.
 * They also cover land task creation after approval and store failures met during a pass. Each
 * test adds parents through the ReactorTest fixture, drives passes with Tick, and completes stage
 * tasks directly through the store. The helpers follow the order the reactor needs: one pass
 * queues the draft, completing it lets the next pass open a review, and completing that review
 * lets the pass after it judge the verdict.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "coord/reactor_test_fixture.h"
#include "coord/review.h"

namespace kelvo::coord {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ReactorTest;

// Default draft result. The branch named here comes back as "continue=feat/x" in a re-run's
// context refs.
constexpr const char* kDraftRef = "branch=feat/x committed=true passed=true";

class ReviewStageTest : public ReactorTest {
 protected:
  // Starts the parent's pipeline and completes its draft: the next pass
  // opens the review.
  void FinishDraft(const std::string& parent,
                   const std::string& ref = kDraftRef) {
    // Ticks only when no pipeline exists yet, because the first pass is what starts it and queues
    // the draft. After a rejection the pipeline already exists and draft_task names the new draft,
    // so no pass is spent.
    if (!HasPipeline(parent)) Tick();
    const record::Pipeline p = Pipeline(parent);
    ASSERT_TRUE(store_->CompleteTask(ctx_, p.draft_task, ref));
  }
  // Opens the review (one pass) and gives it `verdict`.
  std::string Verdict(const std::string& parent, const std::string& verdict) {
    Tick();
    const std::string review = Pipeline(parent).review_task;
    // EXPECT rather than ASSERT, since gtest's ASSERT macros only work in functions returning
    // void.
    EXPECT_FALSE(review.empty());
    EXPECT_TRUE(store_->CompleteTask(ctx_, review, verdict));
    return review;
  }
  // Lists every task with an empty filter and keeps the "land" ones. A failed listing yields an
  // empty vector, which callers then read as no land tasks.
  std::vector<record::Task> LandTasks() {
    auto all = store_->ListTasks(ctx_, {});
    std::vector<record::Task> out;
    if (!all) return out;
    for (auto& t : *all) {
      if (t.type == "land") out.push_back(t);
    }
    return out;
  }
};

// For a brief-type draft-review pipeline, the draft's result text becomes the parent's result_ref
// once the review approves.
TEST_F(ReviewStageTest, DraftReviewApprovalCompletesTheParent) {
  const std::string parent = AddParent("draft-review", {.type = "brief"});
  FinishDraft(parent, "the finished text");
  Verdict(parent, "approve: fine");
  Tick();
  EXPECT_EQ(Pipeline(parent).status, "done");
  EXPECT_EQ(Task(parent).status, "done");
  EXPECT_EQ(Task(parent).result_ref, "the finished text");
}

TEST_F(ReviewStageTest, TwoStageChainAndARejectionAtTheSecond) {
  // Built with a two-entry review chain, so one approval is not enough. The second entry's caps
  // are checked on the second review task below.
  reactor_ = NewReactor(store_, {"can-write"}, {"can-execute"}, 2, 2,
                        {{"can-review"}, {"is-lead"}}, true);
  const std::string parent = AddParent("execute-review");
  FinishDraft(parent);
  const std::string first = Verdict(parent, "approve");
  const std::string draft = Pipeline(parent).draft_task;
  // The judging pass only moves review_stage to 1 and leaves attempts at 0. Opening the stage-1
  // review takes one more pass.
  Tick();  // judged: stage 1, no review open yet
  EXPECT_EQ(Pipeline(parent).review_stage, 1);
  EXPECT_EQ(Pipeline(parent).attempts, 0);
  Tick();  // opens stage 1's review
  const std::string second = Pipeline(parent).review_task;
  ASSERT_FALSE(second.empty());
  EXPECT_NE(second, first);
  EXPECT_THAT(Task(second).required_caps, ElementsAre("is-lead"));

  // A rejection at the second stage resets the chain to stage 0, counts one attempt and clears the
  // review. It queues a fresh execute draft whose brief carries the rejection block and whose
  // context continues the branch from kDraftRef. The parent stays blocked meanwhile.
  ASSERT_TRUE(store_->CompleteTask(ctx_, second, "reject: tests fail"));
  Tick();
  const record::Pipeline p = Pipeline(parent);
  EXPECT_EQ(p.status, "active");
  EXPECT_EQ(p.review_stage, 0);
  EXPECT_EQ(p.attempts, 1);
  EXPECT_EQ(p.review_task, "");
  ASSERT_NE(p.draft_task, draft);
  const record::Task rerun = Task(p.draft_task);
  EXPECT_EQ(rerun.type, "execute");
  EXPECT_EQ(rerun.status, "queued");
  EXPECT_EQ(rerun.brief, rejectionBrief("do the thing", {"tests fail", false}));
  EXPECT_THAT(rerun.context_refs, ElementsAre("continue=feat/x"));
  EXPECT_EQ(Task(parent).status, "blocked");

  // A second rejection is beyond the bound.
  FinishDraft(parent);
  Verdict(parent, "reject: still failing");
  Tick();
  EXPECT_EQ(Pipeline(parent).status, "failed");
  EXPECT_EQ(Task(parent).status, "failed");
  EXPECT_EQ(Task(parent).result_ref, "review rejected after max attempts");
}

// The input complexity of 20 is raised to 60, the least complexity an escalated re-run may have.
// Caps are kept, and the context puts "continue=" first, then the parent's own refs, then the
// escalation marker.
TEST_F(ReviewStageTest, EscalatedRerun) {
  reactor_ = NewReactor(store_, {"can-write"}, {"can-execute"}, 3, 2,
                        DefaultReviewChain(), true);
  record::Task in;
  in.complexity = 20;
  in.required_caps = record::StrList({"can-execute", "has-gpu"});
  in.context_refs = record::StrList({"model=m"});
  const std::string parent = AddParent("execute-review", in);
  FinishDraft(parent);
  Verdict(parent, "reject:escalate: needs a larger model");
  Tick();
  const record::Task rerun = Task(Pipeline(parent).draft_task);
  EXPECT_EQ(rerun.complexity, 60);
  EXPECT_TRUE(rerun.tier_strict);
  EXPECT_THAT(rerun.required_caps, ElementsAre("can-execute", "has-gpu"));
  EXPECT_THAT(rerun.context_refs,
              ElementsAre("continue=feat/x", "model=m", "escalated=true"));
  EXPECT_EQ(rerun.brief,
            rejectionBrief("do the thing", {"needs a larger model", true}));
  // The parent itself also gains "escalated=true", so later re-runs inherit it from the parent's
  // refs.
  EXPECT_THAT(Task(parent).context_refs,
              ElementsAre("model=m", "escalated=true"));

  // Escalated again: the marker is not added twice; the brief keeps only
  // the newest block.
  FinishDraft(parent);
  // A bare "escalate:" verdict escalates without any "reject" prefix. The pipeline reaches two
  // attempts and still gets a new draft.
  Verdict(parent, "escalate: even bigger");
  Tick();
  EXPECT_EQ(Pipeline(parent).attempts, 2);
  EXPECT_THAT(Task(parent).context_refs,
              ElementsAre("model=m", "escalated=true"));
  const record::Task again = Task(Pipeline(parent).draft_task);
  EXPECT_THAT(again.context_refs,
              ElementsAre("continue=feat/x", "model=m", "escalated=true"));
  EXPECT_EQ(again.brief, rejectionBrief("do the thing", {"even bigger", true}));
}

// For the shared decomposition template, a rejecting review fails the pipeline in one pass with no
// re-run. The review here is attached by hand after the first pass.
TEST_F(ReviewStageTest, SharedRejectionFailsAtOnce) {
  const std::string parent = AddParent("plan-execute-shared");
  Tick();
  const std::string review =
      Add({.type = "review", .status = "done", .result_ref = "reject: no"});
  ASSERT_TRUE(store_->SetReviewTask(ctx_, parent, review));
  Tick();
  EXPECT_EQ(Pipeline(parent).status, "failed");
  EXPECT_EQ(Task(parent).result_ref, "decomposition(shared): review rejected");
}

// Table-driven: each case sets the store's land capability, approves a fresh parent, and counts
// the land tasks that carry that parent's marker ref.
TEST_F(ReviewStageTest, LandTaskOncePerParent) {
  struct Case {
    const char* name;
    const char* cap;
    bool marker_exists;
    size_t want_land;  // land tasks after the approval
  };
  const Case cases[] = {
      {"can-land set", "can-land", false, 1},
      {"marker exists already", "can-land", true, 1},
      {"unset", "", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty capability turns land task creation off, as the "unset" case shows with zero land
    // tasks.
    ASSERT_TRUE(store_->SetLandTaskCapability(ctx_, c.cap));
    record::Task in;
    in.priority = 4;
    in.complexity = 33;
    in.project = "p1";
    const std::string parent = AddParent("execute-review", in);
    std::string existing;
    // A land task carrying the parent's marker counts as already created even though it is failed.
    // The approval then reuses it instead of queuing a second one.
    if (c.marker_exists) {
      existing =
          Add({.type = "land",
               .status = "failed",
               .context_refs = record::StrList({landParentRef(parent)})});
    }
    FinishDraft(parent);
    Verdict(parent, "approve");
    logs_.Clear();
    Tick();
    // In every case an approval leaves the pipeline "approved" rather than done, with the parent
    // still blocked.
    EXPECT_EQ(Pipeline(parent).status, "approved");
    EXPECT_EQ(Task(parent).status, "blocked");
    std::vector<record::Task> lands;
    for (record::Task& t : LandTasks()) {
      if (t.context_refs.Contains(landParentRef(parent))) lands.push_back(t);
    }
    ASSERT_EQ(lands.size(), c.want_land);
    // A new land task copies priority, complexity and project from the parent, requires only the
    // configured cap, and is not tier strict. Its creation is logged with its id and caps.
    if (c.want_land == 1 && !c.marker_exists) {
      const record::Task& land = lands[0];
      EXPECT_EQ(land.brief, "Land the approved change for task " + parent);
      EXPECT_THAT(land.required_caps, ElementsAre("can-land"));
      EXPECT_EQ(land.priority, 4);
      EXPECT_EQ(land.complexity, 33);
      EXPECT_EQ(land.project, "p1");
      EXPECT_FALSE(land.tier_strict);
      EXPECT_THAT(logs_.text(), HasSubstr("pipeline " + parent +
                                          " approved: queued land task " +
                                          land.id + " (caps=can-land)"));
    }
    if (c.marker_exists) {
      EXPECT_EQ(lands[0].id, existing);
    }
    Tick();  // never judged again
    // At least, not equal, because land tasks from earlier cases stay in the same store.
    EXPECT_EQ(LandTasks().size() >= c.want_land, true);
  }
}

// A trigger refuses every insert of a land task, so the approval step cannot be written. Tick
// returns the error naming the parent, and nothing from that step is kept.
TEST_F(ReviewStageTest, LandInsertFailureKeepsThePipelineActive) {
  ASSERT_TRUE(store_->SetLandTaskCapability(ctx_, "can-land"));
  const std::string parent = AddParent("execute-review");
  FinishDraft(parent);
  Verdict(parent, "approve");
  store::testing::RunSql(
      db(),
      "CREATE TRIGGER refuse BEFORE INSERT ON tasks WHEN NEW.type = 'land' "
      "BEGIN SELECT RAISE(ABORT, 'insert refused'); END");
  auto st = reactor_->Tick(ctx_);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(),
              HasSubstr("create land task for \"" + parent + "\": "));
  EXPECT_EQ(Pipeline(parent).status, "active");
  EXPECT_TRUE(LandTasks().empty());

  // With the trigger gone, the still-active pipeline is judged again and gets exactly one land
  // task.
  store::testing::RunSql(db(), "DROP TRIGGER refuse");
  Tick();
  EXPECT_EQ(Pipeline(parent).status, "approved");
  EXPECT_EQ(LandTasks().size(), 1u);
}

TEST_F(ReviewStageTest, RefusedLandCapabilityApprovesWithOneLogLine) {
  // A word the task checks refuse.
  ASSERT_TRUE(store_->SetLandTaskCapability(ctx_, "can-fly"));
  const std::string parent = AddParent("execute-review");
  const std::string other = AddParent("draft-review", {.type = "brief"});
  FinishDraft(parent);
  FinishDraft(other);
  Verdict(parent, "approve");
  logs_.Clear();
  Tick();
  EXPECT_EQ(Pipeline(parent).status, "approved");
  EXPECT_TRUE(LandTasks().empty());
  const std::string line = "create land task for \"" + parent + "\": ";
  const std::string text = logs_.text();
  ASSERT_THAT(text, HasSubstr(line));
  // find equals rfind only when the line appears exactly once.
  EXPECT_EQ(text.find(line), text.rfind(line));
  // The other pipeline advanced in the same pass.
  EXPECT_FALSE(Pipeline(other).review_task.empty());
}

TEST_F(ReviewStageTest, UnreadableReviewIsLoggedAndSkipped) {
  const std::string parent = AddParent("execute-review");
  FinishDraft(parent);
  const std::string review = Verdict(parent, "approve");
  // An undecodable required_caps value makes the review row unreadable. The pass logs the lookup
  // error and leaves the pipeline active for a later pass.
  store::testing::RunSql(
      db(), "UPDATE tasks SET required_caps = '{' WHERE id = '" + review + "'");
  logs_.Clear();
  Tick();
  EXPECT_THAT(logs_.text(), HasSubstr("get review \"" + review + "\": "));
  EXPECT_EQ(Pipeline(parent).status, "active");
}

TEST_F(ReviewStageTest, AReviewDoneDuringThePassWaitsForTheNext) {
  const std::string parent = AddParent("execute-review");
  FinishDraft(parent);
  Tick();
  const std::string review = Pipeline(parent).review_task;
  // The hook completes the review after the review step has read it but before the sweep. The
  // sweep then classifies the pipeline as pending-resolution instead of failing it.
  reactor_->SetBeforeSweepHook([&](const base::Context& ctx) {
    ASSERT_TRUE(store_->CompleteTask(ctx, review, "approve"));
  });
  logs_.Clear();
  Tick();
  EXPECT_THAT(logs_.text(),
              HasSubstr("sweep " + parent + ": state=pending-resolution\n"));
  // Cleared so later passes do not complete the review again.
  reactor_->SetBeforeSweepHook({});
  Tick();
  EXPECT_EQ(Pipeline(parent).status, "approved");
}

}  // namespace
}  // namespace kelvo::coord
