// The stall sweep: fails the active pipelines that nothing can move any
// more, and leaves alone those whose stages moved during the pass.

#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "coord/reactor.h"

namespace kelvo::coord {

namespace {

bool IsLive(std::string_view status) {
  return status == "queued" || status == "claimed" || status == "blocked";
}

}  // namespace

std::string String(sweepState s) {
  switch (s) {
    case sweepState::kLive:
      return "live";
    case sweepState::kPendingResolution:
      return "pending-resolution";
    case sweepState::kStalled:
      return "stalled";
    default:
      return "unknown";
  }
}

sweepResult Reactor::classifyPipeline(const base::Context& ctx,
                                      const record::Pipeline& p) {
  sweepResult out;
  bool live = false;
  bool review_done = false;
  auto look = [&](const std::string& id, bool is_review) {
    if (id.empty()) return;
    auto t = st_->GetTask(ctx, id);
    if (!t) {
      if (store::IsNotFound(t.error())) {
        out.read.emplace_back(id, "");
      } else if (!out.err) {
        out.err = base::Errorf("stage %q: %w", id, t.error());
      }
      return;
    }
    out.read.emplace_back(id, t->status);
    if (IsLive(t->status)) live = true;
    if (is_review && t->status == "done") review_done = true;
  };
  look(p.draft_task, false);
  look(p.review_task, true);
  for (const std::string& id : p.subtasks) look(id, false);

  if (live) {
    out.state = sweepState::kLive;
  } else if (out.err) {
    out.state = sweepState::kUnknown;
  } else if (review_done) {
    out.state = sweepState::kPendingResolution;
  } else {
    out.state = sweepState::kStalled;
  }
  return out;
}

base::Status Reactor::finalStallSweep(const base::Context& ctx,
                                      const passState& pass) {
  // A fresh list: it reflects everything this pass wrote. The store's error
  // already reads "active pipelines: <cause>".
  auto active = st_->ActivePipelines(ctx);
  if (!active) return base::Unexpected(active.error());
  for (const record::Pipeline& p : *active) {
    sweepResult c = classifyPipeline(ctx, p);
    if (c.err) {
      base::Logf("sweep %s: state=%s (lookup failed: %v)", p.parent_task,
                 String(c.state), *c.err);
    } else {
      base::Logf("sweep %s: state=%s", p.parent_task, String(c.state));
    }
    if (c.state != sweepState::kStalled) continue;
    // A stage that finished after this pass's step read it has not been
    // followed up yet: the next pass does that. Stages no step read are
    // judged as they read now.
    bool moved = pass.advanced.count(p.parent_task) > 0;
    for (const auto& [id, status] : c.read) {
      auto seen = pass.seen.find(id);
      if (seen != pass.seen.end() && seen->second != status) moved = true;
    }
    if (moved) {
      base::Logf(
          "sweep %s: a stage changed during this pass; left for the next pass",
          p.parent_task);
      continue;
    }
    failStalled(ctx, p, c);
  }
  return base::Ok();
}

void Reactor::failStalled(const base::Context& ctx, const record::Pipeline& p,
                          const sweepResult& c) {
  const std::string& parent = p.parent_task;
  base::Logf("pipeline stalled: failing %s (no live stage remaining)", parent);
  // The transaction re-reads every stage: when one no longer reads as it
  // was classified, the pipeline is left for the next pass.
  store::Store::PipelineStep step;
  step.parent_task = parent;
  step.expect_draft = p.draft_task;
  step.expect_review = p.review_task;
  step.expect_subtasks.assign(p.subtasks.begin(), p.subtasks.end());
  step.expect_task_status = c.read;
  step.parent_end = store::Store::ParentEnd::kFail;
  step.parent_result = "pipeline stalled: no stage left to run";
  step.status = "failed";
  auto r = st_->ApplyPipelineStep(ctx, step);
  if (!r) {
    base::Logf("pipeline stalled: could not mark %s failed: %v", parent,
               r.error());
    return;
  }
  if (!r->applied) {
    base::Logf(
        "sweep %s: a stage changed during this pass; left for the next pass",
        parent);
    return;
  }
  if (r->parent_was_terminal || r->parent_missing) {
    const base::Error why = base::Errorf(
        "fail task %q: %w", parent,
        r->parent_missing ? store::ErrNoRows : record::ErrTaskTerminal);
    base::Logf(
        "pipeline stalled: parent %s not marked failed (%v); marking the "
        "pipeline failed "
        "anyway",
        parent, why);
  }
}

}  // namespace kelvo::coord
