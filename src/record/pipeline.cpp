/*
 * Converts Pipeline records to and from JSON and defines the error for cancelling finished work.
 * Some field names differ from their wire keys, such as template_name, which is sent as
 * "template".
 */
#include "record/pipeline.h"

#include "base/json.h"

namespace kelvo::record {

const base::Error ErrPipelineAlreadyDone("pipeline is already done");

nlohmann::ordered_json ToJson(const Pipeline& p) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["parentTask"] = p.parent_task;
  j["template"] = p.template_name;
  j["draftTask"] = p.draft_task;
  j["reviewTask"] = p.review_task;
  j["attempts"] = p.attempts;
  // maxAttempts is left out when it is 0, the value a pipeline holds until the cap is filled in
  // for the wire.
  if (p.max_attempts != 0) j["maxAttempts"] = p.max_attempts;
  j["status"] = p.status;
  j["updated"] = p.updated;
  j["reviewStage"] = p.review_stage;
  j["continuations"] = p.continuations;
  // subtasks uses the StrList overload, so it comes out as either null or an array.
  j["subtasks"] = ToJson(p.subtasks);
  j["draftVerdict"] = p.draft_verdict;
  return j;
}

base::Status FromJson(const nlohmann::json& j, Pipeline* p) {
  return base::JsonReader(j, "Pipeline")
      .Get("parentTask", &p->parent_task)
      .Get("template", &p->template_name)
      .Get("draftTask", &p->draft_task)
      .Get("reviewTask", &p->review_task)
      .Get("attempts", &p->attempts)
      .Get("maxAttempts", &p->max_attempts)
      .Get("status", &p->status)
      .Get("updated", &p->updated)
      .Get("reviewStage", &p->review_stage)
      .Get("continuations", &p->continuations)
      .Get("subtasks", &p->subtasks)
      .Get("draftVerdict", &p->draft_verdict)
      .status();
}

}  // namespace kelvo::record
