/*
 * Exercises the store's claiming path against a scratch SQLite file: which queued task a worker's
 * poll takes, why WouldClaim refuses a task, and how claims, releases, failed writes and
 * concurrent workers leave the table. Each test gets a fresh store from SetUp, bound to a fake
 * clock fixed at kNow, and seeds rows with raw SQL written to the same file, so the store sees
 * only what that SQL stored. ClaimTestPeer reaches into Store to evaluate one candidate against a
 * caller-held poll context and to fetch the claim query text for EXPLAIN QUERY PLAN. Refusal
 * reasons and error texts are compared verbatim, so any change to their wording in the store must
 * be matched here.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/format.h"
#include "record/schedule.h"
#include "store/store.h"
#include "store/test_util.h"

namespace kelvo::store {

// Reaches the rule evaluation of one poll, to show what the poll shares.
class ClaimTestPeer {
 public:
  // Holds a reference, so the store must outlive the peer.
  explicit ClaimTestPeer(Store& s) : s_(s) {}
  using Candidate = Store::claimCandidate;
  using Poll = Store::pollContext;

  // Loads the worker row first and returns its error unchanged. The poll is passed by reference,
  // so anything the rules cache in it, such as budget_blocked, carries over to later calls that
  // share the same poll.
  base::Result<Store::ClaimVerdict> Eligible(const base::Context& ctx, std::string_view worker,
                                             const Candidate& c, Poll& poll) {
    auto w = s_.loadClaimWorker(ctx, worker);
    if (!w) return base::Unexpected(w.error());
    return s_.candidateEligible(ctx, worker, *w, c, poll);
  }
  // The first_few variant takes one more bound argument than the other; see
  // PollReadsTheClaimableIndex.
  static std::string ClaimQuery(bool first_few) { return Store::claimQuery(first_few); }

 private:
  Store& s_;
};

namespace claim_test {
namespace {

using testing::RunSql;
using testing::ScratchDir;

// Workers are written with this value as their heartbeat, and task ages are kNow minus their
// created time.
constexpr int64_t kNow = 1773000000;  // 2026-03-08 20:00:00 UTC

class ClaimTest : public ::testing::Test {
 protected:
  // The clock is set before the store opens, so the store only ever sees the fixed time. An ASSERT
  // failure here ends the test before any test body runs.
  void SetUp() override {
    clock_.SetUnix(kNow);
    auto s = testing::OpenStore(path_, &clock_);
    ASSERT_TRUE(s.has_value()) << s.error().text();
    store_ = std::move(*s);
  }

  // Writes through its own connection to the file, outside the store.
  void Sql(const std::string& sql) { RunSql(path_, sql); }

  // A queued task; `extra` sets further columns as "col = value, ...".
  void Task(const std::string& id, int64_t priority, int64_t created,
            const std::string& extra = "") {
    // Inserts an execute task with empty requirement and dependency lists, in project "default",
    // with updated equal to created. `extra` is applied afterwards as an UPDATE, so it can
    // override any of these, status included. Its text is spliced into the SQL as given, so string
    // values need their own quotes.
    Sql(base::Sprintf("INSERT INTO tasks (id, type, priority, required_caps, deps, status, "
                      "assigned_worker, created, updated, project) VALUES "
                      "('%s', 'execute', %d, '[]', '[]', 'queued', '', %d, %d, 'default');",
                      id, priority, created, created));
    if (!extra.empty()) Sql(base::Sprintf("UPDATE tasks SET %s WHERE id = '%s';", extra, id));
  }
  // The worker's name is its id, and `scope` is stored in the pipelines column. Its heartbeat is
  // kNow, so it stays fresh until the clock is advanced.
  void Worker(const std::string& id, const std::string& caps = "[]", int max_tier = 0,
              const std::string& scope = "[]") {
    Sql(base::Sprintf("INSERT INTO workers (id, name, capabilities, status, last_heartbeat, "
                      "max_tier, pipelines) VALUES ('%s', '%s', '%s', 'idle', %d, %d, '%s');",
                      id, id, caps, kNow, max_tier, scope));
  }

  std::vector<std::string> Rows(const std::string& sql) { return testing::Rows(path_, sql); }

  // Returns "" both when the poll fails, which also records a failed expectation, and when nothing
  // is claimable.
  std::string ClaimId(const std::string& worker, const std::string& project = "") {
    auto t = store_->ClaimNext(ctx_, worker, project);
    EXPECT_TRUE(t.has_value()) << t.error().text();
    if (!t || !t->has_value()) return "";
    return (*t)->id;
  }

  // Declaration order matters. path_ is built from dir_, so dir_ must come first. store_ is
  // declared last, so it is destroyed first, while the clock it points at and the directory
  // holding its file still exist.
  ScratchDir dir_;
  std::string path_ = dir_.File("kelvo.db");
  base::FakeClock clock_;
  base::Context ctx_;
  std::unique_ptr<Store> store_;
};

// A window of one hour that opens `hours_from_now` hours from the fixed
// clock, in the process's local time.
std::string WindowFromNow(int hours_from_now) {
  // For example, at local hour 23 with hours_from_now 2, the window is (23+2+24)%24 = 1 to 2,
  // giving "01:00-02:00". The +24 keeps the modulo operand non-negative for offsets down to -24.
  // Offset 0 gives the window holding the current local hour.
  record::LocalTime t = record::LocalTimeOf(kNow);
  return base::Sprintf("%02d:00-%02d:00", (t.hour + hours_from_now + 24) % 24,
                       (t.hour + hours_from_now + 25) % 24);
}

// The case table keeps the shared fixtures inserted once. Each case wipes only workers, settings
// and the tasks the cases create (t, r1, d2). A task that one case claims is deleted at the start
// of the next case.
TEST_F(ClaimTest, EligibilityRules) {
  // Fixtures every case shares: an execute-review pipeline whose draft d1
  // was worked by "drafter", a pipeline of a template no unscoped seat
  // serves, a done and a queued dependency, a budget of project "spent"
  // that is used up, and a local-only project.
  Sql("INSERT INTO pipelines (parent_task, template, draft_task, review_task) VALUES "
      "('p1', 'execute-review', 'd1', 'r1'), ('p2', 'render-farm', 'd2', '');"
      "INSERT INTO tasks (id, status, assigned_worker, created) VALUES "
      "('dep-done', 'done', '', 0), ('dep-queued', 'queued', '', 0),"
      "('d1', 'done', 'drafter', 0);"
      "INSERT INTO budget (project, monthly_limit, hard_stop) VALUES ('spent', 10, 1);"
      "INSERT INTO tasks (id, status, project, created) VALUES ('bill', 'done', 'spent', 0);"
      "INSERT INTO ledger (task_id, cost, ts) VALUES ('bill', 10, " + std::to_string(kNow) + ");"
      "INSERT INTO project_policy (project, local_only) VALUES ('local', 1), ('spent', 0);");

  // `want` is the exact reason text, and empty means the task is eligible. `age` places the task's
  // created time that many seconds before kNow.
  struct Case {
    const char* name;
    const char* caps;   // worker
    int max_tier;
    const char* scope;
    const char* frontier_mode;  // nullptr: no setting
    const char* id;             // task
    std::string task;           // further task columns
    int64_t age;
    std::string want;  // "" eligible
  };
  // The template list the store reports for an unscoped seat, as it appears in scope refusals.
  const std::string unscoped = "[execute-review draft-review plan-execute plan-execute-shared]";
  // The cases pin down rule order as well as rules. The "first of several refusals" case hits
  // capability, dependency, complexity and frontier rules together, and expects only the
  // capability refusal. The tier grace boundary is inclusive: at age 120 the task is refused, at
  // 121 it is allowed. An unparseable schedule does not block a task. Frontier "off" refuses a
  // frontier-requiring task but spares one with no requirements. Local-only is reported even when
  // the mode is "on".
  const Case cases[] = {
      {"no requirement, no capabilities", "[]", 0, "[]", nullptr, "t", "", 0, ""},
      {"missing capability", "[\"can-execute\"]", 0, "[]", nullptr, "t",
       "required_caps = '[\"can-execute\",\"frontier\"]'", 0,
       "worker lacks a required capability (task needs [can-execute frontier], worker has "
       "[can-execute])"},
      {"capability first of several refusals", "[]", 0, "[]", "off", "t",
       "required_caps = '[\"frontier\"]', deps = '[\"nope\"]', complexity = 90", 0,
       "worker lacks a required capability (task needs [frontier], worker has [])"},
      {"stage task, other scope", "[]", 0, "[\"draft-review\"]", nullptr, "r1", "", 0,
       "worker is not scoped to the \"execute-review\" pipeline (worker scope [draft-review]; "
       "an unscoped seat serves " + unscoped + ")"},
      {"stage task, unscoped", "[]", 0, "[]", nullptr, "r1", "", 0, ""},
      {"stage task, scoped to it", "[]", 0, "[\"execute-review\"]", nullptr, "r1", "", 0, ""},
      {"template no unscoped seat serves", "[]", 0, "[]", nullptr, "d2", "", 0,
       "worker is not scoped to the \"render-farm\" pipeline (worker scope []; an unscoped "
       "seat serves " + unscoped + ")"},
      {"outside the window", "[]", 0, "[]", nullptr, "t",
       "schedule = '" + WindowFromNow(2) + "'", 0,
       "outside the task's dispatch window (" + WindowFromNow(2) + ")"},
      {"inside the window", "[]", 0, "[]", nullptr, "t", "schedule = '" + WindowFromNow(0) + "'",
       0, ""},
      {"unparseable window", "[]", 0, "[]", nullptr, "t", "schedule = 'whenever'", 0, ""},
      {"tier, inside grace", "[]", 45, "[]", nullptr, "t", "complexity = 60", 120,
       "worker max tier 45 is below the task's complexity 60 and the task is still inside its "
       "120s grace window"},
      {"tier, grace passed", "[]", 45, "[]", nullptr, "t", "complexity = 60", 121, ""},
      {"tier, strict", "[]", 45, "[]", nullptr, "t", "complexity = 60, tier_strict = 1", 100000,
       "worker max tier 45 is below the task's complexity 60 and the task is "
       "complexity-strict, so the grace fallback does not apply"},
      {"tier never reported, no complexity", "[]", 0, "[]", nullptr, "t", "complexity = 0", 0,
       ""},
      {"tier reached", "[]", 60, "[]", nullptr, "t", "complexity = 60, tier_strict = 1", 0, ""},
      {"frontier paused", "[\"frontier\"]", 0, "[]", "off", "t",
       "required_caps = '[\"frontier\"]', project = 'local'", 0,
       "frontier tier is paused fleet-wide"},
      {"paused mode spares other work", "[]", 0, "[]", "off", "t", "", 0, ""},
      {"local-only before budget", "[\"frontier\"]", 0, "[]", "on", "t",
       "required_caps = '[\"frontier\"]', project = 'local'", 0,
       "project \"local\" is local-only, so it never touches the frontier tier"},
      {"budget spent", "[\"frontier\"]", 0, "[]", "auto", "t",
       "required_caps = '[\"frontier\"]', project = 'spent'", 0,
       "project \"spent\" is over a hard-stop budget"},
      {"budget spent spares local work", "[]", 0, "[]", "auto", "t", "project = 'spent'", 0, ""},
      {"frontier allowed", "[\"frontier\"]", 0, "[]", "on", "t",
       "required_caps = '[\"frontier\"]'", 0, ""},
      {"reviewer drafted it", "[]", 0, "[]", nullptr, "r1", "type = 'review'", 0,
       "this worker is recorded as the drafter of the change under review"},
      {"dependencies done", "[]", 0, "[]", nullptr, "t", "deps = '[\"dep-done\"]'", 0, ""},
      {"dependency missing", "[]", 0, "[]", nullptr, "t", "deps = '[\"dep-done\",\"nope\"]'", 0,
       "a dependency has not completed"},
      {"dependency queued", "[]", 0, "[]", nullptr, "t", "deps = '[\"dep-queued\"]'", 0,
       "a dependency has not completed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Settings are cleared so a case without a frontier_mode runs with no setting at all.
    Sql("DELETE FROM workers; DELETE FROM settings; "
        "DELETE FROM tasks WHERE id IN ('t', 'r1', 'd2');");
    if (c.frontier_mode != nullptr) {
      Sql(base::Sprintf("INSERT INTO settings VALUES ('frontier_mode', '%s');", c.frontier_mode));
    }
    // Only the reviewer case uses a worker named "drafter", matching d1's assigned_worker in the
    // fixtures.
    const bool reviewer_case = std::string(c.name) == "reviewer drafted it";
    const std::string worker = reviewer_case ? "drafter" : "w";
    Worker(worker, c.caps, c.max_tier, c.scope);
    Task(c.id, 2, kNow - c.age, c.task);

    // The same worker and task are checked twice: once by WouldClaim, which explains its verdict,
    // and once by a real poll.
    auto got = store_->WouldClaim(ctx_, worker, c.id);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(got->reason, c.want);
    EXPECT_EQ(got->would_claim, c.want.empty());

    // The poll applies the same rules and claims exactly what they allow.
    auto claimed = store_->ClaimNext(ctx_, worker, "");
    ASSERT_TRUE(claimed.has_value()) << claimed.error().text();
    // ClaimNext succeeds with an empty optional when nothing is claimable. The task must be taken
    // exactly when WouldClaim found no reason to refuse it.
    EXPECT_EQ(claimed->has_value(), c.want.empty());
    // The drafter's refusal leaves r1 queued, so the refusal is tied to the worker, not to the
    // task.
    if (reviewer_case) {  // any other eligible worker gets it
      Worker("other");
      EXPECT_EQ(ClaimId("other"), "r1");
    }
  }
}

// The budget for "b" allows 10. The first evaluation finds nothing spent, then 11 is charged at
// kNow, putting the project over its hard stop.
TEST_F(ClaimTest, BudgetIsReadOncePerProjectPerPoll) {
  Worker("w", "[\"frontier\"]");
  Sql("INSERT INTO budget (project, monthly_limit, hard_stop) VALUES ('b', 10, 1);");
  ClaimTestPeer peer(*store_);
  // Fields in order: frontier mode "auto", the poll's time, and an empty budget cache.
  ClaimTestPeer::Poll poll{"auto", kNow, {}};
  ClaimTestPeer::Candidate c;
  c.id = "t1";
  c.required = {"frontier"};
  c.project = "b";
  auto first = peer.Eligible(ctx_, "w", c, poll);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->would_claim);
  // The cache gains an entry for "b" even though the project was not blocked, so a negative answer
  // is remembered too.
  ASSERT_EQ(poll.budget_blocked.size(), 1u);

  // Spent now, but the poll keeps its first answer for the project; a new
  // poll sees the spending.
  Sql("INSERT INTO tasks (id, project) VALUES ('bill', 'b');"
      "INSERT INTO ledger (task_id, cost, ts) VALUES ('bill', 11, " + std::to_string(kNow) + ");");
  c.id = "t2";
  auto second = peer.Eligible(ctx_, "w", c, poll);
  ASSERT_TRUE(second.has_value());
  // Still allowed, because this poll reuses its cached answer instead of reading the new ledger
  // row.
  EXPECT_TRUE(second->would_claim);
  ClaimTestPeer::Poll fresh{"auto", kNow, {}};
  auto third = peer.Eligible(ctx_, "w", c, fresh);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->reason, "project \"b\" is over a hard-stop budget");
}

// Claim order is lower priority number first, then older created time first. A poll with a project
// takes only that project's tasks, while an empty project takes from every project.
TEST_F(ClaimTest, OrderAndPipelineParents) {
  Worker("w");
  auto none = store_->ClaimNext(ctx_, "w", "");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  // Priority 0 and the oldest task, so it would come first if pipeline parents were offered at
  // all.
  Task("parent", 0, kNow - 1000, "pipeline = 'execute-review'");
  Task("p2-old", 2, kNow - 500);
  Task("p2-new", 2, kNow - 100);
  Task("p1-newest", 1, kNow - 10);
  Task("other-project", 0, kNow - 1000, "project = 'x'");
  EXPECT_EQ(ClaimId("w", "default"), "p1-newest");
  EXPECT_EQ(ClaimId("w", "default"), "p2-old");
  EXPECT_EQ(ClaimId("w", "default"), "p2-new");
  auto rest = store_->ClaimNext(ctx_, "w", "default");
  ASSERT_TRUE(rest.has_value());
  // Only the parent and the task in project "x" are left queued, and this poll, limited to
  // "default", takes neither.
  EXPECT_FALSE(rest->has_value());  // the parent is never offered
  EXPECT_EQ(ClaimId("w"), "other-project");
  EXPECT_EQ(Rows("SELECT status FROM tasks WHERE id = 'parent'"),
            std::vector<std::string>{"queued"});
}

// The poll reads each requirement list's part of the claimable-queue index
// in claim order: neither the whole table nor a sort, whatever the list,
// the project or the worker's tier.
TEST_F(ClaimTest, PollReadsTheClaimableIndex) {
  // Fifty tasks over three priorities. Half are then marked done, so the plan is checked on a
  // table that also holds rows outside the queue.
  for (int i = 0; i < 50; ++i) Task(base::Sprintf("t%02d", i), i % 3, kNow - i);
  Sql("UPDATE tasks SET status = 'done' WHERE rowid % 2 = 0;");
  sqlite::Conn db(path_);
  for (bool first_few : {true, false}) {
    for (const char* project : {"", "p"}) {
      // Bound values: a requirement list, a project, empty or not, and a tier of 45. The first_few
      // variant takes one further value.
      std::vector<sqlite::Arg> args = {"[\"can-write\"]", project, 45};
      if (first_few) args.emplace_back(32);
      auto plan = db.Query("EXPLAIN QUERY PLAN " + ClaimTestPeer::ClaimQuery(first_few), args);
      ASSERT_TRUE(plan.has_value()) << plan.error().text();
      std::vector<std::string> details;
      // Column 3 of an EXPLAIN QUERY PLAN row is its detail text. A single SEARCH row means there
      // is no SCAN of the table and no temporary B-tree for ORDER BY.
      for (const auto& r : *plan) details.push_back(r[3].AsText());
      EXPECT_EQ(details,
                std::vector<std::string>{"SEARCH tasks USING INDEX idx_tasks_claimable (<expr>=? "
                                         "AND <expr>=?)"})
          << "first_few=" << first_few << " project=" << project;
    }
  }
}

// The queue's partial indexes make reads fast, never possible: a file
// whose indexes another program dropped is served, slower, until the next
// open builds them again.
TEST_F(ClaimTest, QueueReadsWorkWithoutTheirIndexes) {
  // Besides the two claimable tasks, the queue holds a pipeline parent and a failed task, so every
  // index dropped below covers at least one row.
  Worker("w", "[\"can-write\"]", 0);
  Task("late", 2, kNow - 10);
  Task("first", 1, kNow - 5, "required_caps = '[\"can-write\"]'");
  Task("second", 1, kNow - 1);
  Task("parent", 1, kNow, "pipeline = 'draft-review'");
  Task("failed", 1, kNow, "status = 'failed'");
  // The store has read the queue once, with its statements prepared.
  ASSERT_TRUE(store_->HasHigherPriorityWork(ctx_, "w", "", 3, 1).has_value());
  // The indexes are dropped after the store has prepared its statements, so those statements must
  // keep working when the schema changes underneath them.
  Sql("DROP INDEX idx_tasks_claimable; DROP INDEX idx_tasks_queued_parents; "
      "DROP INDEX idx_tasks_failed;");

  // "first" is priority 1 and older than "second". It requires can-write, which this worker has.
  // "parent" is skipped because it is a pipeline parent, and "failed" is not queued.
  EXPECT_EQ(ClaimId("w"), "first");
  EXPECT_EQ(ClaimId("w", "default"), "second");
  auto would = store_->WouldClaim(ctx_, "w", "late");
  ASSERT_TRUE(would.has_value()) << would.error().text();
  EXPECT_TRUE(would->would_claim) << would->reason;
  auto higher = store_->HasHigherPriorityWork(ctx_, "w", "", 3, 1);
  ASSERT_TRUE(higher.has_value()) << higher.error().text();
  EXPECT_TRUE(*higher);
  auto parents = store_->QueuedPipelineParents(ctx_, {"draft-review"});
  ASSERT_TRUE(parents.has_value()) << parents.error().text();
  ASSERT_EQ(parents->size(), 1u);
  EXPECT_EQ(parents->front().id, "parent");
  auto failed = store_->UnannouncedFailedTasks(ctx_, {"default"});
  ASSERT_TRUE(failed.has_value()) << failed.error().text();
  ASSERT_EQ(failed->size(), 1u);
  EXPECT_EQ(failed->front().id, "failed");
  // "late", at priority 2, is the only claimable task left.
  EXPECT_EQ(ClaimId("w"), "late");

  // The next open builds them again.
  store_.reset();
  auto reopened = testing::OpenStore(path_, &clock_);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().text();
  EXPECT_EQ(Rows("SELECT name FROM sqlite_master WHERE type = 'index' AND name IN "
                 "('idx_tasks_claimable', 'idx_tasks_queued_parents', 'idx_tasks_failed') "
                 "ORDER BY name"),
            (std::vector<std::string>{"idx_tasks_claimable", "idx_tasks_failed",
                                      "idx_tasks_queued_parents"}));
}

// What another writer may store where the store writes text and integers:
// lists, projects and subtask lists as bytes are the text they hold, and
// priorities of every storage class take SQL's order (NULL, numbers, text,
// bytes) also when the poll merges several requirement lists.
TEST_F(ClaimTest, OtherWritersStorageClasses) {
  Worker("w", "[\"can-write\"]", 0);
  struct Case {
    const char* id;
    const char* priority;
    const char* caps;
    const char* project;
  };
  const Case cases[] = {
      {"text-nan", "'NaN'", "'[]'", "'default'"},
      {"bytes-list", "2", "CAST('[\"can-write\"]' AS BLOB)", "'default'"},
      {"text-comma", "'1,5'", "'[\"can-write\"]'", "'default'"},
      {"bytes-priority", "CAST('0' AS BLOB)", "'[]'", "'default'"},
      {"null", "NULL", "'[\"can-write\"]'", "'default'"},
      {"real", "1.5", "'[]'", "CAST('default' AS BLOB)"},
      {"text-word", "'a'", "'[\"can-write\"]'", "'default'"},
      {"bytes-empty-list", "-1", "CAST('[]' AS BLOB)", "'default'"},
      {"int", "1", "'[\"can-write\"]'", "'default'"},
      // Equal as doubles, not as SQL compares an integer with a real.
      {"real-big", "9223372036854775808.0", "'[\"can-write\"]'", "'default'"},
      {"int-big", "9223372036854775807", "'[]'", "'default'"},
  };
  // Each task is created one second after the previous one, so tasks whose priorities compare
  // equal fall back to table order.
  int created = 0;
  for (const Case& c : cases) {
    Task(c.id, 0, kNow - 100 + created++,
         base::Sprintf("priority = %s, required_caps = %s, project = %s", c.priority, c.caps,
                       c.project));
  }
  // The expected order comes from SQLite's own ORDER BY. The poll therefore has to match however
  // SQL ranks mixed storage classes, with rowid as the last tiebreak.
  const std::vector<std::string> want =
      Rows("SELECT id FROM tasks ORDER BY priority ASC, created ASC, rowid ASC");
  ASSERT_EQ(want.size(), std::size(cases));
  std::vector<std::string> got;
  // One poll per task: each poll must return a task, and together they must drain the queue in
  // that order.
  for (size_t i = 0; i < want.size(); ++i) got.push_back(ClaimId("w"));
  EXPECT_EQ(got, want);

  // A pipeline whose subtask list another writer stored as the bytes "[]",
  // of a template the worker does not serve, holds no other task; a poll of
  // one project matches a project stored as bytes.
  Sql("INSERT INTO pipelines (parent_task, template, subtasks) "
      "VALUES ('plan', 'custom', CAST('[]' AS BLOB)); "
      "UPDATE tasks SET status = 'queued', assigned_worker = '' WHERE id = 'int';");
  EXPECT_EQ(ClaimId("w"), "int");
  Sql("UPDATE tasks SET status = 'queued', assigned_worker = '' WHERE id = 'real';");
  EXPECT_EQ(ClaimId("w", "default"), "real");
}

// The clock moves forward 7 seconds before the claim, so `updated` must reflect the claim time,
// not the task's created time. The event row is recorded with empty data.
TEST_F(ClaimTest, ClaimRecordsWorkerTimeAndEvent) {
  Worker("w");
  Task("t", 1, kNow - 50);
  clock_.Advance(std::chrono::seconds(7));
  auto t = store_->ClaimNext(ctx_, "w", "");
  ASSERT_TRUE(t.has_value()) << t.error().text();
  ASSERT_TRUE(t->has_value());
  EXPECT_EQ((*t)->status, "claimed");
  EXPECT_EQ((*t)->assigned_worker, "w");
  EXPECT_EQ((*t)->updated, kNow + 7);
  EXPECT_EQ(Rows("SELECT status, assigned_worker, updated FROM tasks"),
            std::vector<std::string>{"claimed|w|" + std::to_string(kNow + 7)});
  EXPECT_EQ(Rows("SELECT kind, task_id, worker_id, data FROM events"),
            std::vector<std::string>{"task.assigned|t|w|"});

  // An unknown worker is a not-found error, not an empty result.
  auto unknown = store_->ClaimNext(ctx_, "ghost", "");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(IsNotFound(unknown.error()));
  EXPECT_EQ(unknown.error().text(), "load worker \"ghost\": sql: no rows in result set");
}

TEST_F(ClaimTest, FailedEventLeavesTheTaskQueued) {
  Worker("w");
  Task("t", 1, kNow);
  // Makes every event insert fail, so each claim attempt fails after its status change would have
  // been made.
  Sql("CREATE TRIGGER no_events BEFORE INSERT ON events BEGIN "
      "SELECT RAISE(ABORT, 'events are read-only'); END;");
  auto t = store_->ClaimNext(ctx_, "w", "");
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().text(), "append event: events are read-only");
  auto by_hand = store_->ClaimTaskAsWithTier(ctx_, "t", "w", 0);
  ASSERT_FALSE(by_hand.has_value());
  EXPECT_EQ(by_hand.error().text(), "append event: events are read-only");
  // Neither path leaves the task claimed, so the status change and the event are committed
  // together or not at all.
  EXPECT_EQ(Rows("SELECT status, assigned_worker FROM tasks"),
            std::vector<std::string>{"queued|"});
  Sql("DROP TRIGGER no_events;");
  EXPECT_EQ(ClaimId("w"), "t");
}

// Seventy higher-priority tasks need a capability this worker lacks. The poll has to keep reading
// past all of them to reach the eligible priority-4 task.
TEST_F(ClaimTest, EligibleTaskBeyondTheFirstFew) {
  Worker("w");
  for (int i = 0; i < 70; ++i) {
    Task(base::Sprintf("busy-%02d", i), 1, kNow, "required_caps = '[\"can-execute\"]'");
  }
  Task("last", 4, kNow);
  EXPECT_EQ(ClaimId("w"), "last");
}

TEST_F(ClaimTest, RuleErrorsEndThePoll) {
  Worker("w");
  // Invalid JSON in deps makes rule evaluation fail instead of refusing the task. The rfind(…, 0)
  // == 0 check tests that the error text starts with the prefix.
  Task("t", 1, kNow, "deps = 'not json'");
  auto bad = store_->WouldClaim(ctx_, "w", "t");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text().rfind("load task \"t\": ", 0), 0u) << bad.error().text();

  // With deps repaired, a pipeline row with an unreadable subtask list makes the whole poll fail,
  // not just skip that task. The task stays queued.
  Sql("UPDATE tasks SET deps = '[]'; INSERT INTO pipelines (parent_task, template, subtasks) "
      "VALUES ('p', 'plan-execute', 'broken');");
  auto poll = store_->ClaimNext(ctx_, "w", "");
  ASSERT_FALSE(poll.has_value());
  EXPECT_EQ(poll.error().text().rfind("template for task \"t\": ", 0), 0u)
      << poll.error().text();
  EXPECT_EQ(Rows("SELECT status FROM tasks"), std::vector<std::string>{"queued"});
}

// WouldClaim checks status and parenthood before the rules. A missing task and a missing worker
// are both not-found errors.
TEST_F(ClaimTest, WouldClaimStatusAndParent) {
  Worker("w");
  Task("claimed", 1, kNow, "status = 'claimed', assigned_worker = 'x'");
  Task("parent", 1, kNow, "pipeline = 'draft-review'");
  auto c = store_->WouldClaim(ctx_, "w", "claimed");
  ASSERT_TRUE(c.has_value());
  EXPECT_FALSE(c->would_claim);
  EXPECT_EQ(c->reason, "task is claimed, not queued");
  auto p = store_->WouldClaim(ctx_, "w", "parent");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->reason, "task is a pipeline parent, which is never dispatched to a runner");
  auto missing = store_->WouldClaim(ctx_, "w", "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotFound(missing.error()));
  EXPECT_EQ(missing.error().text(), "load task \"nope\": sql: no rows in result set");
  auto ghost = store_->WouldClaim(ctx_, "ghost", "parent");
  ASSERT_FALSE(ghost.has_value());
  EXPECT_TRUE(IsNotFound(ghost.error()));
}

TEST_F(ClaimTest, DepsDone) {
  Sql("INSERT INTO tasks (id, status) VALUES ('a', 'failed'), ('b', 'done');");
  struct Case {
    std::vector<std::string> ids;
    bool want;
  };
  // An empty list counts as done. A failed dependency and an unknown id both count as not done.
  const Case cases[] = {{{}, true}, {{"b"}, true}, {{"b", "a"}, false}, {{"nope"}, false}};
  for (const auto& c : cases) {
    auto got = store_->DepsDone(ctx_, c.ids);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want) << c.ids.size();
  }
}

// Release succeeds only for the assigned worker. Any other worker gets the same not-found error as
// a missing task, and a terminal task returns ErrTaskTerminal. A successful release returns the
// task to queued and clears the worker, but leaves updated unchanged.
TEST_F(ClaimTest, Release) {
  Task("t", 1, kNow - 100, "status = 'claimed', assigned_worker = 'w'");
  Task("done", 1, kNow - 100, "status = 'done', assigned_worker = 'w'");
  Task("blocked", 1, kNow - 100, "status = 'blocked', assigned_worker = 'w'");

  auto other = store_->Release(ctx_, "t", "v");
  ASSERT_FALSE(other.has_value());
  EXPECT_TRUE(IsNotFound(other.error()));
  EXPECT_EQ(other.error().text(), "release task \"t\" by \"v\": sql: no rows in result set");
  auto missing = store_->Release(ctx_, "nope", "w");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotFound(missing.error()));
  auto terminal = store_->Release(ctx_, "done", "w");
  ASSERT_FALSE(terminal.has_value());
  EXPECT_TRUE(base::Is(terminal.error(), record::ErrTaskTerminal));
  EXPECT_EQ(terminal.error().text(),
            "release task \"done\": status is \"done\": task is already in a terminal state");

  ASSERT_TRUE(store_->Release(ctx_, "t", "w"));
  ASSERT_TRUE(store_->Release(ctx_, "blocked", "w"));
  EXPECT_EQ(Rows("SELECT id, status, assigned_worker, updated FROM tasks ORDER BY id"),
            (std::vector<std::string>{"blocked|queued||" + std::to_string(kNow - 100),
                                      "done|done|w|" + std::to_string(kNow - 100),
                                      "t|queued||" + std::to_string(kNow - 100)}));
  EXPECT_EQ(Rows("SELECT kind, task_id, worker_id, data FROM events ORDER BY id"),
            (std::vector<std::string>{"task.released|t|w|", "task.released|blocked|w|"}));
}

// Many workers claim by poll and by hand, cancel, release, complete and
// reap stale claims over a shared queue at once. Every move of a task into
// "claimed" is logged by a trigger: each must come from "queued", and in
// the end no task is left held by nobody.
TEST_F(ClaimTest, NeverClaimedTwiceNoneLost) {
  constexpr int kTasks = 200;
  constexpr int kWorkers = 8;
  // The trigger fires on every update that sets status to claimed and logs the old status and
  // worker.
  Sql("CREATE TABLE moves (id INTEGER PRIMARY KEY AUTOINCREMENT, task TEXT, old_status TEXT, "
      "new_status TEXT, old_worker TEXT, new_worker TEXT);"
      "CREATE TRIGGER log_claims AFTER UPDATE OF status ON tasks "
      "WHEN NEW.status = 'claimed' BEGIN "
      "INSERT INTO moves (task, old_status, new_status, old_worker, new_worker) VALUES "
      "(NEW.id, OLD.status, NEW.status, OLD.assigned_worker, NEW.assigned_worker); END;");
  for (int i = 0; i < kTasks; ++i) Task(base::Sprintf("t%03d", i), i % 4, kNow - i);
  for (int w = 0; w < kWorkers; ++w) Worker(base::Sprintf("w%d", w));
  // Every worker is stale from now on: the reaper may take any claim back.
  clock_.Advance(std::chrono::seconds(1000));

  std::atomic<bool> stop{false};
  std::atomic<int> claims{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWorkers; ++w) {
    threads.emplace_back([&, w] {
      const std::string me = base::Sprintf("w%d", w);
      // Each thread seeds its generator with its index, so every worker runs its own repeatable
      // stream of choices.
      std::mt19937 rng(w);
      while (!stop.load()) {
        std::string id;
        // A claim by hand may lose the race to another worker. When it fails, the thread simply
        // tries again.
        if (rng() % 3 == 0) {  // by hand, one of the tasks a poll would take next
          record::TaskFilter queued;
          queued.status = "queued";
          auto head = store_->ListTasks(ctx_, queued);
          if (!head || head->empty()) continue;
          id = (*head)[rng() % std::min<size_t>(head->size(), 3)].id;
          if (!store_->ClaimTaskAsWithTier(ctx_, id, me, 0)) continue;
        } else {
          auto t = store_->ClaimNext(ctx_, me, "");
          ASSERT_TRUE(t.has_value()) << t.error().text();
          // An empty poll ends this worker's loop. An ASSERT failure inside the lambda returns
          // from the lambda only.
          if (!t->has_value()) break;
          id = (*t)->id;
        }
        claims.fetch_add(1);
        // Outcomes: release the task, complete it, or first fail some random task by id and then
        // complete its own. The failure may hit a task another worker holds.
        switch (rng() % 4) {
          case 0:
            (void)store_->Release(ctx_, id, me);
            break;
          case 1:
            (void)store_->FailTask(ctx_, base::Sprintf("t%03d", static_cast<int>(rng() % kTasks)),
                                   "cancelled");
            [[fallthrough]];
          default:
            (void)store_->CompleteTask(ctx_, id, "ok");
        }
      }
    });
  }
  // The reaper runs at most 200 rounds. Each round takes back stale claims and then releases one
  // task as w0, whoever holds it.
  threads.emplace_back([&] {
    std::vector<std::string> released;
    for (int i = 0; i < 200 && !stop.load(); ++i) {
      (void)store_->ReleaseStaleClaims(ctx_, 1, &released);
      (void)store_->Release(ctx_, base::Sprintf("t%03d", i % kTasks), "w0");
    }
  });
  // Workers are joined first. Only once all have drained the queue is the reaper told to stop.
  for (int w = 0; w < kWorkers; ++w) threads[w].join();
  stop.store(true);
  threads.back().join();

  // Whatever is still queued or held is drained by one worker.
  std::vector<std::string> released;
  // Takes back any claim still held, then completes every task that comes back to the queue.
  ASSERT_TRUE(store_->ReleaseStaleClaims(ctx_, 1, &released));
  for (auto t = store_->ClaimNext(ctx_, "w0", ""); t && t->has_value();
       t = store_->ClaimNext(ctx_, "w0", "")) {
    ASSERT_TRUE(store_->CompleteTask(ctx_, (*t)->id, "ok"));
  }
  EXPECT_GT(claims.load(), kTasks / 2);
  // No logged claim came from a status other than queued, so no task was claimed while it was
  // already held or finished.
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM moves WHERE old_status != 'queued'"),
            std::vector<std::string>{"0"});
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM tasks WHERE status NOT IN ('done', 'failed')"),
            std::vector<std::string>{"0"});
}

}  // namespace
}  // namespace claim_test
}  // namespace kelvo::store
