/*
 * Tests ApplyPipelineStep and QueuedPipelineParents against a store opened in a scratch directory
 * with a fake clock. The fixture leaves one active "execute-review" pipeline whose draft task has
 * failed, and Retry builds a step decided on exactly that state. Each test edits the step, applies
 * it and reads back tasks, pipeline rows or raw SQL. The no-write cases compare a full dump of the
 * database file before and after the call.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "record/task.h"
#include "store/store.h"
#include "store/test_util.h"

namespace kelvo::store {
namespace {

using testing::Dump;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ScratchDir;

class PipelineStepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store reads time from clock_, so every `updated` value is the fixed fake instant.
    auto st = Open(dir_.File("kelvo.db"), &clock_);
    ASSERT_TRUE(st) << st.error().text();
    st_ = std::move(*st);
    record::Task parent;
    parent.brief = "b";
    parent.type = "pipeline";
    parent.pipeline = "execute-review";
    auto id = st_->CreateTask(ctx_, parent);
    ASSERT_TRUE(id);
    parent_ = *id;
    record::Task draft;
    draft.type = "execute";
    auto d = st_->CreateTask(ctx_, draft);
    ASSERT_TRUE(d);
    draft_ = *d;
    ASSERT_TRUE(st_->StartPipeline(ctx_, parent_, "execute-review"));
    ASSERT_TRUE(st_->SetDraftTask(ctx_, parent_, draft_));
    // Failing the draft is what makes Retry's expectation that the draft is "failed" hold.
    ASSERT_TRUE(st_->FailTask(ctx_, draft_, "boom"));
  }

  // A retry of the failed draft, decided on the current state.
  Store::PipelineStep Retry(std::string_view caps = "can-execute") {
    Store::PipelineStep step;
    step.parent_task = parent_;
    step.expect_draft = draft_;
    step.expect_task_status.emplace_back(draft_, "failed");
    record::Task t;
    // The id is chosen here so that draft_task can name the retry before it is inserted and the
    // test can look it up afterwards.
    t.id = genID();
    t.type = "execute";
    // The "refused capability" case expects "can-code" to be rejected by the task checks that run
    // before the transaction.
    t.required_caps = record::StrList({std::string(caps)});
    step.create.push_back({t, "re-run failed draft for \"" + parent_ + "\""});
    step.draft_task = t.id;
    step.add_attempts = 1;
    return step;
  }

  base::Context ctx_;
  ScratchDir dir_;
  base::FakeClock clock_{base::FromUnix(1700000000)};
  // Members are destroyed in reverse order, so the store closes before the clock and the scratch
  // directory go away.
  std::unique_ptr<Store> st_;
  std::string parent_, draft_;
};

// The expected attempts of 1 comes from add_attempts on a row that starts at 0. The single
// task.created event shows that the retry's insert also wrote its event.
TEST_F(PipelineStepTest, AppliesEveryWriteTogether) {
  Store::PipelineStep step = Retry();
  const std::string retry = step.create[0].task.id;
  auto r = st_->ApplyPipelineStep(ctx_, step);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->applied);
  auto p = st_->PipelineFor(ctx_, parent_);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->draft_task, retry);
  EXPECT_EQ(p->attempts, 1);
  auto t = st_->GetTask(ctx_, retry);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->status, "queued");
  EXPECT_EQ(t->project, "default");
  EXPECT_THAT(
      testing::Rows(dir_.File("kelvo.db"),
                    "SELECT kind FROM events WHERE task_id = '" + retry + "'"),
      ElementsAre("task.created"));
}

// An empty error string marks a guard miss, which returns success with applied false. A non-empty
// one is a substring the failure text must contain. Either way the dump must not change.
TEST_F(PipelineStepTest, AGuardMissOrAFailureWritesNothing) {
  struct Case {
    const char* name;
    std::function<void(Store::PipelineStep&)> change;
    const char* error;  // "" for a guard miss
  };
  const Case cases[] = {
      {"draft moved on",
       [](Store::PipelineStep& s) { s.expect_draft = "other"; }, ""},
      {"review opened", [](Store::PipelineStep& s) { s.expect_review = "r"; },
       ""},
      {"stage status changed",
       [](Store::PipelineStep& s) { s.expect_task_status[0].second = "done"; },
       ""},
      {"refused capability",
       [](Store::PipelineStep& s) {
         s.create[0].task.required_caps = record::StrList({"can-code"});
       },
       "re-run failed draft for"},
      {"failing insert after the first",
       [](Store::PipelineStep& s) {
         // The copy keeps the first task's id, so the second insert fails after the first has
         // already run inside the transaction. The unchanged dump shows the first insert did not
         // persist.
         record::Task dup = s.create[0].task;
         s.create.push_back({dup, "create review for \"x\""});
       },
       "create review for \"x\": create task: "},
      {"unknown task status target",
       [](Store::PipelineStep& s) {
         // No task has the id "nope", so its update touches no row and the whole step fails.
         s.task_status.emplace_back("nope", "blocked");
       },
       "apply pipeline step"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Because no case writes anything, every case starts from the fixture's state.
    const std::string before = Dump(dir_.File("kelvo.db"));
    Store::PipelineStep step = Retry();
    c.change(step);
    auto r = st_->ApplyPipelineStep(ctx_, step);
    if (*c.error) {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().text(), HasSubstr(c.error));
    } else {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_FALSE(r->applied);
    }
    EXPECT_EQ(Dump(dir_.File("kelvo.db")), before);
  }
}

// The parent is completed by hand first, so the kFail update matches no row. The parent keeps its
// result, while the pipeline's own status still becomes "failed".
TEST_F(PipelineStepTest, EndingTheParent) {
  // A done parent is not failed, but the pipeline still is.
  ASSERT_TRUE(st_->CompleteTask(ctx_, parent_, "merged by hand"));
  Store::PipelineStep step;
  step.parent_task = parent_;
  step.expect_draft = draft_;
  step.parent_end = Store::ParentEnd::kFail;
  step.parent_result = "execute stage failed after max attempts";
  step.status = "failed";
  auto r = st_->ApplyPipelineStep(ctx_, step);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->applied);
  EXPECT_TRUE(r->parent_was_terminal);
  EXPECT_EQ(st_->GetTask(ctx_, parent_)->status, "done");
  EXPECT_EQ(st_->GetTask(ctx_, parent_)->result_ref, "merged by hand");
  EXPECT_EQ(st_->PipelineFor(ctx_, parent_)->status, "failed");
  // A pipeline that is no longer active takes no step.
  auto again = st_->ApplyPipelineStep(ctx_, step);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->applied);
}

// Only parent_ and `second` are queued pipeline parents under a listed template. `plain` has no
// pipeline, and "recurring:x" is not in the list.
TEST_F(PipelineStepTest, QueuedParentsOnly) {
  record::Task plain;
  plain.type = "execute";
  ASSERT_TRUE(st_->CreateTask(ctx_, plain));
  record::Task other;
  other.type = "pipeline";
  other.pipeline = "recurring:x";
  ASSERT_TRUE(st_->CreateTask(ctx_, other));
  record::Task second;
  second.type = "pipeline";
  second.pipeline = "draft-review";
  second.priority = 1;
  auto id = st_->CreateTask(ctx_, second);
  ASSERT_TRUE(id);
  auto got =
      st_->QueuedPipelineParents(ctx_, {"execute-review", "draft-review"});
  ASSERT_TRUE(got) << got.error().text();
  std::vector<std::string> ids;
  for (const auto& t : *got) ids.push_back(t.id);
  EXPECT_THAT(ids, ElementsAre(parent_, *id));  // priority 0, then 1
}

TEST_F(PipelineStepTest, ALandTaskIsMadeOnceByItsMarker) {
  // An approval with its land task; the marker is looked for inside the
  // transaction.
  auto approval = [&] {
    Store::PipelineStep step;
    step.parent_task = parent_;
    step.expect_draft = draft_;
    step.status = "approved";
    step.land_marker = "land-parent=" + parent_;
    record::Task land;
    land.id = genID();
    land.type = "land";
    land.brief = "land it";
    land.context_refs = record::StrList({"x=1", "land-parent=" + parent_});
    step.create.push_back({land, "create land task"});
    return step;
  };
  auto lands = [&] {
    size_t n = 0;
    auto all = st_->ListTasks(ctx_, {});
    EXPECT_TRUE(all);
    if (!all) return n;
    for (const auto& t : *all) n += t.type == "land";
    return n;
  };
  // Not a land task, or a marker that only starts the same: no match.
  record::Task other;
  other.type = "execute";
  other.context_refs = record::StrList({"land-parent=" + parent_});
  ASSERT_TRUE(st_->CreateTask(ctx_, other));
  record::Task longer;
  longer.type = "land";
  longer.context_refs = record::StrList({"land-parent=" + parent_ + "0"});
  ASSERT_TRUE(st_->CreateTask(ctx_, longer));

  auto r = st_->ApplyPipelineStep(ctx_, approval());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->applied);
  EXPECT_FALSE(r->land_task_existed);
  // Two land tasks exist: `longer` and the one this step created.
  EXPECT_EQ(lands(), 2u);
  EXPECT_EQ(st_->PipelineFor(ctx_, parent_)->status, "approved");

  // Once more on an active row: the land task exists, the rest applies.
  ASSERT_TRUE(st_->SetPipelineStatus(ctx_, parent_, "active"));
  r = st_->ApplyPipelineStep(ctx_, approval());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->applied);
  EXPECT_TRUE(r->land_task_existed);
  EXPECT_EQ(lands(), 2u);
  EXPECT_EQ(st_->PipelineFor(ctx_, parent_)->status, "approved");
}

}  // namespace
}  // namespace kelvo::store
