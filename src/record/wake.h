// The wake log and a role's declared wake policy: WakeRecord (one logged
// wake decision), WakeFilter (the arguments of a log query), and the two
// fixed vocabularies, WakeDecision and TriggerClass.
//
// WakeRecord's wire keys are the capitalised field names "Role", "Ts",
// "Decision" and "Detail", which peers already read.
//
// Plain values and pure functions; not thread-safe. The JSON functions never
// throw.
#ifndef KELVO_RECORD_WAKE_H_
#define KELVO_RECORD_WAKE_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace kelvo::record {

// One of kWakeDecisions.
using WakeDecision = std::string;
// One of kTriggerClasses.
using TriggerClass = std::string;

inline constexpr char kWakeFired[] = "fired";
inline constexpr char kWakeSkippedBusy[] = "skipped-busy";
inline constexpr char kWakeSkippedNothingClaimable[] = "skipped-nothing-claimable";
inline constexpr char kWakeFailed[] = "failed";
inline constexpr std::string_view kWakeDecisions[] = {
    kWakeFired, kWakeSkippedBusy, kWakeSkippedNothingClaimable, kWakeFailed};

inline constexpr char kTriggerBoard[] = "board";
inline constexpr char kTriggerSchedule[] = "schedule";
inline constexpr char kTriggerInbox[] = "inbox";
inline constexpr std::string_view kTriggerClasses[] = {kTriggerBoard, kTriggerSchedule,
                                                       kTriggerInbox};

// Exact, case-sensitive membership in the two vocabularies.
bool isValidWakeDecision(std::string_view decision);
bool isValidTrigger(std::string_view trigger);

// A role's scheduled-wake period as its worker's metadata writes it: a
// duration text ("90s", "1h30m", "0.5h", a bare "0"), with the errors of
// base::ParseDuration. Kept here, apart from the store, because
// base/duration.h and base/context.h cannot share a translation unit.
base::Result<std::chrono::nanoseconds> ParseWakeCadence(std::string_view text);

// "unrecognised wake decision": a decision outside kWakeDecisions.
extern const base::Error ErrUnrecognisedWakeDecision;

// One row of the wake log.
struct WakeRecord {
  std::string role;       // the role the decision was about
  int64_t ts = 0;         // Unix seconds, stamped by the store
  WakeDecision decision;  // one of kWakeDecisions
  std::string detail;     // why; may be empty
};

// Narrows a wake-log query. Not on the wire.
struct WakeFilter {
  std::string role;   // "" for every role
  int64_t since = 0;  // when positive, rows with ts >= since
  int64_t until = 0;  // when positive, rows with ts <= until
  int64_t limit = 0;  // at most this many rows; 200 when not positive
};

// Keys "Role", "Ts", "Decision", "Detail", in this order.
nlohmann::ordered_json ToJson(const WakeRecord& w);
base::Status FromJson(const nlohmann::json& j, WakeRecord* w);

}  // namespace kelvo::record

#endif  // KELVO_RECORD_WAKE_H_
