/*
 * Tests the store's budget and cost reports against a scratch database file with a fake clock. The
 * Task and Ledger helpers insert rows with raw SQL through RunSql rather than store writes, so
 * each test controls timestamps, locality flags, NULL columns and rows whose task is missing.
 * Fixed Unix times pin month and day edges, and cases move the store's "now" by setting the clock.
 * Failure paths are forced by dropping tables, after which the tests compare the wrapped error
 * texts and the log lines.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/format.h"
#include "base/log.h"
#include "store/store.h"
#include "store/test_util.h"

namespace kelvo::store {
namespace {

using testing::RunSql;
using testing::ScratchDir;

// 2026-03-01 00:00:00 UTC and its neighbours.
constexpr int64_t kJan31Last = 1769903999;  // 2026-01-31 23:59:59
// Exactly one second after kJan31Last.
constexpr int64_t kFeb1 = 1769904000;
constexpr int64_t kFeb28Last = 1772323199;
// One second after kFeb28Last: kMar1 - kFeb1 is 2419200 seconds, which is 28 days of 86400.
constexpr int64_t kMar1 = 1772323200;
constexpr int64_t kMar10Last = 1773187199;  // 2026-03-10 23:59:59
// One second after kMar10Last, and 10 days (864000 seconds) after kMar1.
constexpr int64_t kMar11 = 1773187200;
constexpr int64_t kDay = 86400;

class CostsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock is set before the store is opened, to a mid-March "now".
    clock_.SetUnix(kMar1 + 14 * kDay);
    auto s = testing::OpenStore(path_, &clock_);
    ASSERT_TRUE(s.has_value()) << s.error().text();
    store_ = std::move(*s);
  }

  // Appends a ledger row; an empty task id is stored as NULL when
  // `null_task` is set.
  void Ledger(const std::string& task, double cost, int64_t ts, const char* local = "1",
              double equiv = 0, bool null_task = false) {
    // stage, endpoint and token counts are fixed at 'draft', 'e1', 10 and 20, which is what
    // LedgerRuns checks. local is raw SQL text, so "NULL" stores NULL and "0" or "1" store
    // numbers.
    RunSql(path_, base::Sprintf("INSERT INTO ledger (task_id, stage, endpoint_id, tokens_in, "
                                "tokens_out, cost, frontier_equiv_cost, ts, local) VALUES "
                                "(%s, 'draft', 'e1', 10, 20, %v, %v, %d, %s);",
                                null_task ? "NULL" : "'" + task + "'", cost, equiv, ts, local));
  }
  // worker and result are raw SQL fragments: callers pass a quoted value such as "'w1'", or NULL.
  void Task(const std::string& id, const std::string& type, const std::string& status,
            const std::string& project, const char* worker = "NULL", int64_t created = 0,
            const char* result = "NULL") {
    RunSql(path_, base::Sprintf("INSERT INTO tasks (id, type, status, project, assigned_worker, "
                                "created, result_ref) VALUES ('%s', '%s', '%s', '%s', %s, %d, %s);",
                                id, type, status, project, worker, created, result));
  }

  ScratchDir dir_;
  // Initialised from dir_, which works because dir_ is declared first and so is constructed first.
  std::string path_ = dir_.File("kelvo.db");
  base::FakeClock clock_;
  base::Context ctx_;
  std::unique_ptr<Store> store_;
};

TEST_F(CostsTest, Budgets) {
  struct Case {
    record::Budget in;
    int64_t want_pct;
  };
  // "a" shows 0 becoming 80, "b" shows -5 becoming 80, and "c" shows 150 kept. "no-such-project"
  // shows that a budget needs no tasks.
  const Case cases[] = {
      {{"a", 10, 0, true}, 80},
      {{"b", -4, -5, false}, 80},  // the limit's sign is not examined
      {{"c", 2.5, 150, true}, 150},
      {{"no-such-project", 1, 50, false}, 50},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(store_->SetBudget(ctx_, c.in)) << c.in.project;
    auto got = store_->GetBudget(ctx_, c.in.project);
    ASSERT_TRUE(got.has_value() && got->has_value()) << c.in.project;
    EXPECT_EQ((*got)->monthly_limit, c.in.monthly_limit);
    EXPECT_EQ((*got)->alert_pct, c.want_pct);
    EXPECT_EQ((*got)->hard_stop, c.in.hard_stop);
  }
  // Setting "a" again overwrites every field of its row.
  ASSERT_TRUE(store_->SetBudget(ctx_, {"a", 20, 90, false}));
  auto a = store_->GetBudget(ctx_, "a");
  ASSERT_TRUE(a.has_value() && a->has_value());
  EXPECT_EQ((*a)->monthly_limit, 20);
  EXPECT_EQ((*a)->alert_pct, 90);
  EXPECT_FALSE((*a)->hard_stop);

  auto empty = store_->SetBudget(ctx_, {"", 5, 80, true});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().text(), "project is required");

  auto all = store_->AllBudgets(ctx_);
  ASSERT_TRUE(all.has_value()) << all.error().text();
  // Four budgets: the failed call with an empty project added nothing.
  EXPECT_EQ(all->size(), 4u);

  auto none = store_->GetBudget(ctx_, "z");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  // Deleting "z", which has no budget, still succeeds.
  ASSERT_TRUE(store_->DeleteBudget(ctx_, "z"));
  ASSERT_TRUE(store_->DeleteBudget(ctx_, "a"));
  EXPECT_FALSE(store_->GetBudget(ctx_, "a")->has_value());
  EXPECT_EQ(store_->AllBudgets(ctx_)->size(), 3u);

  // Stores a non-boolean hard_stop behind the store's back. Any non-zero value reads as true.
  RunSql(path_, "UPDATE budget SET hard_stop = 5 WHERE project = 'b';");
  EXPECT_TRUE((*store_->GetBudget(ctx_, "b"))->hard_stop);
}

// The month starts at 00:00:00 UTC on its first day of the store's clock:
// pinned one second before a month and on its first second.
TEST_F(CostsTest, SpendMonthToDate) {
  Task("t", "execute", "done", "p");
  Task("o", "execute", "done", "other");
  // The costs are powers of two, so each expected sum shows exactly which rows counted. The rows
  // for other, the NULL task and deleted are never counted: either they belong to another project
  // or they do not join a task.
  Ledger("t", 1, kJan31Last);
  Ledger("t", 2, kFeb1);
  Ledger("t", 4, kFeb28Last);
  Ledger("t", 8, kMar1);
  Ledger("o", 100, kMar1);
  Ledger("", 200, kMar1, "1", 0, /*null_task=*/true);
  Ledger("deleted", 400, kMar1);

  struct Case {
    int64_t now;
    double want;
  };
  // The sum has no upper bound. At kMar1 - 1 the month starts at kFeb1, so the sum is 2 + 4 + 8 =
  // 14. At kFeb1 - 1 January's row joins in, giving 1 + 2 + 4 + 8 = 15.
  const Case cases[] = {
      {kMar1 - 1, 14},  // February: its first second counts, January's last does not
      {kMar1, 8},
      {kMar1 + 20 * kDay, 8},
      {kFeb1 - 1, 15},
  };
  for (const Case& c : cases) {
    clock_.SetUnix(c.now);
    auto got = store_->SpendForProjectMTD(ctx_, "p");
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, c.want) << c.now;
  }
  // A project with no tasks gets 0 from COALESCE, not an error.
  auto none = store_->SpendForProjectMTD(ctx_, "nothing");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, 0);
}

