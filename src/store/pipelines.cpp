// Pipelines: the multi-stage state of a parent task, one row per parent.

#include "base/format.h"
#include "store/store.h"

namespace kelvo::store {

namespace {

// The column order here is the index order scanPipeline reads, 0 through 10. PipelineByTaskID cuts
// this text at its first " FROM" and appends a twelfth column after these eleven, so the column
// list itself must not contain " FROM".
constexpr std::string_view kPipelineSelect =
    "SELECT parent_task, template, draft_task, review_task, attempts, status, updated, "
    "review_stage, continuations, subtasks, draft_verdict FROM pipelines";

// The where text is spliced in as SQL and may carry a trailing LIMIT as well as the condition. An
// empty where selects the whole table. Only fixed texts with ? placeholders belong here, with the
// values bound by the caller.
std::string Select(std::string_view where) {
  std::string sql(kPipelineSelect);
  if (!where.empty()) {
    sql += " WHERE ";
    sql += where;
  }
  return sql;
}

}  // namespace

// Fields are read by position, so any change to kPipelineSelect must be mirrored here. Only the
// subtasks column is decoded rather than copied, so it is the one way a row can fail to scan.
base::Result<record::Pipeline> Store::scanPipeline(const sqlite::Row& r) {
  record::Pipeline p;
  p.parent_task = r[0].AsText();
  p.template_name = r[1].AsText();
  p.draft_task = r[2].AsText();
  p.review_task = r[3].AsText();
  p.attempts = r[4].AsInt();
  p.status = r[5].AsText();
  p.updated = r[6].AsInt();
  p.review_stage = r[7].AsInt();
  p.continuations = r[8].AsInt();
  // A subtask list that does not decode fails the whole row, returning Scan's error without
  // context. Each caller adds its own prefix.
  if (auto st = Scan(r[9], &p.subtasks); !st) return base::Unexpected(st.error());
  p.draft_verdict = r[10].AsText();
  return p;
}

// INSERT OR IGNORE makes the first start win. A second start for the same parent changes neither
// template nor updated, and still returns Ok. Columns other than these three take the table
// defaults; the tests read status "active" from them.
base::Status Store::StartPipeline(const base::Context& ctx, std::string_view parent_task,
                                  std::string_view template_name) {
  auto r = Exec(ctx,
                "INSERT OR IGNORE INTO pipelines (parent_task, template, updated) "
                "VALUES (?, ?, ?)",
                parent_task, template_name, unixNow());
  // An ignored duplicate is not an error; only a failing Exec is reported here.
  if (!r) return base::Fail("start pipeline: %w", r.error());
  return base::Ok();
}

// The no-rows error is wrapped with %w, so IsNotFound still holds on the result. The text reads
// e.g. `pipeline for "q": sql: no rows in result set`.
base::Result<record::Pipeline> Store::PipelineFor(const base::Context& ctx,
                                                  std::string_view parent_task) {
  auto row = QueryRow(ctx, Select("parent_task = ?"), parent_task);
  if (!row) return base::Fail("pipeline for %q: %w", parent_task, row.error());
  auto p = scanPipeline(*row);
  if (!p) return base::Fail("pipeline for %q: %w", parent_task, p.error());
  return p;
}

// Only the current draft_task column is matched. A draft that SetDraftTask has since replaced is
// not found here, though PipelineByTaskID may still find it through the subtask list. If several
// pipelines hold the same draft id, LIMIT 1 takes the first.
base::Result<record::Pipeline> Store::PipelineByDraftTask(const base::Context& ctx,
                                                          std::string_view task_id) {
  auto row = QueryRow(ctx, Select("draft_task = ? LIMIT 1"), task_id);
  if (!row) return base::Fail("pipeline by draft task %q: %w", task_id, row.error());
  auto p = scanPipeline(*row);
  if (!p) return base::Fail("pipeline by draft task %q: %w", task_id, p.error());
  return p;
}

// Same rules as PipelineByDraftTask, applied to the current review_task column.
base::Result<record::Pipeline> Store::PipelineByReviewTask(const base::Context& ctx,
                                                           std::string_view task_id) {
  auto row = QueryRow(ctx, Select("review_task = ? LIMIT 1"), task_id);
  if (!row) return base::Fail("pipeline by review task %q: %w", task_id, row.error());
  auto p = scanPipeline(*row);
  if (!p) return base::Fail("pipeline by review task %q: %w", task_id, p.error());
  return p;
}

base::Result<record::Pipeline> Store::PipelineByTaskID(const base::Context& ctx,
                                                       std::string_view task_id) {
  // Every role in one read, in the order they count: the task as parent, as
  // current draft, as current review (each the first row in table order),
  // then the first pipeline that lists it among its subtasks, unless a row
  // whose list does not decode comes before that one (its read then fails,
  // as a scan in table order would). A role whose row does not decode
  // counts as not found and the next is tried.
  static const std::string sql = [] {
    // The select list without its FROM clause, so that each branch below can append its own role
    // number as column 12 and its own FROM.
    const std::string columns(kPipelineSelect.substr(0, kPipelineSelect.find(" FROM")));
    // ?1 binds the one task id into every branch. The draft and review branches sit in subqueries
    // so each can carry its own LIMIT inside the UNION ALL. In branch 4, MIN over no rows is NULL,
    // and rowid = NULL matches nothing, so that branch then adds no row. ORDER BY 12 puts rows in
    // role order 1 to 4. The string is built once and kept for every later call.
    return base::Sprintf(
        "SELECT * FROM (%s, 1 FROM pipelines WHERE parent_task = ?1 "
        "UNION ALL SELECT * FROM (%s, 2 FROM pipelines WHERE draft_task = ?1 LIMIT 1) "
        "UNION ALL SELECT * FROM (%s, 3 FROM pipelines WHERE review_task = ?1 LIMIT 1) "
        "UNION ALL %s, 4 FROM pipelines WHERE rowid = (SELECT MIN(r) FROM ("
        "SELECT MIN(pipeline_rowid) AS r FROM temp.pipeline_subtask WHERE task_id = ?1 "
        "UNION ALL SELECT MIN(pipeline_rowid) FROM temp.pipeline_undecodable))) ORDER BY 12",
        columns, columns, columns, columns);
  }();
  // The single bound value fills every ?1 in the statement.
  auto rows = QueryViews(ctx, sql, task_id);
  if (!rows) return base::Fail("scan pipelines for subtask %q: %w", task_id, rows.error());
  // Rows arrive in role order. Example: for a replaced draft "draft1" still listed in its parent's
  // subtasks, roles 1 to 3 give nothing, and role 4 gives the parent's row, which is returned.
  for (const sqlite::Row& r : *rows) {
    auto p = scanPipeline(r);
    if (p) return p;
    // Role 4 is the single row chosen by the smallest rowid, so its decode failure is final and is
    // reported rather than skipped.
    if (r[11].AsInt() == 4) return base::Fail("scan pipeline for subtask: %w", p.error());
  }
  // Reached when no branch produced a row, or only roles 1 to 3 produced rows and none decoded.
  // The wrapped ErrNoRows keeps IsNotFound true.
  return base::Fail("pipeline for task %q: %w", task_id, ErrNoRows);
}

namespace {

// Takes a plain function pointer, which is why Store::scanPipeline can be passed by address. The
// first row that fails to scan fails the whole list, and rows scanned before it are dropped.
base::Result<std::vector<record::Pipeline>> ScanAll(const std::vector<sqlite::Row>& rows,
                                                    base::Result<record::Pipeline> (*scan)(
                                                        const sqlite::Row&)) {
  std::vector<record::Pipeline> out;
  out.reserve(rows.size());
  for (const sqlite::Row& r : rows) {
    auto p = scan(r);
    if (!p) return base::Fail("scan pipeline: %w", p.error());
    out.push_back(std::move(*p));
  }
  return out;
}

}  // namespace

// The status is written literally in the SQL, not bound. There is no ORDER BY, so rows come back
// in whatever order SQLite yields them.
base::Result<std::vector<record::Pipeline>> Store::ActivePipelines(const base::Context& ctx) {
  auto rows = Query(ctx, Select("status = 'active'"));
  if (!rows) return base::Fail("active pipelines: %w", rows.error());
  return ScanAll(*rows, &Store::scanPipeline);
}

// Matches any status text exactly, including values SetPipelineStatus accepted without checking.
base::Result<std::vector<record::Pipeline>> Store::PipelinesByStatus(const base::Context& ctx,
                                                                     std::string_view status) {
  auto rows = Query(ctx, Select("status = ?"), status);
  if (!rows) return base::Fail("pipelines by status %q: %w", status, rows.error());
  return ScanAll(*rows, &Store::scanPipeline);
}

// The column name is spliced into the SQL text, so callers pass only fixed column names. Every
// call also sets updated to now. An empty value is written as is, which clears the field rather
// than skipping it.
base::Status Store::setPipelineField(const base::Context& ctx, std::string_view parent_task,
                                     std::string_view column, std::string_view value) {
  const std::string sql =
      "UPDATE pipelines SET " + std::string(column) + " = ?, updated = ? WHERE parent_task = ?";
  auto r = Exec(ctx, sql, value, unixNow(), parent_task);
  if (!r) return base::Fail("set pipeline %s: %w", column, r.error());
  // No matching parent means nothing was written. That case gets its own no-rows error naming the
  // column and the parent.
  if (r->rows_affected == 0) {
    return base::Fail("set pipeline %s for %q: %w", column, parent_task, ErrNoRows);
  }
  return base::Ok();
}

// Overwrites the previous draft. The old id is no longer matched by PipelineByDraftTask.
base::Status Store::SetDraftTask(const base::Context& ctx, std::string_view parent_task,
                                 std::string_view task_id) {
  return setPipelineField(ctx, parent_task, "draft_task", task_id);
}

// An empty task_id clears the review task.
base::Status Store::SetReviewTask(const base::Context& ctx, std::string_view parent_task,
                                  std::string_view task_id) {
  return setPipelineField(ctx, parent_task, "review_task", task_id);
}

// Only the stored name changes; no other column is reset.
base::Status Store::SetPipelineTemplate(const base::Context& ctx, std::string_view parent_task,
                                        std::string_view template_name) {
  return setPipelineField(ctx, parent_task, "template", template_name);
}

namespace {

// The outcome of an update by parent, in the operation's two failure texts.
base::Status Update(base::Result<sqlite::ExecResult> r, std::string_view what,
                    std::string_view parent_task) {
  if (!r) return base::Fail("%s: %w", what, r.error());
  // Zero affected rows means the WHERE matched nothing: either an unknown parent, or, for
  // SetDraftVerdict, a parent whose draft_task is empty. Both report ErrNoRows.
  if (r->rows_affected == 0) return base::Fail("%s for %q: %w", what, parent_task, ErrNoRows);
  return base::Ok();
}

}  // namespace

// The index is stored without any range check.
base::Status Store::SetReviewStage(const base::Context& ctx, std::string_view parent_task,
                                   int64_t index) {
  return Update(Exec(ctx,
                     "UPDATE pipelines SET review_stage = ?, updated = ? WHERE parent_task = ?",
                     index, unixNow(), parent_task),
                "set pipeline review_stage", parent_task);
}

// Any text is accepted. Only the exact value "active" is picked up by ActivePipelines.
base::Status Store::SetPipelineStatus(const base::Context& ctx, std::string_view parent_task,
                                      std::string_view status) {
  return Update(Exec(ctx, "UPDATE pipelines SET status = ?, updated = ? WHERE parent_task = ?",
                     status, unixNow(), parent_task),
                "set pipeline status", parent_task);
}

// The verdict is the prefix and the detail joined by the first colon. Example: passed=true with
// detail "ok\nline two" stores "passed:ok\nline two". The detail may itself hold colons or
// newlines. The draft_task != '' condition refuses a verdict while no draft is set.
base::Status Store::SetDraftVerdict(const base::Context& ctx, std::string_view parent_task,
                                    bool passed, std::string_view detail) {
  const std::string verdict = std::string(passed ? "passed:" : "failed:") + std::string(detail);
  return Update(Exec(ctx,
                     "UPDATE pipelines SET draft_verdict = ?, updated = ? "
                     "WHERE parent_task = ? AND draft_task != ''",
                     verdict, unixNow(), parent_task),
                "set draft verdict", parent_task);
}

// The increment happens inside SQL in one statement, so concurrent callers do not overwrite each
// other's counts; eight parallel calls give 8.
base::Status Store::IncrementAttempts(const base::Context& ctx, std::string_view parent_task) {
  return Update(Exec(ctx,
                     "UPDATE pipelines SET attempts = attempts + 1, updated = ? "
                     "WHERE parent_task = ?",
                     unixNow(), parent_task),
                "increment pipeline attempts", parent_task);
}

// Same single-statement increment as IncrementAttempts, on the continuations column.
base::Status Store::IncrementContinuations(const base::Context& ctx,
                                           std::string_view parent_task) {
  return Update(Exec(ctx,
                     "UPDATE pipelines SET continuations = continuations + 1, updated = ? "
                     "WHERE parent_task = ?",
                     unixNow(), parent_task),
                "increment pipeline continuations", parent_task);
}

// Replaces the whole list with its encoded form. An empty vector is stored as "[]", not as NULL.
base::Status Store::SetSubtasks(const base::Context& ctx, std::string_view parent_task,
                                const std::vector<std::string>& task_ids) {
  const std::string encoded = Value(record::StrList(task_ids));
  return Update(Exec(ctx, "UPDATE pipelines SET subtasks = ?, updated = ? WHERE parent_task = ?",
                     encoded, unixNow(), parent_task),
                "set pipeline subtasks", parent_task);
}

// Writes the tasks table, not pipelines. Like the pipeline setters, it stamps updated and reports
// an unknown id as ErrNoRows.
base::Status Store::SetTaskStatus(const base::Context& ctx, std::string_view id,
                                  std::string_view status) {
  auto r = Exec(ctx, "UPDATE tasks SET status = ?, updated = ? WHERE id = ?", status, unixNow(),
                id);
  if (!r) return base::Fail("set task status: %w", r.error());
  if (r->rows_affected == 0) return base::Fail("set task status for %q: %w", id, ErrNoRows);
  return base::Ok();
}

}  // namespace kelvo::store
