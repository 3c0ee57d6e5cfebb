// Bug reports and feature requests as stored by the coordinator and sent to
// its clients, with the feedback triage's progress on each.
//
// Plain values; not thread-safe. The JSON functions never throw.
#ifndef KELVO_RECORD_REPORT_H_
#define KELVO_RECORD_REPORT_H_

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "base/error.h"
#include "record/report_status.h"

namespace kelvo::record {

// One report. `status` is the outcome people see (IsReportStatus);
// `triage_status` is the triage's own progress: "new", "triaged" or
// "promoted" once an auto-fix task exists.
struct Report {
  std::string id;
  std::string kind;  // "bug" or "feature"
  std::string title;
  std::string body;
  std::string status;
  std::string reporter;
  std::string project;
  int64_t created = 0;  // Unix seconds of filing
  int64_t updated = 0;  // Unix seconds of the last status or triage change
  std::string gh_url;   // the forge issue mirroring the report; empty when none
  int64_t detail_score = 0;
  std::string cluster_id;
  std::string triage_status;
  std::string triage_task_id;  // never written; reads as empty
  std::string autofix_task_id;
};

// Keys in field order, every one always present: "id", "kind", "title",
// "body", "status", "reporter", "project", "created", "updated", "ghUrl",
// "detailScore", "clusterId", "triageStatus", "triageTaskId",
// "autoFixTaskId".
nlohmann::ordered_json ToJson(const Report& r);
base::Status FromJson(const nlohmann::json& j, Report* r);

}  // namespace kelvo::record

#endif  // KELVO_RECORD_REPORT_H_
