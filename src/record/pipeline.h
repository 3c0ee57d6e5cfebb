// Pipeline: the multi-stage state of one parent task (a draft or code
// change, then one or more reviews, with retries, continuations and, for
// planned work, subtasks). A wire record of the coordinator's HTTP
// interface; the command-line client reads the attempt budget from it.
//
// Statuses: "active" (initial), "approved" (waits to land), "done",
// "failed", "cancelled". Templates: "draft-review", "execute-review",
// "plan-execute", "plan-execute-shared"; neither is checked by the store.
//
// Pure; plain values, not thread-safe.
#ifndef KELVO_RECORD_PIPELINE_H_
#define KELVO_RECORD_PIPELINE_H_

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "record/strlist.h"

namespace kelvo::record {

struct Pipeline {
  std::string parent_task;    // id of the parent task (the key)
  std::string template_name;  // the pipeline template
  std::string draft_task;     // current draft (execute) stage task; "" before one
  std::string review_task;    // current review task; "" when none is open
  int64_t attempts = 0;       // retries made so far; 0 during the first attempt
  int64_t max_attempts = 0;   // the coordinator's cap, filled in for the wire only
  std::string status;         // see above
  int64_t updated = 0;        // Unix seconds of the last write
  int64_t review_stage = 0;   // position in the chain of reviews; 0 is the first
  int64_t continuations = 0;  // continuation drafts made so far
  StrList subtasks;           // subtask ids of a decomposed pipeline
  std::string draft_verdict;  // "passed:<detail>" or "failed:<detail>"; "" when none

  // The number of the attempt in progress: attempts + 1.
  int64_t AttemptsUsed() const { return attempts + 1; }
  // Whether the next rejection ends the pipeline under a cap of `max`
  // attempts; false when max <= 0 (no cap known).
  bool RejectIsTerminal(int64_t max) const { return max > 0 && attempts + 1 >= max; }
};

// "pipeline is already done": a cancel of completed work.
extern const base::Error ErrPipelineAlreadyDone;

// Keys parentTask, template, draftTask, reviewTask, attempts, maxAttempts
// (only when not 0), status, updated, reviewStage, continuations, subtasks,
// draftVerdict.
nlohmann::ordered_json ToJson(const Pipeline& p);
base::Status FromJson(const nlohmann::json& j, Pipeline* p);

}  // namespace kelvo::record

#endif  // KELVO_RECORD_PIPELINE_H_
