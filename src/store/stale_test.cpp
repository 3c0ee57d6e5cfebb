/*
 * Exercises stale-claim release, the higher-priority check and preemption against a database file
 * in a scratch directory, with a fake clock fixed at kNow. Rows are seeded with raw SQL through
 * the file's path rather than through the Store. Results are checked through the Store's answers
 * and by reading tables and the events log back as "|"-joined text. Each test gets its own
 * fixture, directory and store.
 */
#include <gtest/gtest.h>

#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/format.h"
#include "store/store.h"
#include "store/test_util.h"

namespace kelvo::store::stale_test {
namespace {

using testing::RunSql;
using testing::ScratchDir;

// A fixed instant, so every heartbeat, cutoff and stamped time in the expectations can be written
// as an offset from it.
constexpr int64_t kNow = 1773000000;

class StaleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_.SetUnix(kNow);
    auto s = testing::OpenStore(path_, &clock_);
    ASSERT_TRUE(s.has_value()) << s.error().text();
    store_ = std::move(*s);
  }

  void Sql(const std::string& sql) { RunSql(path_, sql); }
  // Inserts a queued task with fixed defaults (priority 2, no capabilities or dependencies,
  // project "default", created kNow, updated 5), then applies `extra` as a SET clause, so each
  // test names only the columns it cares about. An `updated` of 5 shows whether an operation
  // rewrote that column.
  void Task(const std::string& id, const std::string& extra) {
    Sql(base::Sprintf("INSERT INTO tasks (id, type, priority, required_caps, deps, status, "
                      "assigned_worker, created, updated, project) VALUES "
                      "('%s', 'execute', 2, '[]', '[]', 'queued', '', %d, 5, 'default');"
                      "UPDATE tasks SET %s WHERE id = '%s';",
                      id, kNow, extra, id));
  }
  // `heard` is spliced into the SQL as it stands, so "NULL" stores a NULL heartbeat rather than
  // text.
  void Worker(const std::string& id, const std::string& heard, const std::string& caps = "[]",
              int max_tier = 0) {
    Sql(base::Sprintf("INSERT INTO workers (id, name, capabilities, last_heartbeat, max_tier) "
                      "VALUES ('%s', '%s', '%s', %s, %d);",
                      id, id, caps, heard, max_tier));
  }
  std::vector<std::string> Rows(const std::string& sql) { return testing::Rows(path_, sql); }

  // Declaration order matters. dir_ is built before path_, which is initialised from it. store_,
  // declared last, is destroyed first, before the clock it reads.
  ScratchDir dir_;
  std::string path_ = dir_.File("kelvo.db");
  base::FakeClock clock_;
  base::Context ctx_;
  std::unique_ptr<Store> store_;
};

