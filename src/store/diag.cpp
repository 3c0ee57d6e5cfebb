// The diagnostic log: append-only metadata rows for debugging failures.

#include <string>
#include <vector>

#include "base/format.h"
#include "store/store.h"

namespace kelvo::store {

namespace {

// Row cap for ListDiag when filter.limit is zero or negative; a positive limit is used as given
// with no upper bound, so a limit of 1000 returns every row of a 205-row log.
constexpr int64_t kDefaultDiagLimit = 200;

}  // namespace

// Writes one row, filling a zero ts from the store clock via unixNow and an empty level with
// "info"; detail goes through record::ScrubDetail first. entry.id is not bound, so the stored id
// comes from the table, and the other fields, negative durations included, are stored as sent.
base::Status Store::AppendDiag(const base::Context& ctx, const record::DiagEntry& entry) {
  const int64_t ts = entry.ts == 0 ? unixNow() : entry.ts;
  const std::string level = entry.level.empty() ? "info" : entry.level;
  const std::string detail = record::ScrubDetail(entry.detail);
  auto r = Exec(ctx,
                "INSERT INTO diag_log (ts, level, component, event, task_id, task_type, project, "
                "worker, model, stage, dur_ms, tokens_in, tokens_out, err_class, detail) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                ts, level, entry.component, entry.event, entry.task_id, entry.task_type,
                entry.project, entry.worker, entry.model, entry.stage, entry.dur_ms,
                entry.tokens_in, entry.tokens_out, entry.err_class, detail);
  // Error text is "append diag: " followed by the underlying error, e.g. "append diag: sql:
  // database is closed".
  if (!r) return base::Fail("append diag: %w", r.error());
  return base::Ok();
}

base::Result<std::vector<record::DiagEntry>> Store::ListDiag(const base::Context& ctx,
                                                             const record::DiagFilter& filter) {
  // "WHERE 1=1" lets each optional filter below append " AND ..." without tracking whether it is
  // the first condition.
  std::string sql =
      "SELECT id, ts, level, component, event, task_id, task_type, project, worker, model, "
      "stage, dur_ms, tokens_in, tokens_out, err_class, detail FROM diag_log WHERE 1=1";
  // Filter values go into args as bound parameters, never into the SQL text, so a level such as "'
  // OR 1=1 --" simply matches no row.
  std::vector<sqlite::Arg> args;
  if (!filter.level.empty()) {
    sql += " AND level = ?";
    args.emplace_back(filter.level);
  }
  if (!filter.task_id.empty()) {
    sql += " AND task_id = ?";
    args.emplace_back(filter.task_id);
  }
  // A since of zero or less adds no time condition, so -1 behaves like 0.
  if (filter.since > 0) {
    sql += " AND ts >= ?";
    args.emplace_back(filter.since);
  }
  // Ordered by id, not ts: a row appended last with ts 50 still comes before rows with ts 300.
  sql += " ORDER BY id DESC LIMIT ?";
  args.emplace_back(filter.limit > 0 ? filter.limit : kDefaultDiagLimit);

  auto rows = QueryArgs(ctx, sql, args);
  if (!rows) return base::Fail("list diag: %w", rows.error());
  std::vector<record::DiagEntry> out;
  out.reserve(rows->size());
  // Columns are read by position, so these indices must follow the SELECT list above.
  for (const sqlite::Row& r : *rows) {
    record::DiagEntry e;
    e.id = r[0].AsInt();
    e.ts = r[1].AsInt();
    e.level = r[2].AsText();
    e.component = r[3].AsText();
    e.event = r[4].AsText();
    e.task_id = r[5].AsText();
    e.task_type = r[6].AsText();
    e.project = r[7].AsText();
    e.worker = r[8].AsText();
    e.model = r[9].AsText();
    e.stage = r[10].AsText();
    e.dur_ms = r[11].AsInt();
    e.tokens_in = r[12].AsInt();
    e.tokens_out = r[13].AsInt();
    e.err_class = r[14].AsText();
    e.detail = r[15].AsText();
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace kelvo::store
