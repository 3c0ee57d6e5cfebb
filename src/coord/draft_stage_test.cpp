/*
 * Drives the draft stage through the reactor fixture. Each table case starts a pipeline, lets one
 * tick create its draft, and sets the attempt, continuation and review-stage counters directly in
 * the store. It then fails or completes the draft with a given result ref and, after a second
 * tick, checks the pipeline, the parent, the captured log and whatever new draft or review was
 * expected. A second test follows a pipeline through the switch to planning and checks that a
 * later failed plan draft stays in place.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "coord/reactor_test_fixture.h"

namespace kelvo::coord {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing::ReactorTest;
using ::testing::StartsWith;

using Caps = std::vector<std::string>;

// "{parent}" and "{draft}" in `pattern` replaced by the ids.
std::string Fill(std::string pattern, const std::string& parent,
                 const std::string& draft) {
  // Every occurrence of one key is replaced before the next key is handled. For example, "draft
  // {draft} failed" with draft t2 gives "draft t2 failed".
  for (auto [key, value] :
       {std::pair<std::string, std::string>{"{parent}", parent},
        std::pair<std::string, std::string>{"{draft}", draft}}) {
    for (size_t at; (at = pattern.find(key)) != std::string::npos;) {
      pattern.replace(at, key.size(), value);
    }
  }
  return pattern;
}

TEST_F(ReactorTest, DraftStage) {
  // What the second tick should create: nothing, a replacement draft, or a review task.
  enum Next { kNothing, kNewDraft, kReview };
  // Fields up to ref describe the setup and how the draft ends; the rest are expectations after
  // the second tick. An empty log or parent_ref means that check is skipped.
  struct Case {
    const char* name;
    const char* template_name;
    int64_t complexity;
    Caps parent_refs;
    int64_t attempts, continuations, review_stage;
    bool fail;  // the draft fails, else it completes
    const char* ref;
    // After one pass:
    const char* status;
    const char* template_after;
    int64_t attempts_after, continuations_after;
    const char* parent_status;
    const char* parent_ref;  // prefix; "" when not checked
    Next next;
    const char* new_type;
    Caps new_refs;
    // Read only for kReview: the parent's complexity floored at 60, so 0 and 30 give 60 and 80
    // stays 80.
    int64_t review_complexity;
    const char* log;
  };
  // clang-format off
  const Case cases[] = {
      {"failed draft is retried", "execute-review", 0, {"model=m"}, 0, 0, 0, true, "boom",
       "active", "execute-review", 1, 0, "blocked", "", kNewDraft, "execute", {"model=m"}, 0,
       "execute retry 1/2 for pipeline {parent}: draft {draft} failed -> new draft "},
      {"retry bound", "execute-review", 0, {}, 1, 0, 0, true, "boom", "failed", "execute-review",
       1, 0, "failed", "execute stage failed after max attempts", kNothing, "", {}, 0, ""},
      {"nothing produced switches to planning", "execute-review", 0, {}, 0, 0, 0, true,
       "committed=false", "active", "plan-execute", 1, 0, "blocked", "", kNewDraft, "plan", {}, 0,
       "decompose-on-fail: pipeline {parent} produced nothing, escalating execute-review -> "
       "plan-execute"},
      {"draft-review is retried instead", "draft-review", 0, {}, 0, 0, 0, true, "committed=false",
       "active", "draft-review", 1, 0, "blocked", "", kNewDraft, "brief", {}, 0, ""},
      {"retry continues the failed branch", "execute-review", 0, {"continue=old", "model=m"}, 0,
       0, 0, true, "branch=b committed=true passed=false", "active", "execute-review", 1, 0,
       "blocked", "", kNewDraft, "execute", {"continue=b", "model=m"}, 0, ""},
      {"committed without passing is continued", "execute-review", 0, {"model=m"}, 0, 0, 0,
       false, "branch=b committed=true passed=false", "active", "execute-review", 0, 1, "blocked",
       "", kNewDraft, "execute", {"continue=b", "model=m"}, 0,
       "continuation 1/2 for pipeline {parent}: draft {draft} incomplete -> continue on b (new "
       "draft "},
      {"after two continuations it is reviewed", "execute-review", 0, {}, 0, 2, 0, false,
       "branch=b committed=true passed=false", "active", "execute-review", 0, 2, "blocked", "",
       kReview, "", {}, 60, ""},
      {"committed=false names no work", "execute-review", 0, {}, 0, 0, 0, false,
       "branch=b committed=false", "failed", "execute-review", 0, 0, "failed",
       "no review opened: draft {draft} executor reported committed=false — no work exists on "
       "\"b\" to review",
       kNothing, "", {}, 0, "pipeline {parent}: no review opened: draft {draft} executor"},
      {"a sentence is no outcome", "execute-review", 0, {}, 0, 0, 0, false, "All done.",
       "failed", "execute-review", 0, 0, "failed",
       "no review opened: draft {draft} result ref does not parse as an execution outcome",
       kNothing, "", {}, 0, ""},
      {"draft-review reviews any result", "draft-review", 30, {}, 0, 0, 0, false, "All done.",
       "active", "draft-review", 0, 0, "blocked", "", kReview, "", {}, 60, ""},
      {"already landed closes the pipeline", "execute-review", 0, {}, 0, 0, 0, false,
       "already-landed=true pr=9", "done", "execute-review", 0, 0, "done",
       "already-landed=true pr=9", kNothing, "", {}, 0,
       "pipeline {parent}: draft {draft} reports already-landed; closing without review"},
      {"review stage past the chain takes the last", "execute-review", 80, {}, 0, 0, 3, false,
       "branch=b committed=true passed=true", "active", "execute-review", 0, 0, "blocked", "",
       kReview, "", {}, 80, ""},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    record::Task parent;
    parent.type = "brief";
    parent.brief = "Make the thing";
    parent.complexity = c.complexity;
    parent.context_refs = record::StrList(c.parent_refs);
    const std::string id = AddParent(c.template_name, parent);
    // The first tick only creates the draft, whose id is read back from the pipeline.
    Tick();
    const std::string draft = Pipeline(id).draft_task;
    ASSERT_FALSE(draft.empty());
    // Counters are bumped before the draft ends. The fixture's limits are 2, as the expected 1/2
    // logs show, so attempts 1 fails the parent in the retry-bound case and continuations 2 send
    // that case to review.
    for (int64_t i = 0; i < c.attempts; ++i)
      ASSERT_TRUE(store_->IncrementAttempts(ctx_, id));
    for (int64_t i = 0; i < c.continuations; ++i) {
      ASSERT_TRUE(store_->IncrementContinuations(ctx_, id));
    }
    // The review stage is set in every case; 3 lies past the chain and still yields can-review.
    ASSERT_TRUE(store_->SetReviewStage(ctx_, id, c.review_stage));
    if (c.fail) {
      ASSERT_TRUE(store_->FailTask(ctx_, draft, c.ref));
    } else {
      ASSERT_TRUE(store_->CompleteTask(ctx_, draft, c.ref));
    }
    // Clearing the log here limits the log checks to the second tick.
    logs_.Clear();
    Tick();

    const record::Pipeline p = Pipeline(id);
    EXPECT_EQ(p.status, c.status);
    EXPECT_EQ(p.template_name, c.template_after);
    EXPECT_EQ(p.attempts, c.attempts_after);
    EXPECT_EQ(p.continuations, c.continuations_after);
    const record::Task after = Task(id);
    EXPECT_EQ(after.status, c.parent_status);
    // A non-empty parent_ref must be a prefix of the parent's result once the ids are filled in.
    if (*c.parent_ref) {
      EXPECT_THAT(after.result_ref, StartsWith(Fill(c.parent_ref, id, draft)));
    }
    if (*c.log) {
      EXPECT_THAT(logs_.text(), HasSubstr(Fill(c.log, id, draft)));
    }
    switch (c.next) {
      case kNothing:
        // Nothing new: the draft is the same and no review is open.
        EXPECT_EQ(p.draft_task, draft);
        EXPECT_EQ(p.review_task, "");
        break;
      case kNewDraft: {
        // ASSERT stops the case before the task of an unchanged id would be read as the
        // replacement.
        ASSERT_NE(p.draft_task, draft);
        EXPECT_EQ(p.review_task, "");
        const record::Task next = Task(p.draft_task);
        EXPECT_EQ(next.type, c.new_type);
        // A new draft is queued, and its refs must match exactly and in order.
        EXPECT_EQ(next.status, "queued");
        EXPECT_THAT(next.context_refs, ElementsAreArray(c.new_refs));
        break;
      }
      case kReview: {
        EXPECT_EQ(p.draft_task, draft);
        ASSERT_FALSE(p.review_task.empty());
        const record::Task review = Task(p.review_task);
        EXPECT_EQ(review.type, "review");
        EXPECT_EQ(review.brief, "Review the draft for task " + id);
        EXPECT_THAT(review.required_caps, ElementsAre("can-review"));
        EXPECT_THAT(review.deps, ElementsAre(draft));
        // The review's context is the draft's stored result ref followed by the subject ref.
        EXPECT_THAT(review.context_refs,
                    ElementsAre(Task(draft).result_ref, "subject=" + id));
        EXPECT_EQ(review.complexity, c.review_complexity);
        EXPECT_TRUE(review.tier_strict);
        break;
      }
    }
  }
}

TEST_F(ReactorTest, SwitchToPlanningUsesThePlannerBriefAndLocalCaps) {
  record::Task parent;
  parent.brief = "Port the parser";
  parent.required_caps = record::StrList({"can-execute", "has-gpu"});
  const std::string id = AddParent("execute-review", parent);
  // This tick queues the execute draft; failing it with committed=false triggers the switch on the
  // next tick.
  Tick();
  ASSERT_TRUE(
      store_->FailTask(ctx_, Pipeline(id).draft_task, "committed=false"));
  Tick();
  const record::Task plan = Task(Pipeline(id).draft_task);
  EXPECT_EQ(plan.type, "plan");
  // The planner brief ends with the parent's brief after "TASK: ".
  EXPECT_THAT(plan.brief, ::testing::EndsWith("TASK: Port the parser"));
  // The parent is not escalated, so its own caps are ignored and the local caps, can-write here,
  // are used.
  EXPECT_THAT(plan.required_caps, ElementsAre("can-write"));
  // From now on the draft stage leaves the planned pipeline alone.
  ASSERT_TRUE(store_->FailTask(ctx_, plan.id, "committed=false"));
  // A failed plan draft brings no retry and no second switch, so draft_task still names the plan.
  Tick();
  EXPECT_EQ(Pipeline(id).draft_task, plan.id);
}

}  // namespace
}  // namespace kelvo::coord
