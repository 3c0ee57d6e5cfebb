// Tasks: creation, reads, completion, failure, claims by hand and the
// repair of a stranded draft.

#include "base/format.h"
#include "record/capability.h"
#include "record/schedule.h"
#include "store/store.h"

namespace kelvo::store {

namespace {

// Seventeen placeholders, in the same column order as kTaskColumns; insertTaskTx binds its
// arguments in exactly this order, so a column added here needs a matching argument there and in
// scanTask.
constexpr std::string_view kTaskInsert =
    "INSERT INTO tasks (id, brief, type, priority, required_caps, pipeline, status, "
    "assigned_worker, deps, context_refs, result_ref, created, updated, project, complexity, "
    "tier_strict, schedule) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// A parent failed by the reactor because its draft named nothing to review.
constexpr std::string_view kStrandedPrefix = "no review opened";

// The first 60 bytes of a long text, marked as cut.
std::string truncateForErr(std::string_view s) {
  // Sixty bytes keeps an error message short while still showing how the parent's reference
  // begins.
  constexpr size_t kMax = 60;
  // A text of 60 bytes or fewer is returned whole, with no mark; only a longer one is cut and gets
  // the ellipsis.
  if (s.size() <= kMax) return std::string(s);
  return std::string(s.substr(0, kMax)) + "…";
}

}  // namespace

// The select list shared by every task read; scanTask reads its columns by position 0 to 16, so
// this order is what ties each column to its field.
const char Store::kTaskColumns[] =
    "id, brief, type, priority, required_caps, pipeline, status, assigned_worker, deps, "
    "context_refs, result_ref, created, updated, project, complexity, tier_strict, schedule";

// Columns are read by index in kTaskColumns order; the three list columns are decoded by Scan, and
// a decode error is returned bare so that callers add their own prefix, for example "get task
// \"t\": unmarshal StrList: ".
base::Result<record::Task> Store::scanTask(const sqlite::Row& r) {
  record::Task t;
  t.id = r[0].AsText();
  t.brief = r[1].AsText();
  t.type = r[2].AsText();
  t.priority = r[3].AsInt();
  if (auto st = Scan(r[4], &t.required_caps); !st) return base::Unexpected(st.error());
  t.pipeline = r[5].AsText();
  t.status = r[6].AsText();
  t.assigned_worker = r[7].AsText();
  if (auto st = Scan(r[8], &t.deps); !st) return base::Unexpected(st.error());
  if (auto st = Scan(r[9], &t.context_refs); !st) return base::Unexpected(st.error());
  t.result_ref = r[10].AsText();
  t.created = r[11].AsInt();
  t.updated = r[12].AsInt();
  t.project = r[13].AsText();
  t.complexity = r[14].AsInt();
  // tier_strict is read as a boolean; the claim by hand below never looks at it.
  t.tier_strict = r[15].AsBool();
  t.schedule = r[16].AsText();
  return t;
}

// The first undecodable row fails the whole list, so callers never get a partial result.
base::Result<std::vector<record::Task>> Store::scanTasks(const std::vector<sqlite::Row>& rows) {
  std::vector<record::Task> out;
  out.reserve(rows.size());
  for (const sqlite::Row& r : rows) {
    auto t = scanTask(r);
    // Prefixed "scan task: " here, which ListTasks passes through unchanged.
    if (!t) return base::Fail("scan task: %w", t.error());
    out.push_back(std::move(*t));
  }
  return out;
}

// Fills defaults and runs every refusal before any transaction begins, so a refused task writes
// nothing and leaves no event.
base::Status Store::prepareNewTask(const base::Context& ctx, record::Task& t) {
  // An empty id gets a generated one; the tests expect it to be 16 characters long.
  if (t.id.empty()) t.id = genID();
  if (t.status.empty()) t.status = "queued";
  if (t.project.empty()) t.project = "default";
  if (auto st = record::validateCapabilities(t.required_caps); !st) {
    return base::Unexpected(st.error());
  }
  // LocalOnly decides per project, so "frontier" is refused only for a project whose policy marks
  // it local-only; the same capabilities pass for any other project.
  if (t.required_caps.Contains("frontier") && LocalOnly(ctx, t.project)) {
    return base::Fail("project %q is local-only: frontier-cost work is not permitted",
                      t.project);
  }
  // The parsed schedule is only checked and then dropped; the raw text is what gets stored, and an
  // empty schedule passes.
  if (auto parsed = record::ParseSchedule(t.schedule); !parsed) {
    return base::Unexpected(parsed.error());
  }
  // Both timestamps come from the store's clock and replace whatever the caller set, so a test's
  // fake clock decides them.
  t.created = t.updated = unixNow();
  return base::Ok();
}

// Runs inside the caller's transaction, so the row and its task.created event commit together or
// not at all.
base::Status Store::insertTaskTx(Tx& tx, const record::Task& t) {
  // Each list is encoded to its stored text; an empty list is stored as "[]", never as NULL.
  const std::string caps = Value(t.required_caps);
  const std::string deps = Value(t.deps);
  const std::string refs = Value(t.context_refs);
  auto ins = tx.Exec(kTaskInsert, t.id, t.brief, t.type, t.priority, caps, t.pipeline,
                     t.status, t.assigned_worker, deps, refs, t.result_ref, t.created,
                     t.updated, t.project, t.complexity, t.tier_strict, t.schedule);
  if (!ins) return base::Fail("create task: %w", ins.error());
  // An append error is returned without a prefix, which is why a failed append reports "append
  // event: ".
  return appendEventTx(tx, record::kEventTaskCreated, t.id, "", t.type);
}

// The before hook runs ahead of the insert and the after hook follows it, both in the same
// transaction; a hook error is returned as is, and a hook answering false yields an empty id with
// no error and nothing committed.
base::Result<std::string> Store::createTaskTx(const base::Context& ctx, const record::Task& in,
                                             const TaskTxHook& before, const TaskTxHook& after) {
  record::Task t = in;
  if (auto st = prepareNewTask(ctx, t); !st) return base::Unexpected(st.error());

  // The row and its event stand or fall together: a failed append must not
  // leave a task behind that a retry would create a second time.
  auto tx = BeginTx(ctx);
  if (!tx) return base::Fail("create task: %w", tx.error());
  // Defaults are already filled in, so the hook sees the final id and status.
  if (before) {
    auto go = before(*tx, t);
    if (!go) return base::Unexpected(go.error());
    if (!*go) return std::string();  // the transaction rolls back unused
  }
  // A duplicate id fails here with the "create task: " prefix, before any event is written.
  if (auto st = insertTaskTx(*tx, t); !st) return base::Unexpected(st.error());
  if (after) {
    auto go = after(*tx, t);
    if (!go) return base::Unexpected(go.error());
    if (!*go) return std::string();
  }
  // Returns the id, which may be one that prepareNewTask generated.
  if (auto st = tx->Commit(); !st) return base::Fail("create task: %w", st.error());
  return t.id;
}

base::Result<std::string> Store::CreateTask(const base::Context& ctx, const record::Task& in) {
  return createTaskTx(ctx, in, nullptr, nullptr);
}

base::Result<record::Task> Store::GetTask(const base::Context& ctx, std::string_view id) {
  // A missing id surfaces as a not-found error, wrapped as "get task \"id\": sql: no rows in
  // result set".
  auto row = QueryRow(ctx, std::string("SELECT ") + kTaskColumns + " FROM tasks WHERE id = ?", id);
  if (!row) return base::Fail("get task %q: %w", id, row.error());
  auto t = scanTask(*row);
  if (!t) return base::Fail("get task %q: %w", id, t.error());
  return t;
}

base::Result<std::vector<record::Task>> Store::ListTasks(const base::Context& ctx,
                                                         const record::TaskFilter& filter) {
  // "1=1" lets each filter be added with " AND" no matter which filters come before it.
  std::string sql = std::string("SELECT ") + kTaskColumns + " FROM tasks WHERE 1=1";
  std::vector<sqlite::Arg> args;
  if (!filter.status.empty()) {
    sql += " AND status = ?";
    // Filter values are bound as arguments and never spliced into the SQL, so a quote in a value
    // is compared as plain text.
    args.emplace_back(filter.status);
  }
  if (!filter.worker.empty()) {
    sql += " AND assigned_worker = ?";
    args.emplace_back(filter.worker);
  }
  if (!filter.project.empty()) {
    sql += " AND project = ?";
    args.emplace_back(filter.project);
  }
  // A lower priority number comes first; tasks of equal priority go oldest first.
  sql += " ORDER BY priority ASC, created ASC";
  auto rows = QueryArgs(ctx, sql, sqlite::Args(args.data(), args.size()));
  if (!rows) return base::Fail("list tasks: %w", rows.error());
  return scanTasks(*rows);
}

base::Result<std::vector<record::Task>> Store::ListUnfinishedTasks(const base::Context& ctx) {
  // The rows named by the view of unfinished tasks kept beside the
  // database: the finished ones are never read.
  auto rows = QueryViews(ctx, std::string("SELECT ") + kTaskColumns +
                                  " FROM tasks WHERE rowid IN (SELECT task_rowid FROM "
                                  "temp.task_live) ORDER BY priority ASC, created ASC");
  if (!rows) return base::Fail("list tasks: %w", rows.error());
  return scanTasks(*rows);
}

// Lists failed tasks in the given projects that have not yet been announced, in the same order as
// ListTasks.
base::Result<std::vector<record::Task>> Store::UnannouncedFailedTasks(
    const base::Context& ctx, const std::vector<std::string>& projects) {
  // An empty project list returns at once, since it would otherwise build an empty "IN ()".
  if (projects.empty()) return std::vector<record::Task>{};
  // An announced failure is one with a notify_sent row keyed "fail:" followed by the task id; any
  // task with such a row is skipped.
  std::string sql = std::string("SELECT ") + kTaskColumns +
                    " FROM tasks WHERE status = 'failed' "
                    "AND NOT EXISTS (SELECT 1 FROM notify_sent WHERE key = 'fail:' || "
                    "tasks.id) "
                    "AND project IN (";
  std::vector<sqlite::Arg> args;
  for (const std::string& p : projects) {
    // One placeholder per project: two projects give "IN (?, ?)".
    sql += args.empty() ? "?" : ", ?";
    args.emplace_back(p);
  }
  sql += ") ORDER BY priority ASC, created ASC";
  auto rows = QueryArgs(ctx, sql, sqlite::Args(args.data(), args.size()));
  if (!rows) return base::Fail("list tasks: %w", rows.error());
  return scanTasks(*rows);
}

base::Result<std::map<std::string, int64_t>> Store::CountTasksByStatus(const base::Context& ctx) {
  // Statuses with a zero count are dropped, so the map holds only statuses that currently have
  // tasks.
  auto rows = QueryViews(ctx, "SELECT status, n FROM temp.task_status_count WHERE n <> 0");
  if (!rows) return base::Fail("count tasks: %w", rows.error());
  std::map<std::string, int64_t> out;
  for (const sqlite::Row& r : *rows) out[r[0].AsText()] = r[1].AsInt();
  return out;
}

// The once variant refuses a task that is already done; the plain variant completes from any
// status, done included, and merges again.
base::Result<std::string> Store::completeTaskTx(Tx& tx, std::string_view id,
                                                std::string_view result_ref, bool once) {
  const char* op = once ? "complete task once" : "complete task";
  // A reference that cannot be read (no such task) merges with nothing.
  std::string merged(result_ref);
  // If the read fails, for example because the task is missing, the incoming reference is used
  // unmerged and the update below then matches no row.
  if (auto cur = tx.QueryRow("SELECT COALESCE(result_ref, '') FROM tasks WHERE id = ?", id)) {
    merged = record::mergeResultRef((*cur)[0].AsText(), result_ref);
  }
  // IFNULL makes a NULL status count as not done; a bare comparison against NULL would never
  // match, and such a row could not be completed once.
  auto r = once ? tx.Exec("UPDATE tasks SET status = 'done', result_ref = ?, updated = ? "
                          "WHERE id = ? AND IFNULL(status, '') != 'done'",
                          merged, unixNow(), id)
                : tx.Exec("UPDATE tasks SET status = 'done', result_ref = ?, updated = ? "
                          "WHERE id = ?",
                          merged, unixNow(), id);
  if (!r) return base::Fail("%s: %w", op, r.error());
  // The merged text is returned so that the caller can use it as the event's data.
  if (r->rows_affected > 0) return merged;
  // Without the guard, zero rows can only mean that no task has this id.
  if (!once) return base::Fail("%s %q: %w", op, id, ErrNoRows);
  // A zero-row once update is either a missing task, which this read reports as not found, or one
  // that is already done.
  auto exists = tx.QueryRow("SELECT status FROM tasks WHERE id = ?", id);
  if (!exists) return base::Fail("%s %q: %w", op, id, exists.error());
  return base::Fail("%s %q: %w", op, id, record::ErrTaskAlreadyCompleted);
}

// Completes a task from any status and merges the incoming reference into the stored one.
base::Status Store::CompleteTask(const base::Context& ctx, std::string_view id,
                                 std::string_view result_ref) {
  // The read of the current reference and the update share one transaction,
  // so the merge never works on a value another completion has replaced.
  auto tx = BeginTx(ctx);
  if (!tx) return base::Fail("complete task: %w", tx.error());
  auto merged = completeTaskTx(*tx, id, result_ref, false);
  if (!merged) return base::Unexpected(merged.error());
  if (auto st = tx->Commit(); !st) return base::Fail("complete task: %w", st.error());
  // The event is written after the commit, as a separate write, so an error here is reported while
  // the completion stays stored.
  return AppendEvent(ctx, record::kEventTaskCompleted, id, "", *merged);
}

base::Status Store::CompleteTaskOnce(const base::Context& ctx, std::string_view id,
                                     std::string_view result_ref) {
  auto tx = BeginTx(ctx);
  if (!tx) return base::Fail("complete task once: %w", tx.error());
  auto merged = completeTaskTx(*tx, id, result_ref, true);
  if (!merged) return base::Unexpected(merged.error());
  if (auto st = tx->Commit(); !st) return base::Fail("complete task once: %w", st.error());
  return AppendEvent(ctx, record::kEventTaskCompleted, id, "", *merged);
}

// Any status except done can be failed, failed included; the reason replaces result_ref entirely,
// with no merge.
base::Status Store::FailTask(const base::Context& ctx, std::string_view id,
                             std::string_view reason) {
  auto r = Exec(ctx,
                "UPDATE tasks SET status = 'failed', result_ref = ?, updated = ? "
                "WHERE id = ? AND IFNULL(status, '') != 'done'",
                reason, unixNow(), id);
  if (!r) return base::Fail("fail task: %w", r.error());
  // Zero rows means the task is missing (not found) or done (ErrTaskTerminal), and the read tells
  // the two apart.
  if (r->rows_affected == 0) {
    auto exists = QueryRow(ctx, "SELECT status FROM tasks WHERE id = ?", id);
    if (!exists) return base::Fail("fail task %q: %w", id, exists.error());
    return base::Fail("fail task %q: %w", id, record::ErrTaskTerminal);
  }
  return AppendEvent(ctx, record::kEventTaskFailed, id, "", reason);
}

// Claims a queued task for a worker whose tier covers the task's complexity, writing the status,
// worker and event in one transaction.
base::Status Store::ClaimTaskAsWithTier(const base::Context& ctx, std::string_view id,
                                        std::string_view worker_id, int64_t tier) {
  // A missing task fails here, so its error reads "get task" rather than "claim task".
  auto t = GetTask(ctx, id);
  if (!t) return base::Unexpected(t.error());
  // Complexity 0 accepts any tier; with complexity 45, tier 20 is refused and tier 45 passes. The
  // sentinel is returned bare.
  if (t->complexity > 0 && tier < t->complexity) {
    return base::Unexpected(record::ErrClaimantBelowTier);
  }
  // The guarded update and its event stand or fall together, as in the
  // claim poll: a claim whose event cannot be written is not made.
  auto tx = BeginTx(ctx);
  if (!tx) return base::Fail("claim task: %w", tx.error());
  // Guarding on status 'queued' makes concurrent claims race-free: once one update commits, the
  // others match no row.
  auto r = tx->Exec(
      "UPDATE tasks SET status = 'claimed', assigned_worker = ?, updated = ? "
      "WHERE id = ? AND status = 'queued'",
      worker_id, unixNow(), id);
  if (!r) return base::Fail("claim task: %w", r.error());
  // Any status other than queued, or a task deleted since the read, is reported as ErrNoRows.
  if (r->rows_affected == 0) return base::Fail("claim task %q: %w", id, ErrNoRows);
  // Returning before Commit leaves the claim uncommitted, so a claim whose event fails is never
  // stored.
  if (auto st = appendEventTx(*tx, record::kEventTaskClaimed, id, worker_id, ""); !st) return st;
  if (auto st = tx->Commit(); !st) return base::Fail("claim task: %w", st.error());
  return base::Ok();
}

// Points a done draft at a new reference, reopens its failed parent as blocked with an empty
// reference and sets the parent's pipeline active, all in one transaction; the event is written
// after the commit.
base::Status Store::RepairStrandedResultRef(const base::Context& ctx,
                                            std::string_view draft_task_id,
                                            std::string_view new_ref,
                                            std::string_view repaired_by,
                                            std::string_view reason) {
  // Both are required because they end up in the event's worker field and data.
  if (repaired_by.empty() || reason.empty()) {
    return base::Fail(
        "repair %q: repairedBy and reason are required — a rewritten write-once field must "
        "say who and why",
        draft_task_id);
  }
  // The checks run inside the transaction too, so a cancel or a land that
  // comes between them and the writes cannot be overridden.
  auto tx = BeginTx(ctx);
  if (!tx) return base::Fail("repair %q: %w", draft_task_id, tx.error());
  // The parent is found through the pipeline whose draft_task is this id; a draft that belongs to
  // no pipeline is reported as ErrNotStranded.
  auto row = tx->QueryRow(
      "SELECT t.id, t.status, COALESCE(t.result_ref, ''), COALESCE(p.status, '') "
      "FROM pipelines p JOIN tasks t ON t.id = p.parent_task WHERE p.draft_task = ?",
      draft_task_id);
  if (!row) {
    if (IsNotFound(row.error())) {
      return base::Fail("repair %q: %w", draft_task_id, record::ErrNotStranded);
    }
    return base::Fail("repair %q: %w", draft_task_id, row.error());
  }
  const std::string parent = (*row)[0].AsText();
  const std::string parent_status = (*row)[1].AsText();
  const std::string parent_ref = (*row)[2].AsText();
  const std::string pipeline_status = (*row)[3].AsText();
  // Only a parent that failed with a reason starting with kStrandedPrefix counts as stranded.
  if (parent_status != "failed" || !parent_ref.starts_with(kStrandedPrefix)) {
    return base::Fail("repair %q: parent %s is %q with ref %q: %w", draft_task_id, parent,
                      parent_status, truncateForErr(parent_ref), record::ErrNotStranded);
  }
  // A cancelled pipeline is refused so that the repair cannot reopen work that was stopped.
  if (pipeline_status == "cancelled") {
    return base::Fail(
        "repair %q: pipeline for parent %s is CANCELLED — repairing would silently reactivate "
        "work an operator deliberately stopped (forge #29). Un-cancel it explicitly first if "
        "that is intended: %w",
        draft_task_id, parent, record::ErrNotStranded);
  }
  const int64_t now = unixNow();
  // Guarded on status 'done', so only a finished draft gets its reference rewritten.
  if (auto r = tx->Exec("UPDATE tasks SET result_ref = ?, updated = ? "
                        "WHERE id = ? AND status = 'done'",
                        new_ref, now, draft_task_id);
      !r) {
    return base::Fail("repair %q: rewrite ref: %w", draft_task_id, r.error());
  }
  // The parent's reference is cleared along with the move to blocked, which removes the failure
  // reason.
  if (auto r = tx->Exec("UPDATE tasks SET status = 'blocked', result_ref = '', updated = ? "
                        "WHERE id = ?",
                        now, parent);
      !r) {
    return base::Fail("repair %q: reopen parent: %w", draft_task_id, r.error());
  }
  if (auto r = tx->Exec("UPDATE pipelines SET status = 'active', updated = ? "
                        "WHERE parent_task = ?",
                        now, parent);
      !r) {
    return base::Fail("repair %q: reactivate pipeline: %w", draft_task_id, r.error());
  }
  if (auto st = tx->Commit(); !st) return base::Fail("repair %q: %w", draft_task_id, st.error());
  // The event is filed under the draft's id, with repaired_by as the worker and the reason, parent
  // and new reference in its data.
  return AppendEvent(ctx, record::kEventTaskResultRefRepaired, draft_task_id, repaired_by,
                     base::Sprintf("reason=%s parent=%s newRef=%s", reason, parent, new_ref));
}

base::Status Store::SetTaskContextRefs(const base::Context& ctx, std::string_view id,
                                       const std::vector<std::string>& refs) {
  // An empty vector is stored as "[]".
  const std::string encoded = Value(record::StrList(refs));
  auto r = Exec(ctx, "UPDATE tasks SET context_refs = ?, updated = ? WHERE id = ?", encoded,
                unixNow(), id);
  if (!r) return base::Fail("set task context_refs: %w", r.error());
  // No event is written for this change; zero rows means that no task has this id.
  if (r->rows_affected == 0) return base::Fail("set task context_refs for %q: %w", id, ErrNoRows);
  return base::Ok();
}

// Moves a task to another project without writing an event, and without repeating the capability
// checks done at creation.
base::Status Store::UpdateTaskProject(const base::Context& ctx, std::string_view id,
                                      std::string_view project) {
  auto r = Exec(ctx, "UPDATE tasks SET project = ?, updated = ? WHERE id = ?", project,
                unixNow(), id);
  if (!r) return base::Fail("update task project: %w", r.error());
  if (r->rows_affected == 0) return base::Fail("update task %q project: %w", id, ErrNoRows);
  return base::Ok();
}

}  // namespace kelvo::store
