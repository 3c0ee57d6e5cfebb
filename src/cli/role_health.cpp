/*
 * Builds the doctor section on queued work by role, where a role is the sorted set of capabilities
 * a task requires. gatherRoleHealth counts queued tasks and the oldest age per role key, gives
 * each worker satisfying a role a lease ending lease_sec + 1 seconds after its last heartbeat, and
 * asks presence::Staffed whether each role is live at now. checkRoleHealth fetches queued tasks,
 * classifies and renders them, prints one "role" line each, then lets reportMisdirectedHeartbeats
 * pair fresh capability-less workers with silent ones sharing a name suffix.
 */
#include "cli/role_health.h"

#include <algorithm>
#include <map>
#include <ostream>

#include "base/format.h"
#include "base/text.h"
#include "cli/common.h"
#include "record/claim_rules.h"

namespace kelvo::cli {

// Sorting makes two orders of one set share a key: {"has-gpu","can-execute"} and
// {"can-execute","has-gpu"} both give "can-execute,has-gpu".
std::string roleKey(const std::vector<std::string>& caps) {
  if (caps.empty()) return "(no required caps)";
  std::vector<std::string> sorted = caps;
  std::sort(sorted.begin(), sorted.end());
  return base::Join(sorted, ",");
}

// rfind takes the last colon: "a:b:c" gives "c" and "host:" gives "".
std::string roleSuffix(std::string_view name) {
  size_t colon = name.rfind(':');
  if (colon == std::string_view::npos) return "";
  return std::string(name.substr(colon + 1));
}

RoleHealth gatherRoleHealth(const std::vector<record::Task>& tasks,
                            const std::vector<record::Worker>& workers,
                            int64_t now, int64_t lease_sec) {
  RoleHealth h;
  std::map<std::string, std::vector<std::string>, std::less<>> caps_of;
  for (const record::Task& t : tasks) {
    if (t.status != "queued") continue;
    std::vector<std::string> caps(t.required_caps.begin(),
                                  t.required_caps.end());
    std::string key = roleKey(caps);
    // Tasks sharing a key hold the same caps up to order, so overwriting keeps an equivalent list.
    caps_of[key] = caps;
    presence::QueueSnapshot& q = h.queues[key];
    q.queued_items++;
    // A created time in the future counts as age 0, never a negative age.
    q.oldest_item_age =
        std::max(q.oldest_item_age, std::max<int64_t>(0, now - t.created));
  }
  std::vector<presence::Lease> leases;
  for (const auto& [key, caps] : caps_of) {
    for (const record::Worker& w : workers) {
      std::vector<std::string> held(w.capabilities.begin(),
                                    w.capabilities.end());
      if (!record::CapsSatisfied(caps, held)) continue;
      // One lease per role and qualifying worker; with lease_sec 120, a heartbeat at now-120 ends
      // at now+1 and one at now-121 ends at now, which the tests show as live and unstaffed.
      leases.push_back({key, w.name, w.last_heartbeat + lease_sec + 1});
    }
  }
  for (const auto& [key, caps] : caps_of) {
    h.live[key] = presence::Staffed(leases, key, now);
  }
  return h;
}

void reportMisdirectedHeartbeats(const std::vector<record::Worker>& workers,
                                 int64_t now, std::ostream& out) {
  for (const record::Worker& a : workers) {
    if (!a.capabilities.empty()) continue;
    // a must have no caps, a heartbeat at most 300 s old and a suffix; b must be another worker
    // with caps, silent over 300 s, with the same suffix. Ages 300/301 print; 300/300 and 301/301
    // do not.
    if (now - a.last_heartbeat > kMisdirectedWindowSec) continue;
    const std::string suffix = roleSuffix(a.name);
    if (suffix.empty()) continue;
    for (const record::Worker& b : workers) {
      if (b.id == a.id || b.capabilities.empty()) continue;
      if (now - b.last_heartbeat <= kMisdirectedWindowSec) continue;
      if (roleSuffix(b.name) != suffix) continue;
      out << base::Sprintf(
          "role %s: LOOKS LIKE a misdirected heartbeat — worker %q (id %s) "
          "has no capabilities but was heartbeated %ds ago, while %q (id %s), "
          "which holds %s, has not been seen for %ds. The id that should be "
          "in that host's config is %s. doctor reads the coordinator, not the "
          "host, so it cannot confirm the config contents: run `kelvo session "
          "register` on that host, or compare its worker id against this "
          "one.\n",
          suffix, a.name, a.id, now - a.last_heartbeat, b.name, b.id,
          base::Join(b.capabilities, ","), now - b.last_heartbeat, b.id);
    }
  }
}

void checkRoleHealth(const base::Context& ctx, const apiclient::Client& client,
                     const std::vector<record::Worker>& workers,
                     const std::optional<base::Error>& workers_error,
                     std::ostream& out) {
  // When workers could not be fetched, nothing is printed and no request is made.
  if (workers_error) return;
  auto tasks = client.ListTasks(ctx, "queued", "");
  if (!tasks) {
    out << base::Sprintf(
        "role health not checked: could not fetch queued tasks: %v\n",
        tasks.error());
    return;
  }
  const int64_t now = Clock().Unix();
  RoleHealth h = gatherRoleHealth(*tasks, workers, now, kRoleLeaseSec);
  std::vector<std::string> lines = presence::RenderReport(
      presence::ClassifyAll(h.queues, h.live, now, kRoleStallSec));
  // With no queued work the misdirection check is skipped as well.
  if (lines.empty()) {
    out << "role health: no queued work to classify\n";
    return;
  }
  for (const std::string& l : lines) out << "role " << l << "\n";
  reportMisdirectedHeartbeats(workers, now, out);
}

}  // namespace kelvo::cli
