/*
 * Converts the Fact, Job and Claim registry records to and from JSON. Each ToJson builds an
 * ordered object, so keys come out in the order they are assigned. Each FromJson feeds one
 * base::JsonReader through a chain of Get calls, one per field, and returns the reader's status.
 */
#include "record/fact.h"

#include "base/json.h"

namespace kelvo::record {

nlohmann::ordered_json ToJson(const Fact& f) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["project"] = f.project;
  j["key"] = f.key;
  j["value"] = f.value;
  j["updated"] = f.updated;
  return j;
}

base::Status FromJson(const nlohmann::json& j, Fact* f) {
  base::JsonReader r(j, "Fact");
  // Each Get writes straight into the record through its pointer. A caller that gets an error back
  // may therefore hold a Fact whose earlier fields are already filled.
  r.Get("project", &f->project).Get("key", &f->key).Get("value", &f->value).Get("updated",
                                                                                 &f->updated);
  return r.status();
}

nlohmann::ordered_json ToJson(const Job& job) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["name"] = job.name;
  j["project"] = job.project;
  j["host"] = job.host;
  j["schedule"] = job.schedule;
  j["recipe"] = job.recipe;
  j["status"] = job.status;
  j["updated"] = job.updated;
  return j;
}

base::Status FromJson(const nlohmann::json& j, Job* job) {
  base::JsonReader r(j, "Job");
  r.Get("name", &job->name)
      .Get("project", &job->project)
      .Get("host", &job->host)
      .Get("schedule", &job->schedule)
      .Get("recipe", &job->recipe)
      .Get("status", &job->status)
      .Get("updated", &job->updated);
  return r.status();
}

nlohmann::ordered_json ToJson(const Claim& c) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = c.id;
  j["project"] = c.project;
  j["worker"] = c.worker;
  // paths goes through the StrList overload of ToJson. That overload writes null for an absent
  // list and an array otherwise, so a Claim keeps the difference between absent and empty paths.
  j["paths"] = ToJson(c.paths);
  j["branch"] = c.branch;
  j["note"] = c.note;
  j["created"] = c.created;
  return j;
}

base::Status FromJson(const nlohmann::json& j, Claim* c) {
  base::JsonReader r(j, "Claim");
  r.Get("id", &c->id)
      .Get("project", &c->project)
      .Get("worker", &c->worker)
      .Get("paths", &c->paths)
      .Get("branch", &c->branch)
      .Get("note", &c->note)
      .Get("created", &c->created);
  return r.status();
}

}  // namespace kelvo::record
