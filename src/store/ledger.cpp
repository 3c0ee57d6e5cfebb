// The token-and-cost ledger: one row per piece of work a runner or the
// chat gateway booked.

#include "base/format.h"
#include "store/store.h"

namespace kelvo::store {

namespace {

// The thirteen columns in record order; NULL texts read as "", NULL
// numbers as 0, a NULL `local` as absent.
record::LedgerEntry scanLedger(const sqlite::Row& r) {
  // The indexes follow the SELECT list in LedgerForTask; a change to one needs the same change to
  // the other.
  record::LedgerEntry e;
  e.id = r[0].AsInt();
  e.task_id = r[1].AsText();
  e.endpoint_id = r[2].AsText();
  e.stage = r[3].AsText();
  e.tokens_in = r[4].AsInt();
  e.tokens_out = r[5].AsInt();
  e.cache_read_tokens = r[6].AsInt();
  e.cache_write_tokens = r[7].AsInt();
  e.model = r[8].AsText();
  e.cost = r[9].AsFloat();
  e.frontier_equiv_cost = r[10].AsFloat();
  e.ts = r[11].AsInt();
  if (!r[12].IsNull()) e.local = r[12].AsBool();
  return e;
}

}  // namespace

base::Status Store::AddLedger(const base::Context& ctx, const record::LedgerEntry& e) {
  // A ts of 0 means unset and is stamped with the current time; any other value is stored as
  // given.
  const int64_t ts = e.ts == 0 ? unixNow() : e.ts;
  // Twelve placeholders for twelve columns; id is not supplied and is left to the database.
  auto r = Exec(ctx,
                "INSERT INTO ledger (task_id, endpoint_id, stage, tokens_in, tokens_out, "
                "cache_read_tokens, cache_write_tokens, model, cost, frontier_equiv_cost, ts, "
                "local) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                e.task_id, e.endpoint_id, e.stage, e.tokens_in, e.tokens_out,
                e.cache_read_tokens, e.cache_write_tokens, e.model, e.cost,
                e.frontier_equiv_cost, ts, e.local);
  if (!r) return base::Fail("add ledger: %w", r.error());
  return base::Ok();
}

base::Result<std::vector<record::LedgerEntry>> Store::LedgerForTask(const base::Context& ctx,
                                                                    std::string_view task_id) {
  // id breaks ties between entries with the same ts, so the order is stable across calls.
  auto rows = Query(ctx,
                    "SELECT id, task_id, endpoint_id, stage, tokens_in, tokens_out, "
                    "cache_read_tokens, cache_write_tokens, model, cost, frontier_equiv_cost, "
                    "ts, local FROM ledger WHERE task_id = ? ORDER BY ts ASC, id ASC",
                    task_id);
  if (!rows) return base::Fail("list ledger for task %q: %w", task_id, rows.error());
  std::vector<record::LedgerEntry> out;
  // Reserving the row count avoids regrowth while each row is scanned.
  out.reserve(rows->size());
  for (const sqlite::Row& r : *rows) out.push_back(scanLedger(r));
  return out;
}

}  // namespace kelvo::store
