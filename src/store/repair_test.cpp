/*
 * Tests RepairStrandedResultRef, which rewrites a finished draft's result ref when its parent task
 * and pipeline were failed for naming nothing reviewable, and puts the parent back to work. Strand
 * builds that state. The tests then check the full repair, a draft that is no longer done, and the
 * refusals. Dump snapshots show that every refusal, and a failure in a later step, leaves the
 * database exactly as it was.
 */
#include <gtest/gtest.h>

#include "base/format.h"
#include "store/task_test_fixture.h"

namespace kelvo::store {
namespace {

using testing::Dump;
using testing::RunSql;

class RepairTest : public testing::TaskStoreTest {
 protected:
  // A pipeline whose parent the reactor failed because the draft named
  // nothing reviewable.
  void Strand(const std::string& parent_ref = "no review opened: ref names no branch",
              const std::string& parent_status = "failed") {
    // The parent carries the given status and ref. The draft is done with free text that names no
    // branch.
    Seed("parent", parent_status, parent_ref);
    Seed("draft", "done", "free text");
    // A pipeline is started for the parent, the draft is recorded as its draft, and the pipeline
    // is marked failed.
    ASSERT_TRUE(store_->StartPipeline(ctx_, "parent", "execute-review"));
    ASSERT_TRUE(store_->SetDraftTask(ctx_, "parent", "draft"));
    ASSERT_TRUE(store_->SetPipelineStatus(ctx_, "parent", "failed"));
  }
};

TEST_F(RepairTest, ReopensStrandedPipeline) {
  Strand();
  // The clock is moved so that the pipeline's reactivation stamp reads kT0 + 60.
  clock_.SetUnix(kT0 + 60);
  ASSERT_TRUE(store_->RepairStrandedResultRef(ctx_, "draft", "branch=fix passed=true", "ops",
                                              "draft pushed late"));
  // After the repair, the draft's ref is replaced, and the parent is "blocked" with its ref
  // cleared. The pipeline is "active" again.
  EXPECT_EQ(Ref("draft"), "branch=fix passed=true");
  EXPECT_EQ(Status("parent"), "blocked");
  EXPECT_EQ(Ref("parent"), "");
  EXPECT_EQ(One("SELECT status || '@' || updated FROM pipelines"),
            base::Sprintf("active@%d", kT0 + 60));
  // The audit event is keyed to the draft, with the repairer as worker_id. Its data holds the
  // reason, the parent id and the new ref in that order.
  EXPECT_EQ(One("SELECT task_id || '|' || worker_id || '|' || data FROM events "
                "WHERE kind = 'task.result_ref_repaired'"),
            "draft|ops|reason=draft pushed late parent=parent newRef=branch=fix passed=true");
}

TEST_F(RepairTest, DraftNotDoneKeepsItsRef) {
  Strand();
  // The draft is moved off "done" with raw SQL, after Strand, so the rest of the strand is
  // unchanged.
  RunSql(path(), "UPDATE tasks SET status = 'claimed' WHERE id = 'draft'");
  ASSERT_TRUE(store_->RepairStrandedResultRef(ctx_, "draft", "branch=x", "ops", "why"));
  // The ref of a draft that is not done is left alone, yet the parent is still reopened.
  EXPECT_EQ(Ref("draft"), "free text");
  EXPECT_EQ(Status("parent"), "blocked");
}

TEST_F(RepairTest, Refusals) {
  // A 100-character ref is shown in the error cut to its first 60 characters plus an ellipsis.
  const std::string long_ref(100, 'x');
  struct Case {
    std::string parent_status, parent_ref, pipeline_status, repaired_by, reason;
    std::string want;
    bool not_stranded;
  };
  // A missing repairer or reason is refused without ErrNotStranded. A done parent, a failed parent
  // with a long ref and a cancelled pipeline are all refused wrapping ErrNotStranded, so callers
  // can tell the two kinds apart with base::Is.
  const Case cases[] = {
      {"failed", "no review opened", "failed", "", "why",
       "repair \"draft\": repairedBy and reason are required — a rewritten write-once field "
       "must say who and why",
       false},
      {"failed", "no review opened", "failed", "ops", "",
       "repair \"draft\": repairedBy and reason are required — a rewritten write-once field "
       "must say who and why",
       false},
      {"done", "branch=b", "done", "ops", "why",
       "repair \"draft\": parent parent is \"done\" with ref \"branch=b\": " +
           record::ErrNotStranded.text(),
       true},
      {"failed", long_ref, "failed", "ops", "why",
       "repair \"draft\": parent parent is \"failed\" with ref \"" + std::string(60, 'x') +
           "…\": " + record::ErrNotStranded.text(),
       true},
      {"failed", "no review opened", "cancelled", "ops", "why",
       "repair \"draft\": pipeline for parent parent is CANCELLED — repairing would silently "
       "reactivate work an operator deliberately stopped (forge #29). Un-cancel it explicitly "
       "first if that is intended: " +
           record::ErrNotStranded.text(),
       true},
  };
  for (const auto& c : cases) {
    // The tables are emptied each round because Strand reuses the fixed ids "parent" and "draft".
    RunSql(path(), "DELETE FROM tasks; DELETE FROM pipelines; DELETE FROM events;");
    Strand(c.parent_ref, c.parent_status);
    // Overrides the "failed" status that Strand set, giving each case its own pipeline status.
    ASSERT_TRUE(store_->SetPipelineStatus(ctx_, "parent", c.pipeline_status));
    const std::string before = Dump(path());
    auto st = store_->RepairStrandedResultRef(ctx_, "draft", "new", c.repaired_by, c.reason);
    ASSERT_FALSE(st.has_value()) << c.want;
    EXPECT_EQ(st.error().text(), c.want);
    // Checks that the ErrNotStranded wrapping matches the case, on top of the exact text.
    EXPECT_EQ(base::Is(st.error(), record::ErrNotStranded), c.not_stranded) << c.want;
    EXPECT_EQ(Dump(path()), before) << c.want;
  }

  // A task that is no pipeline's draft is refused with plain ErrNotStranded, prefixed only by its
  // quoted id.
  auto none = store_->RepairStrandedResultRef(ctx_, "not-a-draft", "new", "ops", "why");
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(base::Is(none.error(), record::ErrNotStranded));
  EXPECT_EQ(none.error().text(), "repair \"not-a-draft\": " + record::ErrNotStranded.text());
}

// A step that fails late undoes the steps before it: nothing of the repair
// stays and no event is appended.
TEST_F(RepairTest, FailingStepRollsBackTheWhole) {
  Strand();
  // The trigger aborts any update of the pipelines table, so only the pipeline-reactivation step
  // can fail.
  RunSql(path(),
         "CREATE TRIGGER frozen BEFORE UPDATE ON pipelines BEGIN "
         "SELECT RAISE(ABORT, 'pipelines are frozen'); END");
  const std::string before = Dump(path());
  auto st = store_->RepairStrandedResultRef(ctx_, "draft", "branch=x", "ops", "why");
  ASSERT_FALSE(st.has_value());
  // The trigger's message is carried inside the "reactivate pipeline" step of the error.
  EXPECT_EQ(st.error().text(), "repair \"draft\": reactivate pipeline: pipelines are frozen");
  EXPECT_EQ(Dump(path()), before);
  // The draft ref and parent status are back to their stranded values, so the writes before the
  // failing step did not stay.
  EXPECT_EQ(Ref("draft"), "free text");
  EXPECT_EQ(Status("parent"), "failed");
}

}  // namespace
}  // namespace kelvo::store
