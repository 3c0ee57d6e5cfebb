/*
 * Encodes Roadmap and RoadmapItem values as JSON objects and decodes them back. Each encoder
 * writes every field in declaration order under a fixed key, with roadmap_id and task_id under
 * camel-case names. Each decoder reads the same keys through a chained JsonReader named after the
 * struct, and that name is the one its error messages show.
 */
#include "record/roadmap.h"

#include "base/json.h"

namespace kelvo::record {

nlohmann::ordered_json ToJson(const Roadmap& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = r.id;
  j["project"] = r.project;
  j["title"] = r.title;
  j["created"] = r.created;
  return j;
}

base::Status FromJson(const nlohmann::json& j, Roadmap* r) {
  return base::JsonReader(j, "Roadmap")
      .Get("id", &r->id)
      .Get("project", &r->project)
      .Get("title", &r->title)
      .Get("created", &r->created)
      .status();
}

nlohmann::ordered_json ToJson(const RoadmapItem& i) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = i.id;
  j["roadmapId"] = i.roadmap_id;
  j["title"] = i.title;
  j["intent"] = i.intent;
  j["priority"] = i.priority;
  j["status"] = i.status;
  // position is written as stored, negative values included.
  j["position"] = i.position;
  j["taskId"] = i.task_id;
  j["created"] = i.created;
  return j;
}

base::Status FromJson(const nlohmann::json& j, RoadmapItem* i) {
  return base::JsonReader(j, "RoadmapItem")
      .Get("id", &i->id)
      .Get("roadmapId", &i->roadmap_id)
      .Get("title", &i->title)
      .Get("intent", &i->intent)
      .Get("priority", &i->priority)
      .Get("status", &i->status)
      .Get("position", &i->position)
      .Get("taskId", &i->task_id)
      .Get("created", &i->created)
      .status();
}

}  // namespace kelvo::record
