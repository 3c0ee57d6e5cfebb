// Steps of the pipeline reactor: each step's writes in one transaction,
// guarded by the pipeline state the step was decided on.

#include <utility>

#include "base/format.h"
#include "store/store.h"

namespace kelvo::store {

namespace {

// The status of a task inside the transaction; "" when it has no row.
base::Result<std::string> TaskStatusTx(Tx& tx, std::string_view id) {
  auto row =
      tx.QueryRow("SELECT COALESCE(status, '') FROM tasks WHERE id = ?", id);
  // A missing row maps to "", and COALESCE also maps a NULL status to "". Callers therefore see
  // both cases the same way.
  if (!row) {
    if (IsNotFound(row.error())) return std::string();
    return base::Unexpected(row.error());
  }
  return (*row)[0].AsText();
}

}  // namespace

// Tasks are prepared before the transaction opens. Inside it the guard runs first, and any
// mismatch returns the default outcome (applied false) without committing. The writes then follow,
// and applied turns true only after Commit. Any error returns a failure, again without a commit.
base::Result<Store::PipelineStepOutcome> Store::ApplyPipelineStep(
    const base::Context& ctx, const PipelineStep& step) {
  const std::string& parent = step.parent_task;
  // Checks that query come first: the transaction holds the connection.
  std::vector<record::Task> tasks;
  tasks.reserve(step.create.size());
  for (const StepTask& c : step.create) {
    record::Task t = c.task;
    if (auto st = prepareNewTask(ctx, t); !st) {
      return base::Fail("%s: %w", c.error_context, st.error());
    }
    // Every entry of step.create is pushed or the call returns. This keeps tasks[i] paired with
    // create[i] for the error context used later.
    tasks.push_back(std::move(t));
  }

  PipelineStepOutcome out;
  auto fail = [&](const base::Error& e) {
    return base::Fail("apply pipeline step %q: %w", parent, e);
  };
  auto tx = BeginTx(ctx);
  if (!tx) return fail(tx.error());

  // The guard.
  if (!step.start_template.empty()) {
    // A starting step applies only when no pipelines row exists yet and the parent is queued. An
    // existing row means the pipeline has already started.
    auto row =
        tx->QueryRow("SELECT 1 FROM pipelines WHERE parent_task = ?", parent);
    if (row) return out;
    if (!IsNotFound(row.error())) return fail(row.error());
    auto status = TaskStatusTx(*tx, parent);
    if (!status) return fail(status.error());
    // A missing parent reads as "", so it is a no-op as well.
    if (*status != "queued") return out;
  } else {
    // A continuing step needs the row to be "active" and to hold exactly the draft, review and
    // subtask list it was decided on. NULL columns read as "", so an empty expectation means "none
    // set".
    auto row = tx->QueryRow(
        "SELECT COALESCE(status, ''), COALESCE(draft_task, ''), "
        "COALESCE(review_task, ''), "
        "subtasks FROM pipelines WHERE parent_task = ?",
        parent);
    if (!row) {
      if (IsNotFound(row.error())) return out;
      return fail(row.error());
    }
    StrList subtasks;
    if (auto st = Scan((*row)[3], &subtasks); !st) return fail(st.error());
    // The subtask lists compare as vectors, so order and duplicates count.
    if ((*row)[0].AsText() != "active" ||
        (*row)[1].AsText() != step.expect_draft ||
        (*row)[2].AsText() != step.expect_review ||
        static_cast<const std::vector<std::string>&>(subtasks) !=
            step.expect_subtasks) {
      return out;
    }
  }
  // Each listed task must have exactly the expected status. A missing task reads as "".
  for (const auto& [id, want] : step.expect_task_status) {
    auto status = TaskStatusTx(*tx, id);
    if (!status) return fail(status.error());
    if (*status != want) return out;
  }

  if (!step.land_marker.empty()) {
    // Invalid context_refs are read as an empty array. Only an element equal to the marker
    // matches, never a prefix of one.
    auto row = tx->QueryRow(
        "SELECT 1 FROM tasks WHERE type = 'land' AND EXISTS (SELECT 1 FROM "
        "json_each(CASE WHEN json_valid(context_refs) THEN context_refs ELSE "
        "'[]' END) WHERE value = ?) LIMIT 1",
        step.land_marker);
    if (row) {
      out.land_task_existed = true;
    } else if (!IsNotFound(row.error())) {
      return fail(row.error());
    }
  }

  // The writes.
  const int64_t now = unixNow();
  if (!step.start_template.empty()) {
    auto r = tx->Exec(
        "INSERT INTO pipelines (parent_task, template, updated) VALUES (?, ?, "
        "?)",
        parent, step.start_template, now);
    if (!r) return fail(r.error());
  }
  for (size_t i = 0; i < tasks.size(); ++i) {
    // When a land task with the marker already exists, every land-type task in the step is
    // skipped; the other tasks are still inserted.
    if (out.land_task_existed && tasks[i].type == "land") continue;
    if (auto st = insertTaskTx(*tx, tasks[i]); !st) {
      return base::Fail("%s: %w", step.create[i].error_context, st.error());
    }
  }

  // One update of the row from fixed column phrases; every value is bound.
  std::string sql = "UPDATE pipelines SET updated = ?";
  std::vector<std::string> texts;  // owns the bound text values
  texts.reserve(6);
  std::vector<sqlite::Arg> args;
  args.emplace_back(now);
  auto set_text = [&](std::string_view column, const std::string& value) {
    sql += ", " + std::string(column) + " = ?";
    args.emplace_back(value);
  };
  // A step with draft_task and add_attempts=1 builds "UPDATE pipelines SET updated = ?, draft_task
  // = ?, attempts = attempts + ? WHERE parent_task = ?". The bound values are now, the draft id, 1
  // and the parent.
  if (step.template_name) set_text("template", *step.template_name);
  if (step.draft_task) set_text("draft_task", *step.draft_task);
  if (step.review_task) set_text("review_task", *step.review_task);
  if (step.status) set_text("status", *step.status);
  if (step.subtasks) {
    texts.push_back(Value(record::StrList(*step.subtasks)));
    set_text("subtasks", texts.back());
  }
  if (step.review_stage) {
    sql += ", review_stage = ?";
    args.emplace_back(*step.review_stage);
  }
  if (step.add_attempts != 0) {
    sql += ", attempts = attempts + ?";
    args.emplace_back(step.add_attempts);
  }
  if (step.add_continuations != 0) {
    sql += ", continuations = continuations + ?";
    args.emplace_back(step.add_continuations);
  }
  sql += " WHERE parent_task = ?";
  args.emplace_back(parent);
  auto upd = tx->ExecArgs(sql, sqlite::Args(args.data(), args.size()));
  if (!upd) return fail(upd.error());
  // The guard saw the row or inserted it, so matching no row is treated as a failure.
  if (upd->rows_affected == 0)
    return fail(base::Errorf("set pipeline: %w", ErrNoRows));

  // These updates do not check the task's current status; a missing id fails the step.
  for (const auto& [id, status] : step.task_status) {
    auto r = tx->Exec("UPDATE tasks SET status = ?, updated = ? WHERE id = ?",
                      status, now, id);
    if (!r) return fail(r.error());
    if (r->rows_affected == 0) {
      return fail(base::Errorf("set task status for %q: %w", id, ErrNoRows));
    }
  }
  for (const auto& [id, refs] : step.task_context_refs) {
    const std::string encoded = Value(record::StrList(refs));
    auto r =
        tx->Exec("UPDATE tasks SET context_refs = ?, updated = ? WHERE id = ?",
                 encoded, now, id);
    if (!r) return fail(r.error());
    if (r->rows_affected == 0) {
      return fail(
          base::Errorf("set task context_refs for %q: %w", id, ErrNoRows));
    }
  }

  // A done parent is not overwritten; IFNULL lets a NULL status count as not done. When no row
  // changes, the follow-up read tells a missing parent from a terminal one. No event is written
  // then, but the step still commits.
  if (step.parent_end == ParentEnd::kFail) {
    auto r = tx->Exec(
        "UPDATE tasks SET status = 'failed', result_ref = ?, updated = ? "
        "WHERE id = ? AND IFNULL(status, '') != 'done'",
        step.parent_result, now, parent);
    if (!r) return fail(r.error());
    if (r->rows_affected == 0) {
      auto exists = TaskStatusTx(*tx, parent);
      if (!exists) return fail(exists.error());
      if (exists->empty()) {
        out.parent_missing = true;
      } else {
        out.parent_was_terminal = true;
      }
    } else if (auto st = appendEventTx(*tx, record::kEventTaskFailed, parent,
                                       "", step.parent_result);
               !st) {
      return fail(st.error());
    }
  } else if (step.parent_end == ParentEnd::kComplete) {
    // The value returned by completeTaskTx becomes the event's payload.
    auto merged = completeTaskTx(*tx, parent, step.parent_result, false);
    if (!merged) return fail(merged.error());
    if (auto st = appendEventTx(*tx, record::kEventTaskCompleted, parent, "",
                                *merged);
        !st) {
      return fail(st.error());
    }
  }

  if (auto st = tx->Commit(); !st) return fail(st.error());
  out.applied = true;
  return out;
}

base::Result<std::vector<record::Task>> Store::QueuedPipelineParents(
    const base::Context& ctx, const std::vector<std::string>& templates) {
  std::vector<record::Task> out;
  // Returning early avoids building an empty "IN ()" list.
  if (templates.empty()) return out;
  std::string sql = std::string("SELECT ") + kTaskColumns +
                    " FROM tasks "
                    "WHERE status = 'queued' AND pipeline <> '' AND pipeline IN (";
  std::vector<sqlite::Arg> args;
  for (size_t i = 0; i < templates.size(); ++i) {
    // Two templates give "IN (?, ?)", with one bound value per placeholder.
    sql += i ? ", ?" : "?";
    args.emplace_back(templates[i]);
  }
  sql += ") ORDER BY priority ASC, created ASC";
  auto rows = QueryArgs(ctx, sql, sqlite::Args(args.data(), args.size()));
  if (!rows) return base::Fail("list queued tasks: %w", rows.error());
  out.reserve(rows->size());
  for (const sqlite::Row& r : *rows) {
    auto t = scanTask(r);
    // One row that fails to scan fails the whole list.
    if (!t) return base::Fail("list queued tasks: %w", t.error());
    out.push_back(std::move(*t));
  }
  return out;
}

}  // namespace kelvo::store
