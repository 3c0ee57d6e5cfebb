/*
 * Converts a ModelCapability to JSON with the keys model, score and updated, and back through one
 * chained reader; score passes through with no range check.
 */
#include "record/model_capability.h"

#include "base/json.h"

namespace kelvo::record {

nlohmann::ordered_json ToJson(const ModelCapability& m) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["model"] = m.model;
  j["score"] = m.score;
  j["updated"] = m.updated;
  return j;
}

base::Status FromJson(const nlohmann::json& j, ModelCapability* m) {
  return base::JsonReader(j, "ModelCapability")
      .Get("model", &m->model)
      .Get("score", &m->score)
      .Get("updated", &m->updated)
      .status();
}

}  // namespace kelvo::record
