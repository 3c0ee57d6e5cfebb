/*
 * Implements the membership tests for the wake vocabularies, cadence parsing by delegation to
 * base::ParseDuration, and the WakeRecord JSON pair with its capitalised wire keys.
 */
#include "record/wake.h"

#include <algorithm>

#include "base/duration.h"
#include "base/json.h"

namespace kelvo::record {

const base::Error ErrUnrecognisedWakeDecision("unrecognised wake decision");

bool isValidWakeDecision(std::string_view decision) {
  return std::ranges::find(kWakeDecisions, decision) != std::end(kWakeDecisions);
}

bool isValidTrigger(std::string_view trigger) {
  return std::ranges::find(kTriggerClasses, trigger) != std::end(kTriggerClasses);
}

base::Result<std::chrono::nanoseconds> ParseWakeCadence(std::string_view text) {
  return base::ParseDuration(text);
}

nlohmann::ordered_json ToJson(const WakeRecord& w) {
  // An ordered_json object keeps insertion order, so the keys go out in the order these
  // assignments run.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["Role"] = w.role;
  j["Ts"] = w.ts;
  j["Decision"] = w.decision;
  j["Detail"] = w.detail;
  return j;
}

base::Status FromJson(const nlohmann::json& j, WakeRecord* w) {
  // Reads the same four keys ToJson writes, so a record round-trips unchanged.
  return base::JsonReader(j, "WakeRecord")
      .Get("Role", &w->role)
      .Get("Ts", &w->ts)
      .Get("Decision", &w->decision)
      .Get("Detail", &w->detail)
      .status();
}

}  // namespace kelvo::record
