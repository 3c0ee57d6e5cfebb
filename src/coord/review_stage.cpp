// The review stage: finished reviews are judged; an approval opens the next
// review stage or ends the pipeline, a rejection re-runs the first stage or
// fails it.

#include <algorithm>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "coord/outcome.h"
#include "coord/reactor.h"
#include "coord/review.h"
#include "coord/step_util.h"
#include "record/capability.h"

namespace kelvo::coord {

using internal::AddTask;
using internal::GetParent;
using internal::kReviewMinComplexity;
using internal::ParentEnd;
using internal::Step;

namespace {

// Ends the parent with `reason` and the pipeline "failed" in one step; a
// parent already done is reported and the pipeline failed all the same.
base::Status FailPipeline(store::Store& st, const base::Context& ctx, Step step,
                          std::string reason) {
  const std::string parent = step.parent_task;
  step.parent_end = ParentEnd::kFail;
  step.parent_result = std::move(reason);
  step.status = "failed";
  auto r = st.ApplyPipelineStep(ctx, step);
  if (!r) return base::Fail("fail parent %q: %w", parent, r.error());
  if (r->parent_was_terminal) {
    base::Logf("parent %q already terminal; marking pipeline failed", parent);
  }
  if (r->parent_missing) {
    return base::Fail(
        "fail parent %q: %w", parent,
        base::Errorf("fail task %q: %w", parent, store::ErrNoRows));
  }
  return base::Ok();
}

}  // namespace

base::Status Reactor::reviewStage(const base::Context& ctx,
                                  const record::Pipeline& p, passState& pass) {
  if (p.review_task.empty()) return base::Ok();
  auto review = st_->GetTask(ctx, p.review_task);
  if (!review) {
    if (store::IsNotFound(review.error())) pass.seen[p.review_task] = "";
    base::Logf("get review %q: %v", p.review_task, review.error());
    return base::Ok();
  }
  pass.seen[review->id] = review->status;
  // A running review waits; a failed one is left to the stall sweep.
  if (review->status != "done") return base::Ok();
  if (isApproval(review->result_ref)) return approve(ctx, p, *review, pass);
  return reject(ctx, p, *review);
}

base::Status Reactor::approve(const base::Context& ctx,
                              const record::Pipeline& p,
                              const record::Task& review, passState& pass) {
  const std::string& parent_id = p.parent_task;
  auto draft = st_->GetTask(ctx, p.draft_task);
  if (!draft) {
    // A draft whose row is gone holds up only its own pipeline.
    if (store::IsNotFound(draft.error())) {
      pass.seen[p.draft_task] = "";
      base::Logf("get draft %q: %v", p.draft_task, draft.error());
      return base::Ok();
    }
    return base::Fail("get draft %q: %w", p.draft_task, draft.error());
  }
  pass.seen[draft->id] = draft->status;

  Step step = stepOn(p, review);
  if (p.review_stage + 1 < static_cast<int64_t>(review_chain_.size())) {
    step.review_stage = p.review_stage + 1;
    step.review_task = std::string();
    auto r = st_->ApplyPipelineStep(ctx, step);
    if (!r) return base::Unexpected(r.error());
    // No stage runs until the next pass opens the next review.
    if (r->applied) pass.advanced.insert(parent_id);
    return base::Ok();
  }

  if (p.template_name == kDraftReview) {
    step.parent_end = ParentEnd::kComplete;
    step.parent_result = draft->result_ref;
    step.status = "done";
    if (auto r = st_->ApplyPipelineStep(ctx, step); !r)
      return base::Fail("complete parent %q: %w", parent_id, r.error());
    return base::Ok();
  }
  if (p.template_name != kExecuteReview &&
      p.template_name != kPlanExecuteShared) {
    return base::Ok();
  }

  // "approved" and the land task are one write: a pass ended before it
  // judges the review again, and the marker keeps the land task single.
  step.status = "approved";
  auto cap = st_->LandTaskCapability(ctx);
  if (!cap) {
    return base::Fail("land capability for %q: %w", parent_id, cap.error());
  }
  std::string land_id;
  if (!cap->empty()) {
    auto parent = st_->GetTask(ctx, parent_id);
    if (!parent) {
      return base::Fail("get parent %q for land task: %w", parent_id,
                        parent.error());
    }
    record::Task land;
    land.type = "land";
    land.brief = "Land the approved change for task " + parent_id;
    land.priority = parent->priority;
    land.complexity = parent->complexity;
    land.project = parent->project;
    land.required_caps = record::StrList({*cap});
    land.context_refs = record::StrList({landParentRef(parent_id)});
    // A capability the task checks refuse would refuse it in every pass
    // and hold up every other pipeline: approve without a land task.
    base::Status refused = record::validateCapabilities({*cap});
    if (refused && *cap == "frontier" && st_->LocalOnly(ctx, land.project)) {
      refused = base::Fail(
          "project %q is local-only: frontier-cost work is not permitted",
          land.project);
    }
    if (!refused) {
      base::Logf("create land task for %q: %v", parent_id, refused.error());
    } else {
      step.land_marker = landParentRef(parent_id);
      land_id = AddTask(step, std::move(land),
                        base::Sprintf("create land task for %q", parent_id));
    }
  }
  auto r = st_->ApplyPipelineStep(ctx, step);
  if (!r) return base::Unexpected(r.error());
  if (r->applied && !land_id.empty() && !r->land_task_existed) {
    base::Logf("pipeline %s approved: queued land task %s (caps=%s)", parent_id,
               land_id, *cap);
  }
  return base::Ok();
}

base::Status Reactor::reject(const base::Context& ctx,
                             const record::Pipeline& p,
                             const record::Task& review) {
  const std::string& parent_id = p.parent_task;
  if (p.template_name == kPlanExecuteShared) {
    // A shared decomposition is never re-run.
    return FailPipeline(*st_, ctx, stepOn(p, review),
                        "decomposition(shared): review rejected");
  }
  if (p.attempts + 1 >= max_attempts_) {
    return FailPipeline(*st_, ctx, stepOn(p, review),
                        "review rejected after max attempts");
  }

  auto parent = GetParent(*st_, ctx, parent_id);
  if (!parent) return base::Unexpected(parent.error());
  auto spec = firstStageSpec(p.template_name, *parent);
  if (!spec) return base::Ok();
  // Without the draft the re-run starts from the parent's brief afresh.
  auto draft = st_->GetTask(ctx, p.draft_task);
  const rejection why = parseRejection(review.result_ref);

  std::vector<std::string> parent_refs(parent->context_refs.begin(),
                                       parent->context_refs.end());
  const bool mark_parent = why.escalate && !wasEscalated(parent_refs);
  record::Task escalated_parent = *parent;
  if (mark_parent) {
    parent_refs.emplace_back(kEscalatedRef);
    escalated_parent.context_refs = record::StrList(parent_refs);
  }

  record::Task rerun;
  rerun.type = spec->type;
  rerun.brief =
      capBrief(rejectionBrief(draft ? draft->brief : parent->brief, why),
               kMaxBriefBytes);
  rerun.priority = parent->priority;
  rerun.project = parent->project;
  rerun.required_caps = record::StrList(resolveCaps(*spec, escalated_parent));
  std::vector<std::string> refs(parent->context_refs.begin(),
                                parent->context_refs.end());
  if (draft) {
    const execOutcome done = parseExecOutcome(draft->result_ref);
    if (done.is_outcome && !done.branch.empty()) {
      refs = continuationRefs(done.branch, refs);
    }
  }
  if (why.escalate && !wasEscalated(refs)) refs.emplace_back(kEscalatedRef);
  rerun.context_refs = record::StrList(refs);
  if (wasEscalated(escalated_parent.context_refs)) {
    rerun.complexity = std::max(parent->complexity, kReviewMinComplexity);
    rerun.tier_strict = true;
  } else {
    rerun.complexity = parent->complexity;
    rerun.tier_strict = parent->tier_strict;
  }

  // Attempt, escalation, re-run and the reset of the review are one write:
  // a pass ended between them would judge this rejection a second time.
  Step step = stepOn(p, review);
  step.add_attempts = 1;
  if (mark_parent) step.task_context_refs.emplace_back(parent_id, parent_refs);
  step.draft_task =
      AddTask(step, std::move(rerun),
              base::Sprintf("re-run first stage for %q", parent_id));
  step.review_task = std::string();
  step.review_stage = 0;
  if (auto r = st_->ApplyPipelineStep(ctx, step); !r)
    return base::Unexpected(r.error());
  return base::Ok();
}

}  // namespace kelvo::coord
