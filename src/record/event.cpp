/*
 * Maps an event-log row to and from JSON under six fixed keys. ToJson keeps insertion order, and
 * FromJson reads the same keys through one chained JsonReader and returns its status.
 */
#include "record/event.h"

#include "base/json.h"

namespace kelvo::record {

nlohmann::ordered_json ToJson(const Event& e) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = e.id;
  j["kind"] = e.kind;
  j["taskId"] = e.task_id;
  j["workerId"] = e.worker_id;
  j["data"] = e.data;
  j["ts"] = e.ts;
  return j;
}

// Reads keys in the order ToJson writes them; a wrong value type fails the decode through the
// reader's status.
base::Status FromJson(const nlohmann::json& j, Event* e) {
  return base::JsonReader(j, "Event")
      .Get("id", &e->id)
      .Get("kind", &e->kind)
      .Get("taskId", &e->task_id)
      .Get("workerId", &e->worker_id)
      .Get("data", &e->data)
      .Get("ts", &e->ts)
      .status();
}

}  // namespace kelvo::record
