// The valid statuses of a bug report or feature request, a fixed set:
// "open", "triaged", "done", "wontfix".
#ifndef KELVO_RECORD_REPORT_STATUS_H_
#define KELVO_RECORD_REPORT_STATUS_H_

#include <string_view>

namespace kelvo::record {

// True for one of the four statuses, compared exactly.
inline bool IsReportStatus(std::string_view status) {
  return status == "open" || status == "triaged" || status == "done" || status == "wontfix";
}

}  // namespace kelvo::record

#endif  // KELVO_RECORD_REPORT_STATUS_H_
