/*
 * Four read-only diagnostics that query the coordinator through the client and print findings to
 * `out`, one line per problem and a single all-clear line when nothing is found. The routing check
 * compares queued tasks against a worker list the caller has already fetched. The other three
 * fetch tasks or pipelines themselves and look up individual tasks by id. No check changes
 * coordinator state or returns a status. A failed fetch prints a warning or a "not checked" line
 * and ends that check, so the caller can run all four in sequence regardless of earlier failures.
 */
#include "cli/doctor_checks.h"

#include <algorithm>
#include <map>
#include <ostream>
#include <set>
#include <string>

#include "base/format.h"
#include "base/text.h"
#include "cli/common.h"
#include "cli/doctor.h"
#include "cli/review.h"
#include "record/claim_rules.h"

namespace kelvo::cli {
namespace {

// Copies a StrList into a plain vector so it can be passed to CapsSatisfied and printed with %v,
// which renders it as "[a b]".
std::vector<std::string> Vec(const record::StrList& l) {
  return std::vector<std::string>(l.begin(), l.end());
}

}  // namespace

void checkUnroutableTasks(const base::Context& ctx,
                          const apiclient::Client& client, std::ostream& out,
                          const std::vector<record::Worker>& workers,
                          const std::optional<base::Error>& workers_error) {
  // A known worker-list failure is reported and the task fetch is skipped, because without workers
  // no task could be judged routable.
  if (workers_error) {
    out << "queued-task routing not checked: the worker list is unavailable\n";
    return;
  }
  if (workers.empty()) {
    out << "queued-task routing not checked: no workers are registered\n";
    return;
  }
  // The fleet's top tier is the highest max_tier of any worker. The loop starts at 0, so a fleet
  // whose workers set no tier gives 0, and then every task with positive complexity is flagged.
  int64_t top = 0;
  for (const record::Worker& w : workers)
    top = std::max<int64_t>(top, w.max_tier);
  auto tasks = client.ListTasks(ctx, "queued", "");
  if (!tasks) {
    out << base::Sprintf("warning: could not fetch queued tasks: %v\n",
                         tasks.error());
    return;
  }
  bool printed = false;
  for (const record::Task& t : *tasks) {
    // Complexity 0 is never flagged. For example, with a top tier of 50, complexity 80 and 60 are
    // both reported, and only the strict flag changes the suffix.
    if (t.complexity > 0 && t.complexity > top) {
      out << base::Sprintf(
          "unroutable  %s  complexity %d > fleet max tier %d %s\n",
          CleanCell(t.id), t.complexity, top,
          t.tier_strict ? "(strict: will never run)"
                        : "(will run after the 120s grace window)");
      printed = true;
    }
    // Capabilities must all be held by one worker; coverage spread across workers does not count.
    // Tasks needing ["a","b"] against workers holding only "a" and only "b" are unroutable. Once
    // `held` is true, the || skips the remaining CapsSatisfied calls.
    if (!t.required_caps.empty()) {
      bool held = false;
      for (const record::Worker& w : workers) {
        held = held ||
               record::CapsSatisfied(Vec(t.required_caps), Vec(w.capabilities));
      }
      if (!held) {
        out << base::Sprintf(
            "unroutable  %s  required caps %v not held by any worker\n",
            CleanCell(t.id), Vec(t.required_caps));
        printed = true;
      }
    }
  }
  // The all-clear prints only when neither the tier test nor the capability test flagged any task.
  if (!printed) out << "all queued tasks are routable to the current fleet\n";
}

void checkStrandedTasks(const base::Context& ctx,
                        const apiclient::Client& client, std::ostream& out) {
  auto queued = client.ListTasks(ctx, "queued", "");
  if (!queued) {
    out << base::Sprintf(
        "warning: could not fetch queued tasks for dependency check: %v\n",
        queued.error());
    return;
  }
  // Dependency ids of every queued task are collected once, so each failed-task list is scanned
  // against a set rather than per task.
  std::set<std::string> wanted;
  for (const record::Task& t : *queued) {
    for (const std::string& d : t.deps) wanted.insert(d);
  }
  bool fetch_failed = false;
  std::map<std::string, std::string> failed_deps;
  // Only tasks in the "failed" status are fetched. A failed fetch sets `fetch_failed` and moves
  // on, and later the all-clear is suppressed so a missing list is not read as "no problems".
  for (const char* status : {"failed"}) {
    auto tasks = client.ListTasks(ctx, status, "");
    if (!tasks) {
      out << base::Sprintf(
          "warning: could not fetch %s tasks for dependency check: %v\n",
          status, tasks.error());
      fetch_failed = true;
      continue;
    }
    for (const record::Task& t : *tasks) {
      // Only failed tasks that some queued task depends on are kept, mapped from id to the status
      // shown in the report.
      if (wanted.count(t.id) != 0) failed_deps[t.id] = t.status;
    }
  }
  bool printed = false;
  for (const record::Task& t : *queued) {
    for (const std::string& d : t.deps) {
      auto it = failed_deps.find(d);
      // Each queued task is matched against every one of its deps, so a task with two failed deps
      // prints two lines.
      if (it == failed_deps.end()) continue;
      out << base::Sprintf(
          "stranded  %s  blocked by %s (%s) — land or complete the "
          "dependency, or mark it done if its work is already on main\n",
          CleanCell(t.id), CleanCell(d), CleanCell(it->second));
      printed = true;
    }
  }
  if (!printed && !fetch_failed) {
    out << "no queued tasks are blocked by failed dependencies\n";
  }
}

void checkAwaitingLandPipelines(const base::Context& ctx,
                                const apiclient::Client& client,
                                std::ostream& out) {
  auto pipelines = client.ListPipelines(ctx, "approved");
  if (!pipelines) {
    out << base::Sprintf("warning: could not fetch approved pipelines: %v\n",
                         pipelines.error());
    return;
  }
  int count = 0;
  for (const record::Pipeline& p : *pipelines) {
    const std::string id = CleanCell(p.parent_task);
    const std::string branch =
        CleanCell(branchFromDraftVerdict(p.draft_verdict));
    // Each approved pipeline's parent task is fetched individually. If that lookup fails, the
    // pipeline is still listed and counted, with a note that the parent's status is unknown.
    auto parent = client.GetTask(ctx, p.parent_task);
    if (!parent) {
      if (!branch.empty()) {
        out << base::Sprintf(
            "awaiting-land  %s  on branch %s (parent status unavailable) — "
            "run: kelvo land %s\n",
            id, branch, id);
      } else {
        out << base::Sprintf(
            "awaiting-land  %s  (parent status unavailable) — run: kelvo land "
            "%s\n",
            id, id);
      }
      ++count;
      continue;
    }
    // Parents that are already done or failed are skipped silently and not counted.
    if (parent->status == "done" || parent->status == "failed") continue;
    if (!branch.empty()) {
      out << base::Sprintf(
          "awaiting-land  %s  on branch %s — run: kelvo land %s\n", id, branch,
          id);
    } else {
      out << base::Sprintf("awaiting-land  %s  — run: kelvo land %s\n", id, id);
    }
    ++count;
  }
  // The summary chooses singular or plural: 1 gives "1 pipeline is", 2 gives "2 pipelines are".
  if (count == 0) {
    out << "no pipelines are approved and awaiting land\n";
  } else {
    out << base::Sprintf("%d pipeline%s %s approved and awaiting land\n", count,
                         count == 1 ? "" : "s", count == 1 ? "is" : "are");
  }
}

void checkStalledPipelines(const base::Context& ctx,
                           const apiclient::Client& client, std::ostream& out) {
  auto pipelines = client.ListPipelines(ctx, "active");
  if (!pipelines) {
    out << base::Sprintf("warning: could not fetch active pipelines: %v\n",
                         pipelines.error());
    return;
  }
  // A single timestamp is taken for the threshold test. The printed age calls Clock() again.
  const int64_t now = Clock().Unix();
  bool reported = false;
  for (const record::Pipeline& p : *pipelines) {
    // Pipelines with updated == 0 are never reported. The age test is inclusive: exactly
    // kStalledPipelineSec (7200 s) old counts as stalled, and 7199 s does not.
    if (p.updated == 0 || now - p.updated < kStalledPipelineSec) continue;
    std::vector<std::string> stages;
    if (!p.draft_task.empty()) stages.push_back(p.draft_task);
    if (!p.review_task.empty()) stages.push_back(p.review_task);
    for (const std::string& s : p.subtasks) stages.push_back(s);
    std::vector<std::string> statuses;
    bool live = false;
    // Stages are checked in the order draft, review, then subtasks. Any queued or claimed stage
    // makes the pipeline live, and the || stops further comparisons once that happens.
    for (const std::string& s : stages) {
      auto t = client.GetTask(ctx, s);
      // A stage whose task lookup fails shows as "(unresolved)" and does not count as live.
      std::string status = t ? t->status : "(unresolved)";
      live = live || status == "queued" || status == "claimed";
      statuses.push_back(CleanCell(status));
    }
    // A pipeline with no stages at all is never live, so it is reported with an empty stage list
    // "[]".
    if (live) continue;
    out << base::Sprintf("stalled  %s  stalled for %s — stages: [%s]\n",
                         CleanCell(p.parent_task),
                         humanAge(p.updated, Clock().Unix()),
                         base::Join(statuses, ", "));
    reported = true;
  }
  if (!reported) out << "no active pipelines are stalled\n";
}

}  // namespace kelvo::cli
