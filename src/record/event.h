// Event: one row of the coordinator's append-only event log, sent as JSON
// on the live event stream; and the kinds the store appends.
//
// Pure; plain values, not thread-safe.
#ifndef KELVO_RECORD_EVENT_H_
#define KELVO_RECORD_EVENT_H_

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace kelvo::record {

struct Event {
  int64_t id = 0;         // increasing, given by the database
  std::string kind;       // one of the kinds below
  std::string task_id;    // "" when none
  std::string worker_id;  // the worker, repairer or sender; "" when none
  std::string data;       // kind-specific; "" when none
  int64_t ts = 0;         // Unix seconds of the append
};

// Keys id, kind, taskId, workerId, data, ts.
nlohmann::ordered_json ToJson(const Event& e);
base::Status FromJson(const nlohmann::json& j, Event* e);

// Every kind the store appends, with what it carries (task / worker / data).
inline constexpr char kEventTaskCreated[] = "task.created";      // task, -, type
inline constexpr char kEventTaskAssigned[] = "task.assigned";    // task, worker, -
inline constexpr char kEventTaskClaimed[] = "task.claimed";      // task, worker, -
inline constexpr char kEventTaskReleased[] = "task.released";    // task, worker, -
inline constexpr char kEventTaskPreempted[] = "task.preempted";  // task, worker, reason
inline constexpr char kEventTaskCompleted[] = "task.completed";  // task, -, merged ref
inline constexpr char kEventTaskFailed[] = "task.failed";        // task, -, reason
inline constexpr char kEventTaskCancelled[] = "task.cancelled";  // task, -, reason
// draft task, repairer, "reason=%s parent=%s newRef=%s"
inline constexpr char kEventTaskResultRefRepaired[] = "task.result_ref_repaired";
inline constexpr char kEventWorkerRegistered[] = "worker.registered";  // -, worker, name
inline constexpr char kEventWorkerHeartbeat[] = "worker.heartbeat";    // -, worker, status
inline constexpr char kEventWorkerMetadata[] = "worker.metadata";      // -, worker, -
inline constexpr char kEventMessageSent[] = "message.sent";  // -, sender, stored recipient

}  // namespace kelvo::record

#endif  // KELVO_RECORD_EVENT_H_
