/*
 * Turns "host:role" addresses into the worker that should receive them, and grades each role's
 * health from queue and staffing maps the caller builds. ParseAddress splits the text. Resolve
 * prefers a live exact seat and otherwise falls back to the role's holder. Staffed reads leases
 * and Classify grades one role. ClassifyAll walks both maps' keys in merge order, and RenderReport
 * turns the entries into marked lines; nothing keeps state between calls.
 */
#include "presence/presence.h"

#include <algorithm>

namespace kelvo::presence {

const base::Error ErrMalformedAddress("malformed address");
const base::Error ErrRoleUnheld("role unheld");

std::string_view String(Status status) {
  switch (status) {
    case Status::kOk:
      return "ok";
    case Status::kUnstaffed:
      return "unstaffed";
    case Status::kStalled:
      return "stalled";
  }
  return "unknown";
}

base::Result<std::pair<std::string, std::string>> ParseAddress(std::string_view address) {
  size_t colon = address.find(':');
  // Rejects a missing colon, an empty host (colon at 0), an empty role (colon last) and any second
  // colon: "a:b:c" and "a::b" both fail on the search that starts just after the first colon.
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == address.size() ||
      address.find(':', colon + 1) != std::string_view::npos) {
    return base::Unexpected(ErrMalformedAddress);
  }
  return std::pair<std::string, std::string>(address.substr(0, colon),
                                             address.substr(colon + 1));
}

base::Result<std::string> Resolve(std::string_view host, std::string_view role,
                                  const Staffing& staffing, const LiveWorkers& live) {
  std::string address;
  address.reserve(host.size() + 1 + role.size());
  address.append(host).append(":").append(role);
  // Exact, case-sensitive match on the whole "host:role" text, so a live "vm1:Coder" does not
  // serve role "coder".
  if (live.contains(address)) return address;
  // Only the role is looked up, so the holder may sit on another host; an empty holder name counts
  // as no holder.
  if (auto it = staffing.find(role); it != staffing.end() && !it->second.empty()) {
    return it->second;
  }
  return base::Unexpected(ErrRoleUnheld);
}

bool Staffed(const std::vector<Lease>& leases, std::string_view role, int64_t now) {
  return std::any_of(leases.begin(), leases.end(), [&](const Lease& lease) {
    return lease.role == role && !lease.Expired(now);
  });
}

Status Classify(std::string_view role, const Queues& queues, const StaffedRoles& staffed,
                int64_t stall_threshold_sec) {
  auto queue = queues.find(role);
  // Work comes first: a role with nothing queued is ok even when nobody staffs it.
  if (queue == queues.end() || queue->second.queued_items <= 0) return Status::kOk;
  auto held = staffed.find(role);
  if (held == staffed.end() || !held->second) return Status::kUnstaffed;
  // The age test is inclusive: with a 600 s threshold an oldest item of exactly 600 s is stalled.
  if (queue->second.oldest_item_age >= stall_threshold_sec) return Status::kStalled;
  return Status::kOk;
}

std::vector<ReportEntry> ClassifyAll(const Queues& queues, const StaffedRoles& staffed,
                                     int64_t /*now*/, int64_t stall_threshold_sec) {
  // Both maps are ordered by role, so a merge of their keys is already sorted.
  std::vector<ReportEntry> entries;
  auto q = queues.begin();
  auto s = staffed.begin();
  while (q != queues.end() || s != staffed.end()) {
    std::string_view role;
    // Takes the smaller key from whichever side has it, or advances both when they are equal, so
    // queues {coder, tester} and staffed {coder, lead} give coder, lead, tester, each once.
    if (s == staffed.end() || (q != queues.end() && q->first < s->first)) {
      role = (q++)->first;
    } else if (q == queues.end() || s->first < q->first) {
      role = (s++)->first;
    } else {
      role = q->first;
      ++q;
      ++s;
    }
    entries.push_back({std::string(role), Classify(role, queues, staffed, stall_threshold_sec)});
  }
  return entries;
}

std::vector<std::string> RenderReport(const std::vector<ReportEntry>& entries) {
  std::vector<std::string> lines;
  lines.reserve(entries.size());
  for (const ReportEntry& entry : entries) {
    std::string_view mark;
    switch (entry.status) {
      case Status::kOk:
        mark = "[ok]";
        break;
      case Status::kUnstaffed:
        mark = "[!!! UNSTAFFED !!!]";
        break;
      case Status::kStalled:
        mark = "[!!! STALLED !!!]";
        break;
      default:
        mark = "[??? UNKNOWN ???]";
    }
    lines.push_back(entry.role + " " + std::string(mark));
  }
  return lines;
}

}  // namespace kelvo::presence
