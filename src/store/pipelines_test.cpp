/*
 * Exercises the pipeline store, and the landing and cancelling of pipelines, against the
 * TaskStoreTest fixture. That fixture supplies a settable clock starting at kT0, row helpers such
 * as Count, One, Seed, Status and Ref, and RunSql for raw edits behind the store's back. Failure
 * paths take a Dump of the database before the call and compare it afterwards, to prove nothing
 * was written. The concurrency cases share one store across eight threads, and check that
 * single-statement updates and the land's status check hold under contention.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/format.h"
#include "store/task_test_fixture.h"

namespace kelvo::store {
namespace {

using testing::Dump;
using testing::RunSql;
using PipelinesTest = testing::TaskStoreTest;

// The second start comes five seconds later with another template. Because it is ignored, template
// and updated keep their first values.
TEST_F(PipelinesTest, StartIsFirstWriteWins) {
  ASSERT_TRUE(store_->StartPipeline(ctx_, "p", "draft-review"));
  clock_.SetUnix(kT0 + 5);
  ASSERT_TRUE(store_->StartPipeline(ctx_, "p", "execute-review"));
  EXPECT_EQ(Count("pipelines"), 1);
  auto p = store_->PipelineFor(ctx_, "p");
  ASSERT_TRUE(p.has_value()) << p.error().text();
  EXPECT_EQ(p->template_name, "draft-review");
  EXPECT_EQ(p->status, "active");
  EXPECT_EQ(p->updated, kT0);
  EXPECT_EQ(p->max_attempts, 0);
  // The stored default subtask list decodes to a present, empty list, not a nil one.
  EXPECT_FALSE(p->subtasks.nil());

  // The miss stays a not-found error through the added prefix.
  auto missing = store_->PipelineFor(ctx_, "q");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotFound(missing.error()));
  EXPECT_EQ(missing.error().text(), "pipeline for \"q\": sql: no rows in result set");
}

// draft1 is listed among the subtasks and is then replaced as draft by draft2. In "other",
// old-draft is replaced but never listed, so only draft1 stays reachable.
TEST_F(PipelinesTest, LookupFromEachTask) {
  ASSERT_TRUE(store_->StartPipeline(ctx_, "parent", "plan-execute"));
  ASSERT_TRUE(store_->SetDraftTask(ctx_, "parent", "draft1"));
  ASSERT_TRUE(store_->SetSubtasks(ctx_, "parent", {"sub1", "sub2", "draft1"}));
  ASSERT_TRUE(store_->SetDraftTask(ctx_, "parent", "draft2"));  // draft1 replaced
  ASSERT_TRUE(store_->SetReviewTask(ctx_, "parent", "review"));
  ASSERT_TRUE(store_->StartPipeline(ctx_, "other", "draft-review"));
  ASSERT_TRUE(store_->SetDraftTask(ctx_, "other", "old-draft"));
  ASSERT_TRUE(store_->SetDraftTask(ctx_, "other", "new-draft"));

  struct Case {
    const char* task;
    const char* want;  // parent, or "" for none
  };
  // Covers every role once. "sub" checks that matching is exact and does not hit sub1 or sub2.
  const Case cases[] = {
      {"parent", "parent"}, {"draft2", "parent"}, {"review", "parent"}, {"sub2", "parent"},
      {"draft1", "parent"},  // a replaced draft, found as a listed subtask
      {"old-draft", ""},     // a replaced draft that is no subtask
      {"new-draft", "other"}, {"sub", ""},  // exact match only
  };
  for (const auto& c : cases) {
    auto got = store_->PipelineByTaskID(ctx_, c.task);
    // An empty want means the lookup must fail as not-found, with the task id in the text.
    if (*c.want == '\0') {
      ASSERT_FALSE(got.has_value()) << c.task;
      EXPECT_TRUE(IsNotFound(got.error()));
      EXPECT_EQ(got.error().text(),
                base::Sprintf("pipeline for task %q: sql: no rows in result set", c.task));
    } else {
      ASSERT_TRUE(got.has_value()) << c.task << ": " << got.error().text();
      EXPECT_EQ(got->parent_task, c.want) << c.task;
    }
  }
  // The role lookup returns the whole row, including the current draft.
  auto by_review = store_->PipelineByReviewTask(ctx_, "review");
  ASSERT_TRUE(by_review.has_value());
  EXPECT_EQ(by_review->draft_task, "draft2");
  // draft1 is found by PipelineByTaskID through the list, but the draft-only lookup misses it.
  auto no_draft = store_->PipelineByDraftTask(ctx_, "draft1");
  ASSERT_FALSE(no_draft.has_value());
  EXPECT_EQ(no_draft.error().text(),
            "pipeline by draft task \"draft1\": sql: no rows in result set");
}

// The list '[1]' does not decode as a StrList. Because that row comes first among undecodable
// rows, a lookup of the unrelated task "sub" fails with the scan error instead of not-found.
TEST_F(PipelinesTest, SubtaskScanReportsUndecodableRow) {
  ASSERT_TRUE(store_->StartPipeline(ctx_, "p", "plan-execute"));
  RunSql(path(), "UPDATE pipelines SET subtasks = '[1]'");
  auto got = store_->PipelineByTaskID(ctx_, "sub");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().text().starts_with("scan pipeline for subtask: unmarshal StrList: "))
      << got.error().text();
}

// Another writer may store a subtask list as bytes: it reads as the text it
// holds, so "[]" lists nothing and fails no lookup of other tasks.
TEST_F(PipelinesTest, SubtasksStoredAsBytesReadAsText) {
  // Three lists stored as blobs: "[]", zero bytes, and a two-item list.
  RunSql(path(),
         "INSERT INTO pipelines (parent_task, template, subtasks) VALUES "
         "('empty', 'plan-execute', CAST('[]' AS BLOB)), "
         "('nothing', 'plan-execute', x''), "
         "('listing', 'plan-execute', CAST('[\"s1\",\"s2\"]' AS BLOB));");
  struct Case {
    const char* task;
    const char* want;  // parent, or "" for none
  };
  // "plain" matches nothing. "s2" is found through the listing row's blob list. "empty" and
  // "nothing" are found as parents, which shows their blob lists decode.
  const Case cases[] = {
      {"plain", ""}, {"s2", "listing"}, {"empty", "empty"}, {"nothing", "nothing"}};
  for (const auto& c : cases) {
    auto got = store_->PipelineByTaskID(ctx_, c.task);
    if (*c.want == '\0') {
      ASSERT_FALSE(got.has_value()) << c.task << " found " << got->parent_task;
      EXPECT_TRUE(IsNotFound(got.error())) << got.error().text();
    } else {
      ASSERT_TRUE(got.has_value()) << c.task << ": " << got.error().text();
      EXPECT_EQ(got->parent_task, c.want) << c.task;
    }
  }
  // The blob holds the same list the text form would.
  auto listing = store_->PipelineFor(ctx_, "listing");
  ASSERT_TRUE(listing.has_value()) << listing.error().text();
  EXPECT_EQ(listing->subtasks, (StrList{"s1", "s2"}));

  // Bytes that do not decode still fail the scan that reaches them.
  RunSql(path(),
         "UPDATE pipelines SET subtasks = CAST('[1]' AS BLOB) WHERE parent_task = 'empty'");
  auto bad = store_->PipelineByTaskID(ctx_, "plain");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().text().starts_with("scan pipeline for subtask: unmarshal StrList: "))
      << bad.error().text();
}

// The clock moves to kT0 + 7 before the setters, so updated must show the last write's time.
TEST_F(PipelinesTest, Setters) {
  ASSERT_TRUE(store_->StartPipeline(ctx_, "p", "execute-review"));
  clock_.SetUnix(kT0 + 7);
  // A verdict needs a draft task.
  auto early = store_->SetDraftVerdict(ctx_, "p", true, "x");
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().text(), "set draft verdict for \"p\": sql: no rows in result set");
  EXPECT_EQ(One("SELECT draft_verdict FROM pipelines"), "");

  ASSERT_TRUE(store_->SetDraftTask(ctx_, "p", "d"));
  ASSERT_TRUE(store_->SetReviewTask(ctx_, "p", "r"));
  // An empty id is stored, not skipped.
  ASSERT_TRUE(store_->SetReviewTask(ctx_, "p", ""));  // cleared, not ignored
  ASSERT_TRUE(store_->SetPipelineTemplate(ctx_, "p", "plan-execute-shared"));
  ASSERT_TRUE(store_->SetReviewStage(ctx_, "p", 2));
  ASSERT_TRUE(store_->SetPipelineStatus(ctx_, "p", "whatever"));
  ASSERT_TRUE(store_->SetDraftVerdict(ctx_, "p", true, "ok\nline two"));
  ASSERT_TRUE(store_->IncrementContinuations(ctx_, "p"));
  auto p = store_->PipelineFor(ctx_, "p");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->draft_task, "d");
  EXPECT_EQ(p->review_task, "");
  EXPECT_EQ(p->template_name, "plan-execute-shared");
  EXPECT_EQ(p->review_stage, 2);
  EXPECT_EQ(p->status, "whatever");
  EXPECT_EQ(p->draft_verdict, "passed:ok\nline two");
  EXPECT_EQ(p->continuations, 1);
  EXPECT_EQ(p->updated, kT0 + 7);
  ASSERT_TRUE(store_->SetDraftVerdict(ctx_, "p", false, "3 tests"));
  EXPECT_EQ(One("SELECT draft_verdict FROM pipelines"), "failed:3 tests");
  // An empty list is stored as the text "[]".
  ASSERT_TRUE(store_->SetSubtasks(ctx_, "p", {}));
  EXPECT_EQ(One("SELECT subtasks FROM pipelines"), "[]");

  // The free-form status makes the pipeline listable by that status and drops it from
  // ActivePipelines.
  auto listed = store_->PipelinesByStatus(ctx_, "whatever");
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->size(), 1u);
  auto active = store_->ActivePipelines(ctx_);
  ASSERT_TRUE(active.has_value());
  EXPECT_TRUE(active->empty());

  // An unknown parent: the no-rows text of each setter, nothing written.
  const std::string before = Dump(path());
  struct Case {
    base::Status st;
    const char* want;
  };
  const Case cases[] = {
      {store_->SetDraftTask(ctx_, "q", "d"), "set pipeline draft_task for \"q\""},
      {store_->SetReviewTask(ctx_, "q", "r"), "set pipeline review_task for \"q\""},
      {store_->SetPipelineTemplate(ctx_, "q", "t"), "set pipeline template for \"q\""},
      {store_->SetReviewStage(ctx_, "q", 1), "set pipeline review_stage for \"q\""},
      {store_->SetPipelineStatus(ctx_, "q", "done"), "set pipeline status for \"q\""},
      {store_->SetDraftVerdict(ctx_, "q", true, ""), "set draft verdict for \"q\""},
      {store_->IncrementAttempts(ctx_, "q"), "increment pipeline attempts for \"q\""},
      {store_->IncrementContinuations(ctx_, "q"), "increment pipeline continuations for \"q\""},
      {store_->SetSubtasks(ctx_, "q", {"a"}), "set pipeline subtasks for \"q\""},
      {store_->SetTaskStatus(ctx_, "q", "done"), "set task status for \"q\""},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.st.has_value()) << c.want;
    EXPECT_TRUE(IsNotFound(c.st.error())) << c.want;
    EXPECT_EQ(c.st.error().text(), std::string(c.want) + ": sql: no rows in result set");
  }
  EXPECT_EQ(Dump(path()), before);
}

// Eight threads each add one attempt. None may be lost, and AttemptsUsed must read 9 once attempts
// is 8.
TEST_F(PipelinesTest, ConcurrentIncrementsAllCount) {
  ASSERT_TRUE(store_->StartPipeline(ctx_, "p", "execute-review"));
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([this] { EXPECT_TRUE(store_->IncrementAttempts(ctx_, "p")); });
  }
  for (auto& t : threads) t.join();
  auto p = store_->PipelineFor(ctx_, "p");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->attempts, 8);
  EXPECT_EQ(p->AttemptsUsed(), 9);
}

// Each test builds one parent task, its pipeline, and a finished draft task, then sets the
// pipeline status directly.
class LandCancelTest : public testing::TaskStoreTest {
 protected:
  // A parent with the given status under a pipeline with the given status,
  // its draft done with `draft_ref` ("" for no draft row at all).
  void Make(const std::string& parent_status, const std::string& pipeline_status,
            const std::string& draft_ref = "branch=b committed=true passed=true") {
    Seed("parent", parent_status);
    ASSERT_TRUE(store_->StartPipeline(ctx_, "parent", "execute-review"));
    ASSERT_TRUE(store_->SetDraftTask(ctx_, "parent", "draft"));
    // With an empty draft_ref the pipeline still names "draft", but no task row exists for it.
    if (!draft_ref.empty()) Seed("draft", "done", draft_ref);
    ASSERT_TRUE(store_->SetPipelineStatus(ctx_, "parent", pipeline_status));
  }
  // Reads the one pipelines row these tests create.
  std::string PipelineStatus() { return One("SELECT status FROM pipelines"); }
};

// Landing returns the draft's ref and copies it to the parent. It marks both the parent and the
// pipeline done, and logs a task.completed event whose data is that ref.
TEST_F(LandCancelTest, LandApproved) {
  Make("blocked", "approved");
  auto ref = store_->LandPipeline(ctx_, "parent");
  ASSERT_TRUE(ref.has_value()) << ref.error().text();
  EXPECT_EQ(*ref, "branch=b committed=true passed=true");
  EXPECT_EQ(Status("parent"), "done");
  EXPECT_EQ(Ref("parent"), *ref);
  EXPECT_EQ(PipelineStatus(), "done");
  EXPECT_EQ(One("SELECT data FROM events WHERE kind = 'task.completed' AND task_id = 'parent'"),
            *ref);

  // Landing again is refused by the status, and writes nothing.
  const std::string before = Dump(path());
  auto again = store_->LandPipeline(ctx_, "parent");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(),
            "pipeline for \"parent\" is \"done\", not approved — nothing to land");
  EXPECT_EQ(Dump(path()), before);
}

// An active pipeline is refused with the status in the text, and an unknown parent is not-found.
TEST_F(LandCancelTest, LandRefusalsAndMissingDraft) {
  Make("blocked", "active");
  const std::string before = Dump(path());
  auto active = store_->LandPipeline(ctx_, "parent");
  ASSERT_FALSE(active.has_value());
  EXPECT_EQ(active.error().text(),
            "pipeline for \"parent\" is \"active\", not approved — nothing to land");
  EXPECT_EQ(Dump(path()), before);

  auto unknown = store_->LandPipeline(ctx_, "nope");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(IsNotFound(unknown.error()));

  // With the draft row removed and the pipeline approved, the land still succeeds and returns an
  // empty ref.
  RunSql(path(), "DELETE FROM tasks WHERE id = 'draft'; UPDATE pipelines SET status = 'approved'");
  auto ref = store_->LandPipeline(ctx_, "parent");
  ASSERT_TRUE(ref.has_value()) << ref.error().text();
  EXPECT_EQ(*ref, "");
  EXPECT_EQ(Status("parent"), "done");
  EXPECT_EQ(PipelineStatus(), "done");
}

// A landing that cannot finish leaves neither the parent completed nor the
// pipeline done, so it can be retried.
TEST_F(LandCancelTest, LandIsAllOrNothing) {
  Make("blocked", "approved");
  // The trigger makes every event insert abort with "log is full".
  RunSql(path(),
         "CREATE TRIGGER no_events BEFORE INSERT ON events BEGIN "
         "SELECT RAISE(ABORT, 'log is full'); END");
  const std::string before = Dump(path());
  auto ref = store_->LandPipeline(ctx_, "parent");
  ASSERT_FALSE(ref.has_value());
  // The failure surfaces at the event append inside completing the parent. The unchanged Dump
  // shows the earlier writes were undone with it.
  EXPECT_EQ(ref.error().text(), "complete parent \"parent\": append event: log is full");
  EXPECT_EQ(Dump(path()), before);
  RunSql(path(), "DROP TRIGGER no_events");
  // Once the trigger is gone, the same land succeeds, since nothing was left half done.
  EXPECT_TRUE(store_->LandPipeline(ctx_, "parent").has_value());
}

TEST_F(LandCancelTest, ConcurrentLandsOneWins) {
  Make("blocked", "approved");
  constexpr int kThreads = 8;
  std::atomic<int> won{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // A thread counts as refused only on the not-approved text, so any other error would break the
    // sum below.
    threads.emplace_back([&] {
      auto ref = store_->LandPipeline(ctx_, "parent");
      if (ref) {
        ++won;
      } else if (ref.error().text().find("not approved — nothing to land") != std::string::npos) {
        ++refused;
      }
    });
  }
  for (auto& t : threads) t.join();
  // Exactly one land wins, the other seven are refused, and a single completion event is written.
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(refused.load(), kThreads - 1);
  EXPECT_EQ(Count("events WHERE kind = 'task.completed'"), 1);
}

TEST_F(LandCancelTest, Cancel) {
  struct Case {
    std::string parent_status, pipeline_status;
    std::string want_previous;   // "" when the cancel fails
    std::string want_parent;     // parent status afterwards
    std::string want_pipeline;   // pipeline status afterwards
  };
  // Open parents (blocked, queued, claimed) become done. Failed and done parents keep their
  // status. A pipeline that is already cancelled is cancelled again without touching its blocked
  // parent. Only a done pipeline is refused. Each success returns the pipeline's previous status.
  const Case cases[] = {
      {"blocked", "active", "active", "done", "cancelled"},
      {"queued", "approved", "approved", "done", "cancelled"},
      {"claimed", "active", "active", "done", "cancelled"},
      {"failed", "failed", "failed", "failed", "cancelled"},
      {"done", "odd-word", "odd-word", "done", "cancelled"},
      {"blocked", "cancelled", "cancelled", "blocked", "cancelled"},
      {"done", "done", "", "done", "done"},
  };
  for (const auto& c : cases) {
    // Every case starts from empty tasks and pipelines tables.
    RunSql(path(), "DELETE FROM tasks; DELETE FROM pipelines;");
    Make(c.parent_status, c.pipeline_status);
    const int64_t events = Count("events");
    const std::string label = c.parent_status + "/" + c.pipeline_status;
    auto got = store_->CancelPipeline(ctx_, "parent");
    if (c.want_previous.empty()) {
      ASSERT_FALSE(got.has_value()) << label;
      EXPECT_TRUE(base::Is(got.error(), record::ErrPipelineAlreadyDone)) << label;
      EXPECT_EQ(got.error().text(),
                "pipeline \"parent\" is already done — cannot cancel completed work: "
                "pipeline is already done");
    } else {
      ASSERT_TRUE(got.has_value()) << label << ": " << got.error().text();
      EXPECT_EQ(*got, c.want_previous) << label;
    }
    EXPECT_EQ(Status("parent"), c.want_parent) << label;
    EXPECT_EQ(PipelineStatus(), c.want_pipeline) << label;
    // Cancelling appends no event in any case.
    EXPECT_EQ(Count("events"), events) << label;  // no task event
  }

  // A parent that does not exist is left alone.
  RunSql(path(), "DELETE FROM tasks; DELETE FROM pipelines;");
  // A pipeline whose parent task row does not exist still cancels, and returns "active".
  ASSERT_TRUE(store_->StartPipeline(ctx_, "ghost", "execute-review"));
  auto ghost = store_->CancelPipeline(ctx_, "ghost");
  ASSERT_TRUE(ghost.has_value());
  EXPECT_EQ(*ghost, "active");

  auto unknown = store_->CancelPipeline(ctx_, "nope");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(IsNotFound(unknown.error()));
}

// The parent's update failing is reported, and the pipeline is not left
// cancelled above a still-open parent.
TEST_F(LandCancelTest, CancelParentFailureIsAnError) {
  Make("blocked", "active");
  // The trigger makes every update of tasks abort.
  RunSql(path(),
         "CREATE TRIGGER frozen BEFORE UPDATE ON tasks BEGIN "
         "SELECT RAISE(ABORT, 'tasks are frozen'); END");
  const std::string before = Dump(path());
  auto got = store_->CancelPipeline(ctx_, "parent");
  ASSERT_FALSE(got.has_value());
  // The error carries SetTaskStatus's wording. The unchanged Dump shows the pipeline's cancel was
  // undone with it.
  EXPECT_EQ(got.error().text(), "set task status: tasks are frozen");
  EXPECT_EQ(Dump(path()), before);
  EXPECT_EQ(PipelineStatus(), "active");
}

}  // namespace
}  // namespace kelvo::store
