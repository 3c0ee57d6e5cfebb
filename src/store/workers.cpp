// The registry of workers and model endpoints.

#include <utility>

#include "base/format.h"
#include "store/store.h"

namespace kelvo::store {

namespace {

// ScanWorker reads these columns by position, so any change to this list must be matched there.
// COALESCE turns a NULL pipelines column into an empty JSON list, so such rows scan as an empty
// list rather than failing.
constexpr char kWorkerColumns[] =
    "id, name, capabilities, COALESCE(pipelines,'[]'), status, last_heartbeat, metadata, "
    "max_tier";

// ScanEndpoint reads these by position, and the insert in AddEndpoint binds its ten placeholders
// in this same order.
constexpr char kEndpointColumns[] =
    "id, provider, address, model, cost_in_per_mtok, cost_out_per_mtok, capability_tier, "
    "context, machine, available";

// Expects a row selected with kWorkerColumns. The three JSON columns go through Scan, and the
// first one that fails to parse becomes the returned error; the other columns are read directly,
// and max_tier is narrowed to int.
base::Result<record::Worker> ScanWorker(const sqlite::Row& r) {
  record::Worker w;
  w.id = r[0].AsText();
  w.name = r[1].AsText();
  if (auto st = Scan(r[2], &w.capabilities); !st) return base::Unexpected(st.error());
  if (auto st = Scan(r[3], &w.pipelines); !st) return base::Unexpected(st.error());
  w.status = r[4].AsText();
  w.last_heartbeat = r[5].AsInt();
  if (auto st = Scan(r[6], &w.metadata); !st) return base::Unexpected(st.error());
  w.max_tier = static_cast<int>(r[7].AsInt());
  return w;
}

// With no JSON columns nothing here can fail, so it returns the endpoint itself rather than a
// Result.
record::Endpoint ScanEndpoint(const sqlite::Row& r) {
  record::Endpoint e;
  e.id = r[0].AsText();
  e.provider = r[1].AsText();
  e.address = r[2].AsText();
  e.model = r[3].AsText();
  e.cost_in_per_mtok = r[4].AsFloat();
  e.cost_out_per_mtok = r[5].AsFloat();
  e.capability_tier = static_cast<int>(r[6].AsInt());
  e.context = static_cast<int>(r[7].AsInt());
  e.machine = r[8].AsText();
  e.available = r[9].AsBool();
  return e;
}

}  // namespace

// Registers by name. A name already stored keeps its row id, metadata and max_tier and gets new
// capabilities, a new scope, status 'idle' and a fresh heartbeat. An unknown name gets a new row
// and a worker.registered event. On re-registration the returned record still holds the empty
// metadata and default max_tier built here, not the stored values.
base::Result<record::Worker> Store::RegisterWorkerScoped(const base::Context& ctx,
                                                         std::string_view name,
                                                         const StrList& capabilities,
                                                         const StrList& pipelines) {
  record::Worker w;
  w.id = genID();
  w.name = std::string(name);
  w.capabilities = capabilities;
  w.pipelines = pipelines;
  w.status = "idle";
  w.last_heartbeat = unixNow();
  w.metadata = JSONMap::Empty();
  // Serialized once up front because the update branch and the insert branch both bind these
  // strings.
  const std::string caps = Value(capabilities);
  const std::string scope = Value(pipelines);

  // The look-up and the write share one immediate transaction, so two
  // first registrations of one name cannot both miss and insert.
  auto tx = BeginTx(ctx);
  if (!tx) return base::Fail("lookup worker %q: %w", name, tx.error());
  auto found = tx->QueryRow("SELECT id FROM workers WHERE name = ? LIMIT 1", name);
  // A not-found result is the ordinary first-registration case; any other query error stops the
  // call.
  if (!found && !IsNotFound(found.error())) {
    return base::Fail("lookup worker %q: %w", name, found.error());
  }
  if (found) {
    // Reuses the stored id so references to this worker stay valid across restarts.
    w.id = (*found)[0].AsText();
    auto r = tx->Exec(
        "UPDATE workers SET capabilities = ?, pipelines = ?, status = 'idle', "
        "last_heartbeat = ? WHERE id = ?",
        caps, scope, w.last_heartbeat, w.id);
    if (!r) return base::Fail("re-register worker: %w", r.error());
    if (auto st = tx->Commit(); !st) return base::Fail("re-register worker: %w", st.error());
    return w;
  }
  // max_tier is not in the column list, so a new row takes the table's default for it.
  auto r = tx->Exec(
      "INSERT INTO workers (id, name, capabilities, pipelines, status, last_heartbeat, "
      "metadata) VALUES (?, ?, ?, ?, ?, ?, ?)",
      w.id, w.name, caps, scope, w.status, w.last_heartbeat, Value(w.metadata));
  if (!r) return base::Fail("register worker: %w", r.error());
  if (auto st = tx->Commit(); !st) return base::Fail("register worker: %w", st.error());
  // The event is written after the commit, so if this append fails the caller gets an error even
  // though the worker row is already stored.
  if (auto st = AppendEvent(ctx, record::kEventWorkerRegistered, "", w.id, w.name); !st) {
    return base::Unexpected(st.error());
  }
  return w;
}

// Passes an empty scope, so re-registering through this call clears any pipelines an earlier
// scoped registration set.
base::Result<record::Worker> Store::RegisterWorker(const base::Context& ctx,
                                                   std::string_view name,
                                                   const StrList& capabilities) {
  return RegisterWorkerScoped(ctx, name, capabilities, StrList());
}

// When expected_name is non-empty, the row's name is read first and must match it: an unknown id
// returns the not-found error from QueryRow, and a different name returns ErrWorkerNameMismatch
// without changing anything. A max_tier that is present, including 0, overwrites the stored tier,
// while nullopt leaves it as it is. The event carries the new status as its data.
base::Status Store::Heartbeat(const base::Context& ctx, std::string_view worker_id,
                              std::string_view status, std::optional<int> max_tier,
                              std::string_view expected_name) {
  if (!expected_name.empty()) {
    auto row = QueryRow(ctx, "SELECT name FROM workers WHERE id = ?", worker_id);
    if (!row) return base::Fail("heartbeat %q: %w", worker_id, row.error());
    const std::string& stored = (*row)[0].AsText();
    if (stored != expected_name) {
      return base::Fail("%w (configured id=%s, row name=%q, expected=%q)",
                        record::ErrWorkerNameMismatch, worker_id, stored, expected_name);
    }
  }
  const int64_t now = unixNow();
  auto r = max_tier
               ? Exec(ctx,
                      "UPDATE workers SET status = ?, last_heartbeat = ?, max_tier = ? "
                      "WHERE id = ?",
                      status, now, *max_tier, worker_id)
               : Exec(ctx, "UPDATE workers SET status = ?, last_heartbeat = ? WHERE id = ?",
                      status, now, worker_id);
  if (!r) return base::Fail("heartbeat: %w", r.error());
  // An unknown id updates nothing; this line turns that case into a not-found error instead of a
  // silent success.
  if (r->rows_affected == 0) return base::Fail("heartbeat %q: %w", worker_id, ErrNoRows);
  return AppendEvent(ctx, record::kEventWorkerHeartbeat, "", worker_id, status);
}

base::Result<std::vector<record::Worker>> Store::ListWorkers(const base::Context& ctx) {
  return listWorkersWithPresence(ctx, [this] { return unixNow(); });
}

// Works out presence only in the returned copies; the status column itself is never rewritten. A
// TTL of zero or less turns the check off. Otherwise a worker never heard from (heartbeat 0) is
// offline, as is one whose heartbeat is more than ttl seconds old. With ttl 300 and now
// 1700000000, a heartbeat at 1699999700 is 300 s old and stays live, while 1699999699 is 301 s old
// and reads offline. now_unix is passed in so the clock can be supplied by the caller.
base::Result<std::vector<record::Worker>> Store::listWorkersWithPresence(
    const base::Context& ctx, const std::function<int64_t()>& now_unix) {
  auto stale = WorkerStaleTTL(ctx);
  if (!stale) return base::Fail("worker stale TTL: %w", stale.error());
  const int64_t ttl = stale->count();
  const int64_t now = now_unix();
  auto rows = Query(ctx, base::Sprintf("SELECT %s FROM workers ORDER BY name", kWorkerColumns));
  if (!rows) return base::Fail("list workers: %w", rows.error());
  std::vector<record::Worker> out;
  out.reserve(rows->size());
  for (const sqlite::Row& r : *rows) {
    auto w = ScanWorker(r);
    if (!w) return base::Fail("scan worker: %w", w.error());
    // A negative last_heartbeat matches neither branch, so such a row keeps its stored status.
    if (ttl > 0 && (w->last_heartbeat == 0 ||
                    (w->last_heartbeat > 0 && now - w->last_heartbeat > ttl))) {
      w->status = "offline";
    }
    out.push_back(std::move(*w));
  }
  return out;
}

base::Result<record::Worker> Store::GetWorker(const base::Context& ctx, std::string_view id) {
  auto row =
      QueryRow(ctx, base::Sprintf("SELECT %s FROM workers WHERE id = ?", kWorkerColumns), id);
  if (!row) return base::Fail("get worker %q: %w", id, row.error());
  auto w = ScanWorker(*row);
  if (!w) return base::Fail("get worker %q: %w", id, w.error());
  return w;
}

// A missing name is not an error here: it gives an empty optional, so callers can tell "absent"
// apart from a failed query.
base::Result<std::optional<record::Worker>> Store::GetWorkerByName(const base::Context& ctx,
                                                                   std::string_view name) {
  auto row = QueryRow(
      ctx, base::Sprintf("SELECT %s FROM workers WHERE name = ? LIMIT 1", kWorkerColumns), name);
  if (!row) {
    if (IsNotFound(row.error())) return std::optional<record::Worker>();
    return base::Fail("get worker by name %q: %w", name, row.error());
  }
  auto w = ScanWorker(*row);
  if (!w) return base::Fail("get worker by name %q: %w", name, w.error());
  return std::optional<record::Worker>(std::move(*w));
}

int Store::WorkerMaxTier(const base::Context& ctx, std::string_view name) {
  auto row = QueryRow(ctx, "SELECT max_tier FROM workers WHERE name = ? LIMIT 1", name);
  // Any failure, a missing name included, returns 0, which cannot be told apart from a stored tier
  // of 0.
  if (!row) return 0;
  return static_cast<int>((*row)[0].AsInt());
}

// Replaces the whole metadata map rather than merging into it, and appends an event with empty
// data. An unknown id returns not-found and appends no event.
base::Status Store::SetWorkerMetadata(const base::Context& ctx, std::string_view worker_id,
                                      const JSONMap& metadata) {
  auto r = Exec(ctx, "UPDATE workers SET metadata = ? WHERE id = ?", Value(metadata), worker_id);
  if (!r) return base::Fail("set worker metadata: %w", r.error());
  if (r->rows_affected == 0) {
    return base::Fail("set worker metadata %q: %w", worker_id, ErrNoRows);
  }
  return AppendEvent(ctx, record::kEventWorkerMetadata, "", worker_id, "");
}

// Removes only the workers row and appends no event; endpoints rows are left as they are.
base::Status Store::DeleteWorker(const base::Context& ctx, std::string_view worker_id) {
  auto r = Exec(ctx, "DELETE FROM workers WHERE id = ?", worker_id);
  if (!r) return base::Fail("delete worker: %w", r.error());
  if (r->rows_affected == 0) return base::Fail("delete worker %q: %w", worker_id, ErrNoRows);
  return base::Ok();
}

// An endpoint's identity is its provider, address, model and machine, compared with SQL equality.
// When all four match a stored row, that row's costs, tier, context and availability are
// overwritten and its existing id is returned, whatever e.id holds. Otherwise e.id, or a generated
// id when it is empty, becomes the new row's id; an id another row already uses makes the insert
// fail with "add endpoint:". No event is appended.
base::Result<std::string> Store::AddEndpoint(const base::Context& ctx,
                                             const record::Endpoint& e) {
  // One immediate transaction, so two first registrations of one four-tuple
  // leave one row.
  auto tx = BeginTx(ctx);
  if (!tx) {
    return base::Fail("lookup endpoint %s/%s/%s: %w", e.provider, e.address, e.model,
                      tx.error());
  }
  auto found = tx->QueryRow(
      "SELECT id FROM endpoints WHERE provider = ? AND address = ? AND model = ? AND "
      "machine = ? LIMIT 1",
      e.provider, e.address, e.model, e.machine);
  if (!found && !IsNotFound(found.error())) {
    return base::Fail("lookup endpoint %s/%s/%s: %w", e.provider, e.address, e.model,
                      found.error());
  }
  if (found) {
    std::string id = (*found)[0].AsText();
    auto r = tx->Exec(
        "UPDATE endpoints SET cost_in_per_mtok = ?, cost_out_per_mtok = ?, "
        "capability_tier = ?, context = ?, machine = ?, available = ? WHERE id = ?",
        e.cost_in_per_mtok, e.cost_out_per_mtok, e.capability_tier, e.context, e.machine,
        e.available, id);
    if (!r) return base::Fail("re-register endpoint: %w", r.error());
    if (auto st = tx->Commit(); !st) return base::Fail("re-register endpoint: %w", st.error());
    return id;
  }
  // A caller-chosen id is used only here, when a new row is created.
  std::string id = e.id.empty() ? genID() : e.id;
  auto r = tx->Exec(base::Sprintf("INSERT INTO endpoints (%s) VALUES (?, ?, ?, ?, ?, ?, ?, ?, "
                                  "?, ?)",
                                  kEndpointColumns),
                    id, e.provider, e.address, e.model, e.cost_in_per_mtok,
                    e.cost_out_per_mtok, e.capability_tier, e.context, e.machine, e.available);
  if (!r) return base::Fail("add endpoint: %w", r.error());
  if (auto st = tx->Commit(); !st) return base::Fail("add endpoint: %w", st.error());
  return id;
}

base::Status Store::DeleteEndpoint(const base::Context& ctx, std::string_view id) {
  auto r = Exec(ctx, "DELETE FROM endpoints WHERE id = ?", id);
  if (!r) return base::Fail("delete endpoint: %w", r.error());
  if (r->rows_affected == 0) return base::Fail("delete endpoint %q: %w", id, ErrNoRows);
  return base::Ok();
}

// Does not check rows affected, so an unknown id succeeds without changing anything.
base::Status Store::SetEndpointAvailable(const base::Context& ctx, std::string_view id,
                                         bool available) {
  auto r = Exec(ctx, "UPDATE endpoints SET available = ? WHERE id = ?", available, id);
  if (!r) return base::Fail("set endpoint available: %w", r.error());
  return base::Ok();
}

// Rows come back sorted by id, which makes the order stable from one call to the next.
base::Result<std::vector<record::Endpoint>> Store::ListEndpoints(const base::Context& ctx) {
  auto rows = Query(ctx, base::Sprintf("SELECT %s FROM endpoints ORDER BY id", kEndpointColumns));
  if (!rows) return base::Fail("list endpoints: %w", rows.error());
  std::vector<record::Endpoint> out;
  out.reserve(rows->size());
  for (const sqlite::Row& r : *rows) out.push_back(ScanEndpoint(r));
  return out;
}

// Returns the available endpoints whose tier is at least min_tier, cheapest output cost first,
// with ties broken by id. For example, with min_tier 45 and available rows e3 (tier 90, cost 1),
// e0 (90, cost 5), e2 (45, cost 5) and e1 (20, cost 0), the result is e3, e0, e2; e1 is left out.
base::Result<std::vector<record::Endpoint>> Store::PickEndpoints(const base::Context& ctx,
                                                                 int min_tier) {
  auto rows = Query(ctx,
                    base::Sprintf("SELECT %s FROM endpoints WHERE available = 1 AND "
                                  "capability_tier >= ? ORDER BY cost_out_per_mtok ASC, id ASC",
                                  kEndpointColumns),
                    min_tier);
  if (!rows) return base::Fail("pick endpoints (minTier %d): %w", min_tier, rows.error());
  std::vector<record::Endpoint> out;
  out.reserve(rows->size());
  for (const sqlite::Row& r : *rows) out.push_back(ScanEndpoint(r));
  return out;
}

// Takes the first entry of PickEndpoints' ordering; an empty list becomes ErrNoRows, so callers
// can check for it with IsNotFound.
base::Result<record::Endpoint> Store::PickEndpoint(const base::Context& ctx, int min_tier) {
  auto list = PickEndpoints(ctx, min_tier);
  if (!list) return base::Unexpected(list.error());
  if (list->empty()) return base::Fail("pick endpoint (minTier %d): %w", min_tier, ErrNoRows);
  return std::move(list->front());
}

}  // namespace kelvo::store
