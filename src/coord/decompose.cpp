// Planning and decomposition: a finished plan becomes subtasks or shared
// parts, decompositions are completed, and shared parts run one at a time
// on one branch until a combined review is opened.

#include <algorithm>
#include <set>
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

namespace {

// Fails the parent and the pipeline in one step; a parent already done is
// reported and the pipeline failed all the same.
base::Status FailDecomposition(store::Store& st, const base::Context& ctx,
                               Step step, std::string reason) {
  const std::string parent = step.parent_task;
  // The parent is failed with the reason as its result and the pipeline is marked failed, all in
  // one ApplyPipelineStep.
  step.parent_end = ParentEnd::kFail;
  step.parent_result = std::move(reason);
  step.status = "failed";
  auto r = st.ApplyPipelineStep(ctx, step);
  if (!r) return base::Fail("fail parent %q: %w", parent, r.error());
  // An already-terminal parent is only logged; the pipeline is still failed and the call succeeds.
  if (r->parent_was_terminal) {
    base::Logf("parent %q already terminal; marking pipeline failed", parent);
  }
  // A missing parent row is turned into an error wrapping store::ErrNoRows, so the cause still
  // reads as not-found.
  if (r->parent_missing) {
    return base::Fail(
        "fail parent %q: %w", parent,
        base::Errorf("fail task %q: %w", parent, store::ErrNoRows));
  }
  return base::Ok();
}

// The guard of a step decided on `p` after reading `tasks`.
Step GuardOn(const record::Pipeline& p,
             const std::vector<record::Task>& tasks) {
  // Fills only the expect_ fields: the pipeline's draft, review and subtask list, and each task's
  // id and status as read this pass. Callers add the change itself. Where the store finds any of
  // these has moved on, r->applied comes back false and the caller does nothing more.
  Step step;
  step.parent_task = p.parent_task;
  step.expect_draft = p.draft_task;
  step.expect_review = p.review_task;
  step.expect_subtasks.assign(p.subtasks.begin(), p.subtasks.end());
  for (const record::Task& t : tasks) {
    step.expect_task_status.emplace_back(t.id, t.status);
  }
  return step;
}

}  // namespace

base::Status Reactor::planStage(const base::Context& ctx,
                                const record::Pipeline& p, passState& pass) {
  // Acts on either plan template only while no subtasks are recorded and a plan task exists. Once
  // the set is recorded, completeDecomposition or sharedParts take over.
  if (!isPlanExecute(p.template_name) || !p.subtasks.empty() ||
      p.draft_task.empty()) {
    return base::Ok();
  }
  const std::string& parent_id = p.parent_task;
  auto plan = st_->GetTask(ctx, p.draft_task);
  if (!plan) {
    // Recording "" for a missing plan marks it as gone for the rest of the pass. Other read errors
    // are only logged, and the pass goes on either way.
    if (store::IsNotFound(plan.error())) pass.seen[p.draft_task] = "";
    base::Logf("get plan %q: %v", p.draft_task, plan.error());
    return base::Ok();
  }
  // Every task read goes into pass.seen with its status, for later steps of the same pass.
  pass.seen[plan->id] = plan->status;
  // A running plan waits; a failed one is left to the stall sweep.
  if (plan->status != "done") return base::Ok();
  auto parent = GetParent(*st_, ctx, parent_id);
  if (!parent) return base::Unexpected(parent.error());

  // Each string parsed from the plan's result becomes one subtask, in order.
  const std::vector<std::string> texts = parseSubtasks(plan->result_ref);
  if (texts.empty()) {
    return FailDecomposition(*st_, ctx, stepOn(p, *plan),
                             "decomposition: planner produced no usable "
                             "subtasks");
  }

  // The whole set and its record in the row are one write: an unrecorded
  // "plan-execute" subtask is a queued pipeline parent of its own.
  Step step = stepOn(p, *plan);
  std::vector<std::string> ids;
  // For plan-execute, each subtask is its own execute-review pipeline parent and depends on the
  // one before. For A, B, C the deps are none, A and B, so they run in turn.
  if (p.template_name == kPlanExecute) {
    for (const std::string& text : texts) {
      record::Task sub;
      sub.type = "pipeline";
      sub.pipeline = std::string(kExecuteReview);
      sub.brief = text;
      sub.priority = parent->priority;
      sub.complexity = parent->complexity;
      sub.project = parent->project;
      sub.context_refs = parent->context_refs;
      // ids.back() is the id AddTask returned for the previous subtask within this same step.
      if (!ids.empty()) sub.deps = record::StrList({ids.back()});
      ids.push_back(AddTask(step, std::move(sub),
                            base::Sprintf("create subtask for %q", parent_id)));
    }
  } else {
    // Shared parts need the executor caps plus the parent's. The set drops duplicates and sorts,
    // so can-execute with parent has-gpu, can-execute gives can-execute, has-gpu.
    std::set<std::string> caps(execute_caps_.begin(), execute_caps_.end());
    caps.insert(parent->required_caps.begin(), parent->required_caps.end());
    const CapList part_caps(caps.begin(), caps.end());  // byte order
    for (const std::string& text : texts) {
      record::Task part;
      part.type = "execute";
      part.brief = text;
      part.priority = parent->priority;
      part.complexity = parent->complexity;
      part.project = parent->project;
      part.context_refs = parent->context_refs;
      part.required_caps = record::StrList(part_caps);
      // No deps here: only the first part is queued. sharedParts moves each later part from
      // blocked to queued once the one before it has passed.
      part.status = ids.empty() ? "queued" : "blocked";
      ids.push_back(
          AddTask(step, std::move(part),
                  base::Sprintf("create shared subtask for %q", parent_id)));
    }
  }
  // The ids are recorded in the same step as the inserts, so a failed insert leaves neither tasks
  // nor a partial list.
  step.subtasks = ids;
  auto r = st_->ApplyPipelineStep(ctx, step);
  if (!r) return base::Unexpected(r.error());
  // Not applied means the pipeline changed since it was read; nothing is logged, and the next pass
  // sees the new state.
  if (!r->applied) return base::Ok();
  base::Logf("decomposed pipeline %s (%s) into %d subtasks: %v", parent_id,
             p.template_name, ids.size(), ids);
  return base::Ok();
}

