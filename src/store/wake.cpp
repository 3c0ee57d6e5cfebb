// The wake log, and the two questions about a role's declared wake policy:
// its trigger classes and whether its scheduled cadence has run out.

#include <vector>

#include "base/format.h"
#include "store/store.h"

namespace kelvo::store {

namespace {

// Rows QueryWakes returns when the filter's limit is zero or negative.
constexpr int64_t kDefaultWakeLimit = 200;

// Expects columns role, ts, decision and detail in that order, as both wake queries select them,
// so a change to either SELECT list must keep this order.
std::vector<record::WakeRecord> scanWakes(const std::vector<sqlite::Row>& rows) {
  std::vector<record::WakeRecord> out;
  out.reserve(rows.size());
  for (const sqlite::Row& r : rows) {
    out.push_back({r[0].AsText(), r[1].AsInt(), r[2].AsText(), r[3].AsText()});
  }
  return out;
}

// Pieces of `s` between every `sep`, empty ones kept.
std::vector<std::string> splitAll(std::string_view s, char sep) {
  std::vector<std::string> out;
  // Each pass emits the piece before the next separator and drops it with the separator; when no
  // separator is left, substr takes the rest and the loop ends. "board+" gives "board" and "",
  // "a++b" gives "a", "" and "b", and an empty input gives one empty piece.
  for (;;) {
    const size_t at = s.find(sep);
    out.emplace_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

}  // namespace

base::Status Store::RecordWake(const base::Context& ctx, std::string_view role,
                               std::string_view decision, std::string_view detail) {
  // The decision is checked before any write, so a refused call leaves wake_log untouched; role
  // and detail may be empty, and the time is taken from unixNow(), never from the caller.
  if (!record::isValidWakeDecision(decision)) {
    return base::Fail("record wake: %w: %q", record::ErrUnrecognisedWakeDecision, decision);
  }
  auto r = Exec(ctx, "INSERT INTO wake_log (role, ts, decision, detail) VALUES (?, ?, ?, ?)", role,
                unixNow(), decision, detail);
  if (!r) return base::Fail("record wake: %w", r.error());
  return base::Ok();
}

base::Result<std::vector<record::WakeRecord>> Store::QueryWakes(const base::Context& ctx,
                                                                const record::WakeFilter& f) {
  // "WHERE 1=1" lets each filter below append its own " AND ..." without tracking whether it is
  // the first.
  std::string sql = "SELECT role, ts, decision, COALESCE(detail, '') FROM wake_log WHERE 1=1";
  std::vector<sqlite::Arg> args;
  if (!f.role.empty()) {
    sql += " AND role = ?";
    args.emplace_back(f.role);
  }
  // A since or until of zero or less means no bound; both bounds are inclusive, so since = until =
  // 200 keeps exactly the rows at 200.
  if (f.since > 0) {
    sql += " AND ts >= ?";
    args.emplace_back(f.since);
  }
  if (f.until > 0) {
    sql += " AND ts <= ?";
    args.emplace_back(f.until);
  }
  // Newest recorded first by id, not by ts, so a row recorded later under a clock set back still
  // comes first.
  sql += " ORDER BY id DESC LIMIT ?";
  args.emplace_back(f.limit > 0 ? f.limit : kDefaultWakeLimit);
  auto rows = QueryArgs(ctx, sql, sqlite::Args(args.data(), args.size()));
  if (!rows) return base::Fail("query wakes: %w", rows.error());
  return scanWakes(*rows);
}

base::Result<std::vector<record::WakeRecord>> Store::RecentWakes(const base::Context& ctx,
                                                                 std::string_view role,
                                                                 int64_t count) {
  // count goes to LIMIT unchanged: SQLite returns no rows for 0 and every row for a negative
  // value.
  auto rows = Query(ctx,
                    "SELECT role, ts, decision, COALESCE(detail, '') FROM wake_log "
                    "WHERE role = ? ORDER BY id DESC LIMIT ?",
                    role, count);
  if (!rows) return base::Fail("recent wakes: %w", rows.error());
  return scanWakes(*rows);
}

base::Result<JSONMap> Store::roleWorkerMetadata(const base::Context& ctx, std::string_view role) {
  // The first worker that declares the role, whatever its liveness.
  auto row = QueryRow(ctx,
                      "SELECT metadata FROM workers "
                      "WHERE JSON_EXTRACT(metadata, '$.role') = ? LIMIT 1",
                      role);
  // A role that no worker declares fails here with the no-rows error wrapped by %w, so callers can
  // still test it with IsNotFound.
  if (!row) return base::Fail("lookup role %q: %w", role, row.error());
  JSONMap meta;
  if (auto st = Scan((*row)[0], &meta); !st) {
    return base::Fail("lookup role %q: %w", role, st.error());
  }
  return meta;
}

base::Result<std::vector<record::TriggerClass>> Store::TriggersForRole(const base::Context& ctx,
                                                                       std::string_view role) {
  auto meta = roleWorkerMetadata(ctx, role);
  if (!meta) return base::Unexpected(meta.error());
  auto it = meta->find("trigger");
  // A missing key and an empty value get the same refusal.
  if (it == meta->end() || it->second.empty()) {
    return base::Fail("role %q declares no trigger class", role);
  }
  // Split keeps empty pieces and duplicates and trims nothing, so "board+board" gives two entries
  // while "board+" and "board+ inbox" fail on the piece "" or " inbox".
  std::vector<record::TriggerClass> out = splitAll(it->second, '+');
  for (const std::string& piece : out) {
    // The first bad piece in order is the one named in the error.
    if (!record::isValidTrigger(piece)) {
      return base::Fail("role %q has unrecognised trigger class %q", role, piece);
    }
  }
  return out;
}

base::Result<bool> Store::DueForScheduledWake(const base::Context& ctx, std::string_view role,
                                              base::SystemTime now) {
  auto meta = roleWorkerMetadata(ctx, role);
  if (!meta) return base::Unexpected(meta.error());
  auto it = meta->find("cadence");
  if (it == meta->end() || it->second.empty()) {
    return base::Fail("role %q declares no cadence in metadata", role);
  }
  const std::string& text = it->second;
  auto cadence = record::ParseWakeCadence(text);
  if (!cadence) {
    return base::Fail("role %q has unparseable cadence %q: %w", role, text, cadence.error());
  }
  // A cadence that parses but is zero or negative is refused rather than compared.
  if (cadence->count() <= 0) return base::Fail("role %q has non-positive cadence %q", role, text);
  // Only the role's newest recorded wake counts, found by id through RecentWakes with a count of
  // 1.
  auto last = RecentWakes(ctx, role, 1);
  if (!last) return base::Fail("recent wakes for role %q: %w", role, last.error());
  // A role never woken is due at once. Otherwise it is due once the elapsed time reaches the
  // cadence: with 10m and a wake at t, t+10m is due and t+10m-1ms is not.
  if (last->empty()) return true;
  // Any decision restarts the wait: a skipped or failed wake counts too.
  return now - base::FromUnix(last->front().ts) >= *cadence;
}

}  // namespace kelvo::store
