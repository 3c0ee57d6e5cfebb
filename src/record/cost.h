// Cost governance and reporting records: a project's monthly Budget, the
// fleet's CostSummary with its DayCost entries, RunRow (one ledger row with
// its task's project and outcome), WorkerStats, and the frontier-equivalent
// cost of one model call.
//
// Plain values; not thread-safe. The JSON functions never throw.
#ifndef KELVO_RECORD_COST_H_
#define KELVO_RECORD_COST_H_

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "base/error.h"

namespace kelvo::record {

// What one model call would have cost on the frontier tier, in US dollars,
// with reference prices in US dollars per million tokens. Assumes 90% of
// the input would have been prompt-cache reads at a tenth of the price.
// Bit-exact across the programs that write ledger rows: the terms are
// evaluated in one fixed order, and the uncached share is the
// floating-point difference 1 - 0.9 (0.09999999999999998), not 0.1.
double FrontierEquivCost(int64_t tokens_in, int64_t tokens_out, double ref_in_per_mtok,
                         double ref_out_per_mtok);

// A project's monthly spend budget.
struct Budget {
  std::string project;
  double monthly_limit = 0;  // US dollars per UTC calendar month; <= 0: no limit
  int64_t alert_pct = 0;     // stored as 80 when not positive
  bool hard_stop = false;    // hold new frontier work once the limit is spent
};

// One UTC day of a CostSummary.
struct DayCost {
  std::string day;  // YYYY-MM-DD
  double avoided = 0;
  double spent = 0;
};

// The fleet's spend over a window, and the frontier cost local work avoided.
struct CostSummary {
  double frontier_avoided = 0;
  double frontier_spent = 0;
  std::vector<DayCost> by_day;  // oldest first; null on the wire when empty
};

// One ledger row with its task's project and status ("" when no task
// matches).
struct RunRow {
  int64_t id = 0;
  std::string task_id;
  std::string stage;
  std::string endpoint_id;
  int64_t tokens_in = 0;
  int64_t tokens_out = 0;
  double cost = 0;
  double frontier_equiv_cost = 0;
  int64_t ts = 0;
  std::string project;
  std::string outcome;
};

// The filter of the run listing; in memory only.
struct RunsQueryParams {
  std::string project;  // empty: any project
  std::string task_id;  // empty: any task
  int64_t since = 0;    // 0 or less: no lower bound
};

// Outcome counts of one worker ("(unassigned)" for tasks without one).
struct WorkerStats {
  std::string worker;
  int64_t attempted = 0;
  int64_t done = 0;
  int64_t failed = 0;
  int64_t approved = 0;
  int64_t rejected = 0;
  int64_t other = 0;
};

// Keys "project", "monthlyLimit", "alertPct", "hardStop".
nlohmann::ordered_json ToJson(const Budget& b);
base::Status FromJson(const nlohmann::json& j, Budget* b);

// Keys "day", "avoided", "spent".
nlohmann::ordered_json ToJson(const DayCost& d);
base::Status FromJson(const nlohmann::json& j, DayCost* d);

// Keys "frontierAvoided", "frontierSpent", "byDay" (null when empty).
nlohmann::ordered_json ToJson(const CostSummary& s);
base::Status FromJson(const nlohmann::json& j, CostSummary* s);

// Keys "id", "taskId", "stage", "endpointId", "tokensIn", "tokensOut",
// "cost", "frontierEquivCost", "ts", "project", "outcome".
nlohmann::ordered_json ToJson(const RunRow& r);
base::Status FromJson(const nlohmann::json& j, RunRow* r);

// Keys "worker", "attempted", "done", "failed", "approved", "rejected",
// "other".
nlohmann::ordered_json ToJson(const WorkerStats& w);
base::Status FromJson(const nlohmann::json& j, WorkerStats* w);

}  // namespace kelvo::record

#endif  // KELVO_RECORD_COST_H_
