/*
 * Table-driven tests pin the claim rules at their edges: the case sensitivity and duplicates of
 * capability matching, the exact second at which the tier grace window opens, and how a scope and
 * the unscoped list decide pipeline membership.
 */
#include "record/claim_rules.h"

#include <gtest/gtest.h>

namespace kelvo::record {
namespace {

TEST(ClaimRulesTest, CapsSatisfied) {
  struct Case {
    std::vector<std::string> required, held;
    bool want;
  };
  // A duplicated requirement is met by one held word, since each required word is checked on its
  // own; a case difference fails.
  const Case cases[] = {
      {{}, {}, true},
      {{"can-execute"}, {"can-execute", "can-review"}, true},
      {{"can-execute", "frontier"}, {"can-execute"}, false},
      {{"Can-Execute"}, {"can-execute"}, false},  // case-sensitive
      {{"can-execute", "can-execute"}, {"can-execute"}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(CapsSatisfied(c.required, c.held), c.want);
}

TEST(ClaimRulesTest, TierEligible) {
  struct Case {
    int max_tier;
    int64_t complexity;
    bool strict;
    // Added to a fixed creation time of 1000 to form now, so now minus created equals this age.
    int64_t age;
    bool want;
  };
  // Ages 120 and 121 bracket the grace boundary. A strict task stays refused even at 100000
  // seconds, and tier 0 still qualifies once the window passes.
  const Case cases[] = {
      {0, 0, true, 0, true},     // no complexity
      {0, -5, true, 0, true},
      {45, 45, true, 0, true},   // tier reaches it
      {45, 60, false, 120, false},
      {45, 60, false, 121, true},  // grace window passed
      {45, 60, true, 100000, false},
      {0, 20, false, 121, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tierEligible(c.max_tier, c.complexity, c.strict, 1000, 1000 + c.age), c.want)
        << c.max_tier << " " << c.complexity << " " << c.strict << " " << c.age;
  }
}

TEST(ClaimRulesTest, PipelineInScope) {
  struct Case {
    const char* tmpl;
    std::vector<std::string> scope;
    bool want;
  };
  // An empty template passes even against an unrelated scope. "render" fails unscoped because it
  // is not in the unscoped list, but passes when a scope names it.
  const Case cases[] = {
      {"", {"draft-review"}, true},
      {"execute-review", {}, true},
      {"plan-execute-shared", {}, true},
      {"execute-review", {"draft-review"}, false},
      {"execute-review", {"execute-review"}, true},
      {"render", {}, false},  // not in the unscoped list
      {"render", {"render"}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(pipelineInScope(c.tmpl, c.scope), c.want) << c.tmpl;
}

}  // namespace
}  // namespace kelvo::record
