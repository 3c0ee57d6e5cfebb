// The pipeline reactor: the coordinator's state machine for pipelines.
//
// Once a period it makes one pass over the store: it returns the claims of
// silent workers to the queue, starts the pipeline of every queued parent
// whose dependencies are done, advances every active pipeline by at most
// one step per stage kind, and ends with a sweep that fails the pipelines
// nothing can move any more. Nothing is kept between passes: every decision
// is taken from what the store holds at that moment.
//
// Each step's writes for one pipeline are one store transaction
// (Store::ApplyPipelineStep) guarded by the pipeline state the step read, so
// a step ended by a failure, or raced by a request handler, leaves nothing
// half-done, and the next pass takes it up again.
//
//   auto r = NewReactor(store, {"can-execute"}, {"can-execute"}, 2, 2,
//                       DefaultReviewChain(), true);
//   r->Run(ctx, std::chrono::seconds(1));   // until ctx ends
//
// Passes run one at a time (Tick is not meant to be called concurrently);
// request handlers and other loops change the same rows meanwhile.
// Cost of a pass: one read of the queued pipeline parents, two reads of the
// active pipelines, and keyed reads of each active pipeline's stages; it
// writes only where a stage moves.
#ifndef KELVO_COORD_REACTOR_H_
#define KELVO_COORD_REACTOR_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/loop.h"
#include "record/pipeline.h"
#include "record/task.h"
#include "store/store.h"

namespace kelvo::coord {

using CapList = std::vector<std::string>;

// The four pipeline templates; any other is ignored by the reactor.
inline constexpr std::string_view kExecuteReview = "execute-review";
inline constexpr std::string_view kDraftReview = "draft-review";
inline constexpr std::string_view kPlanExecute = "plan-execute";
inline constexpr std::string_view kPlanExecuteShared = "plan-execute-shared";

// True for "plan-execute" and "plan-execute-shared".
bool isPlanExecute(std::string_view template_name);

// One review stage requiring "can-review".
std::vector<CapList> DefaultReviewChain();

// True when one entry of `refs` is exactly "escalated=true".
bool wasEscalated(const std::vector<std::string>& refs);

// The first stage of a pipeline: its task type and capabilities, and
// whether it is an execute stage.
struct stageSpec {
  std::string type;
  CapList caps;
  bool execute = false;
};

// The state of an active pipeline as the stall sweep sees it.
enum class sweepState {
  kUnknown = 0,
  kLive = 1,
  kPendingResolution = 2,
  kStalled = 3
};
// "live", "pending-resolution", "stalled"; "unknown" for any other value.
std::string String(sweepState s);

// A pipeline's classification, with the first stage lookup error and the
// status of every stage read ("" for a stage with no row).
struct sweepResult {
  sweepState state = sweepState::kUnknown;
  std::optional<base::Error> err;
  std::vector<std::pair<std::string, std::string>> read;
};

class Reactor {
 public:
  // Passes every `interval` (the first one interval after the start) until
  // `ctx` ends; logs a pass's error as "reactor tick: %v" and returns the
  // context's error.
  base::Status Run(const base::Context& ctx, base::Duration interval);
  // The same on a tick source of the caller's.
  base::Status Run(const base::Context& ctx, base::TickSource& ticks);

  // One pass; returns the error that ended it, else the sweep's result.
  base::Status Tick(const base::Context& ctx);

  // The stale-claim time-out in seconds from the enrolment profile (300
  // when unset or below 1); 0, after a log line, when it cannot be read.
  int64_t staleClaimTTL(const base::Context& ctx);

  // The first stage of `template_name` for `parent`; nullopt for a
  // template the reactor does not know.
  std::optional<stageSpec> firstStageSpec(std::string_view template_name,
                                          const record::Task& parent) const;
  // The parent's own capabilities when it requires any and the stage is an
  // execute stage or the parent is escalated; else the stage's.
  CapList resolveCaps(const stageSpec& spec, const record::Task& parent) const;

  // The review stage's capabilities, the stage clamped to the chain.
  CapList reviewCapsFor(int64_t stage) const;

  // Called after the advancing steps and before the stall sweep of every
  // pass. For tests that change the store at that moment.
  void SetBeforeSweepHook(std::function<void(const base::Context&)> hook) {
    before_sweep_ = std::move(hook);
  }

  // Classifies one pipeline for the stall sweep.
  sweepResult classifyPipeline(const base::Context& ctx,
                               const record::Pipeline& p);

  const std::vector<CapList>& reviewChain() const { return review_chain_; }
  int64_t maxAttempts() const { return max_attempts_; }
  int64_t maxContinuations() const { return max_continuations_; }

 private:
  friend std::unique_ptr<Reactor> NewReactor(std::shared_ptr<store::Store>,
                                             CapList, CapList, int64_t, int64_t,
                                             std::vector<CapList>, bool);
  Reactor() = default;

  // What one pass's steps read: the status of every stage task they
  // looked at ("" when its row was gone).
  struct passState {
    std::map<std::string, std::string, std::less<>> seen;
    // Pipelines this pass moved to a state the next pass follows up with
    // no stage running in between (an approval that is not the last).
    std::set<std::string, std::less<>> advanced;
  };

  void releaseStaleClaims(const base::Context& ctx);
  base::Status startPipelines(const base::Context& ctx);
  base::Status draftStage(const base::Context& ctx, const record::Pipeline& p,
                          passState& pass);
  base::Status reviewStage(const base::Context& ctx, const record::Pipeline& p,
                           passState& pass);
  base::Status approve(const base::Context& ctx, const record::Pipeline& p,
                       const record::Task& review, passState& pass);
  base::Status reject(const base::Context& ctx, const record::Pipeline& p,
                      const record::Task& review);
  base::Status planStage(const base::Context& ctx, const record::Pipeline& p,
                         passState& pass);
  base::Status completeDecomposition(const base::Context& ctx,
                                     const record::Pipeline& p,
                                     passState& pass);
  base::Status sharedParts(const base::Context& ctx, const record::Pipeline& p,
                           passState& pass);
  // Reads the subtasks of `p` in order, noting each in `pass`; false in
  // *all_read when one has no row (its pipeline waits for the sweep).
  base::Result<std::vector<record::Task>> readSubtasks(
      const base::Context& ctx, const record::Pipeline& p, passState& pass,
      std::string_view error_format, bool* all_read);
  base::Status finalStallSweep(const base::Context& ctx, const passState& pass);
  void failStalled(const base::Context& ctx, const record::Pipeline& p,
                   const sweepResult& c);

  // The guard of a step taken on snapshot entry `p` after reading `stage`.
  static store::Store::PipelineStep stepOn(const record::Pipeline& p,
                                           const record::Task& stage);

  std::shared_ptr<store::Store> st_;
  CapList local_caps_;
  CapList execute_caps_;
  std::vector<CapList> review_chain_;
  int64_t max_attempts_ = 0;
  int64_t max_continuations_ = 0;
  bool decompose_on_fail_ = false;
  std::function<void(const base::Context&)> before_sweep_;
};

// A reactor on `st`. An empty chain becomes DefaultReviewChain(); an empty
// stage becomes ["can-review"] with a log line; a negative continuation cap
// becomes 0.
std::unique_ptr<Reactor> NewReactor(std::shared_ptr<store::Store> st,
                                    CapList local_caps, CapList execute_caps,
                                    int64_t max_attempts,
                                    int64_t max_continuations,
                                    std::vector<CapList> review_chain,
                                    bool decompose_on_fail);

}  // namespace kelvo::coord

#endif  // KELVO_COORD_REACTOR_H_
