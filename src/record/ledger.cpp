/*
 * Converts a LedgerEntry to and from JSON. The optional local flag is handled apart from the other
 * fields so that "unsaid" is kept distinct from false.
 */
#include "record/ledger.h"

#include "base/json.h"

namespace kelvo::record {

nlohmann::ordered_json ToJson(const LedgerEntry& e) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = e.id;
  j["taskId"] = e.task_id;
  j["endpointId"] = e.endpoint_id;
  j["stage"] = e.stage;
  j["tokensIn"] = e.tokens_in;
  j["tokensOut"] = e.tokens_out;
  j["cacheReadTokens"] = e.cache_read_tokens;
  j["cacheWriteTokens"] = e.cache_write_tokens;
  j["model"] = e.model;
  j["cost"] = e.cost;
  j["frontierEquivCost"] = e.frontier_equiv_cost;
  j["ts"] = e.ts;
  // local is written only when it holds a value. An unsaid entry then has no local key at all,
  // rather than a null or a false.
  if (e.local) j["local"] = *e.local;
  return j;
}

base::Status FromJson(const nlohmann::json& j, LedgerEntry* e) {
  base::JsonReader r(j, "LedgerEntry");
  r.Get("id", &e->id)
      .Get("taskId", &e->task_id)
      .Get("endpointId", &e->endpoint_id)
      .Get("stage", &e->stage)
      .Get("tokensIn", &e->tokens_in)
      .Get("tokensOut", &e->tokens_out)
      .Get("cacheReadTokens", &e->cache_read_tokens)
      .Get("cacheWriteTokens", &e->cache_write_tokens)
      .Get("model", &e->model)
      .Get("cost", &e->cost)
      .Get("frontierEquivCost", &e->frontier_equiv_cost)
      .Get("ts", &e->ts);
  // Null and a missing key both mean "unsaid".
  base::Status local_st = base::Ok();
  // FindKey is checked first, so a missing or null "local" is skipped without an error. Only a
  // present, non-null value goes through GetBool.
  if (const base::Json* v = base::FindKey(j, "local"); v != nullptr && !v->is_null()) {
    bool local = false;
    local_st = base::GetBool(j, "local", &local, "LedgerEntry");
    if (local_st) e->local = local;
  }
  // The reader's error takes precedence over a local error. A bad "local" is therefore reported
  // only when every other field was read without error.
  if (!r.ok()) return r.status();
  return local_st;
}

}  // namespace kelvo::record
