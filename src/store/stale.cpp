// Taking claimed tasks back: from workers gone silent, and by preemption
// for more urgent work.

#include <utility>

#include "base/format.h"
#include "record/claim_rules.h"
#include "record/schedule.h"
#include "store/store.h"

namespace kelvo::store {

// Reads the stale pairs in one query, then releases them one at a time through Release, each
// release being its own statements. A task that changes between the read and its release makes
// that release fail and ends the call. Example: ttl_sec 300 at now 1000 gives a cutoff of 700. A
// worker last heard at 699 is stale; one heard at exactly 700 is not, because the comparison is
// strict.
base::Status Store::ReleaseStaleClaims(const base::Context& ctx, int64_t ttl_sec,
                                       std::vector<std::string>* released) {
  // Cleared before the ttl check, so a call that does nothing still leaves no ids from an earlier
  // call.
  released->clear();
  if (ttl_sec <= 0) return base::Ok();
  const int64_t cutoff = unixNow() - ttl_sec;
  // The claimed tasks come from the view of them kept beside the database:
  // finished tasks are never read.
  auto rows = QueryViews(ctx,
                         "SELECT t.id, t.assigned_worker FROM temp.task_claimed c "
                         "CROSS JOIN tasks t ON t.rowid = c.task_rowid "
                         "LEFT JOIN workers w ON w.id = t.assigned_worker "
                         "WHERE t.status = 'claimed' AND t.assigned_worker != '' "
                         "AND (w.id IS NULL OR w.last_heartbeat < ?) ORDER BY t.id",
                         cutoff);
  if (!rows) return base::Fail("stale claims: %w", rows.error());
  // A NULL assigned_worker fails the != '' test and a NULL last_heartbeat fails the < test, so
  // neither kind of row gets here. A worker with no row at all does get here, through w.id IS
  // NULL.
  for (const sqlite::Row& r : *rows) {
    const std::string& task_id = r[0].AsText();
    // Release checks again that the task is held by this worker and not finished. Its refusal is
    // wrapped and returned at once, and the remaining rows wait for the next call.
    if (auto st = Release(ctx, task_id, r[1].AsText()); !st) {
      return base::Fail("release stale claim %q: %w", task_id, st.error());
    }
    released->push_back(task_id);
  }
  return base::Ok();
}

// Answers true for the first task, in priority then age order, that passes every rule for this
// worker, and false when none does.
base::Result<bool> Store::HasHigherPriorityWork(const base::Context& ctx,
                                                std::string_view worker_id,
                                                std::string_view project, int64_t priority,
                                                int64_t margin) {
  auto worker = QueryRow(ctx, "SELECT capabilities, max_tier FROM workers WHERE id = ?",
                         worker_id);
  if (!worker) return base::Fail("load worker %q: %w", worker_id, worker.error());
  StrList caps;
  if (auto st = Scan((*worker)[0], &caps); !st) {
    return base::Fail("load worker %q: %w", worker_id, st.error());
  }
  const int max_tier = static_cast<int>((*worker)[1].AsInt());

  // Smaller numbers are more urgent. Example: priority 3 with margin 0 or 1 gives a bound of 2.
  // With margin 2 the bound is 1, so a task at priority 2 no longer counts.
  const int64_t bound = priority - (margin <= 0 ? 1 : margin);
  auto rows = Query(ctx,
                    "SELECT id, deps, required_caps, project, complexity, "
                    "COALESCE(tier_strict,0), created, COALESCE(schedule,'') FROM tasks "
                    "WHERE status = 'queued' AND (pipeline IS NULL OR pipeline = '') "
                    "AND (? = '' OR project = ?) AND priority <= ? "
                    "ORDER BY priority ASC, created ASC",
                    project, project, bound);
  if (!rows) return base::Fail("scan for higher-priority work: %w", rows.error());
  struct Candidate {
    StrList deps;
    StrList required;
    int64_t complexity;
    bool tier_strict;
    int64_t created;
    std::string schedule;
  };
  std::vector<Candidate> candidates;
  candidates.reserve(rows->size());
  // Every row is decoded before any rule runs. A row whose deps or required_caps do not decode
  // fails the whole call, even when an earlier candidate would have passed.
  for (const sqlite::Row& r : *rows) {
    Candidate c{{}, {}, r[4].AsInt(), r[5].AsBool(), r[6].AsInt(), r[7].AsText()};
    if (auto st = Scan(r[1], &c.deps); !st) return base::Unexpected(st.error());
    if (auto st = Scan(r[2], &c.required); !st) return base::Unexpected(st.error());
    candidates.push_back(std::move(c));
  }

  const int64_t window_time = unixNow();
  for (const Candidate& c : candidates) {
    if (!record::CapsSatisfied(c.required, caps)) continue;
    if (!record::tierEligible(max_tier, c.complexity, c.tier_strict, c.created, unixNow())) {
      continue;
    }
    if (!record::ScheduleAllows(c.schedule, window_time)) continue;
    if (c.required.Contains("frontier")) continue;
    // Tested last because, of these rules, only the dependency check goes back to the database.
    auto done = depsDone(ctx, c.deps);
    if (!done) return base::Unexpected(done.error());
    if (*done) return true;
  }
  return false;
}

// One guarded update both tests and changes the claim, so of two racing callers at most one
// changes the row. `updated` becomes now, and a NULL count is counted up from 0.
base::Result<bool> Store::PreemptTask(const base::Context& ctx, std::string_view task_id,
                                      std::string_view worker_id, std::string_view reason) {
  auto r = Exec(ctx,
                "UPDATE tasks SET status = 'queued', assigned_worker = '', updated = ?, "
                "preemptions = COALESCE(preemptions, 0) + 1 "
                "WHERE id = ? AND status = 'claimed' AND assigned_worker = ?",
                unixNow(), task_id, worker_id);
  if (!r) return base::Fail("preempt task %q: %w", task_id, r.error());
  // An unknown task, another worker's claim and a task no longer claimed all match no row and are
  // reported as false, not as an error.
  if (r->rows_affected == 0) return false;
  if (auto st = AppendEvent(ctx, record::kEventTaskPreempted, task_id, worker_id, reason); !st) {
    return base::Unexpected(st.error());
  }
  return true;
}

// COALESCE reads a never-preempted task's NULL count as 0; only a missing row is an error.
base::Result<int64_t> Store::Preemptions(const base::Context& ctx, std::string_view task_id) {
  auto row = QueryRow(ctx, "SELECT COALESCE(preemptions, 0) FROM tasks WHERE id = ?", task_id);
  if (!row) return base::Fail("preemptions for %q: %w", task_id, row.error());
  return (*row)[0].AsInt();
}

}  // namespace kelvo::store
