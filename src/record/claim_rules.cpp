/*
 * Implements the claim eligibility checks as plain linear scans over short lists. Holds is the
 * shared exact-match lookup behind both capability and pipeline checks.
 */
#include "record/claim_rules.h"

#include <algorithm>

namespace kelvo::record {

namespace {

bool Holds(const std::vector<std::string>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

}  // namespace

bool CapsSatisfied(const std::vector<std::string>& required,
                   const std::vector<std::string>& held) {
  return std::all_of(required.begin(), required.end(),
                     [&](const std::string& word) { return Holds(held, word); });
}

bool tierEligible(int worker_max_tier, int64_t complexity, bool tier_strict, int64_t created,
                  int64_t now) {
  if (complexity <= 0) return true;
  if (worker_max_tier >= complexity) return true;
  // With created 1000, a non-strict task is refused at now 1120 (age 120) and accepted at 1121,
  // because the comparison is strictly greater. A strict task never passes here.
  return !tier_strict && now - created > kTierGraceSeconds;
}

bool pipelineInScope(std::string_view tmpl, const std::vector<std::string>& scope) {
  if (tmpl.empty()) return true;
  // A non-empty scope replaces the unscoped list entirely: a worker scoped to "draft-review" does
  // not serve "execute-review".
  if (!scope.empty()) return Holds(scope, tmpl);
  return Holds(UnscopedPipelines(), tmpl);
}

}  // namespace kelvo::record