base::Result<std::vector<record::Task>> Reactor::readSubtasks(
    const base::Context& ctx, const record::Pipeline& p, passState& pass,
    std::string_view error_format, bool* all_read) {
  std::vector<record::Task> out;
  *all_read = true;
  // Tasks come back in p.subtasks order with missing ones left out. Callers that index by position
  // return early when all_read is false, so their indices match the list.
  for (const std::string& id : p.subtasks) {
    auto t = st_->GetTask(ctx, id);
    if (!t) {
      // A subtask whose row is gone holds up only its own pipeline; the
      // sweep judges it as missing.
      if (store::IsNotFound(t.error())) {
        pass.seen[id] = "";
        *all_read = false;
        continue;
      }
      // error_format takes the subtask id, then the error.
      return base::Fail(error_format, id, t.error());
    }
    pass.seen[t->id] = t->status;
    out.push_back(std::move(*t));
  }
  return out;
}

base::Status Reactor::completeDecomposition(const base::Context& ctx,
                                            const record::Pipeline& p,
                                            passState& pass) {
  if (p.template_name != kPlanExecute || p.subtasks.empty()) return base::Ok();
  const std::string& parent_id = p.parent_task;
  bool all_read = false;
  auto subs = readSubtasks(ctx, p, pass, "get subtask %q: %w", &all_read);
  if (!subs) return base::Unexpected(subs.error());
  const bool any_failed =
      std::any_of(subs->begin(), subs->end(),
                  [](const record::Task& t) { return t.status == "failed"; });
  // One failed subtask fails the parent at once, even while others are still running or unread.
  if (any_failed) {
    return FailDecomposition(*st_, ctx, GuardOn(p, *subs),
                             "decomposition: a subtask failed");
  }
  // Completion is judged only once every subtask could be read.
  if (!all_read) return base::Ok();
  const bool all_done =
      std::all_of(subs->begin(), subs->end(),
                  [](const record::Task& t) { return t.status == "done"; });
  if (!all_done) return base::Ok();  // still on their way

  Step step = GuardOn(p, *subs);
  step.parent_end = ParentEnd::kComplete;
  // For three subtasks the parent result reads "decomposed into 3 subtasks, all landed".
  step.parent_result =
      base::Sprintf("decomposed into %d subtasks, all landed", subs->size());
  step.status = "done";
  auto r = st_->ApplyPipelineStep(ctx, step);
  if (!r) return base::Fail("complete parent %q: %w", parent_id, r.error());
  if (!r->applied) return base::Ok();
  base::Logf("decomposition %s complete: all %d subtasks done", parent_id,
             subs->size());
  return base::Ok();
}