// With kTTL 300, only "silent" (heard one second before the cutoff) is stale. "at-cutoff" is kept
// by the strict comparison, "never-heard" is kept because a NULL heartbeat compares as unknown,
// and "gone" has no worker row at all.
TEST_F(StaleTest, ReleasesSilentAndDeletedWorkersClaims) {
  constexpr int64_t kTTL = 300;
  Worker("live", std::to_string(kNow - 10));
  Worker("at-cutoff", std::to_string(kNow - kTTL));
  Worker("silent", std::to_string(kNow - kTTL - 1));
  Worker("never-heard", "NULL");
  Task("a-live", "status = 'claimed', assigned_worker = 'live'");
  Task("b-cutoff", "status = 'claimed', assigned_worker = 'at-cutoff'");
  Task("c-silent", "status = 'claimed', assigned_worker = 'silent', deps = '[\"x\"]'");
  Task("d-deleted", "status = 'claimed', assigned_worker = 'gone', result_ref = 'partial'");
  Task("e-null", "status = 'claimed', assigned_worker = 'never-heard'");
  // Not released either: NULL != '' is not true.
  Task("f-no-worker", "status = 'claimed', assigned_worker = NULL");
  Task("g-done", "status = 'done', assigned_worker = 'gone'");

  std::vector<std::string> got = {"left over"};
  // A ttl of 0 or below returns at once, and the vector seeded with "left over" comes back empty.
  for (int64_t ttl : {0, -1}) {
    ASSERT_TRUE(store_->ReleaseStaleClaims(ctx_, ttl, &got));
    EXPECT_TRUE(got.empty());
  }
  auto st = store_->ReleaseStaleClaims(ctx_, kTTL, &got);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(got, (std::vector<std::string>{"c-silent", "d-deleted"}));
  // A released row keeps updated 5, its deps and its result_ref; only its status and worker
  // change.
  EXPECT_EQ(Rows("SELECT id, status, assigned_worker, updated, deps, result_ref FROM tasks "
                 "WHERE id IN ('c-silent', 'd-deleted') ORDER BY id"),
            (std::vector<std::string>{"c-silent|queued||5|[\"x\"]|",
                                      "d-deleted|queued||5|[]|partial"}));
  // The four left claimed are a-live, b-cutoff, e-null and f-no-worker.
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM tasks WHERE status = 'claimed'"),
            std::vector<std::string>{"4"});
  EXPECT_EQ(Rows("SELECT kind, task_id, worker_id, data FROM events ORDER BY id"),
            (std::vector<std::string>{"task.released|c-silent|silent|",
                                      "task.released|d-deleted|gone|"}));
}

// Rows come in id order, so "0" is released before "a" fails and "b" is never tried. The next pass
// then picks up what is left.
TEST_F(StaleTest, ReleaseThatLosesARaceEndsThePass) {
  Task("0", "status = 'claimed', assigned_worker = 'gone'");
  Task("a", "status = 'claimed', assigned_worker = 'gone'");
  Task("b", "status = 'claimed', assigned_worker = 'gone'");
  // "a" is completed between the read and its release: the trigger stands
  // in for a completion that lands right after the stale pairs are read.
  Sql("CREATE TRIGGER finish_first BEFORE UPDATE OF status ON tasks "
      "WHEN OLD.id = 'a' AND NEW.status = 'queued' BEGIN "
      "UPDATE tasks SET status = 'done' WHERE id = 'a'; SELECT RAISE(IGNORE); END;");
  // The trigger marks "a" done, and RAISE(IGNORE) drops the release's own update, so Release finds
  // a terminal task.
  std::vector<std::string> got;
  auto st = store_->ReleaseStaleClaims(ctx_, 60, &got);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), record::ErrTaskTerminal));
  EXPECT_EQ(st.error().text(),
            "release stale claim \"a\": release task \"a\": status is \"done\": task is already "
            "in a terminal state");
  EXPECT_EQ(got, std::vector<std::string>{"0"});  // released before the failure
  EXPECT_EQ(Rows("SELECT status FROM tasks WHERE id = 'b'"), std::vector<std::string>{"claimed"});
  // The second pass clears `got` first. "a" is done and "0" is queued, so only "b" is still a
  // stale claim.
  auto later = store_->ReleaseStaleClaims(ctx_, 60, &got);
  ASSERT_TRUE(later.has_value()) << later.error().text();
  EXPECT_EQ(got, std::vector<std::string>{"b"});
}

