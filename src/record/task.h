// Task: the coordinator's unit of work and the main wire record between the
// coordinator, the runner and the command-line client.
//
// Statuses: "queued" (initial), "claimed", "blocked", "done", "failed". The
// store keeps the status as descriptive text; no word is final by itself.
//
// Pure; plain values, not thread-safe.
#ifndef KELVO_RECORD_TASK_H_
#define KELVO_RECORD_TASK_H_

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "record/strlist.h"

namespace kelvo::record {

struct Task {
  std::string id;               // 16 hex characters when the store made it
  std::string brief;            // the work, as given to the worker
  std::string type;             // "execute", "review", "plan", ...
  int64_t priority = 0;         // 1 (top) to 4; not range-checked
  StrList required_caps;        // capabilities a claimant must hold
  std::string pipeline;         // template that makes this a pipeline parent
  std::string status;           // see above
  std::string assigned_worker;  // id of the claim holder; "" when none
  StrList deps;                 // ids that must be done first
  StrList context_refs;         // "key=value" / "prefix:value" references
  std::string result_ref;       // result of a done task, reason of a failed one
  int64_t created = 0;          // Unix seconds
  int64_t updated = 0;          // Unix seconds of the last change
  std::string project;          // "default" when created without one
  int64_t complexity = 0;       // least model tier a claimant needs; 0 none
  bool tier_strict = false;     // the tier minimum never relaxes with age
  std::string schedule;         // dispatch window; "" for none

  // True when the type is exactly "execute" or the required capabilities
  // hold exactly "can-execute" (both case-sensitive).
  bool IsExecuteRow() const;
};

// Narrows ListTasks; an empty field sets no condition. Not on the wire.
struct TaskFilter {
  std::string status;
  std::string worker;  // compared with the assigned worker
  std::string project;
};

// Keys id, brief, type, priority, requiredCaps, pipeline, status,
// assignedWorker, deps, contextRefs, resultRef, created, updated, project,
// complexity, tierStrict and, only when not empty, schedule. An absent list
// is null, an empty one [].
nlohmann::ordered_json ToJson(const Task& t);
base::Status FromJson(const nlohmann::json& j, Task* t);

// Fixed-identity errors of the task operations; callers test them with Is
// through any wrapping.
extern const base::Error ErrTaskAlreadyCompleted;  // "task already completed"
extern const base::Error ErrTaskTerminal;   // "task is already in a terminal state"
extern const base::Error ErrClaimantBelowTier;  // "claimant model is below the task's required tier"
// "task is not a stranded draft: its parent did not fail with an unreviewable ref"
extern const base::Error ErrNotStranded;

// True when `ref` holds a structured outcome: "branch=", "committed=" or
// "passed=" anywhere (case-sensitive).
bool hasStructuredOutcome(std::string_view ref);

// The reference a completion stores, given the one the task holds. A
// structured outcome is never erased by free text: the incoming text, its
// line breaks turned into spaces and trimmed, is appended as
// "<existing> | note: <text>" (or dropped when blank). In every other case
// the incoming reference replaces the existing one.
std::string mergeResultRef(std::string_view existing, std::string_view incoming);

}  // namespace kelvo::record

#endif  // KELVO_RECORD_TASK_H_
