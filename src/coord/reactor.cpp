// The reactor's pass order, stale claims and the start of pipelines.

#include "coord/reactor.h"

#include <algorithm>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "coord/outcome.h"
#include "coord/plan.h"

namespace kelvo::coord {

bool isPlanExecute(std::string_view template_name) {
  // Both plan templates begin with a plan stage whose brief is planPrompt's output.
  return template_name == kPlanExecute || template_name == kPlanExecuteShared;
}

std::vector<CapList> DefaultReviewChain() { return {CapList{"can-review"}}; }

bool wasEscalated(const std::vector<std::string>& refs) {
  // Only an entry equal to the whole marker counts, so "escalated=yes" does not.
  return std::find(refs.begin(), refs.end(), kEscalatedRef) != refs.end();
}

std::unique_ptr<Reactor> NewReactor(std::shared_ptr<store::Store> st,
                                    CapList local_caps, CapList execute_caps,
                                    int64_t max_attempts,
                                    int64_t max_continuations,
                                    std::vector<CapList> review_chain,
                                    bool decompose_on_fail) {
  std::unique_ptr<Reactor> r(new Reactor());
  r->st_ = std::move(st);
  r->local_caps_ = std::move(local_caps);
  r->execute_caps_ = std::move(execute_caps);
  // An empty chain becomes the one-stage default, and each empty stage is replaced below. After
  // this, every stage requires at least one capability and the chain is never empty.
  if (review_chain.empty()) review_chain = DefaultReviewChain();
  for (size_t i = 0; i < review_chain.size(); ++i) {
    if (!review_chain[i].empty()) continue;
    review_chain[i] = CapList{"can-review"};
    base::Logf(
        "reactor: review stage %d had no required capabilities; using %v — an "
        "empty stage is "
        "satisfied by ANY worker, which is never what a caller means",
        i, review_chain[i]);
  }
  r->review_chain_ = std::move(review_chain);
  r->max_attempts_ = max_attempts;
  // A negative continuation limit is clamped to 0, while max_attempts is stored as given.
  r->max_continuations_ = std::max<int64_t>(max_continuations, 0);
  r->decompose_on_fail_ = decompose_on_fail;
  return r;
}

base::Status Reactor::Run(const base::Context& ctx, base::Duration interval) {
  return base::RunLoop(
      ctx, interval, interval,
      [this](const base::Context& c) { return Tick(c); }, "reactor tick");
}

base::Status Reactor::Run(const base::Context& ctx, base::TickSource& ticks) {
  return base::RunLoop(
      ctx, ticks, [this](const base::Context& c) { return Tick(c); },
      "reactor tick");
}

// The order is: reap stale claims, start new pipelines, take one snapshot of active pipelines,
// then run each pass over every pipeline in it, sharing one passState, and end with the stall
// sweep. The first error from a pass ends the tick, leaving the later pipelines and passes for the
// next tick. Failures while reaping are only logged.
base::Status Reactor::Tick(const base::Context& ctx) {
  releaseStaleClaims(ctx);
  if (auto st = startPipelines(ctx); !st) return st;
  // The store's error already reads "active pipelines: <cause>".
  auto snapshot = st_->ActivePipelines(ctx);
  if (!snapshot) return base::Unexpected(snapshot.error());

  passState pass;
  for (const record::Pipeline& p : *snapshot) {
    if (auto st = draftStage(ctx, p, pass); !st) return st;
  }
  for (const record::Pipeline& p : *snapshot) {
    if (auto st = reviewStage(ctx, p, pass); !st) return st;
  }
  for (const record::Pipeline& p : *snapshot) {
    if (auto st = planStage(ctx, p, pass); !st) return st;
  }
  for (const record::Pipeline& p : *snapshot) {
    if (auto st = completeDecomposition(ctx, p, pass); !st) return st;
  }
  for (const record::Pipeline& p : *snapshot) {
    if (auto st = sharedParts(ctx, p, pass); !st) return st;
  }

  // This optional hook runs after every pass and just before the sweep.
  if (before_sweep_) before_sweep_(ctx);
  return finalStallSweep(ctx, pass);
}

int64_t Reactor::staleClaimTTL(const base::Context& ctx) {
  auto profile = st_->GetEnrollProfile(ctx);
  if (!profile) {
    base::Logf(
        "stale-claim TTL: %v — reaping is OFF this tick because the "
        "stale-claim TTL could not "
        "be read",
        profile.error());
    // A TTL of 0 makes releaseStaleClaims skip reaping, so a read failure never fails the tick.
    return 0;
  }
  return profile->EffectiveWorkerStaleTTLSec();
}

void Reactor::releaseStaleClaims(const base::Context& ctx) {
  const int64_t ttl = staleClaimTTL(ctx);
  // A TTL of zero or less turns reaping off.
  if (ttl <= 0) return;
  std::vector<std::string> released;
  if (auto st = st_->ReleaseStaleClaims(ctx, ttl, &released); !st) {
    base::Logf("reap stale claims: %v", st.error());
  }
  // Ids released before a failure are reported all the same.
  for (const std::string& id : released) {
    base::Logf("released task %s: claiming worker stopped heartbeating (>%ds)",
               id, ttl);
  }
}

std::optional<stageSpec> Reactor::firstStageSpec(
    std::string_view template_name, const record::Task& parent) const {
  // execute_review starts on execute caps with the execute flag set, and the plan templates start
  // a "plan" stage on local caps. draft_review's stage takes the parent's type. Any other template
  // gives nullopt, and startPipelines then leaves that parent queued.
  if (template_name == kExecuteReview)
    return stageSpec{"execute", execute_caps_, true};
  if (isPlanExecute(template_name))
    return stageSpec{"plan", local_caps_, false};
  if (template_name == kDraftReview)
    return stageSpec{parent.type, local_caps_, false};
  return std::nullopt;
}

CapList Reactor::resolveCaps(const stageSpec& spec,
                             const record::Task& parent) const {
  // The parent's own caps replace the spec's caps only for an execute stage or an escalated
  // parent. For example, a draft stage of a parent requiring {"x"} runs on local_caps_ unless the
  // parent's refs hold escalated=true.
  if (!parent.required_caps.empty() &&
      (spec.execute || wasEscalated(parent.context_refs))) {
    return CapList(parent.required_caps.begin(), parent.required_caps.end());
  }
  return spec.caps;
}

CapList Reactor::reviewCapsFor(int64_t stage) const {
  // The stage is clamped into the chain, so with two stages, 5 gives stage 1's caps and -1 gives
  // stage 0's. The chain is never empty, so last is at least 0.
  if (stage < 0) stage = 0;
  const auto last = static_cast<int64_t>(review_chain_.size()) - 1;
  if (stage > last) stage = last;
  return review_chain_[static_cast<size_t>(stage)];
}

// The pipeline's draft, review and subtasks, and this stage's id and status as seen in the
// snapshot, are put on the step as its expect_ fields.
store::Store::PipelineStep Reactor::stepOn(const record::Pipeline& p,
                                           const record::Task& stage) {
  store::Store::PipelineStep step;
  step.parent_task = p.parent_task;
  step.expect_draft = p.draft_task;
  step.expect_review = p.review_task;
  step.expect_subtasks.assign(p.subtasks.begin(), p.subtasks.end());
  step.expect_task_status.emplace_back(stage.id, stage.status);
  return step;
}

base::Status Reactor::startPipelines(const base::Context& ctx) {
  const std::vector<std::string> templates = {
      std::string(kExecuteReview), std::string(kDraftReview),
      std::string(kPlanExecute), std::string(kPlanExecuteShared)};
  auto parents = st_->QueuedPipelineParents(ctx, templates);
  if (!parents) return base::Unexpected(parents.error());
  for (const record::Task& parent : *parents) {
    // A row in any status means the pipeline was started before.
    auto existing = st_->PipelineFor(ctx, parent.id);
    if (existing) continue;
    // Any lookup error other than not-found aborts the rest of this start pass.
    if (!store::IsNotFound(existing.error()))
      return base::Unexpected(existing.error());

    auto done = st_->DepsDone(ctx, parent.deps);
    if (!done) return base::Fail("deps for %q: %w", parent.id, done.error());
    // A parent whose deps are not done stays queued and is checked again on the next tick.
    if (!*done) continue;

    auto spec = firstStageSpec(parent.pipeline, parent);
    if (!spec) continue;
    record::Task stage;
    stage.id = store::genID();
    stage.type = spec->type;
    // Plan stages get the planner prompt wrapped around the brief, and the other stages take the
    // brief as it is.
    stage.brief = isPlanExecute(parent.pipeline) ? planPrompt(parent.brief)
                                                 : parent.brief;
    stage.priority = parent.priority;
    stage.required_caps = record::StrList(resolveCaps(*spec, parent));
    // The context refs are copied whole, so an escalated=true marker carries into the first stage.
    stage.context_refs = parent.context_refs;
    stage.project = parent.project;
    stage.complexity = parent.complexity;
    stage.tier_strict = parent.tier_strict;

    store::Store::PipelineStep step;
    step.parent_task = parent.id;
    step.start_template = parent.pipeline;
    step.create.push_back(
        {std::move(stage),
         base::Sprintf("create first stage for %q", parent.id)});
    // The new stage is recorded as the pipeline's draft task whatever its type, including execute
    // and plan stages.
    step.draft_task = step.create.back().task.id;
    // The parent is set to blocked in the same step that creates its first stage.
    step.task_status.emplace_back(parent.id, "blocked");
    // Not applied: the parent moved on (failed or claimed by hand, or
    // started by someone else) since the listing.
    if (auto r = st_->ApplyPipelineStep(ctx, step); !r)
      return base::Unexpected(r.error());
  }
  return base::Ok();
}

}  // namespace kelvo::coord
