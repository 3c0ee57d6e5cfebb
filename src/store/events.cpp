// The append-only event log behind the coordinator's live event stream.

#include "base/format.h"
#include "store/store.h"

namespace kelvo::store {

namespace {

// Shared by AppendEvent and appendEventTx so both paths write the same columns; ts is bound last
// from unixNow, never from the caller.
constexpr std::string_view kEventInsert =
    "INSERT INTO events (kind, task_id, worker_id, data, ts) VALUES (?, ?, ?, ?, ?)";

}  // namespace

base::Status Store::AppendEvent(const base::Context& ctx, std::string_view kind,
                                std::string_view task_id, std::string_view worker_id,
                                std::string_view data) {
  auto r = Exec(ctx, kEventInsert, kind, task_id, worker_id, data, unixNow());
  if (!r) return base::Fail("append event: %w", r.error());
  return base::Ok();
}

// Same insert as AppendEvent but run through the caller's Tx rather than the store's own Exec,
// with the same "append event" error prefix.
base::Status Store::appendEventTx(Tx& tx, std::string_view kind, std::string_view task_id,
                                  std::string_view worker_id, std::string_view data) {
  auto r = tx.Exec(kEventInsert, kind, task_id, worker_id, data, unixNow());
  if (!r) return base::Fail("append event: %w", r.error());
  return base::Ok();
}

// Returns events with id strictly greater than after_id, oldest first; passing a MaxEventID result
// yields only events appended after that call.
base::Result<std::vector<record::Event>> Store::EventsSince(const base::Context& ctx,
                                                            int64_t after_id) {
  auto rows = Query(ctx,
                    "SELECT id, kind, task_id, worker_id, data, ts FROM events "
                    "WHERE id > ? ORDER BY id ASC",
                    after_id);
  if (!rows) return base::Fail("events since: %w", rows.error());
  std::vector<record::Event> out;
  out.reserve(rows->size());
  for (const sqlite::Row& r : *rows) {
    out.push_back({r[0].AsInt(), r[1].AsText(), r[2].AsText(), r[3].AsText(), r[4].AsText(),
                   r[5].AsInt()});
  }
  return out;
}

base::Result<int64_t> Store::MaxEventID(const base::Context& ctx) {
  // COALESCE turns the NULL MAX of an empty table into 0, so a fresh log reports 0 and
  // EventsSince(0) returns everything.
  auto row = QueryRow(ctx, "SELECT COALESCE(MAX(id), 0) FROM events");
  if (!row) return base::Fail("max event id: %w", row.error());
  return (*row)[0].AsInt();
}

}  // namespace kelvo::store
