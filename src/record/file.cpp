/*
 * Converts a task's File record to and from JSON under camelCase keys. Every field is written in
 * declaration order and read back through one chained base::JsonReader, whose status is returned.
 */
#include "record/file.h"

#include "base/json.h"

namespace kelvo::record {

nlohmann::ordered_json ToJson(const File& f) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = f.id;
  // On the wire task_id is named taskId, and FromJson reads the same key.
  j["taskId"] = f.task_id;
  j["name"] = f.name;
  j["sha256"] = f.sha256;
  j["size"] = f.size;
  j["mode"] = f.mode;
  j["src"] = f.src;
  j["kind"] = f.kind;
  j["created"] = f.created;
  return j;
}

base::Status FromJson(const nlohmann::json& j, File* f) {
  base::JsonReader r(j, "File");
  r.Get("id", &f->id)
      .Get("taskId", &f->task_id)
      .Get("name", &f->name)
      .Get("sha256", &f->sha256)
      .Get("size", &f->size)
      .Get("mode", &f->mode)
      .Get("src", &f->src)
      .Get("kind", &f->kind)
      .Get("created", &f->created);
  return r.status();
}

}  // namespace kelvo::record
