/*
 * Exercises the task store through a fixture that opens a store on a scratch file with a fake
 * clock and checks outcomes with reads on a second connection. Each test seeds rows through
 * CreateTask or raw SQL, calls one store method, then compares the returned error text, the task
 * row and the events table with expected values. Case tables cover defaults, refusals, the status
 * guard of each operation against each starting status, reference merging, filters and ordering.
 * Threaded tests check that claims and completions serialize through their transactions, and the
 * last test checks the count and unfinished views against full table reads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "base/format.h"
#include "record/capability.h"
#include "store/task_test_fixture.h"

namespace kelvo::store {
namespace {

using testing::Dump;
using testing::RunSql;
using TasksTest = testing::TaskStoreTest;

// Fields left empty get defaults, and the caller's timestamps are replaced by the fake clock's.
TEST_F(TasksTest, CreateFillsDefaultsAndAppendsEvent) {
  record::Task t;
  t.brief = "do it";
  t.type = "execute";
  t.created = 5;  // replaced
  t.updated = 6;
  auto id = store_->CreateTask(ctx_, t);
  ASSERT_TRUE(id.has_value()) << id.error().text();
  // A generated id is 16 characters long.
  EXPECT_EQ(id->size(), 16u);

  auto got = store_->GetTask(ctx_, *id);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->status, "queued");
  EXPECT_EQ(got->project, "default");
  // The fake clock's time, not the 5 and 6 set above.
  EXPECT_EQ(got->created, kT0);
  EXPECT_EQ(got->updated, kT0);
  EXPECT_FALSE(got->required_caps.nil());  // read back as [], never null
  EXPECT_EQ(One("SELECT deps FROM tasks"), "[]");

  auto events = store_->EventsSince(ctx_, 0);
  ASSERT_TRUE(events.has_value());
  ASSERT_EQ(events->size(), 1u);
  // The created event carries the task's type as its data, with no worker.
  EXPECT_EQ((*events)[0].kind, "task.created");
  EXPECT_EQ((*events)[0].task_id, *id);
  EXPECT_EQ((*events)[0].data, "execute");
  EXPECT_EQ((*events)[0].ts, kT0);
}

// Each refusal leaves the task count unchanged, while each allowed case adds exactly one row.
TEST_F(TasksTest, CreateRefusalsStoreNothing) {
  // Marks the project airgap local-only, so only frontier work in airgap is refused.
  RunSql(path(), "INSERT INTO project_policy (project, local_only) VALUES ('airgap', 1)");
  struct Case {
    std::string project;
    record::StrList caps;
    std::string schedule;
    std::string want;  // "" for success
  };
  // Capability names are case-sensitive, a retired name is refused with its replacement named, and
  // an hour of 25 fails the schedule check.
  const Case cases[] = {
      {"airgap", {"frontier"}, "",
       "project \"airgap\" is local-only: frontier-cost work is not permitted"},
      {"airgap", {"can-execute"}, "", ""},
      {"other", {"frontier"}, "", ""},
      {"", {"Can-Execute"}, "", "unknown capability: \"Can-Execute\""},
      {"", {"can-code"}, "", "capability \"can-code\" was retired; use \"can-execute\" instead"},
      {"", {}, "25:00-26:00", "schedule \"25:00-26:00\": \"25:00\": hour must be 00-23"},
  };
  for (const auto& c : cases) {
    record::Task t;
    t.project = c.project;
    t.required_caps = c.caps;
    t.schedule = c.schedule;
    const int64_t before = Count("tasks");
    auto got = store_->CreateTask(ctx_, t);
    if (c.want.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(Count("tasks"), before + 1);
    } else {
      ASSERT_FALSE(got.has_value()) << c.want;
      EXPECT_EQ(got.error().text(), c.want);
      EXPECT_EQ(Count("tasks"), before);
    }
  }
  record::Task bad;
  bad.required_caps = {"nope"};
  auto err = store_->CreateTask(ctx_, bad);
  ASSERT_FALSE(err.has_value());
  // The unknown-capability error wraps its sentinel, so it can be matched without comparing the
  // text.
  EXPECT_TRUE(base::Is(err.error(), record::ErrUnknownCapability));
}

// A duplicate id fails at the insert, and a failing event append rolls back its task row.
TEST_F(TasksTest, CreateIsOneTransactionWithItsEvent) {
  Seed("dup", "queued");
  record::Task t;
  t.id = "dup";
  // Reusing the seeded id fails at the insert, before any event, so only the seed's event exists.
  auto again = store_->CreateTask(ctx_, t);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().text().starts_with("create task: ")) << again.error().text();
  EXPECT_EQ(Count("events"), 1);

  // A failing append leaves no task behind, so a retry cannot duplicate it.
  RunSql(path(),
         "CREATE TRIGGER no_events BEFORE INSERT ON events BEGIN "
         "SELECT RAISE(ABORT, 'events are read-only'); END");
  // A generated id avoids the duplicate, so the only failure left is the trigger on events.
  t.id = "";
  auto failed = store_->CreateTask(ctx_, t);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().text().starts_with("append event: ")) << failed.error().text();
  // Still only the seeded task: the row inserted before the failed append was rolled back.
  EXPECT_EQ(Count("tasks"), 1);
}

// Every guarded transition against every starting status.
TEST_F(TasksTest, StatusGuards) {
  // kOk means success; the others name the error each refusal must carry.
  enum Want { kOk, kNoRows, kAlreadyCompleted, kTerminal };
  using Op = std::function<base::Status(Store&, const base::Context&, const std::string&)>;
  struct OpCase {
    const char* name;
    Op op;
    const char* done_status;  // status after a success
  };
  const OpCase ops[] = {
      {"complete",
       [](Store& s, const base::Context& c, const std::string& id) {
         return s.CompleteTask(c, id, "new");
       },
       "done"},
      {"complete-once",
       [](Store& s, const base::Context& c, const std::string& id) {
         return s.CompleteTaskOnce(c, id, "new");
       },
       "done"},
      {"fail",
       [](Store& s, const base::Context& c, const std::string& id) {
         return s.FailTask(c, id, "new");
       },
       "failed"},
      {"claim",
       [](Store& s, const base::Context& c, const std::string& id) {
         return s.ClaimTaskAsWithTier(c, id, "w1", 90);
       },
       "claimed"},
  };
  // Every op runs against every status, and each row of the table that follows gives op o's result
  // against status s. Claim succeeds only from queued; complete-once refuses done; fail refuses
  // done; every op on a missing task is not found.
  const char* statuses[] = {"queued", "claimed", "blocked", "done", "failed", ""};
  // Rows: ops; columns: statuses ("" is a task that does not exist).
  const Want want[4][6] = {
      {kOk, kOk, kOk, kOk, kOk, kNoRows},
      {kOk, kOk, kOk, kAlreadyCompleted, kOk, kNoRows},
      {kOk, kOk, kOk, kTerminal, kOk, kNoRows},
      {kOk, kNoRows, kNoRows, kNoRows, kNoRows, kNoRows},
  };
  // A fresh id per pair keeps each case on its own task.
  int n = 0;
  for (int o = 0; o < 4; ++o) {
    for (int s = 0; s < 6; ++s) {
      const std::string id = base::Sprintf("t%d", n++);
      const std::string status = statuses[s];
      // The empty status seeds nothing, so the op runs against an id that does not exist.
      if (!status.empty()) Seed(id, status, "old");
      const int64_t events = Count("events");
      auto st = ops[o].op(*store_, ctx_, id);
      const std::string label = std::string(ops[o].name) + " on " + (status.empty() ? "missing" : status);
      if (want[o][s] == kOk) {
        ASSERT_TRUE(st.has_value()) << label << ": " << st.error().text();
        EXPECT_EQ(Status(id), ops[o].done_status) << label;
        EXPECT_EQ(Count("events"), events + 1) << label;
        continue;
      }
      ASSERT_FALSE(st.has_value()) << label;
      EXPECT_EQ(Count("events"), events) << label;
      // A refusal leaves the status unchanged, and a missing task still has no row.
      EXPECT_EQ(Status(id), status.empty() ? "<none>" : status) << label;
      if (!status.empty()) {
        // The reference "old" proves that a refused op wrote nothing.
        EXPECT_EQ(Ref(id), "old") << label;
      }
      switch (want[o][s]) {
        case kNoRows:
          // Covers missing tasks and claims on any status other than queued.
          EXPECT_TRUE(IsNotFound(st.error())) << label << ": " << st.error().text();
          break;
        case kAlreadyCompleted:
          EXPECT_TRUE(base::Is(st.error(), record::ErrTaskAlreadyCompleted)) << label;
          EXPECT_EQ(st.error().text(),
                    base::Sprintf("complete task once %q: task already completed", id));
          break;
        case kTerminal:
          EXPECT_TRUE(base::Is(st.error(), record::ErrTaskTerminal)) << label;
          EXPECT_EQ(st.error().text(),
                    base::Sprintf("fail task %q: task is already in a terminal state", id));
          break;
        case kOk:
          break;
      }
    }
  }
}

// Failing twice is allowed because only done is guarded, and a failed task can still be completed
// once.
TEST_F(TasksTest, FailAgainReplacesReasonAndCompleteRevivesFailed) {
  Seed("t", "queued", "branch=b passed=true");
  ASSERT_TRUE(store_->FailTask(ctx_, "t", "first"));
  ASSERT_TRUE(store_->FailTask(ctx_, "t", "second"));
  // The second reason replaces the first, with no merge.
  EXPECT_EQ(Ref("t"), "second");  // no merge for a reason
  EXPECT_EQ(Count("events WHERE kind = 'task.failed'"), 2);
  ASSERT_TRUE(store_->CompleteTaskOnce(ctx_, "t", "fixed"));
  EXPECT_EQ(Status("t"), "done");
  // The free-text reason is replaced by the incoming reference rather than merged.
  EXPECT_EQ(Ref("t"), "fixed");
}

// Each case runs through both completion paths, and the event data must equal the stored
// reference.
TEST_F(TasksTest, CompletionMergesResultRef) {
  const std::string line = "branch=b committed=true passed=true";
  struct Case {
    std::string existing, incoming, want;
  };
  // Per the cases: a free-text note is appended after " | note: " with each CR and LF turned into
  // a space; whitespace alone keeps the existing line; a key=value line replaces it; stored free
  // text is replaced.
  const Case cases[] = {
      {line, "done\r\nall tests green", line + " | note: done  all tests green"},
      {line, " \t\r\n", line},
      {line, "branch=c committed=false", "branch=c committed=false"},
      {"free text", "replacement", "replacement"},
  };
  int n = 0;
  for (bool once : {false, true}) {
    for (const auto& c : cases) {
      const std::string id = base::Sprintf("m%d", n++);
      Seed(id, "claimed", c.existing);
      auto st = once ? store_->CompleteTaskOnce(ctx_, id, c.incoming)
                     : store_->CompleteTask(ctx_, id, c.incoming);
      ASSERT_TRUE(st.has_value()) << st.error().text();
      EXPECT_EQ(Ref(id), c.want);
      EXPECT_EQ(One("SELECT data FROM events WHERE kind = 'task.completed' AND task_id = '" + id +
                    "'"),
                c.want);
    }
  }
  // A completed task completed again merges anew.
  ASSERT_TRUE(store_->CompleteTask(ctx_, "m0", "later"));
  // m0 is done, and completing it again without once merges one more note onto the earlier result.
  EXPECT_EQ(Ref("m0"), line + " | note: done  all tests green | note: later");
}

// Concurrent free-text completions of one task: each merge reads the
// reference the previous one stored, so no note is lost.
TEST_F(TasksTest, ConcurrentCompletionsKeepEveryNote) {
  // Eight completions race on one task; each merge must see the reference stored by the previous
  // one.
  Seed("t", "claimed", "branch=b passed=true");
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([this, i] {
      auto st = store_->CompleteTask(ctx_, "t", base::Sprintf("note%d", i));
      EXPECT_TRUE(st.has_value()) << st.error().text();
    });
  }
  for (auto& t : threads) t.join();
  const std::string ref = Ref("t");
  for (int i = 0; i < kThreads; ++i) {
    // Every note must survive; a lost read-merge-write would drop at least one.
    EXPECT_NE(ref.find(base::Sprintf(" | note: note%d", i)), std::string::npos) << ref;
  }
}

// Tier checks against complexity, the queued-only guard and a missing task each give their own
// error.
TEST_F(TasksTest, ClaimByHandTier) {
  Seed("hard", "queued", "", 45);
  Seed("easy", "queued", "", 0);
  // Old and not tier-strict: the claim poll's grace does not apply here.
  clock_.SetUnix(kT0 + 86400);
  // Tier 20 is below the complexity of 45.
  auto below = store_->ClaimTaskAsWithTier(ctx_, "hard", "w1", 20);
  ASSERT_FALSE(below.has_value());
  EXPECT_TRUE(base::Is(below.error(), record::ErrClaimantBelowTier));
  // The sentinel is returned bare, with no "claim task" prefix.
  EXPECT_EQ(below.error().text(), record::ErrClaimantBelowTier.text());  // bare, not wrapped
  EXPECT_EQ(Status("hard"), "queued");
  // A tier equal to the complexity is enough.
  EXPECT_TRUE(store_->ClaimTaskAsWithTier(ctx_, "hard", "w1", 45));

  ASSERT_TRUE(store_->ClaimTaskAsWithTier(ctx_, "easy", "w1", 0));
  // The task is already claimed, so the queued guard matches no row even for tier 90.
  auto second = store_->ClaimTaskAsWithTier(ctx_, "easy", "w2", 90);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(IsNotFound(second.error()));
  EXPECT_EQ(second.error().text(), "claim task \"easy\": sql: no rows in result set");
  auto t = store_->GetTask(ctx_, "easy");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->assigned_worker, "w1");
  // The time of the successful claim, one day after seeding.
  EXPECT_EQ(t->updated, kT0 + 86400);
  EXPECT_EQ(One("SELECT worker_id || '/' || data FROM events WHERE kind = 'task.claimed' "
                "AND task_id = 'easy'"),
            "w1/");

  auto missing = store_->ClaimTaskAsWithTier(ctx_, "nope", "w1", 90);
  ASSERT_FALSE(missing.has_value());
  // A missing task fails in the read before the claim, hence the "get task" prefix.
  EXPECT_EQ(missing.error().text(), "get task \"nope\": sql: no rows in result set");
}

// Eight concurrent claims on one queued task: exactly one wins and the rest get not-found.
TEST_F(TasksTest, ConcurrentClaimsOneWinner) {
  Seed("t", "queued");
  std::atomic<int> won{0}, lost{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto st = store_->ClaimTaskAsWithTier(ctx_, "t", base::Sprintf("w%d", i), 0);
      if (st) {
        ++won;
      } else if (IsNotFound(st.error())) {
        ++lost;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(won.load(), 1);
  // Each loser hits the queued guard after the winner's commit, and only the winner wrote an
  // event.
  EXPECT_EQ(lost.load(), 7);
  EXPECT_EQ(Count("events WHERE kind = 'task.claimed'"), 1);
}

// Tasks are added one second apart so that the creation time breaks priority ties.
TEST_F(TasksTest, ListFiltersAndOrder) {
  auto add = [&](const std::string& id, int64_t prio, const std::string& project,
                 const std::string& worker) {
    record::Task t;
    t.id = id;
    t.priority = prio;
    t.project = project;
    t.assigned_worker = worker;
    t.status = worker.empty() ? "queued" : "claimed";
    ASSERT_TRUE(store_->CreateTask(ctx_, t));
    clock_.Advance(std::chrono::seconds(1));
  };
  add("a", 3, "p1", "");
  add("b", 1, "p1", "w1");
  add("c", 3, "p2", "w1");
  add("d", 1, "p2", "");
  struct Case {
    record::TaskFilter filter;
    std::string want;
  };
  // Priority 1 comes before 3, and older before newer: b (1, +1s), d (1, +3s), a (3, +0s), c (3,
  // +2s).
  const Case cases[] = {
      {{}, "b d a c"},
      {{"queued", "", ""}, "d a"},
      {{"", "w1", ""}, "b c"},
      {{"", "", "p2"}, "d c"},
      {{"claimed", "w1", "p2"}, "c"},
      {{"x' OR '1'='1", "", ""}, ""},
  };
  // The quote-laden status is bound as an argument, so it matches no row instead of every row.
  for (const auto& c : cases) {
    auto got = store_->ListTasks(ctx_, c.filter);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    std::string ids;
    for (const auto& t : *got) ids += (ids.empty() ? "" : " ") + t.id;
    EXPECT_EQ(ids, c.want) << c.filter.status << "/" << c.filter.worker << "/" << c.filter.project;
  }
}

TEST_F(TasksTest, ListReportsUndecodableRow) {
  Seed("t", "queued");
  // '[1]' holds a number where a string list is expected, so decoding the row fails.
  RunSql(path(), "UPDATE tasks SET deps = '[1]'");
  auto got = store_->ListTasks(ctx_, {});
  ASSERT_FALSE(got.has_value());
  // ListTasks keeps scanTasks' "scan task: " prefix, while GetTask adds its own prefix carrying
  // the id.
  EXPECT_TRUE(got.error().text().starts_with("scan task: unmarshal StrList: "))
      << got.error().text();
  auto one = store_->GetTask(ctx_, "t");
  ASSERT_FALSE(one.has_value());
  EXPECT_TRUE(one.error().text().starts_with("get task \"t\": unmarshal StrList: "));
}

// Updates to context refs and project change the updated time but write no events.
TEST_F(TasksTest, ContextRefsAndProject) {
  Seed("t", "done");
  clock_.SetUnix(kT0 + 10);
  ASSERT_TRUE(store_->SetTaskContextRefs(ctx_, "t", {"continue=b", "file:1"}));
  ASSERT_TRUE(store_->UpdateTaskProject(ctx_, "t", "elsewhere"));
  auto t = store_->GetTask(ctx_, "t");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->context_refs, (record::StrList{"continue=b", "file:1"}));
  EXPECT_EQ(t->project, "elsewhere");
  EXPECT_EQ(t->updated, kT0 + 10);
  // Only the seed's task.created event exists.
  EXPECT_EQ(Count("events"), 1);  // no events for either
  ASSERT_TRUE(store_->SetTaskContextRefs(ctx_, "t", {}));
  // An empty list is stored as "[]".
  EXPECT_EQ(One("SELECT context_refs FROM tasks"), "[]");

  // A missing id gives a not-found error for both setters.
  auto refs = store_->SetTaskContextRefs(ctx_, "nope", {});
  ASSERT_FALSE(refs.has_value());
  EXPECT_EQ(refs.error().text(),
            "set task context_refs for \"nope\": sql: no rows in result set");
  auto proj = store_->UpdateTaskProject(ctx_, "nope", "p");
  ASSERT_FALSE(proj.has_value());
  EXPECT_EQ(proj.error().text(), "update task \"nope\" project: sql: no rows in result set");
}

// The counts and the unfinished listing never read finished tasks, yet
// agree with a full read of the table after every kind of write: the
// store's own (a rolled-back one included) and another connection's.
TEST_F(TasksTest, CountsAndUnfinishedAgreeWithTheTable) {
  // Compares the view-backed counts and unfinished list with full reads over a second connection.
  auto expect_agree = [&](const std::string& when) {
    SCOPED_TRACE(when);
    auto counts = store_->CountTasksByStatus(ctx_);
    ASSERT_TRUE(counts.has_value()) << counts.error().text();
    std::vector<std::string> got;
    for (const auto& [status, n] : *counts) got.push_back(status + "|" + std::to_string(n));
    // std::map iterates by key in byte order, matching ORDER BY 1; a NULL status is grouped under
    // the empty string.
    EXPECT_EQ(got, testing::Rows(path(),
                                 "SELECT IFNULL(status, ''), COUNT(*) FROM tasks "
                                 "GROUP BY 1 ORDER BY 1"));
    auto unfinished = store_->ListUnfinishedTasks(ctx_);
    ASSERT_TRUE(unfinished.has_value()) << unfinished.error().text();
    std::vector<std::string> ids;
    for (const record::Task& t : *unfinished) ids.push_back(t.id);
    EXPECT_EQ(ids, testing::Rows(path(),
                                 "SELECT id FROM tasks WHERE status IS NULL OR status "
                                 "NOT IN ('done', 'failed') ORDER BY priority, created"));
  };
  expect_agree("empty");
  for (const char* status : {"queued", "queued", "claimed", "blocked", "done"}) {
    // The count before each insert names the tasks t0 to t4, in order.
    Seed(base::Sprintf("t%d", Count("tasks")), status);
    clock_.Advance(std::chrono::seconds(1));
  }
  expect_agree("created");
  ASSERT_TRUE(store_->CompleteTask(ctx_, "t0", "ok"));
  ASSERT_TRUE(store_->FailTask(ctx_, "t1", "no"));
  // Moves t3 from blocked to queued.
  ASSERT_TRUE(store_->SetTaskStatus(ctx_, "t3", "queued"));
  expect_agree("moved by the store");
  // t0 was done; reopening must bring it back into the unfinished list.
  ASSERT_TRUE(store_->SetTaskStatus(ctx_, "t0", "queued"));  // done, then unfinished again
  expect_agree("reopened by the store");

  // A transaction that fails after its task row went in leaves no count.
  RunSql(path(),
         "CREATE TRIGGER refuse AFTER INSERT ON events WHEN NEW.data = 'boom' "
         "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  // Its type becomes the event's data, which the trigger refuses.
  record::Task boom;
  boom.type = "boom";
  // The task row was inserted before the event failed, so the views must not count it.
  ASSERT_FALSE(store_->CreateTask(ctx_, boom).has_value());
  expect_agree("rolled back");

  // Writes from outside the store: a NULL status, a failed task, a done task reopened and a
  // claimed one deleted.
  RunSql(path(),
         "DROP TRIGGER refuse; "
         "INSERT INTO tasks (id, status, priority, created) VALUES ('x1', "
         "NULL, 0, 1); "
         "INSERT INTO tasks (id, status, priority, created) VALUES ('x2', "
         "'failed', 0, 1); "
         "UPDATE tasks SET status = 'queued' WHERE id = 't4'; "
         "DELETE FROM tasks WHERE id = 't2';");
  expect_agree("written by another connection");
  // Completes the task whose status was NULL, which the views must now count as done.
  ASSERT_TRUE(store_->CompleteTask(ctx_, "x1", "ok"));
  expect_agree("the store again");
}

}  // namespace
}  // namespace kelvo::store
