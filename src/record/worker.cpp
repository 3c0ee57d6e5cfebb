/*
 * Converts Worker and Endpoint to and from JSON and defines the heartbeat name-mismatch error.
 * Each FromJson reads exactly the camelCase keys its ToJson writes, so a record round-trips
 * through the wire.
 */
#include "record/worker.h"

#include "base/json.h"

namespace kelvo::record {

const base::Error ErrWorkerNameMismatch(
    "worker name mismatch: this worker id does not belong to your session");

nlohmann::ordered_json ToJson(const Worker& w) {
  // ordered_json keeps insertion order, so these assignments fix the wire order.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = w.id;
  j["name"] = w.name;
  j["capabilities"] = ToJson(w.capabilities);
  j["status"] = w.status;
  j["lastHeartbeat"] = w.last_heartbeat;
  j["metadata"] = ToJson(w.metadata);
  j["maxTier"] = w.max_tier;
  j["pipelines"] = ToJson(w.pipelines);
  return j;
}

base::Status FromJson(const nlohmann::json& j, Worker* w) {
  return base::JsonReader(j, "Worker")
      .Get("id", &w->id)
      .Get("name", &w->name)
      .Get("capabilities", &w->capabilities)
      .Get("status", &w->status)
      .Get("lastHeartbeat", &w->last_heartbeat)
      .Get("metadata", &w->metadata)
      .Get("maxTier", &w->max_tier)
      .Get("pipelines", &w->pipelines)
      .status();
}

nlohmann::ordered_json ToJson(const Endpoint& e) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = e.id;
  j["provider"] = e.provider;
  j["address"] = e.address;
  j["model"] = e.model;
  // Fields are snake_case and keys camelCase. Peers read the keys, so a key renamed here must also
  // change in FromJson.
  j["costInPerMtok"] = e.cost_in_per_mtok;
  j["costOutPerMtok"] = e.cost_out_per_mtok;
  j["capabilityTier"] = e.capability_tier;
  j["context"] = e.context;
  j["machine"] = e.machine;
  j["available"] = e.available;
  return j;
}

base::Status FromJson(const nlohmann::json& j, Endpoint* e) {
  // Mirrors ToJson key for key; a key that is written but not read here would lose that field on
  // the way back.
  return base::JsonReader(j, "Endpoint")
      .Get("id", &e->id)
      .Get("provider", &e->provider)
      .Get("address", &e->address)
      .Get("model", &e->model)
      .Get("costInPerMtok", &e->cost_in_per_mtok)
      .Get("costOutPerMtok", &e->cost_out_per_mtok)
      .Get("capabilityTier", &e->capability_tier)
      .Get("context", &e->context)
      .Get("machine", &e->machine)
      .Get("available", &e->available)
      .status();
}

}  // namespace kelvo::record
