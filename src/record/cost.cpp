/*
 * Computes the frontier-equivalent cost of a model call and maps the cost records to and from
 * JSON. Each ToJson builds an ordered_json object, so keys come out in the order they are
 * assigned. Each FromJson chains JsonReader::Get calls and returns the reader's status. The decode
 * tests show that a key of the wrong type fails and that absent keys do not.
 */
#include "record/cost.h"

#include "base/json.h"

namespace kelvo::record {

double FrontierEquivCost(int64_t tokens_in, int64_t tokens_out, double ref_in_per_mtok,
                         double ref_out_per_mtok) {
  const double cache_read_share = 0.9;
  const double cache_read_discount = 0.1;
  const double uncached_share = 1 - cache_read_share;  // 0.09999999999999998
  // Dividing after the cast keeps the fraction: 123457 tokens become 0.123457 million.
  const double in_mtok = static_cast<double>(tokens_in) / 1000000;
  const double out_mtok = static_cast<double>(tokens_out) / 1000000;
  // Each product left to right, the three terms summed left to right.
  const double uncached = uncached_share * in_mtok * ref_in_per_mtok;
  // The discount is applied last, as the fourth factor; regrouping these products can change the
  // last bit, and the header requires bit-exact results.
  const double cached = cache_read_share * in_mtok * ref_in_per_mtok * cache_read_discount;
  const double output = out_mtok * ref_out_per_mtok;
  // Summed in this fixed order, the example gives about 0.57 plus output; changing the order of
  // addition can change the rounded result.
  return uncached + cached + output;
}

nlohmann::ordered_json ToJson(const Budget& b) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["project"] = b.project;
  j["monthlyLimit"] = b.monthly_limit;
  j["alertPct"] = b.alert_pct;
  j["hardStop"] = b.hard_stop;
  return j;
}

// Reads the keys in the order ToJson writes them, and the first failing Get decides the returned
// status.
base::Status FromJson(const nlohmann::json& j, Budget* b) {
  return base::JsonReader(j, "Budget")
      .Get("project", &b->project)
      .Get("monthlyLimit", &b->monthly_limit)
      .Get("alertPct", &b->alert_pct)
      .Get("hardStop", &b->hard_stop)
      .status();
}

nlohmann::ordered_json ToJson(const DayCost& d) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["day"] = d.day;
  j["avoided"] = d.avoided;
  j["spent"] = d.spent;
  return j;
}

base::Status FromJson(const nlohmann::json& j, DayCost* d) {
  return base::JsonReader(j, "DayCost")
      .Get("day", &d->day)
      .Get("avoided", &d->avoided)
      .Get("spent", &d->spent)
      .status();
}

nlohmann::ordered_json ToJson(const CostSummary& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["frontierAvoided"] = s.frontier_avoided;
  j["frontierSpent"] = s.frontier_spent;
  // An empty by_day is written as JSON null instead of an empty array; the key is always present.
  if (s.by_day.empty()) {
    j["byDay"] = nullptr;
  } else {
    auto days = nlohmann::ordered_json::array();
    // Each day goes through its own ToJson, so nested objects keep the DayCost key order.
    for (const DayCost& d : s.by_day) days.push_back(ToJson(d));
    j["byDay"] = std::move(days);
  }
  return j;
}

base::Status FromJson(const nlohmann::json& j, CostSummary* s) {
  return base::JsonReader(j, "CostSummary")
      .Get("frontierAvoided", &s->frontier_avoided)
      .Get("frontierSpent", &s->frontier_spent)
      .Get("byDay", &s->by_day)
      .status();
}

nlohmann::ordered_json ToJson(const RunRow& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = r.id;
  j["taskId"] = r.task_id;
  j["stage"] = r.stage;
  j["endpointId"] = r.endpoint_id;
  j["tokensIn"] = r.tokens_in;
  j["tokensOut"] = r.tokens_out;
  j["cost"] = r.cost;
  j["frontierEquivCost"] = r.frontier_equiv_cost;
  j["ts"] = r.ts;
  j["project"] = r.project;
  j["outcome"] = r.outcome;
  return j;
}

// Mirrors the eleven keys of the RunRow ToJson one for one; adding a field means touching both
// functions.
base::Status FromJson(const nlohmann::json& j, RunRow* r) {
  return base::JsonReader(j, "RunRow")
      .Get("id", &r->id)
      .Get("taskId", &r->task_id)
      .Get("stage", &r->stage)
      .Get("endpointId", &r->endpoint_id)
      .Get("tokensIn", &r->tokens_in)
      .Get("tokensOut", &r->tokens_out)
      .Get("cost", &r->cost)
      .Get("frontierEquivCost", &r->frontier_equiv_cost)
      .Get("ts", &r->ts)
      .Get("project", &r->project)
      .Get("outcome", &r->outcome)
      .status();
}

nlohmann::ordered_json ToJson(const WorkerStats& w) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["worker"] = w.worker;
  j["attempted"] = w.attempted;
  j["done"] = w.done;
  j["failed"] = w.failed;
  j["approved"] = w.approved;
  j["rejected"] = w.rejected;
  j["other"] = w.other;
  return j;
}

base::Status FromJson(const nlohmann::json& j, WorkerStats* w) {
  return base::JsonReader(j, "WorkerStats")
      .Get("worker", &w->worker)
      .Get("attempted", &w->attempted)
      .Get("done", &w->done)
      .Get("failed", &w->failed)
      .Get("approved", &w->approved)
      .Get("rejected", &w->rejected)
      .Get("other", &w->other)
      .status();
}

}  // namespace kelvo::record
