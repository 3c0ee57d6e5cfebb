// Feedback triage: newly filed reports are scored for detail, grouped by a
// cluster key taken from their titles, and qualifying bug reports become
// auto-fix work in a sandbox project.
//
// Every pass reads up to 50 open reports still "new", stores each one's
// score and cluster as "triaged", and promotes a bug report when enough
// open reports share its cluster or its detail score is high enough, at
// most one per cluster and while fewer than max_in_flight auto-fix tasks
// are unfinished. A promoted report's task (an "execute-review" pipeline in
// the sandbox) and the report's "promoted" mark are one transaction.
//
//   auto triage = NewFeedbackTriage(store, "sandbox", {3, 70}, 2);
//   triage->Run(ctx, std::chrono::seconds(30));   // until ctx ends
//
// The report's body is outsiders' text: the auto-fix brief frames it as
// untrusted data between <report> markers that the body cannot close.
//
// Not thread-safe: one loop thread calls Tick. The scoring functions are
// pure and thread-safe.
#ifndef KELVO_COORD_TRIAGE_H_
#define KELVO_COORD_TRIAGE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/loop.h"
#include "store/store.h"

namespace kelvo::coord {

// Open reports in one cluster (Dup) and the detail score (Detail) that
// promote a report; 0 or below switches a threshold off.
struct TriageThresholds {
  int64_t dup = 0;
  int64_t detail = 0;
};

// 0 to 100 from the body alone (the title is not read): its trimmed
// length, reproduction steps, expected and actual, error evidence, a code
// block and environment details.
int64_t DetailScore(std::string_view title, std::string_view body);

// The distinct words of the lower-cased title that are at least 3 bytes
// long and not stop words, sorted bytewise and joined by "-". Words are
// runs of Unicode letters and decimal digits; anything else, invalid UTF-8
// included, separates them. "" when none is left.
std::string ClusterKey(std::string_view title);

struct Promotion {
  bool promote = false;
  std::string reason;
};
Promotion PromotionDecision(int64_t score, int64_t cluster_count,
                            const TriageThresholds& t);

// The auto-fix brief. The body sits between the brief's own <report>
// markers as filed, except that the '<' of every "<report" and "</report"
// in it (any letter case) is written "&lt;", so it cannot end the untrusted
// block early.
std::string FramedBrief(std::string_view kind, std::string_view title,
                        std::string_view body);

class FeedbackTriage {
 public:
  FeedbackTriage(std::shared_ptr<store::Store> st, std::string sandbox,
                 TriageThresholds thresholds, int64_t max_in_flight);

  // Returns at once without a sandbox or a positive period; otherwise logs
  // the "enabled" line and passes every period until `ctx` ends, logging a
  // pass's error as "feedback triage: %v".
  base::Status Run(const base::Context& ctx, base::Duration period);
  base::Status Run(const base::Context& ctx, base::TickSource& ticks);

  // One pass; any store error ends it and is returned.
  base::Status Tick(const base::Context& ctx);

  // "feedback triage: enabled (sandbox=..., dup≥.., detail≥..,
  // maxInFlight=..)".
  void LogEnabled() const;

  const std::string& sandbox() const { return sandbox_; }

 private:
  std::shared_ptr<store::Store> st_;
  std::string sandbox_;
  TriageThresholds thresholds_;
  int64_t max_in_flight_;
};

std::unique_ptr<FeedbackTriage> NewFeedbackTriage(
    std::shared_ptr<store::Store> st, std::string sandbox,
    TriageThresholds thresholds, int64_t max_in_flight);

}  // namespace kelvo::coord

#endif  // KELVO_COORD_TRIAGE_H_
