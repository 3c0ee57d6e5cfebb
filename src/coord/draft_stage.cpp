// The draft stage: retries, the switch to planning, continuations, and the
// opening of a review for a finished draft.

#include <algorithm>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "coord/outcome.h"
#include "coord/plan.h"
#include "coord/reactor.h"
#include "coord/step_util.h"

namespace kelvo::coord {

using internal::AddTask;
using internal::GetParent;
using internal::kReviewMinComplexity;
using internal::ParentEnd;
using internal::Step;

// Advances one pipeline by a single step, chosen by the state of its current draft task. A failed
// draft ends the parent once the attempt limit is reached. Otherwise it either switches an
// execute-review pipeline to plan-execute with a new plan task, when the draft produced nothing,
// or queues a retry. A done draft gets a continuation on its branch while continuations remain.
// Failing that, an execute-review parent is completed when the draft reports already landed, or
// failed when no reviewable branch is found; in every other case a review task is opened. Each
// change is gathered into one Step from stepOn and written by ApplyPipelineStep, with new tasks
// attached through AddTask.
base::Status Reactor::draftStage(const base::Context& ctx,
                                 const record::Pipeline& p, passState& pass) {
  // Plan-execute pipelines, pipelines without a draft and pipelines whose review is already open
  // are not touched here. Because the planning switch below sets kPlanExecute, a switched pipeline
  // is skipped from then on.
  if (isPlanExecute(p.template_name) || p.draft_task.empty() ||
      !p.review_task.empty()) {
    return base::Ok();
  }
  auto read = st_->GetTask(ctx, p.draft_task);
  if (!read) {
    // A draft whose row is gone holds up only its own pipeline; the sweep
    // judges it as missing.
    if (store::IsNotFound(read.error())) {
      // The empty status marks the draft as seen with no row, and the pipeline itself is left
      // unchanged.
      pass.seen[p.draft_task] = "";
      return base::Ok();
    }
    return base::Fail("get draft %q: %w", p.draft_task, read.error());
  }
  const record::Task& draft = *read;
  pass.seen[draft.id] = draft.status;
  const std::string& parent_id = p.parent_task;

  if (draft.status == "failed") {
    // attempts counts retries already queued. With a limit of 2, attempts 0 gives 1 < 2 and
    // retries, while attempts 1 gives 2 >= 2 and fails the parent. This check comes first, so a
    // draft that produced nothing on its last attempt fails rather than switching to planning.
    if (p.attempts + 1 >= max_attempts_) {
      Step step = stepOn(p, draft);
      step.parent_end = ParentEnd::kFail;
      step.parent_result = "execute stage failed after max attempts";
      step.status = "failed";
      auto r = st_->ApplyPipelineStep(ctx, step);
      if (!r) return base::Fail("fail parent %q: %w", parent_id, r.error());
      // A parent that had already ended is only logged; the same step still marks the pipeline
      // failed.
      if (r->parent_was_terminal) {
        base::Logf("parent %q already terminal; marking pipeline failed",
                   parent_id);
      }
      // A missing parent is returned as a failure wrapping store::ErrNoRows, even though the step
      // call itself succeeded.
      if (r->parent_missing) {
        return base::Fail(
            "fail parent %q: %w", parent_id,
            base::Errorf("fail task %q: %w", parent_id, store::ErrNoRows));
      }
      return base::Ok();
    }

    // The switch needs decompose_on_fail_, the execute-review template and a result that
    // producedNothing accepts, such as committed=false in the tests. Draft-review pipelines fall
    // through to a plain retry.
    if (decompose_on_fail_ && p.template_name == kExecuteReview &&
        producedNothing(draft.result_ref)) {
      auto parent = GetParent(*st_, ctx, parent_id);
      if (!parent) return base::Unexpected(parent.error());
      record::Task plan;
      plan.type = "plan";
      plan.brief = planPrompt(parent->brief);
      plan.priority = parent->priority;
      plan.project = parent->project;
      plan.complexity = parent->complexity;
      plan.tier_strict = parent->tier_strict;
      plan.context_refs = parent->context_refs;
      // Caps follow the parent only when its refs show an escalation and it names caps; otherwise
      // local_caps_ are used. A parent asking for can-execute and has-gpu therefore still gets a
      // plan with the local caps.
      plan.required_caps = record::StrList(
          wasEscalated(parent->context_refs) && !parent->required_caps.empty()
              ? CapList(parent->required_caps.begin(),
                        parent->required_caps.end())
              : local_caps_);
      Step step = stepOn(p, draft);
      // add_attempts counts the switch itself as one attempt.
      step.template_name = std::string(kPlanExecute);
      step.add_attempts = 1;
      step.draft_task =
          AddTask(step, std::move(plan),
                  base::Sprintf("create plan stage for %q", parent_id));
      auto r = st_->ApplyPipelineStep(ctx, step);
      if (!r) return base::Unexpected(r.error());
      // When the store reports the step as not applied, nothing is logged.
      if (!r->applied) return base::Ok();
      base::Logf(
          "decompose-on-fail: pipeline %s produced nothing, escalating "
          "execute-review -> "
          "plan-execute",
          parent_id);
      return base::Ok();
    }

    auto parent = GetParent(*st_, ctx, parent_id);
    if (!parent) return base::Unexpected(parent.error());
    auto spec = firstStageSpec(p.template_name, *parent);
    // Without a first-stage spec for the template, the failed draft and the pipeline are left as
    // they are.
    if (!spec) return base::Ok();
    record::Task retry;
    retry.type = spec->type;
    // A retry starts again from the parent's brief, priority and caps, not from the failed draft.
    retry.brief = parent->brief;
    retry.priority = parent->priority;
    retry.project = parent->project;
    retry.complexity = parent->complexity;
    retry.tier_strict = parent->tier_strict;
    retry.required_caps = record::StrList(resolveCaps(*spec, *parent));
    const execOutcome failed = parseExecOutcome(draft.result_ref);
    retry.context_refs = parent->context_refs;
    // When the failed result is an outcome naming a branch, the retry continues on it. For
    // example, parent refs continue=old and model=m become continue=b and model=m for branch b.
    if (failed.is_outcome && !failed.branch.empty()) {
      retry.context_refs = record::StrList(
          continuationRefs(failed.branch, parent->context_refs));
    }
    Step step = stepOn(p, draft);
    step.add_attempts = 1;
    const std::string new_id =
        AddTask(step, std::move(retry),
                base::Sprintf("re-run failed draft for %q", parent_id));
    step.draft_task = new_id;
    auto r = st_->ApplyPipelineStep(ctx, step);
    if (!r) return base::Unexpected(r.error());
    if (!r->applied) return base::Ok();
    base::Logf(
        "execute retry %d/%d for pipeline %s: draft %s failed -> new draft %s",
        p.attempts + 1, max_attempts_, parent_id, draft.id, new_id);
    return base::Ok();
  }

  if (draft.status != "done") return base::Ok();  // still running

  std::string branch;
  // A done draft is continued only while continuations stay under max_continuations_. With a limit
  // of 2 and 2 already made, a committed but unpassed draft goes to review instead.
  if (draftNeedsContinuation(draft, &branch) &&
      p.continuations < max_continuations_) {
    auto parent = GetParent(*st_, ctx, parent_id);
    if (!parent) return base::Unexpected(parent.error());
    record::Task next;
    // The continuation repeats the draft's own type, brief, caps and complexity, and takes only
    // the project from the parent.
    next.type = draft.type;
    next.brief = draft.brief;
    next.priority = draft.priority;
    next.required_caps = draft.required_caps;
    next.complexity = draft.complexity;
    next.tier_strict = draft.tier_strict;
    next.project = parent->project;
    next.context_refs =
        record::StrList(continuationRefs(branch, draft.context_refs));
    Step step = stepOn(p, draft);
    // Continuations are counted apart from attempts, so a continuation does not use up a retry.
    step.add_continuations = 1;
    const std::string new_id =
        AddTask(step, std::move(next),
                base::Sprintf("create continuation for %q", parent_id));
    step.draft_task = new_id;
    auto r = st_->ApplyPipelineStep(ctx, step);
    if (!r) return base::Unexpected(r.error());
    if (!r->applied) return base::Ok();
    base::Logf(
        "continuation %d/%d for pipeline %s: draft %s incomplete -> continue "
        "on %s (new "
        "draft %s)",
        p.continuations + 1, max_continuations_, parent_id, draft.id, branch,
        new_id);
    return base::Ok();
  }

  // Only execute-review requires a reviewable branch. Draft-review goes straight to a review
  // whatever the result ref holds, even plain prose.
  if (p.template_name == kExecuteReview) {
    auto reviewable = reviewableBranch(draft.result_ref);
    if (!reviewable && base::Is(reviewable.error(), errAlreadyLanded)) {
      base::Logf(
          "pipeline %s: draft %s reports already-landed; closing without "
          "review",
          parent_id, draft.id);
      // The parent is completed with the draft's result ref as its result, and the pipeline ends
      // done with no review.
      Step step = stepOn(p, draft);
      step.parent_end = ParentEnd::kComplete;
      step.parent_result = draft.result_ref;
      step.status = "done";
      if (auto r = st_->ApplyPipelineStep(ctx, step); !r) {
        return base::Fail("complete %q after already-landed draft: %w",
                          parent_id, r.error());
      }
      return base::Ok();
    }
    if (!reviewable) {
      // The stranded-draft repair recognises parents failed with this text.
      const std::string reason = base::Sprintf("no review opened: draft %s %v",
                                               draft.id, reviewable.error());
      base::Logf("pipeline %s: %s", parent_id, reason);
      Step step = stepOn(p, draft);
      step.parent_end = ParentEnd::kFail;
      step.parent_result = reason;
      step.status = "failed";
      auto r = st_->ApplyPipelineStep(ctx, step);
      if (!r)
        return base::Fail("fail %q after unreviewable draft ref: %w", parent_id,
                          r.error());
      if (r->parent_missing) {
        return base::Fail(
            "fail %q after unreviewable draft ref: %w", parent_id,
            base::Errorf("fail task %q: %w", parent_id, store::ErrNoRows));
      }
      return base::Ok();
    }
  }

  // Reached for a done draft that needs no continuation and, under execute-review, has a
  // reviewable branch.
  auto parent = GetParent(*st_, ctx, parent_id);
  if (!parent) return base::Unexpected(parent.error());
  record::Task review;
  review.type = "review";
  review.brief = "Review the draft for task " + parent_id;
  review.priority = parent->priority;
  review.project = parent->project;
  // The review's caps depend on the pipeline's review stage.
  review.required_caps = record::StrList(reviewCapsFor(p.review_stage));
  // The review waits on the draft and is given the draft's result ref and the parent id as
  // context.
  review.deps = record::StrList({draft.id});
  review.context_refs =
      record::StrList({draft.result_ref, "subject=" + parent_id});
  // The tests expect 60 for parents of complexity 0 and 30, and 80 for a parent of 80.
  review.complexity = std::max(parent->complexity, kReviewMinComplexity);
  review.tier_strict = true;
  Step step = stepOn(p, draft);
  // Only review_task is set, so draft_task keeps the finished draft. Whether the step was applied
  // is not checked here.
  step.review_task = AddTask(step, std::move(review),
                             base::Sprintf("create review for %q", parent_id));
  if (auto r = st_->ApplyPipelineStep(ctx, step); !r)
    return base::Unexpected(r.error());
  return base::Ok();
}

}  // namespace kelvo::coord