// Each case deletes and re-inserts the single candidate "t" and asks about work more urgent than
// priority 3 in project "default". The worker can execute and has max tier 45. The queued row
// "dep" never completes, so a dependency on it stays pending.
TEST_F(StaleTest, HasHigherPriorityWork) {
  Worker("w", std::to_string(kNow), "[\"can-execute\"]", 45);
  Sql("INSERT INTO tasks (id, status) VALUES ('dep', 'queued');");
  struct Case {
    const char* name;
    std::string task;  // columns of the one queued candidate
    int64_t priority, margin;
    bool want;
  };
  // In the tier cases a complexity of 60 is above the worker's 45. The cases expect such a task to
  // be refused while it is at most 120 seconds old and accepted at 121, and never accepted when
  // tier-strict, however old.
  const Case cases[] = {
      {"margin 0 counts as 1", "priority = 2", 3, 0, true},
      {"same priority", "priority = 3", 3, 0, false},
      {"margin 2", "priority = 2", 3, 2, false},
      {"margin 2 reached", "priority = 1", 3, 2, true},
      {"frontier never counts", "priority = 1, required_caps = '[\"frontier\"]'", 3, 1, false},
      {"pipeline parent", "priority = 1, pipeline = 'draft-review'", 3, 1, false},
      {"missing capability", "priority = 1, required_caps = '[\"can-review\"]'", 3, 1, false},
      {"tier inside grace", "priority = 1, complexity = 60, created = " +
                                std::to_string(kNow - 120), 3, 1, false},
      {"tier after grace", "priority = 1, complexity = 60, created = " +
                               std::to_string(kNow - 121), 3, 1, true},
      {"tier strict", "priority = 1, complexity = 60, tier_strict = 1, created = 0", 3, 1,
       false},
      {"dependency pending", "priority = 1, deps = '[\"dep\"]'", 3, 1, false},
      {"other project", "priority = 1, project = 'other'", 3, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sql("DELETE FROM tasks WHERE id = 't';");
    Task("t", c.task);
    auto got = store_->HasHigherPriorityWork(ctx_, "w", "default", c.priority, c.margin);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
  // "t" still holds the last case's project "other". An empty project matches any project, so the
  // answer is true.
  auto any_project = store_->HasHigherPriorityWork(ctx_, "w", "", 3, 1);
  ASSERT_TRUE(any_project.has_value());
  EXPECT_TRUE(*any_project);
  auto ghost = store_->HasHigherPriorityWork(ctx_, "ghost", "", 3, 1);
  ASSERT_FALSE(ghost.has_value());
  EXPECT_TRUE(IsNotFound(ghost.error()));
  EXPECT_EQ(ghost.error().text(), "load worker \"ghost\": sql: no rows in result set");
}

TEST_F(StaleTest, PreemptTask) {
  // preemptions starts NULL, so the later count of 1 shows that COALESCE counts from 0.
  Task("t", "status = 'claimed', assigned_worker = 'w', preemptions = NULL");
  // Worker "v" does not hold the claim, so the answer is false and the row is untouched (updated
  // still 5).
  auto other = store_->PreemptTask(ctx_, "t", "v", "urgent work");
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(*other);
  EXPECT_EQ(Rows("SELECT status, assigned_worker, updated FROM tasks"),
            std::vector<std::string>{"claimed|w|5"});

  // Advancing 3 seconds makes the preemption's `updated` distinguishable from kNow.
  clock_.Advance(std::chrono::seconds(3));
  auto mine = store_->PreemptTask(ctx_, "t", "w", "urgent work");
  ASSERT_TRUE(mine.has_value()) << mine.error().text();
  EXPECT_TRUE(*mine);
  EXPECT_EQ(Rows("SELECT status, assigned_worker, updated FROM tasks"),
            std::vector<std::string>{"queued||" + std::to_string(kNow + 3)});
  EXPECT_EQ(Rows("SELECT kind, task_id, worker_id, data FROM events"),
            std::vector<std::string>{"task.preempted|t|w|urgent work"});
  auto count = store_->Preemptions(ctx_, "t");
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(*count, 1);
  // The task is queued now, so the guarded update matches nothing.
  auto again = store_->PreemptTask(ctx_, "t", "w", "again");  // no longer claimed
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(*again);

  auto unknown = store_->Preemptions(ctx_, "nope");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(IsNotFound(unknown.error()));
  EXPECT_EQ(unknown.error().text(), "preemptions for \"nope\": sql: no rows in result set");
}

}  // namespace
}  // namespace kelvo::store::stale_test
