// Recurring task templates: the entries, the last-mint stamp, and the
// counting, listing and cancelling of their instances.
//
// An entry's instances are matched with LIKE on the pipeline column (letter
// case ignored for ASCII). The entry id is escaped, so "%", "_" and "\" in
// an id match only themselves and one entry never reaches another's tasks.

#include <vector>

#include "base/format.h"
#include "record/recurring.h"
#include "store/store.h"

namespace kelvo::store {

namespace {

// The column order must match the indexes in scanRecurring, 0 to 12. COALESCE turns NULLs into
// defaults: "skip" for pileup_policy, 1 for enabled, and 0 or "" elsewhere. required_caps and
// cadence are read as stored.
constexpr std::string_view kRecurringColumns =
    "id, COALESCE(brief, ''), COALESCE(type, ''), COALESCE(project, ''), "
    "COALESCE(priority, 0), required_caps, COALESCE(complexity, 0), COALESCE(tier_strict, 0), "
    "COALESCE(schedule, ''), cadence, COALESCE(pileup_policy, 'skip'), "
    "COALESCE(last_minted, 0), COALESCE(enabled, 1)";

// Fields are read by position. Only required_caps can fail, through Scan, and its error is
// returned unchanged.
base::Result<record::RecurringEntry> scanRecurring(const sqlite::Row& r) {
  record::RecurringEntry e;
  e.id = r[0].AsText();
  e.brief = r[1].AsText();
  e.type = r[2].AsText();
  e.project = r[3].AsText();
  e.priority = r[4].AsInt();
  if (auto st = Scan(r[5], &e.required_caps); !st) return base::Unexpected(st.error());
  e.complexity = r[6].AsInt();
  e.tier_strict = r[7].AsBool();
  e.schedule = r[8].AsText();
  e.cadence = r[9].AsText();
  e.pileup_policy = r[10].AsText();
  e.last_minted = r[11].AsInt();
  e.enabled = r[12].AsBool();
  return e;
}

// The LIKE pattern (for "LIKE ? ESCAPE '\'") of one entry's instances.
std::string instancePattern(std::string_view entry_id) {
  // The prefix and the id are escaped together for use with ESCAPE '\'.
  return sqlite::EscapeLike(std::string(record::kRecurringPipelinePrefix) + std::string(entry_id));
}

// "(?, ?, ?)" for n parameters; n > 0.
std::string paramList(size_t n) {
  // For example, n = 3 gives "(?" followed by ", ?" twice, which is "(?, ?, ?)". n = 0 would still
  // give "(?)", so callers return before calling with an empty list.
  std::string out = "(?";
  for (size_t i = 1; i < n; ++i) out += ", ?";
  return out + ")";
}

}  // namespace

base::Status Store::UpsertRecurring(const base::Context& ctx, const record::RecurringEntry& in) {
  // The cadence is checked first, so an invalid cadence writes nothing, and the error names the
  // entry id.
  if (auto d = record::CadenceDuration(in.cadence); !d) {
    return base::Fail("recurring %q: %w", in.id, d.error());
  }
  // An empty project is stored as "default".
  const std::string project = in.project.empty() ? "default" : in.project;
  const std::string caps = Value(in.required_caps);
  // On a conflicting id every column is replaced, last_minted and enabled included, so the
  // caller's values overwrite the stored stamp.
  auto r = Exec(ctx,
                "INSERT INTO recurring (id, brief, type, project, priority, required_caps, "
                "complexity, tier_strict, schedule, cadence, pileup_policy, last_minted, enabled) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
                "ON CONFLICT(id) DO UPDATE SET brief = excluded.brief, type = excluded.type, "
                "project = excluded.project, priority = excluded.priority, "
                "required_caps = excluded.required_caps, complexity = excluded.complexity, "
                "tier_strict = excluded.tier_strict, schedule = excluded.schedule, "
                "cadence = excluded.cadence, pileup_policy = excluded.pileup_policy, "
                "last_minted = excluded.last_minted, enabled = excluded.enabled",
                in.id, in.brief, in.type, project, in.priority, caps, in.complexity, in.tier_strict,
                in.schedule, in.cadence, in.pileup_policy, in.last_minted, in.enabled);
  if (!r) return base::Fail("upsert recurring: %w", r.error());
  return base::Ok();
}

base::Result<record::RecurringEntry> Store::GetRecurring(const base::Context& ctx,
                                                         std::string_view id) {
  auto row = QueryRow(
      ctx, std::string("SELECT ") + std::string(kRecurringColumns) + " FROM recurring WHERE id = ?",
      id);
  // The QueryRow error is wrapped with the id.
  if (!row) return base::Fail("get recurring %q: %w", id, row.error());
  auto e = scanRecurring(*row);
  if (!e) return base::Fail("get recurring %q: %w", id, e.error());
  return e;
}

base::Result<std::vector<record::RecurringEntry>> Store::ListRecurring(const base::Context& ctx) {
  // Rows are ordered by ascending id; one row that fails to scan fails the whole list.
  auto rows = Query(ctx, std::string("SELECT ") + std::string(kRecurringColumns) +
                             " FROM recurring ORDER BY id ASC");
  if (!rows) return base::Fail("list recurring: %w", rows.error());
  std::vector<record::RecurringEntry> out;
  out.reserve(rows->size());
  for (const sqlite::Row& r : *rows) {
    auto e = scanRecurring(r);
    if (!e) return base::Fail("scan recurring: %w", e.error());
    out.push_back(std::move(*e));
  }
  return out;
}

base::Status Store::SetRecurringLastMinted(const base::Context& ctx, std::string_view id,
                                           int64_t ts) {
  auto r = Exec(ctx, "UPDATE recurring SET last_minted = ? WHERE id = ?", ts, id);
  if (!r) return base::Fail("set recurring last_minted: %w", r.error());
  // An update that matches no row returns ErrNoRows, so an unknown id is an error rather than a
  // silent no-op.
  if (r->rows_affected == 0) return base::Fail("set recurring last_minted %q: %w", id, ErrNoRows);
  return base::Ok();
}

base::Result<int64_t> Store::CountTaskInstances(const base::Context& ctx,
                                                std::string_view /*unused*/,
                                                const std::vector<std::string>& statuses) {
  // An empty status list returns 0 without a query, which keeps the paramList precondition.
  if (statuses.empty()) return 0;
  std::vector<sqlite::Arg> args(statuses.begin(), statuses.end());
  // The pattern is a fixed literal, so this counts tasks of every recurring entry whose pipeline
  // starts with "recurring" in any ASCII case; the second parameter is not read.
  const std::string sql =
      "SELECT COUNT(*) FROM tasks WHERE pipeline LIKE 'recurring%' AND status IN " +
      paramList(statuses.size());
  auto row = QueryRowArgs(ctx, sql, sqlite::Args(args.data(), args.size()));
  if (!row) return base::Fail("count task instances: %w", row.error());
  return (*row)[0].AsInt();
}

base::Result<int64_t> Store::CountRecurringInstances(const base::Context& ctx, std::string_view id,
                                                     const std::vector<std::string>& statuses) {
  if (statuses.empty()) return 0;
  const std::string pattern = instancePattern(id);
  std::vector<sqlite::Arg> args;
  args.reserve(statuses.size() + 1);
  // The pattern is bound first because its "?" comes before the IN list. For example, an id with
  // two statuses gives three arguments and SQL ending in "IN (?, ?)".
  args.emplace_back(pattern);
  args.insert(args.end(), statuses.begin(), statuses.end());
  const std::string sql =
      "SELECT COUNT(*) FROM tasks WHERE pipeline LIKE ? ESCAPE '\\' AND status IN " +
      paramList(statuses.size());
  auto row = QueryRowArgs(ctx, sql, sqlite::Args(args.data(), args.size()));
  if (!row) return base::Fail("count recurring instances: %w", row.error());
  return (*row)[0].AsInt();
}

base::Status Store::CancelTask(const base::Context& ctx, std::string_view id,
                               std::string_view reason) {
  // A task is cancelled by marking it failed, with the reason in result_ref. A done task is never
  // changed, and a NULL status counts as not done through IFNULL. An unknown or already-done id
  // gives ErrNoRows and no event. The event is appended only after the update, and its status is
  // what the caller gets.
  auto r = Exec(ctx,
                "UPDATE tasks SET status = 'failed', result_ref = ?, updated = ? "
                "WHERE id = ? AND IFNULL(status, '') != 'done'",
                reason, unixNow(), id);
  if (!r) return base::Fail("cancel task: %w", r.error());
  if (r->rows_affected == 0) return base::Fail("cancel task %q: %w", id, ErrNoRows);
  return AppendEvent(ctx, record::kEventTaskCancelled, id, "", reason);
}

base::Result<std::vector<record::Task>> Store::ListUnfinishedRecurringInstances(
    const base::Context& ctx, std::string_view id) {
  // Unfinished means one of four statuses, so done and failed tasks, cancelled ones included, are
  // left out. Without ORDER BY the rows come in no set order.
  auto rows = Query(ctx,
                    std::string("SELECT ") + kTaskColumns +
                        " FROM tasks WHERE pipeline LIKE ? ESCAPE '\\' "
                        "AND status IN ('queued', 'claimed', 'in_progress', 'blocked')",
                    instancePattern(id));
  if (!rows) return base::Fail("list unfinished recurring instances: %w", rows.error());
  std::vector<record::Task> out;
  out.reserve(rows->size());
  for (const sqlite::Row& r : *rows) {
    auto t = scanTask(r);
    if (!t) return base::Fail("scan task: %w", t.error());
    out.push_back(std::move(*t));
  }
  return out;
}

}  // namespace kelvo::store
