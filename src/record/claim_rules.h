// The pure eligibility rules of claiming, shared by the coordinator's claim
// poll, its preemption check and the command-line client.
//
// Pure and thread-safe.
#ifndef KELVO_RECORD_CLAIM_RULES_H_
#define KELVO_RECORD_CLAIM_RULES_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::record {

// The pipeline templates that a worker with an empty scope serves, in the
// order a refusal lists them.
inline const std::vector<std::string>& UnscopedPipelines() {
  static const std::vector<std::string> kList = {"execute-review", "draft-review",
                                                 "plan-execute", "plan-execute-shared"};
  return kList;
}

// How long a task that is not tier-strict waits for a strong enough worker
// before any worker may take it.
inline constexpr int64_t kTierGraceSeconds = 120;

// True when every required word equals one of the held words (exact,
// case-sensitive). An empty requirement is always satisfied.
bool CapsSatisfied(const std::vector<std::string>& required,
                   const std::vector<std::string>& held);

// The tier rule: no complexity (0 or less), a worker tier at least the
// complexity, or a task that is not tier-strict and more than the grace
// window old at `now` (Unix seconds).
bool tierEligible(int worker_max_tier, int64_t complexity, bool tier_strict, int64_t created,
                  int64_t now);

// Whether a worker with `scope` serves stage tasks of `tmpl`: an empty
// template always; a scoped worker when its scope holds the template; an
// unscoped one when UnscopedPipelines() does.
bool pipelineInScope(std::string_view tmpl, const std::vector<std::string>& scope);

}  // namespace kelvo::record

#endif  // KELVO_RECORD_CLAIM_RULES_H_
