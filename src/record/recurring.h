// RecurringEntry: a template from which ordinary tasks ("instances") are
// minted at a cadence, and CadenceDuration, the cadence grammar.
//
// An instance is a task whose pipeline is kRecurringPipelinePrefix followed
// by its entry's id.
//
// Plain values and pure functions; not thread-safe. The JSON functions never
// throw.
#ifndef KELVO_RECORD_RECURRING_H_
#define KELVO_RECORD_RECURRING_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "record/strlist.h"

namespace kelvo::record {

inline constexpr char kRecurringPipelinePrefix[] = "recurring:";

// What a minting loop does while earlier instances are unfinished. Stored
// as given; not validated.
inline constexpr char kPileupSkip[] = "skip";
inline constexpr char kPileupQueue[] = "queue";
inline constexpr char kPileupReplace[] = "replace";

struct RecurringEntry {
  std::string id;                 // chosen by the caller; the key
  std::string brief;              // brief of each instance
  std::string type;               // task type of each instance
  std::string project;            // stored as "default" when empty
  int64_t priority = 0;           // priority of each instance
  StrList required_caps;          // required capabilities of each instance
  int64_t complexity = 0;         // complexity of each instance
  bool tier_strict = false;       // tier-strict flag of each instance
  std::string schedule;           // dispatch window copied onto each instance
  std::string cadence;            // how often to mint; see CadenceDuration
  std::string pileup_policy;      // kPileupSkip, kPileupQueue or kPileupReplace
  int64_t last_minted = 0;        // Unix seconds of the last mint; 0 never
  bool enabled = false;           // a disabled entry never mints
};

// Keys id, brief, type, project, priority, requiredCaps, complexity,
// tierStrict, schedule (only when not empty), cadence, pileupPolicy,
// lastMinted, enabled. An absent list is null, an empty one [].
nlohmann::ordered_json ToJson(const RecurringEntry& e);
base::Status FromJson(const nlohmann::json& j, RecurringEntry* e);

// The minting period of a cadence, read after lower-casing and trimming
// white space:
//   "@daily", "<anything> daily" (meant as "HH:MM daily")   24 hours
//   "@hourly"                                               1 hour
//   "every <N>h", N a positive decimal integer              N hours
// Errors (c is the lower-cased, trimmed text):
//   cadence "every 0h": invalid hour count
//   unparseable cadence "@weekly": accepted: @hourly, @daily, HH:MM daily, every <N>h
// An hour count too large for the duration type is an invalid hour count.
base::Result<std::chrono::nanoseconds> CadenceDuration(std::string_view cadence);

}  // namespace kelvo::record

#endif  // KELVO_RECORD_RECURRING_H_
