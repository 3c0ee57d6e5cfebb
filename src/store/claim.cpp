// Claiming: the one place where a queued task passes to a worker.

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <set>
#include <string_view>
#include <utility>

#include "base/format.h"
#include "record/claim_rules.h"
#include "record/schedule.h"
#include "store/store.h"

namespace kelvo::store {

namespace {

constexpr char kCandidateColumns[] =
    "id, type, deps, required_caps, project, complexity, COALESCE(tier_strict,0), created, "
    "COALESCE(schedule,'')";

// The claimable queue (queued, not a pipeline parent) as idx_tasks_claimable
// holds it: by requirement list and project, each pair in claim order. NULL
// lists and projects read as the empty ones they decode to. The index is
// not named: the planner picks it for these terms, and a file whose index
// another program dropped is still served, by a slower scan.
constexpr char kClaimable[] =
    "FROM tasks WHERE status = 'queued' AND (pipeline IS NULL OR pipeline = '')";
constexpr char kListKey[] = "IFNULL(required_caps, '[]')";
constexpr char kProjectKey[] = "IFNULL(project, '')";

// Each list is read first up to this many tasks; most polls claim the
// first or one of the next few, and only when none of those is eligible
// are the lists read whole. Each row read costs more than any rule.
constexpr int kFirstCandidates = 8;

// The claim order of a candidate row: priority and rowid follow
// kCandidateColumns, created is among them.
constexpr size_t kCreatedColumn = 7;
constexpr size_t kPriorityColumn = 9;
constexpr size_t kRowidColumn = 10;

// Most tasks have no dependencies or no requirements: "[]" needs no
// decoder.
base::Status ScanList(const sqlite::Value& v, StrList* out) {
  if (v.type() == sqlite::Value::Type::kText && v.AsText() == "[]") {
    *out = StrList::Empty();
    return base::Ok();
  }
  return Scan(v, out);
}

// A key of the view bound back with the storage class it was read with:
// the index keeps bytes apart from text, and bytes equal only bytes.
sqlite::Arg KeyArg(const sqlite::Value& v) {
  if (v.type() == sqlite::Value::Type::kBlob) return sqlite::Arg(sqlite::Blob{v.AsText()});
  return sqlite::Arg(v.AsText());
}

template <typename T>
int Sign(T a, T b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

// An integer against a real, exactly: the integer is not rounded to a
// double first. SQLite stores no NaN, so a real is never one here.
int CompareIntReal(int64_t i, double r) {
  if (r < -9223372036854775808.0) return 1;
  if (r >= 9223372036854775808.0) return -1;
  if (int c = Sign(i, static_cast<int64_t>(r)); c != 0) return c;
  return Sign(static_cast<double>(i), r);
}

// The rank of a storage class in SQLite's order.
int ClassRank(sqlite::Value::Type t) {
  switch (t) {
    case sqlite::Value::Type::kNull:
      return 0;
    case sqlite::Value::Type::kInt:
    case sqlite::Value::Type::kFloat:
      return 1;
    case sqlite::Value::Type::kText:
      return 2;
    case sqlite::Value::Type::kBlob:
      return 3;
  }
  return 3;
}

// Two column values in the order of SQL's ORDER BY (BINARY collation),
// whatever class another writer stored them in: NULL, then numbers by
// value, then text, then bytes, text and bytes compared byte by byte. A
// total order, as the merge's sort needs.
int CompareOrderValue(const sqlite::Value& a, const sqlite::Value& b) {
  using Type = sqlite::Value::Type;
  if (int c = Sign(ClassRank(a.type()), ClassRank(b.type())); c != 0) return c;
  switch (a.type()) {
    case Type::kNull:
      return 0;
    case Type::kInt:
      return b.type() == Type::kInt ? Sign(a.AsInt(), b.AsInt())
                                    : CompareIntReal(a.AsInt(), b.AsFloat());
    case Type::kFloat:
      return b.type() == Type::kInt ? -CompareIntReal(b.AsInt(), a.AsFloat())
                                    : Sign(a.AsFloat(), b.AsFloat());
    case Type::kText:
    case Type::kBlob:
      return Sign(std::string_view(a.AsText()).compare(b.AsText()), 0);
  }
  return 0;
}

// Claim order: priority, then created, then insertion.
bool ClaimsBefore(const sqlite::Row& a, const sqlite::Row& b) {
  for (size_t column : {kPriorityColumn, kCreatedColumn}) {
    if (int c = CompareOrderValue(a[column], b[column]); c != 0) return c < 0;
  }
  return a[kRowidColumn].AsInt() < b[kRowidColumn].AsInt();
}

}  // namespace

base::Result<Store::claimCandidate> Store::scanCandidate(const sqlite::Row& r) {
  Store::claimCandidate c;
  c.id = r[0].AsText();
  c.task_type = r[1].AsText();
  if (auto st = ScanList(r[2], &c.deps); !st) return base::Unexpected(st.error());
  if (auto st = ScanList(r[3], &c.required); !st) return base::Unexpected(st.error());
  c.project = r[4].AsText();
  c.complexity = r[5].AsInt();
  c.tier_strict = r[6].AsBool();
  c.created = r[7].AsInt();
  c.schedule = r[8].AsText();
  return c;
}

base::Result<Store::claimWorker> Store::loadClaimWorker(const base::Context& ctx,
                                                        std::string_view id) {
  auto row = QueryRow(
      ctx, "SELECT capabilities, max_tier, COALESCE(pipelines,'[]') FROM workers WHERE id = ?",
      id);
  if (!row) return base::Fail("load worker %q: %w", id, row.error());
  claimWorker w;
  if (auto st = Scan((*row)[0], &w.capabilities); !st) {
    return base::Fail("load worker %q: %w", id, st.error());
  }
  w.max_tier = static_cast<int>((*row)[1].AsInt());
  if (auto st = Scan((*row)[2], &w.pipelines); !st) {
    return base::Fail("load worker %q: %w", id, st.error());
  }
  return w;
}

std::string Store::claimQuery(bool first_few) {
  // Tier-strict tasks above the worker's tier fail the tier rule at any
  // age: they are left in the index, never read.
  std::string query = base::Sprintf(
      "SELECT %s, priority, rowid %s AND %s = ? AND %s = ? "
      "AND (CAST(IFNULL(tier_strict, 0) AS INTEGER) = 0 "
      "OR CAST(IFNULL(complexity, 0) AS INTEGER) <= MAX(?, 0)) "
      "ORDER BY priority ASC, created ASC, rowid ASC",
      kCandidateColumns, kClaimable, kListKey, kProjectKey);
  if (first_few) query += " LIMIT ?";
  return query;
}

base::Result<std::vector<Store::claimList>> Store::claimableLists(const base::Context& ctx,
                                                                  const claimWorker& worker,
                                                                  std::string_view project) {
  // The distinct pairs come from the view of them kept beside the database
  // (a handful of rows), not from the queue itself. A list or project that
  // another writer stored as bytes is the text it holds.
  auto rows = QueryViews(ctx,
                         "SELECT caps, project FROM temp.claimable_list WHERE n > 0 "
                         "ORDER BY caps, project");
  if (!rows) return base::Unexpected(rows.error());
  std::vector<claimList> out;
  for (const sqlite::Row& r : *rows) {
    if (!project.empty() && r[1].AsText() != project) continue;
    StrList required;
    // A list that does not decode is read like any other, so that its
    // tasks fail the poll where the queue reaches them.
    if (ScanList(r[0], &required) && !record::CapsSatisfied(required, worker.capabilities)) {
      continue;
    }
    out.push_back({r[0], r[1]});
  }
  return out;
}

base::Result<std::optional<record::Task>> Store::ClaimNext(const base::Context& ctx,
                                                           std::string_view worker_id,
                                                           std::string_view project) {
  // The claim lock is let go before the claim's commit is waited for, so
  // the next poll runs while the journal syncs and claims share syncs.
  SyncTicket durable;
  auto task = claimNextLocked(ctx, worker_id, project, &durable);
  if (!task || !*task) return task;
  if (auto st = durable.Wait(); !st) return base::Fail("claim task %q: %w", (*task)->id, st.error());
  return task;
}

base::Result<std::optional<record::Task>> Store::claimNextLocked(const base::Context& ctx,
                                                                 std::string_view worker_id,
                                                                 std::string_view project,
                                                                 SyncTicket* durable) {
  std::lock_guard<std::mutex> lock(claim_mu_);
  auto worker = loadClaimWorker(ctx, worker_id);
  if (!worker) return base::Unexpected(worker.error());
  auto mode = FrontierMode(ctx);
  if (!mode) return base::Fail("frontier mode: %w", mode.error());
  pollContext poll{*mode, unixNow(), {}};

  // Only the tasks whose requirements the worker satisfies are read: the
  // others would fail the first rule.
  auto lists = claimableLists(ctx, *worker, project);
  if (!lists) return base::Fail("select queued tasks: %w", lists.error());
  const int64_t max_tier = std::max(worker->max_tier, 0);

  std::set<std::string, std::less<>> judged;
  for (int pass = 0; pass < 2; ++pass) {
    // The lists merged in claim order. On the first pass a list cut at
    // kFirstCandidates bounds what is known to be in order: past its last
    // row, a task of that list may still come first.
    std::vector<sqlite::Row> rows;
    std::optional<sqlite::Row> bound;
    for (const claimList& list : *lists) {
      const sqlite::Arg caps = KeyArg(list.caps), key_project = KeyArg(list.project);
      auto got = pass == 0 ? Query(ctx, claimQuery(true), caps, key_project, max_tier,
                                   kFirstCandidates)
                           : Query(ctx, claimQuery(false), caps, key_project, max_tier);
      if (!got) return base::Fail("select queued tasks: %w", got.error());
      if (pass == 0 && got->size() == static_cast<size_t>(kFirstCandidates) &&
          (!bound || ClaimsBefore(got->back(), *bound))) {
        bound = got->back();
      }
      std::move(got->begin(), got->end(), std::back_inserter(rows));
    }
    if (lists->size() > 1) std::sort(rows.begin(), rows.end(), ClaimsBefore);

    for (const sqlite::Row& r : rows) {
      if (bound && ClaimsBefore(*bound, r)) break;
      if (judged.contains(r[0].AsText())) continue;
      auto c = scanCandidate(r);
      if (!c) return base::Fail("scan candidate: %w", c.error());
      judged.insert(c->id);
      auto verdict = candidateEligible(ctx, worker_id, *worker, *c, poll);
      if (!verdict) return base::Unexpected(verdict.error());
      if (!verdict->would_claim) continue;
      auto task = claimCandidateTask(ctx, c->id, worker_id, durable);
      if (!task) return base::Unexpected(task.error());
      if (*task) return task;
    }
    if (!bound) break;  // every list was read whole
  }
  return std::optional<record::Task>();
}

base::Result<std::optional<record::Task>> Store::claimCandidateTask(const base::Context& ctx,
                                                                    std::string_view task_id,
                                                                    std::string_view worker_id,
                                                                    SyncTicket* durable) {
  // The guarded update, its event and the read of the claimed task stand
  // or fall together: a claim whose event cannot be written is not made.
  auto tx = BeginTx(ctx);
  if (!tx) return base::Fail("claim task %q: %w", task_id, tx.error());
  const int64_t now = unixNow();
  auto rows = tx->Query(base::Sprintf("UPDATE tasks SET status = 'claimed', assigned_worker = ?, "
                                      "updated = ? WHERE id = ? AND status = 'queued' "
                                      "RETURNING %s",
                                      kTaskColumns),
                        worker_id, now, task_id);
  if (!rows) return base::Fail("claim task %q: %w", task_id, rows.error());
  if (rows->size() != 1) return std::optional<record::Task>();  // another writer was first
  auto task = scanTask(rows->front());
  if (!task) return base::Fail("load claimed task %q: %w", task_id, task.error());
  if (auto st = appendEventTx(*tx, record::kEventTaskAssigned, task_id, worker_id, ""); !st) {
    return base::Unexpected(st.error());
  }
  auto ticket = tx->CommitNoWait();
  if (!ticket) return base::Fail("claim task %q: %w", task_id, ticket.error());
  *durable = *ticket;
  return std::optional<record::Task>(std::move(*task));
}

base::Result<Store::ClaimVerdict> Store::candidateEligible(const base::Context& ctx,
                                                           std::string_view worker_id,
                                                           const claimWorker& worker,
                                                           const claimCandidate& c,
                                                           pollContext& poll) {
  auto refuse = [](std::string reason) { return ClaimVerdict{false, std::move(reason)}; };

  if (!record::CapsSatisfied(c.required, worker.capabilities)) {
    return refuse(base::Sprintf("worker lacks a required capability (task needs %v, worker has %v)",
                                c.required, worker.capabilities));
  }

  auto tmpl = templateForTask(ctx, c.id);
  if (!tmpl) return base::Unexpected(tmpl.error());
  if (!record::pipelineInScope(*tmpl, worker.pipelines)) {
    return refuse(base::Sprintf(
        "worker is not scoped to the %q pipeline (worker scope %v; an unscoped seat serves %v)",
        *tmpl, worker.pipelines, record::UnscopedPipelines()));
  }

  if (!record::ScheduleAllows(c.schedule, poll.poll_time)) {
    return refuse(base::Sprintf("outside the task's dispatch window (%s)", c.schedule));
  }

  if (!record::tierEligible(worker.max_tier, c.complexity, c.tier_strict, c.created,
                            unixNow())) {
    if (c.tier_strict) {
      return refuse(base::Sprintf(
          "worker max tier %d is below the task's complexity %d and the task is "
          "complexity-strict, so the grace fallback does not apply",
          worker.max_tier, c.complexity));
    }
    return refuse(base::Sprintf(
        "worker max tier %d is below the task's complexity %d and the task is still inside "
        "its %ds grace window",
        worker.max_tier, c.complexity, record::kTierGraceSeconds));
  }

  if (c.required.Contains("frontier")) {
    if (poll.frontier_mode == "off") return refuse("frontier tier is paused fleet-wide");
    if (LocalOnly(ctx, c.project)) {
      return refuse(base::Sprintf(
          "project %q is local-only, so it never touches the frontier tier", c.project));
    }
    auto cached = poll.budget_blocked.find(c.project);
    if (cached == poll.budget_blocked.end()) {
      cached = poll.budget_blocked.emplace(c.project, BudgetBlocked(ctx, c.project)).first;
    }
    if (cached->second) {
      return refuse(base::Sprintf("project %q is over a hard-stop budget", c.project));
    }
  }

  if (c.task_type == "review") {
    auto pipeline = PipelineByReviewTask(ctx, c.id);
    if (pipeline && !pipeline->draft_task.empty()) {
      auto draft = GetTask(ctx, pipeline->draft_task);
      if (draft && draft->assigned_worker == worker_id) {
        return refuse("this worker is recorded as the drafter of the change under review");
      }
    }
  }

  auto done = depsDone(ctx, c.deps);
  if (!done) return base::Fail("check deps: %w", done.error());
  if (!*done) return refuse("a dependency has not completed");
  return ClaimVerdict{true, ""};
}

base::Result<std::string> Store::templateForTask(const base::Context& ctx,
                                                 std::string_view task_id) {
  auto pipeline = PipelineByTaskID(ctx, task_id);
  if (!pipeline) {
    if (IsNotFound(pipeline.error())) return std::string();
    return base::Fail("template for task %q: %w", task_id, pipeline.error());
  }
  return pipeline->template_name;
}

base::Result<bool> Store::DepsDone(const base::Context& ctx,
                                   const std::vector<std::string>& ids) {
  return depsDone(ctx, ids);
}

base::Result<bool> Store::depsDone(const base::Context& ctx,
                                   const std::vector<std::string>& ids) {
  for (const std::string& id : ids) {
    auto row = QueryRow(ctx, "SELECT status FROM tasks WHERE id = ?", id);
    if (!row) {
      if (IsNotFound(row.error())) return false;
      return base::Fail("dep %q: %w", id, row.error());
    }
    if ((*row)[0].AsText() != "done") return false;
  }
  return true;
}

base::Result<Store::ClaimVerdict> Store::WouldClaim(const base::Context& ctx,
                                                    std::string_view worker_id,
                                                    std::string_view task_id) {
  auto worker = loadClaimWorker(ctx, worker_id);
  if (!worker) return base::Unexpected(worker.error());
  auto mode = FrontierMode(ctx);
  if (!mode) return base::Fail("frontier mode: %w", mode.error());
  auto row = QueryRow(ctx,
                      base::Sprintf("SELECT %s, status, COALESCE(pipeline,'') FROM tasks "
                                    "WHERE id = ?",
                                    kCandidateColumns),
                      task_id);
  if (!row) return base::Fail("load task %q: %w", task_id, row.error());
  auto c = scanCandidate(*row);
  if (!c) return base::Fail("load task %q: %w", task_id, c.error());
  const std::string& status = (*row)[9].AsText();
  if (status != "queued") {
    return ClaimVerdict{false, base::Sprintf("task is %s, not queued", status)};
  }
  if (!(*row)[10].AsText().empty()) {
    return ClaimVerdict{false,
                        "task is a pipeline parent, which is never dispatched to a runner"};
  }
  pollContext poll{*mode, unixNow(), {}};
  return candidateEligible(ctx, worker_id, *worker, *c, poll);
}

base::Status Store::Release(const base::Context& ctx, std::string_view task_id,
                            std::string_view worker_id) {
  auto r = Exec(ctx,
                "UPDATE tasks SET status = 'queued', assigned_worker = '' "
                "WHERE id = ? AND assigned_worker = ? AND status NOT IN ('failed', 'done')",
                task_id, worker_id);
  if (!r) return base::Fail("release task: %w", r.error());
  if (r->rows_affected > 0) {
    return AppendEvent(ctx, record::kEventTaskReleased, task_id, worker_id, "");
  }
  auto row = QueryRow(ctx, "SELECT status FROM tasks WHERE id = ? AND assigned_worker = ?",
                      task_id, worker_id);
  if (row) {
    const std::string& status = (*row)[0].AsText();
    if (status == "failed" || status == "done") {
      return base::Fail("release task %q: status is %q: %w", task_id, status,
                        record::ErrTaskTerminal);
    }
  }
  return base::Fail("release task %q by %q: %w", task_id, worker_id, ErrNoRows);
}

}  // namespace kelvo::store
