// Seat presence: the shared vocabulary of "host:role" addresses and role
// staffing.
//
// The coordinator's message routing turns an address into the worker that
// receives it (ParseAddress, then Resolve); the command-line client makes the
// same check before sending, and its doctor command reports role health
// (Staffed, ClassifyAll, RenderReport). Nothing here reads or writes outside
// its arguments: callers build the maps from the worker and task lists they
// already hold.
//
// Every function is pure and thread-safe. Costs are linear in the inputs
// (ClassifyAll adds a sort of the role names).
#ifndef KELVO_PRESENCE_PRESENCE_H_
#define KELVO_PRESENCE_PRESENCE_H_

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kelvo::presence {

// "malformed address": the text is not of the form "host:role".
extern const base::Error ErrMalformedAddress;
// "role unheld": no live seat and no holder answers for the role.
extern const base::Error ErrRoleUnheld;

// Names of the workers that count as alive (callers put in every named
// worker whose status is exactly "idle" or "working").
using LiveWorkers = std::set<std::string, std::less<>>;

// Role -> name of the worker that holds it (callers give each role to the
// worker with the latest heartbeat).
using Staffing = std::map<std::string, std::string, std::less<>>;

// A worker's hold on a role until a time.
struct Lease {
  std::string role;
  std::string worker;
  int64_t expiry = 0;  // Unix seconds

  // True when `now` (Unix seconds) is at or after the expiry.
  bool Expired(int64_t now) const { return now >= expiry; }
};

// The queued work of one role.
struct QueueSnapshot {
  int64_t queued_items = 0;
  int64_t oldest_item_age = 0;  // seconds
};

enum class Status : int { kOk = 0, kUnstaffed = 1, kStalled = 2 };

// "ok", "unstaffed", "stalled"; "unknown" for any other value.
std::string_view String(Status status);

struct ReportEntry {
  std::string role;
  Status status = Status::kOk;

  bool operator==(const ReportEntry&) const = default;
};

// Splits "host:role". Exactly one ':' with a non-empty part on each side is
// accepted and the parts are returned as they stand (no trimming, no case
// folding); anything else gives two empty texts and ErrMalformedAddress.
base::Result<std::pair<std::string, std::string>> ParseAddress(std::string_view address);

// The worker a parsed address reaches: "host:role" itself when it is a live
// worker, else the role's non-empty holder in `staffing` (whatever its
// host), else ErrRoleUnheld.
base::Result<std::string> Resolve(std::string_view host, std::string_view role,
                                  const Staffing& staffing, const LiveWorkers& live);

// True when some lease of `role` has not expired at `now`.
bool Staffed(const std::vector<Lease>& leases, std::string_view role, int64_t now);

using Queues = std::map<std::string, QueueSnapshot, std::less<>>;
using StaffedRoles = std::map<std::string, bool, std::less<>>;

// One role's health:
//   no queued items (or no queue entry)                      -> ok
//   queued items, not staffed (absent or false)               -> unstaffed
//   queued items, staffed, oldest at least the threshold old  -> stalled
//   otherwise                                                 -> ok
Status Classify(std::string_view role, const Queues& queues, const StaffedRoles& staffed,
                int64_t stall_threshold_sec);

// Every role found in either map, once, classified, in byte order of role
// name. `now` is accepted for callers' symmetry and not used.
std::vector<ReportEntry> ClassifyAll(const Queues& queues, const StaffedRoles& staffed,
                                     int64_t now, int64_t stall_threshold_sec);

// One line per entry, in the given order: "<role> [ok]",
// "<role> [!!! UNSTAFFED !!!]", "<role> [!!! STALLED !!!]", and
// "<role> [??? UNKNOWN ???]" for any other status.
std::vector<std::string> RenderReport(const std::vector<ReportEntry>& entries);

}  // namespace kelvo::presence

#endif  // KELVO_PRESENCE_PRESENCE_H_
