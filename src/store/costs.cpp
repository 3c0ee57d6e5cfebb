// Budgets and the cost reports over the ledger: month-to-date spend, the
// hard-stop rule, spend against avoided frontier cost, the run listing and
// per-worker outcome statistics.

#include <map>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "store/store.h"

namespace kelvo::store {

namespace {

// Used by SetBudget when the given alert_pct is zero or negative.
constexpr int64_t kDefaultAlertPct = 80;
// Key for tasks with no worker. A NULL worker and an empty one form two separate GROUP BY groups,
// but both land in this one entry and their counts add up.
constexpr std::string_view kUnassigned = "(unassigned)";

// Reads the columns by position, so every SELECT passed here must list project, monthly_limit,
// alert_pct and hard_stop in that order. hard_stop is read as a boolean, so any non-zero value (5,
// for example) counts as true.
record::Budget scanBudget(const sqlite::Row& r) {
  return {r[0].AsText(), r[1].AsFloat(), r[2].AsInt(), r[3].AsBool()};
}

enum class Verdict { kApproved, kRejected, kOther };

// Exact bytes: no trimming, no case folding.
Verdict verdictOf(std::string_view result_ref) {
  // A prefix match, so "approved" and "approve: looks right" both count as approvals. "Approve", "
  // approve", the empty text and NULL all fall through to kOther.
  if (base::HasPrefix(result_ref, "approve")) return Verdict::kApproved;
  if (base::HasPrefix(result_ref, "reject")) return Verdict::kRejected;
  return Verdict::kOther;
}

// A ledger row counts as avoided frontier cost when it ran locally (local
// 1, or local unknown and free) and its task is blank or finished "done".
// Needs `ledger l LEFT JOIN tasks t ON t.id = l.task_id`.
constexpr char kAvoided[] =
    "(l.local = 1 OR (l.local IS NULL AND l.cost = 0)) AND "
    "(l.task_id IS NULL OR l.task_id = '' OR t.status = 'done')";

}  // namespace

// An upsert keyed on project: a second call for the same project replaces the limit, alert_pct and
// hard_stop together.
base::Status Store::SetBudget(const base::Context& ctx, const record::Budget& b) {
  // Checked before any SQL runs, so an empty project never reaches the table.
  if (b.project.empty()) return base::Fail("project is required");
  // Zero or negative falls back to 80, for example -5 becomes 80. No upper bound is applied, so
  // 150 is stored as given, and monthly_limit is not checked at all.
  const int64_t alert_pct = b.alert_pct > 0 ? b.alert_pct : kDefaultAlertPct;
  auto r = Exec(ctx,
                "INSERT INTO budget (project, monthly_limit, alert_pct, hard_stop) "
                "VALUES (?, ?, ?, ?) ON CONFLICT(project) DO UPDATE SET "
                "monthly_limit = excluded.monthly_limit, alert_pct = excluded.alert_pct, "
                "hard_stop = excluded.hard_stop",
                b.project, b.monthly_limit, alert_pct, b.hard_stop);
  if (!r) return base::Fail("set budget: %w", r.error());
  return base::Ok();
}

// A project without a budget row is a success with an empty optional. Only other read failures
// become errors.
base::Result<std::optional<record::Budget>> Store::GetBudget(const base::Context& ctx,
                                                             std::string_view project) {
  auto row = QueryRow(ctx,
                      "SELECT project, monthly_limit, alert_pct, hard_stop "
                      "FROM budget WHERE project = ?",
                      project);
  if (!row) {
    if (IsNotFound(row.error())) return std::optional<record::Budget>();
    return base::Fail("get budget: %w", row.error());
  }
  return std::optional<record::Budget>(scanBudget(*row));
}

// The query has no ORDER BY, so callers get whatever order SQLite returns.
base::Result<std::vector<record::Budget>> Store::AllBudgets(const base::Context& ctx) {
  auto rows = Query(ctx, "SELECT project, monthly_limit, alert_pct, hard_stop FROM budget");
  if (!rows) return base::Fail("list budgets: %w", rows.error());
  std::vector<record::Budget> out;
  out.reserve(rows->size());
  for (const sqlite::Row& r : *rows) out.push_back(scanBudget(r));
  return out;
}

// Deleting a project that has no budget deletes nothing and still succeeds.
base::Status Store::DeleteBudget(const base::Context& ctx, std::string_view project) {
  auto r = Exec(ctx, "DELETE FROM budget WHERE project = ?", project);
  if (!r) return base::Fail("delete budget: %w", r.error());
  return base::Ok();
}

// The inner JOIN leaves out ledger rows whose task is NULL or no longer in tasks. There is only a
// lower bound on ts, so rows stamped after now count as well. SUM over no rows is NULL, which
// COALESCE turns into 0.
base::Result<double> Store::SpendForProjectMTD(const base::Context& ctx, std::string_view project) {
  // The database finds the month's start (UTC) from the store's clock, so
  // the boundary follows the same "now" as every row the store stamps.
  auto row = QueryRow(ctx,
                      "SELECT COALESCE(SUM(l.cost), 0) FROM ledger l "
                      "JOIN tasks t ON t.id = l.task_id "
                      "WHERE t.project = ? AND l.ts >= "
                      "CAST(strftime('%s', ?, 'unixepoch', 'start of month') AS INTEGER)",
                      project, unixNow());
  if (!row) return base::Fail("spend mtd for %q: %w", project, row.error());
  return (*row)[0].AsFloat();
}

// Blocks only when a budget exists, hard_stop is set, the limit is positive and this month's spend
// has reached the limit. The budget is read first, so an unbudgeted project never runs the spend
// query.
bool Store::BudgetBlocked(const base::Context& ctx, std::string_view project) {
  // Fails open: a broken read must not hold the fleet's work, but it is
  // logged so a budget that silently stopped holding is noticed.
  auto budget = GetBudget(ctx, project);
  if (!budget) {
    base::Logf("budget check %q: %v (letting frontier work through)", project, budget.error());
    return false;
  }
  if (!budget->has_value()) return false;
  const record::Budget& b = **budget;
  // A limit of zero or less acts as no limit, even with hard_stop set.
  if (!b.hard_stop || b.monthly_limit <= 0) return false;
  auto spent = SpendForProjectMTD(ctx, project);
  if (!spent) {
    base::Logf("budget check %q: %v (letting frontier work through)", project, spent.error());
    return false;
  }
  // Reaching the limit exactly is enough to block: a spend of 10 against a limit of 10 gives true.
  return *spent >= b.monthly_limit;
}

// The LEFT JOIN keeps ledger rows whose task is missing or NULL in the spent sum. They count as
// avoided only when kAvoided allows it: a missing task leaves t.status NULL, so a non-blank
// task_id fails the task test. The CASE has no ELSE, so rows that do not qualify give NULL, which
// SUM skips.
base::Result<record::CostSummary> Store::CostSince(const base::Context& ctx, int64_t since) {
  record::CostSummary out;
  auto totals = QueryRow(ctx,
                         std::string("SELECT COALESCE(SUM(CASE WHEN ") + kAvoided +
                             " THEN l.frontier_equiv_cost END), 0), COALESCE(SUM(l.cost), 0) "
                             "FROM ledger l LEFT JOIN tasks t ON t.id = l.task_id "
                             "WHERE l.ts >= ?",
                         since);
  if (!totals) return base::Fail("aggregate cost totals: %w", totals.error());
  // Column 0 is the avoided sum and column 1 the spent sum, matching the order of the SELECT.
  out.frontier_avoided = (*totals)[0].AsFloat();
  out.frontier_spent = (*totals)[1].AsFloat();

  // Days are UTC dates, and only days that have ledger rows appear. "%Y-%m-%d" text sorts in date
  // order, so ORDER BY day is chronological.
  auto days = Query(ctx,
                    std::string("SELECT strftime('%Y-%m-%d', l.ts, 'unixepoch') AS day, "
                                "COALESCE(SUM(CASE WHEN ") +
                        kAvoided +
                        " THEN l.frontier_equiv_cost END), 0), COALESCE(SUM(l.cost), 0) "
                        "FROM ledger l LEFT JOIN tasks t ON t.id = l.task_id "
                        "WHERE l.ts >= ? GROUP BY day ORDER BY day",
                    since);
  if (!days) return base::Fail("aggregate cost by day: %w", days.error());
  out.by_day.reserve(days->size());
  for (const sqlite::Row& r : *days) {
    out.by_day.push_back({r[0].AsText(), r[1].AsFloat(), r[2].AsFloat()});
  }
  return out;
}

// Each filter is optional: an empty project or task_id, or a since of zero or less, adds no
// condition. The filters that are set are ANDed together.
base::Result<std::vector<record::RunRow>> Store::LedgerRuns(const base::Context& ctx,
                                                            const record::RunsQueryParams& q) {
  // Only these fixed filter phrases are put together; every value is bound.
  std::string sql =
      "SELECT l.id, l.task_id, l.stage, l.endpoint_id, l.tokens_in, l.tokens_out, l.cost, "
      "l.frontier_equiv_cost, l.ts, t.project, t.status "
      "FROM ledger l LEFT JOIN tasks t ON t.id = l.task_id";
  std::vector<sqlite::Arg> args;
  // The first filter added opens the WHERE clause. Each filter after it switches the joiner to
  // AND.
  std::string_view joiner = " WHERE ";
  if (!q.project.empty()) {
    sql += joiner;
    sql += "t.project = ?";
    args.emplace_back(q.project);
    joiner = " AND ";
  }
  if (!q.task_id.empty()) {
    sql += joiner;
    sql += "l.task_id = ?";
    args.emplace_back(q.task_id);
    joiner = " AND ";
  }
  // A negative since is treated like zero, so it filters nothing.
  if (q.since > 0) {
    sql += joiner;
    sql += "l.ts >= ?";
    args.emplace_back(q.since);
  }
  // l.id breaks ties between rows with the same ts, which keeps the listing order stable.
  sql += " ORDER BY l.ts, l.id";
  auto rows = QueryArgs(ctx, sql, args);
  if (!rows) return base::Fail("query ledger runs: %w", rows.error());
  std::vector<record::RunRow> out;
  out.reserve(rows->size());
  // Project and status come through the LEFT JOIN, so a ledger row without a matching task reads
  // them from NULL columns.
  for (const sqlite::Row& r : *rows) {
    out.push_back({r[0].AsInt(), r[1].AsText(), r[2].AsText(), r[3].AsText(), r[4].AsInt(),
                   r[5].AsInt(), r[6].AsFloat(), r[7].AsFloat(), r[8].AsInt(), r[9].AsText(),
                   r[10].AsText()});
  }
  return out;
}

// Merges two queries into one map keyed by worker: execute-task counts first, then review
// verdicts. std::map keeps the keys sorted, so "(unassigned)" sorts ahead of lowercase worker
// names ('(' is below every letter).
base::Result<std::vector<record::WorkerStats>> Store::StatsSince(const base::Context& ctx,
                                                                 std::string_view project,
                                                                 int64_t since,
                                                                 std::string_view worker) {
  std::map<std::string, record::WorkerStats, std::less<>> by_worker;
  // Creates a worker's entry the first time either query sees that worker, and sets its name then.
  auto stats_of = [&](std::string_view assigned) -> record::WorkerStats& {
    const std::string key(assigned.empty() ? kUnassigned : assigned);
    auto [it, added] = by_worker.try_emplace(key);
    if (added) it->second.worker = key;
    return it->second;
  };

  // Execute tasks, counted per worker and status.
  std::string sql =
      "SELECT assigned_worker, status, COUNT(*) FROM tasks "
      "WHERE type = 'execute' AND created >= ?";
  // since is always the first bound value, matching the first "?" in the SQL.
  std::vector<sqlite::Arg> args{sqlite::Arg(since)};
  if (!project.empty()) {
    sql += " AND project = ?";
    args.emplace_back(project);
  }
  if (!worker.empty()) {
    sql += " AND assigned_worker = ?";
    args.emplace_back(worker);
  }
  sql += " GROUP BY assigned_worker, status";
  auto executes = QueryArgs(ctx, sql, args);
  if (!executes) return base::Fail("aggregate execute counts: %w", executes.error());
  for (const sqlite::Row& r : *executes) {
    record::WorkerStats& s = stats_of(r[0].AsText());
    const std::string& status = r[1].AsText();
    const int64_t n = r[2].AsInt();
    // attempted counts every status. Only "done" and "failed" also count separately, so claimed
    // and queued tasks show up in attempted alone.
    s.attempted += n;
    if (status == "done") s.done += n;
    if (status == "failed") s.failed += n;
  }

  // Verdicts of each pipeline's current review, credited to its draft's
  // worker.
  sql =
      "SELECT d.assigned_worker, r.result_ref FROM pipelines p "
      "JOIN tasks r ON r.id = p.review_task "
      "JOIN tasks d ON d.id = p.draft_task "
      "WHERE r.type = 'review' AND r.status = 'done' AND r.created >= ?";
  // Reset because this query has its own placeholders, again starting with since. The inner JOIN
  // on the draft task drops pipelines whose draft no longer exists. The project filter applies to
  // the review task's project.
  args.assign({sqlite::Arg(since)});
  if (!project.empty()) {
    sql += " AND r.project = ?";
    args.emplace_back(project);
  }
  if (!worker.empty()) {
    sql += " AND d.assigned_worker = ?";
    args.emplace_back(worker);
  }
  auto reviews = QueryArgs(ctx, sql, args);
  if (!reviews) return base::Fail("aggregate review outcomes: %w", reviews.error());
  for (const sqlite::Row& r : *reviews) {
    record::WorkerStats& s = stats_of(r[0].AsText());
    // Each review row adds exactly one to approved, rejected or other.
    switch (verdictOf(r[1].AsText())) {
      case Verdict::kApproved:
        ++s.approved;
        break;
      case Verdict::kRejected:
        ++s.rejected;
        break;
      case Verdict::kOther:
        ++s.other;
        break;
    }
  }

  std::vector<record::WorkerStats> out;
  out.reserve(by_worker.size());
  // Moves the entries out in the map's key order, so the result is sorted by worker.
  for (auto& [key, s] : by_worker) out.push_back(std::move(s));
  return out;
}

}  // namespace kelvo::store
