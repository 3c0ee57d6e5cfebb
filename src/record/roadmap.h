// Roadmaps: named, ordered lists of work items for one project, as stored by
// the coordinator and sent to its clients.
//
// Items are ordered by `position`, lower first; positions are unique within
// a roadmap, spaced 1000 apart when appended or renumbered, and may be
// negative.
//
// Plain values; not thread-safe. The JSON functions never throw.
#ifndef KELVO_RECORD_ROADMAP_H_
#define KELVO_RECORD_ROADMAP_H_

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "base/error.h"

namespace kelvo::record {

struct Roadmap {
  std::string id;
  std::string project;
  std::string title;  // may be empty
  int64_t created = 0;
};

struct RoadmapItem {
  std::string id;
  std::string roadmap_id;
  std::string title;
  std::string intent;  // what the item is meant to achieve
  int64_t priority = 0;
  std::string status;  // "planned", "in_progress" or "done"; not enforced
  int64_t position = 0;
  std::string task_id;  // the task the item was turned into; empty when none
  int64_t created = 0;
};

// Keys "id", "project", "title", "created", always present.
nlohmann::ordered_json ToJson(const Roadmap& r);
base::Status FromJson(const nlohmann::json& j, Roadmap* r);

// Keys "id", "roadmapId", "title", "intent", "priority", "status",
// "position", "taskId", "created", always present.
nlohmann::ordered_json ToJson(const RoadmapItem& i);
base::Status FromJson(const nlohmann::json& j, RoadmapItem* i);

}  // namespace kelvo::record

#endif  // KELVO_RECORD_ROADMAP_H_
