// The audit log's records: one row, the filter of a query, the result of a
// verification of the hash chain, and the CSV export.
#ifndef KELVO_RECORD_AUDIT_H_
#define KELVO_RECORD_AUDIT_H_

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "base/error.h"

namespace kelvo::record {

// One row of the audit log.
struct AuditEntry {
  int64_t id = 0;  // assigned by the database; increases with every append
  int64_t ts = 0;  // Unix seconds; 0 on append means "now"
  std::string actor;
  std::string action;
  std::string target;
  int status = 0;       // outcome code (an HTTP status for request audits)
  std::string project;  // "" for none
  std::string
      prev_hash;     // chain hash of the preceding row; "" at a chain start
  std::string hash;  // this row's chain hash; "" on a legacy row
};

// Which rows a query returns. Never on the wire.
struct AuditFilter {
  std::string actor;   // exact match when not empty
  std::string action;  // exact match when not empty
  int64_t since = 0;   // when above 0, only rows with ts >= since
  int limit = 0;       // at most this many rows; 100 when 0 or less
};

// The outcome of checking the whole chain.
struct AuditVerification {
  bool ok = false;        // every hashed row verified
  int entries = 0;        // hashed rows examined, a failing one included
  int legacy = 0;         // rows without a hash, skipped
  int64_t broken_at = 0;  // id of the first row that failed; 0 when none did
};

// Keys "id", "ts", "actor", "action", "target", "status", "project", then
// "prevHash" and "hash", each left out when empty.
nlohmann::ordered_json ToJson(const AuditEntry& e);
base::Status FromJson(const nlohmann::json& j, AuditEntry* e);

// Keys "ok", "entries", then "legacy" and "brokenAt", each left out when 0.
nlohmann::ordered_json ToJson(const AuditVerification& v);
base::Status FromJson(const nlohmann::json& j, AuditVerification* v);

// The entries as CSV, in the order given: the header line
// "id,ts,actor,action,target,status,project,hash", then one line per entry,
// every line ended by a line feed. A field holding a comma, a double quote,
// a line feed or a carriage return is written in double quotes with each
// double quote doubled; every other field as it stands. Pure; linear.
std::string AuditCSV(const std::vector<AuditEntry>& entries);

}  // namespace kelvo::record

#endif  // KELVO_RECORD_AUDIT_H_