base::Status Reactor::sharedParts(const base::Context& ctx,
                                  const record::Pipeline& p, passState& pass) {
  // Applies to shared parents with recorded parts and no review yet; once a review exists, the
  // review path carries the pipeline.
  if (p.template_name != kPlanExecuteShared || p.subtasks.empty() ||
      !p.review_task.empty()) {
    return base::Ok();
  }
  const std::string& parent_id = p.parent_task;
  bool all_read = false;
  auto parts =
      readSubtasks(ctx, p, pass, "get shared subtask %q: %w", &all_read);
  if (!parts) return base::Unexpected(parts.error());
  // Positions in parts must match p.subtasks, so a missing part halts this parent for the pass.
  if (!all_read) return base::Ok();

  // The leading run of passed parts.
  size_t passed = 0;
  std::string failure;
  for (const record::Task& part : *parts) {
    if (part.status == "failed") {
      failure = "a subtask failed";
      break;
    }
    if (part.status != "done") break;
    // A result that is not an outcome at all, such as a plain sentence, passes this check.
    const execOutcome o = parseExecOutcome(part.result_ref);
    // A missing "passed=" is no failure; only one given as false is.
    if (o.is_outcome && ((o.committed_known && !o.committed) ||
                         (o.passed_known && !o.passed))) {
      failure = "a subtask did not reach a passing build";
      break;
    }
    ++passed;
  }
  if (!failure.empty()) {
    return FailDecomposition(*st_, ctx, GuardOn(p, *parts),
                             "decomposition(shared): " + failure);
  }
  // Nothing to ready or review until the first part, queued at decomposition, has passed.
  if (passed == 0) return base::Ok();

  const record::Task& last = (*parts)[passed - 1];
  // The branch of the last passed part is what the next part continues or what the review covers.
  const std::string branch = parseExecOutcome(last.result_ref).branch;
  Step step = GuardOn(p, *parts);

  if (passed == parts->size()) {
    auto reviewable = reviewableBranch(last.result_ref);
    // A last part reporting its change already landed closes the parent with that part's result,
    // with no review.
    if (!reviewable && base::Is(reviewable.error(), errAlreadyLanded)) {
      base::Logf(
          "pipeline %s: last subtask %s reports already-landed; closing "
          "without review",
          parent_id, last.id);
      step.parent_end = ParentEnd::kComplete;
      step.parent_result = last.result_ref;
      step.status = "done";
      if (auto r = st_->ApplyPipelineStep(ctx, step); !r) {
        return base::Fail("complete %q after already-landed subtask: %w",
                          parent_id, r.error());
      }
      return base::Ok();
    }
    // Any other reason the last result gives no reviewable branch fails the parent, with that
    // reason as its result.
    if (!reviewable) {
      const std::string reason = base::Sprintf(
          "no review opened: last subtask %s %v", last.id, reviewable.error());
      base::Logf("pipeline %s: %s", parent_id, reason);
      step.parent_end = ParentEnd::kFail;
      step.parent_result = reason;
      step.status = "failed";
      auto r = st_->ApplyPipelineStep(ctx, step);
      if (!r) {
        return base::Fail("fail %q after unreviewable subtask ref: %w",
                          parent_id, r.error());
      }
      if (r->parent_missing) {
        return base::Fail(
            "fail %q after unreviewable subtask ref: %w", parent_id,
            base::Errorf("fail task %q: %w", parent_id, store::ErrNoRows));
      }
      return base::Ok();
    }
    auto parent = GetParent(*st_, ctx, parent_id);
    if (!parent) return base::Unexpected(parent.error());
    record::Task review;
    review.type = "review";
    review.brief = "Review the decomposed change for task " + parent_id;
    review.priority = parent->priority;
    review.project = parent->project;
    review.required_caps = record::StrList(reviewCapsFor(p.review_stage));
    // The review waits on the last part and is given its full result plus the parent id.
    review.deps = record::StrList({last.id});
    review.context_refs =
        record::StrList({last.result_ref, "subject=" + parent_id});
    // Review complexity never falls below kReviewMinComplexity; the tests show a parent of 10
    // yielding 60.
    review.complexity = std::max(parent->complexity, kReviewMinComplexity);
    review.tier_strict = true;
    // The last part becomes the pipeline's draft, the same task the review depends on.
    step.draft_task = last.id;
    step.review_task =
        AddTask(step, std::move(review),
                base::Sprintf("create shared review for %q", parent_id));
    auto r = st_->ApplyPipelineStep(ctx, step);
    if (!r) return base::Unexpected(r.error());
    if (!r->applied) return base::Ok();
    base::Logf("decomposition(shared) %s: all %d parts passed on %s -> review",
               parent_id, parts->size(), *reviewable);
    return base::Ok();
  }

  // Ready the next part only while it is still blocked: the guard holds
  // its status, so a part failed or started by hand is left as it is.
  const record::Task& next = (*parts)[passed];
  if (next.status != "blocked") return base::Ok();
  std::vector<std::string> own(next.context_refs.begin(),
                               next.context_refs.end());
  // The next part gets continuation refs built from the branch and its own refs; in the tests,
  // continue=b comes ahead of model=m.
  step.task_context_refs.emplace_back(next.id, continuationRefs(branch, own));
  step.task_status.emplace_back(next.id, "queued");
  auto r = st_->ApplyPipelineStep(ctx, step);
  if (!r) return base::Unexpected(r.error());
  if (!r->applied) return base::Ok();
  // Part indices are zero-based: with passed at 1, this logs part 0 passed and part 1 readied.
  base::Logf(
      "decomposition(shared) %s: part %d passed on %s -> readied part %d",
      parent_id, passed - 1, branch, passed);
  return base::Ok();
}

}  // namespace kelvo::coord
