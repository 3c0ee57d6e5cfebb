// The role-health section of doctor: queued tasks grouped by the set of
// capabilities they require (a "role" here), each classified ok,
// unstaffed (no live worker holds all of its capabilities) or stalled (a
// live holder exists but the oldest item has waited 300 s or more); then a
// look for one known misconfiguration, a misdirected heartbeat: a worker
// without capabilities kept alive by heartbeats while the seat's real
// worker, with capabilities, goes silent.
#ifndef KELVO_CLI_ROLE_HEALTH_H_
#define KELVO_CLI_ROLE_HEALTH_H_

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apiclient/client.h"
#include "base/context.h"
#include "base/error.h"
#include "presence/presence.h"
#include "record/task.h"
#include "record/worker.h"

namespace kelvo::cli {

// A worker keeps its roles live while its last heartbeat is at most this
// old (its lease expires at heartbeat + lease + 1).
inline constexpr int64_t kRoleLeaseSec = 120;
inline constexpr int64_t kRoleStallSec = 300;
inline constexpr int64_t kMisdirectedWindowSec = 300;

// "(no required caps)" for none; else the capabilities sorted by byte and
// joined with "," (duplicates kept).
std::string roleKey(const std::vector<std::string>& caps);
// The text after the last ":" of a worker name; "" without one.
std::string roleSuffix(std::string_view name);

struct RoleHealth {
  presence::Queues queues;
  presence::StaffedRoles live;
};
// Snapshots and liveness by role key from the queued tasks of `tasks`.
RoleHealth gatherRoleHealth(const std::vector<record::Task>& tasks,
                            const std::vector<record::Worker>& workers,
                            int64_t now, int64_t lease_sec);

// One paragraph per (capability-less live worker, silent worker with
// capabilities) pair sharing a role suffix.
void reportMisdirectedHeartbeats(const std::vector<record::Worker>& workers,
                                 int64_t now, std::ostream& out);

// Prints the section. `workers_error` set: prints nothing (the routing
// check has said why).
void checkRoleHealth(const base::Context& ctx, const apiclient::Client& client,
                     const std::vector<record::Worker>& workers,
                     const std::optional<base::Error>& workers_error,
                     std::ostream& out);

}  // namespace kelvo::cli

#endif  // KELVO_CLI_ROLE_HEALTH_H_
