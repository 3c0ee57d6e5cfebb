/*
 * Shortens free-text diagnostic details and maps DiagEntry to and from JSON. ScrubDetail collapses
 * white space, then cuts by bytes, so what it returns scrubs to itself unchanged. ToJson always
 * writes all sixteen keys in a fixed order, and FromJson reads them back through one chained
 * JsonReader.
 */
#include "record/diag.h"

#include "base/json.h"
#include "base/text.h"

namespace kelvo::record {

std::string ScrubDetail(std::string_view text) {
  // Fields drops leading and trailing white space and splits at runs of it; joining with single
  // spaces yields one line.
  std::string joined = base::Join(base::Fields(text), " ");
  if (joined.size() <= kMaxDetailBytes) return joined;
  // The cut counts bytes: 241 "x" become 240 "x", and the ellipsis brings the size to 243.
  joined.resize(kMaxDetailBytes);
  // The ellipsis is three bytes in UTF-8, which is where the kMaxDetailBytes + 3 limit comes from.
  joined += "\u2026";
  return joined;
}

// Empty strings and zero counts are still written, so an empty entry has all sixteen keys.
nlohmann::ordered_json ToJson(const DiagEntry& e) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = e.id;
  j["ts"] = e.ts;
  j["level"] = e.level;
  j["component"] = e.component;
  j["event"] = e.event;
  j["taskId"] = e.task_id;
  j["taskType"] = e.task_type;
  j["project"] = e.project;
  j["worker"] = e.worker;
  j["model"] = e.model;
  j["stage"] = e.stage;
  j["durMs"] = e.dur_ms;
  j["tokensIn"] = e.tokens_in;
  j["tokensOut"] = e.tokens_out;
  j["errClass"] = e.err_class;
  j["detail"] = e.detail;
  return j;
}

base::Status FromJson(const nlohmann::json& j, DiagEntry* e) {
  base::JsonReader r(j, "DiagEntry");
  r.Get("id", &e->id)
      .Get("ts", &e->ts)
      .Get("level", &e->level)
      .Get("component", &e->component)
      .Get("event", &e->event)
      .Get("taskId", &e->task_id)
      .Get("taskType", &e->task_type)
      .Get("project", &e->project)
      .Get("worker", &e->worker)
      .Get("model", &e->model)
      .Get("stage", &e->stage)
      .Get("durMs", &e->dur_ms)
      .Get("tokensIn", &e->tokens_in)
      .Get("tokensOut", &e->tokens_out)
      .Get("errClass", &e->err_class)
      .Get("detail", &e->detail);
  // The status of the first failing Get: the tests show that durMs given as a string fails the
  // decode.
  return r.status();
}

}  // namespace kelvo::record
