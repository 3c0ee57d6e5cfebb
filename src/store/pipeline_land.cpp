// Landing and cancelling a pipeline: the two request-driven endings, each
// one transaction so that the status check and the writes it allows cannot
// be separated by a concurrent land, cancel or reactor pass.

#include "base/format.h"
#include "store/store.h"

namespace kelvo::store {

namespace {

constexpr std::string_view kPipelineByParent =
    "SELECT parent_task, template, draft_task, review_task, attempts, status, updated, "
    "review_stage, continuations, subtasks, draft_verdict FROM pipelines WHERE parent_task = ?";

}  // namespace

base::Result<std::string> Store::LandPipeline(const base::Context& ctx,
                                              std::string_view parent_task) {
  auto tx = BeginTx(ctx);
  if (!tx) return base::Fail("land pipeline %q: %w", parent_task, tx.error());
  auto row = tx->QueryRow(kPipelineByParent, parent_task);
  if (!row) return base::Fail("pipeline for %q: %w", parent_task, row.error());
  auto p = scanPipeline(*row);
  if (!p) return base::Fail("pipeline for %q: %w", parent_task, p.error());
  if (p->status != "approved") {
    return base::Fail("pipeline for %q is %q, not approved — nothing to land", parent_task,
                      p->status);
  }
  // A draft that cannot be read lands with an empty reference.
  std::string ref;
  if (!p->draft_task.empty()) {
    if (auto d = tx->QueryRow("SELECT COALESCE(result_ref, '') FROM tasks WHERE id = ?",
                              p->draft_task)) {
      ref = (*d)[0].AsText();
    }
  }
  // The approval check and the change to "done" are one statement.
  auto done = tx->Exec(
      "UPDATE pipelines SET status = 'done', updated = ? "
      "WHERE parent_task = ? AND status = 'approved'",
      unixNow(), parent_task);
  if (!done) return base::Fail("set pipeline status: %w", done.error());
  if (done->rows_affected == 0) {
    return base::Fail("pipeline for %q is no longer approved — nothing to land", parent_task);
  }
  auto merged = completeTaskTx(*tx, parent_task, ref, false);
  if (!merged) return base::Fail("complete parent %q: %w", parent_task, merged.error());
  if (auto st = appendEventTx(*tx, record::kEventTaskCompleted, parent_task, "", *merged); !st) {
    return base::Fail("complete parent %q: %w", parent_task, st.error());
  }
  if (auto st = tx->Commit(); !st) return base::Fail("land pipeline %q: %w", parent_task, st.error());
  return ref;
}

base::Result<std::string> Store::CancelPipeline(const base::Context& ctx,
                                                std::string_view parent_task) {
  auto tx = BeginTx(ctx);
  if (!tx) return base::Fail("cancel pipeline %q: %w", parent_task, tx.error());
  auto row = tx->QueryRow(kPipelineByParent, parent_task);
  if (!row) return base::Fail("pipeline for %q: %w", parent_task, row.error());
  auto p = scanPipeline(*row);
  if (!p) return base::Fail("pipeline for %q: %w", parent_task, p.error());
  if (p->status == "cancelled") return std::string("cancelled");
  if (p->status == "done") {
    return base::Fail("pipeline %q is already done — cannot cancel completed work: %w",
                      parent_task, record::ErrPipelineAlreadyDone);
  }
  const int64_t now = unixNow();
  auto set = tx->Exec("UPDATE pipelines SET status = 'cancelled', updated = ? "
                      "WHERE parent_task = ?",
                      now, parent_task);
  if (!set) return base::Fail("set pipeline status: %w", set.error());
  if (set->rows_affected == 0) {
    return base::Fail("set pipeline status for %q: %w", parent_task, ErrNoRows);
  }
  // A parent still open is closed with the pipeline; a done or failed one
  // keeps its status, and one that cannot be read is left alone.
  if (auto parent = tx->QueryRow("SELECT status FROM tasks WHERE id = ?", parent_task)) {
    const std::string& status = (*parent)[0].AsText();
    if (status == "queued" || status == "blocked" || status == "claimed") {
      auto r = tx->Exec("UPDATE tasks SET status = 'done', updated = ? WHERE id = ?", now,
                        parent_task);
      if (!r) return base::Fail("set task status: %w", r.error());
    }
  }
  if (auto st = tx->Commit(); !st) {
    return base::Fail("cancel pipeline %q: %w", parent_task, st.error());
  }
  return p->status;
}

}  // namespace kelvo::store
