/*
 * Encodes a Report as a JSON object whose keys follow the struct's field order, and decodes one
 * back. Every field is written, empty or not, so the encoded form always carries the same fifteen
 * keys. Decoding reads those keys through a chained JsonReader whose status gives the outcome.
 */
#include "record/report.h"

#include "base/json.h"

namespace kelvo::record {

nlohmann::ordered_json ToJson(const Report& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = r.id;
  j["kind"] = r.kind;
  j["title"] = r.title;
  j["body"] = r.body;
  j["status"] = r.status;
  j["reporter"] = r.reporter;
  j["project"] = r.project;
  j["created"] = r.created;
  j["updated"] = r.updated;
  // Here and below, the keys differ from the field names ("ghUrl" for gh_url, "autoFixTaskId" for
  // autofix_task_id). ToJson and FromJson must keep the same spelling.
  j["ghUrl"] = r.gh_url;
  j["detailScore"] = r.detail_score;
  j["clusterId"] = r.cluster_id;
  j["triageStatus"] = r.triage_status;
  j["triageTaskId"] = r.triage_task_id;
  j["autoFixTaskId"] = r.autofix_task_id;
  return j;
}

base::Status FromJson(const nlohmann::json& j, Report* r) {
  return base::JsonReader(j, "Report")
      .Get("id", &r->id)
      .Get("kind", &r->kind)
      .Get("title", &r->title)
      .Get("body", &r->body)
      .Get("status", &r->status)
      .Get("reporter", &r->reporter)
      .Get("project", &r->project)
      .Get("created", &r->created)
      .Get("updated", &r->updated)
      .Get("ghUrl", &r->gh_url)
      .Get("detailScore", &r->detail_score)
      .Get("clusterId", &r->cluster_id)
      .Get("triageStatus", &r->triage_status)
      .Get("triageTaskId", &r->triage_task_id)
      .Get("autoFixTaskId", &r->autofix_task_id)
      .status();
}

}  // namespace kelvo::record