TEST_F(CostsTest, BudgetBlocked) {
  clock_.SetUnix(kMar1 + 14 * kDay);
  // Each task id equals its project name, so every project has exactly one task.
  for (const char* p : {"at", "under", "soft", "zero", "unbudgeted"}) Task(p, "execute", "done", p);
  // "at" reaches its limit exactly: 4 + 6 = 10. "under" has 9.99 this month, and its 50 from
  // February falls outside the month. "soft" has hard_stop off, "zero" has a limit of 0, and
  // "unbudgeted" has no budget.
  Ledger("at", 4, kMar1);
  Ledger("at", 6, kMar1 + kDay);
  Ledger("under", 9.99, kMar1);
  Ledger("under", 50, kFeb28Last);  // last month
  Ledger("soft", 50, kMar1);
  Ledger("zero", 50, kMar1);
  Ledger("unbudgeted", 50, kMar1);
  ASSERT_TRUE(store_->SetBudget(ctx_, {"at", 10, 80, true}));
  ASSERT_TRUE(store_->SetBudget(ctx_, {"under", 10, 80, true}));
  ASSERT_TRUE(store_->SetBudget(ctx_, {"soft", 10, 80, false}));
  ASSERT_TRUE(store_->SetBudget(ctx_, {"zero", 0, 80, true}));

  struct Case {
    const char* project;
    bool want;
  };
  const Case cases[] = {
      {"at", true}, {"under", false}, {"soft", false}, {"zero", false}, {"unbudgeted", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(store_->BudgetBlocked(ctx_, c.project), c.want) << c.project;
  }
}

// A broken read lets the work through, and says so in the log.
TEST_F(CostsTest, BudgetBlockedFailsOpenAndLogs) {
  std::mutex mu;
  std::vector<std::string> lines;
  // Log lines arrive through the sink and are collected under a mutex.
  base::DefaultLogger().SetSink([&](std::string_view line) {
    std::lock_guard<std::mutex> lock(mu);
    lines.emplace_back(line);
  });
  Task("at", "execute", "done", "p");
  Ledger("at", 10, kMar1 + kDay);
  ASSERT_TRUE(store_->SetBudget(ctx_, {"p", 10, 80, true}));
  // Confirms the budget blocks before the tables are broken, so the false results below come from
  // failed reads.
  ASSERT_TRUE(store_->BudgetBlocked(ctx_, "p"));

  // The budget still reads, so the failure comes from the spend query and gives the first log
  // line.
  RunSql(path_, "DROP TABLE ledger;");
  EXPECT_FALSE(store_->BudgetBlocked(ctx_, "p"));
  // Now GetBudget itself fails, which gives the second, differently worded line.
  RunSql(path_, "DROP TABLE budget;");
  EXPECT_FALSE(store_->BudgetBlocked(ctx_, "p"));
  // Resets the sink, whose lambda refers to locals of this test that are about to go out of scope.
  base::DefaultLogger().SetSink(nullptr);

  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("budget check \"p\": spend mtd for \"p\": no such table: ledger"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("budget check \"p\": get budget: no such table: budget"),
            std::string::npos)
      << lines[1];
}

TEST_F(CostsTest, CostSince) {
  Task("done", "execute", "done", "p");
  Task("failed", "execute", "failed", "p");
  // The frontier-equivalent costs are powers of two, so each avoided sum identifies its rows: 1,
  // 4, 16 and 32 qualify, plus 1000 when the window reaches it. 2 (failed task), 8 (paid with
  // unknown locality), 64 (missing task) and 128 (local 0) do not.
  Ledger("done", 0, kMar10Last, "1", 1);
  Ledger("failed", 0.25, kMar11, "1", 2);  // spent, not avoided
  Ledger("done", 0, kMar11, "NULL", 4);    // free and unknown: local
  Ledger("done", 0.5, kMar11, "NULL", 8);  // paid and unknown: remote
  Ledger("", 0, kMar11, "1", 16);          // blank task
  Ledger("", 0, kMar11 + 2 * kDay, "1", 32, /*null_task=*/true);
  Ledger("gone", 0, kMar11 + 2 * kDay, "1", 64);  // task no longer exists
  Ledger("done", 1, kMar11 + 2 * kDay, "0", 128);
  Ledger("done", 1000, kMar10Last - kDay, "1", 1000);  // before the window

  struct Day {
    const char* day;
    double avoided, spent;
  };
  struct Case {
    int64_t since;
    double avoided, spent;
    std::vector<Day> days;
  };
  // The window opens at 00:00:00 on March 10. Avoided is 1 + 4 + 16 + 32 = 53 and spent is 0.25 +
  // 0.5 + 1 = 1.75. March 11 alone gives 4 + 16 = 20 avoided and 0.75 spent.
  const Case cases[] = {
      {kMar10Last - kDay + 1,
       53,
       1.75,
       {{"2026-03-10", 1, 0}, {"2026-03-11", 20, 0.75}, {"2026-03-13", 32, 1}}},
      {kMar11, 52, 1.75, {{"2026-03-11", 20, 0.75}, {"2026-03-13", 32, 1}}},
      {0,
       1053,
       1001.75,
       {{"2026-03-09", 1000, 1000},
        {"2026-03-10", 1, 0},
        {"2026-03-11", 20, 0.75},
        {"2026-03-13", 32, 1}}},
      {kMar11 + 3 * kDay, 0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.since);
    auto got = store_->CostSince(ctx_, c.since);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(got->frontier_avoided, c.avoided);
    EXPECT_EQ(got->frontier_spent, c.spent);
    ASSERT_EQ(got->by_day.size(), c.days.size());
    for (size_t i = 0; i < c.days.size(); ++i) {
      EXPECT_EQ(got->by_day[i].day, c.days[i].day);
      EXPECT_EQ(got->by_day[i].avoided, c.days[i].avoided) << c.days[i].day;
      EXPECT_EQ(got->by_day[i].spent, c.days[i].spent) << c.days[i].day;
    }
  }
}

std::string Ids(const std::vector<record::RunRow>& rows) {
  std::string out;
  // One "id:project/outcome" token per row. A row without a task prints empty text on both sides
  // of the slash.
  for (const auto& r : rows) out += base::Sprintf("%d:%s/%s ", r.id, r.project, r.outcome);
  return out;
}

TEST_F(CostsTest, LedgerRuns) {
  Task("t1", "execute", "done", "p");
  Task("t2", "execute", "claimed", "q");
  // The ids follow insertion order. Sorted by ts and then id, the listing runs 2 (ts 50), then 1,
  // 3, 4 (ts 100), then 5 (ts 200).
  Ledger("t1", 0.5, 100, "1", 0.75);                       // id 1
  Ledger("t2", 1, 50);                                     // id 2
  Ledger("deleted", 1, 100);                               // id 3
  Ledger("t1", 1, 100);                                    // id 4
  RunSql(path_, "INSERT INTO ledger (ts) VALUES (200);");  // id 5, all else NULL

  struct Case {
    record::RunsQueryParams q;
    const char* want;
  };
  const Case cases[] = {
      {{}, "2:q/claimed 1:p/done 3:/ 4:p/done 5:/ "},
      {{"p", "", 0}, "1:p/done 4:p/done "},
      {{"", "t1", 100}, "1:p/done 4:p/done "},
      {{"", "", 101}, "5:/ "},
      {{"", "deleted", -1}, "3:/ "},
      {{"q", "t1", 0}, ""},
  };
  for (const Case& c : cases) {
    auto got = store_->LedgerRuns(ctx_, c.q);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(Ids(*got), c.want) << c.q.project << "/" << c.q.task_id << "/" << c.q.since;
  }

  auto all = store_->LedgerRuns(ctx_, {});
  ASSERT_TRUE(all.has_value());
  // Index 1 is ledger id 1, because id 2 sorts first by ts.
  const record::RunRow& first = (*all)[1];
  EXPECT_EQ(first.task_id, "t1");
  EXPECT_EQ(first.stage, "draft");
  EXPECT_EQ(first.endpoint_id, "e1");
  EXPECT_EQ(first.tokens_in, 10);
  EXPECT_EQ(first.tokens_out, 20);
  EXPECT_EQ(first.cost, 0.5);
  EXPECT_EQ(first.frontier_equiv_cost, 0.75);
  EXPECT_EQ(first.ts, 100);
  // Index 4 is row 5, whose NULL columns read as empty text and zero.
  const record::RunRow& bare = (*all)[4];
  EXPECT_EQ(bare.task_id, "");
  EXPECT_EQ(bare.stage, "");
  EXPECT_EQ(bare.tokens_in, 0);
  EXPECT_EQ(bare.cost, 0);
}

std::string Stats(const std::vector<record::WorkerStats>& list) {
  std::string out;
  for (const auto& s : list) {
    // Prints worker, then attempted/done/failed, then approved/rejected/other.
    out += base::Sprintf("%s %d/%d/%d %d/%d/%d; ", s.worker, s.attempted, s.done, s.failed,
                         s.approved, s.rejected, s.other);
  }
  return out;
}

TEST_F(CostsTest, StatsSince) {
  // Execute tasks.
  Task("e1", "execute", "done", "p", "'w1'", 1000);
  Task("e2", "execute", "failed", "p", "'w1'", 1500);
  Task("e3", "execute", "claimed", "p", "'w1'", 1500);
  Task("e4", "execute", "queued", "p", "NULL", 1500);
  Task("e5", "execute", "queued", "p", "''", 1500);
  Task("e6", "execute", "done", "p", "'w1'", 999);  // before the window
  Task("e7", "execute", "done", "other", "'w2'", 1500);
  Task("x1", "plan", "done", "p", "'w1'", 1500);  // not an execute task

  // Reviews of w3's drafts, one pipeline each.
  int n = 0;
  // Each call creates its own draft d<n>, review r<n> and a pipeline that links them. The draft's
  // creation time of 10 does not matter, because only the review's created is compared with since.
  auto review = [&](const char* draft_worker, const char* result, const char* status = "done",
                    const char* type = "review", int64_t created = 1500, const char* project = "p",
                    bool draft_exists = true) {
    ++n;
    const std::string d = base::Sprintf("d%d", n), r = base::Sprintf("r%d", n);
    if (draft_exists) Task(d, "plan", "done", project, draft_worker, 10);
    Task(r, type, status, project, "'reviewer'", created, result);
    RunSql(path_, base::Sprintf("INSERT INTO pipelines (parent_task, template, draft_task, "
                                "review_task) VALUES ('%s', 'draft-review', '%s', '%s');",
                                d, d, r));
  };
  for (const char* approved : {"'approve'", "'approve: looks right'", "'approved'"}) {
    review("'w3'", approved);
  }
  for (const char* rejected :
       {"'reject: build/test did not pass'", "'reject:escalate: wrong file'", "'rejected'"}) {
    review("'w3'", rejected);
  }
  // None of these start with "approve" or "reject" byte for byte, so all four count as other, NULL
  // included.
  for (const char* other : {"'Approve'", "' approve'", "''", "NULL"}) review("'w3'", other);
  // Each of these five is left out for one reason in turn: not finished, not a review, before the
  // window, draft missing, or, when a project filter is set, another project.
  review("'w3'", "'approve'", "claimed");                           // not finished
  review("'w3'", "'approve'", "done", "verify");                    // not a review
  review("'w3'", "'approve'", "done", "review", 999);               // before the window
  review("'w3'", "'approve'", "done", "review", 1500, "p", false);  // draft gone
  review("'w1'", "'approve'", "done", "review", 1500, "other");

  struct Case {
    const char *project, *worker;
    const char* want;
  };
  // With project "p", w2's task and w1's approval (whose review is in project "other") both drop
  // out. A worker filter keeps that worker's counts from both queries.
  const Case cases[] = {
      {"", "", "(unassigned) 2/0/0 0/0/0; w1 3/1/1 1/0/0; w2 1/1/0 0/0/0; w3 0/0/0 3/3/4; "},
      {"p", "", "(unassigned) 2/0/0 0/0/0; w1 3/1/1 0/0/0; w3 0/0/0 3/3/4; "},
      {"", "w3", "w3 0/0/0 3/3/4; "},
      {"", "w1", "w1 3/1/1 1/0/0; "},
      {"none", "", ""},
  };
  for (const Case& c : cases) {
    auto got = store_->StatsSince(ctx_, c.project, 1000, c.worker);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(Stats(*got), c.want) << c.project << "/" << c.worker;
  }
  // Every row was created at or before 1500, so a since of 1501 yields no entries at all.
  auto later = store_->StatsSince(ctx_, "", 1501, "");
  ASSERT_TRUE(later.has_value());
  EXPECT_TRUE(later->empty()) << Stats(*later);
}

TEST_F(CostsTest, ErrorTexts) {
  // Drops three tables but keeps tasks, so StatsSince's execute query succeeds and its failure
  // comes from the pipelines join.
  RunSql(path_, "DROP TABLE ledger; DROP TABLE pipelines; DROP TABLE budget;");
  struct Case {
    std::string got;
    const char* want;
  };
  // Turns any Result or Status into "ok" or its error text, so every call can be compared as a
  // string.
  auto text = [](const auto& r) { return r.has_value() ? std::string("ok") : r.error().text(); };
  const Case cases[] = {
      {text(store_->SetBudget(ctx_, {"p", 1, 1, false})), "set budget: no such table: budget"},
      {text(store_->GetBudget(ctx_, "p")), "get budget: no such table: budget"},
      {text(store_->AllBudgets(ctx_)), "list budgets: no such table: budget"},
      {text(store_->DeleteBudget(ctx_, "p")), "delete budget: no such table: budget"},
      {text(store_->SpendForProjectMTD(ctx_, "p")), "spend mtd for \"p\": no such table: ledger"},
      {text(store_->CostSince(ctx_, 0)), "aggregate cost totals: no such table: ledger"},
      {text(store_->LedgerRuns(ctx_, {})), "query ledger runs: no such table: ledger"},
      {text(store_->StatsSince(ctx_, "", 0, "")),
       "aggregate review outcomes: no such table: pipelines"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace kelvo::store
