/*
 * Runs every Store statement and transaction on its one SQLite connection. A ConnLease, taken
 * through the ConnGate, holds the connection, interrupts its running statement when the caller's
 * context ends, and frees it when destroyed. A single statement goes through statement(): it
 * refuses writes after a failed shared sync, runs, collects the connection's journal commits into
 * a SyncTicket, and frees the connection before waiting on that ticket. A Tx keeps its lease from
 * BeginTx until it commits or rolls back. The constructor chooses between shared journal syncs
 * under synchronous=NORMAL and synchronous=FULL.
 */
#include "store/store.h"

#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "base/crypto.h"
#include "base/format.h"
#include "base/log.h"

namespace kelvo::store {

bool IsNotFound(const base::Error& err) { return base::Is(err, ErrNoRows); }

// A failing random source stops the process through Fatalf, so callers never receive an empty or
// failed id.
std::string genID() {
  auto id = base::RandomHexID();
  if (!id) base::Fatalf("generate id: %v", id.error());
  return *id;
}

namespace {

// The connection held by one caller: released, with its interrupt hook
// removed first, when the lease ends.
class ConnLease {
 public:
  // The OnDone hook interrupts whatever statement runs on the connection once the context ends. It
  // is kept in interrupt_, and replacing that member removes it.
  ConnLease(ConnGate* gate, sqlite::Conn* conn, const base::Context& ctx)
      : gate_(gate), conn_(conn), ctx_(ctx) {
    interrupt_ = ctx_.OnDone([conn] { conn->Interrupt(); });
  }
  // gate_ is taken from the source and left null, so only the moved-to lease releases the gate,
  // and the source's destructor leaves the gate alone.
  ConnLease(ConnLease&& other) noexcept
      : gate_(std::exchange(other.gate_, nullptr)),
        conn_(other.conn_),
        ctx_(other.ctx_),
        interrupt_(std::move(other.interrupt_)) {}
  ConnLease& operator=(ConnLease&&) = delete;
  // The hook goes before the gate is released, so the end of this caller's context can never
  // interrupt a statement of the next holder.
  ~ConnLease() {
    interrupt_ = base::Context::Callback();
    if (gate_ != nullptr) gate_->Release();
  }

  sqlite::Conn& conn() const { return *conn_; }
  // Stops interrupting the connection, so a closing ROLLBACK always runs.
  void DropInterrupt() { interrupt_ = base::Context::Callback(); }
  const base::Context& ctx() const { return ctx_; }

  // A failed statement after the context ended reports the context's error,
  // as the interruption it caused is only a consequence.
  base::Error Failure(base::Error err) const {
    if (auto ctx_err = ctx_.Err()) return *ctx_err;
    return err;
  }

 private:
  ConnGate* gate_;
  sqlite::Conn* conn_;
  base::Context ctx_;
  base::Context::Callback interrupt_;
};

// Acquire waits for the gate and fails when the context ends first. A missing or closed connection
// releases the gate here, since no lease exists yet to do it, and reports sqlite::ErrClosed;
// operations after Close fail this way.
base::Result<ConnLease> Lease(ConnGate& gate, sqlite::Conn* conn, const base::Context& ctx) {
  if (auto st = gate.Acquire(ctx); !st) return base::Unexpected(st.error());
  if (conn == nullptr || conn->closed()) {
    gate.Release();
    return base::Unexpected(sqlite::ErrClosed);
  }
  return ConnLease(&gate, conn, ctx);
}

template <typename T>
base::Result<T> Checked(const ConnLease& lease, base::Result<T> r) {
  if (!r) return base::Unexpected(lease.Failure(r.error()));
  return r;
}

// The outcome of a write, once durable: a statement's result stands only
// after the sync that covers its commit has finished.
template <typename T>
base::Result<T> Durable(base::Result<T> r, const SyncTicket& ticket) {
  if (!r) return r;
  if (auto st = ticket.Wait(); !st) return base::Unexpected(st.error());
  return r;
}

}  // namespace

// Members are destroyed in reverse order, so txn (rolled back if still open) ends before conn
// releases the gate; conn must stay declared first. store is used to collect the commits.
struct Tx::Lease {
  ConnLease conn;
  std::optional<sqlite::Transaction> txn;
  Store* store;
};

base::Status SyncTicket::Wait() const {
  if (sync_ == nullptr) return base::Ok();
  return sync_->Wait(seq_);
}

Tx::Tx(std::unique_ptr<Lease> lease) : lease_(std::move(lease)) {}
Tx::Tx(Tx&&) noexcept = default;

// lease_ is null after a commit or a move. Otherwise the rollback and the collection of commits
// run here, and the gate is released only after them, when lease_ is destroyed with the Tx.
Tx::~Tx() {
  if (lease_ == nullptr) return;
  lease_->conn.DropInterrupt();
  lease_->txn.reset();  // rolls back unless committed
  // A statement that ran in autocommit after SQLite ended the transaction
  // early may have committed: it is synced too, though nobody waits.
  (void)lease_->store->takeCommits(lease_->conn.conn());
}

base::Status Tx::Commit() {
  auto ticket = CommitNoWait();
  if (!ticket) return base::Unexpected(ticket.error());
  return ticket->Wait();
}

// A failed commit may still have left commits behind (see ~Tx), so they are taken either way,
// before the connection is let go. After lease_ is reset, every later call on this Tx fails with
// the "already committed" error.
base::Result<SyncTicket> Tx::CommitNoWait() {
  if (lease_ == nullptr || !lease_->txn) {
    return base::Unexpected(
        base::Error("sql: transaction has already been committed or rolled back"));
  }
  base::Status st = lease_->txn->Commit();
  SyncTicket ticket = lease_->store->takeCommits(lease_->conn.conn());
  lease_.reset();  // the connection is free from here
  if (!st) return base::Unexpected(st.error());
  return ticket;
}

// These statements run without refuseWrite: BeginTx refused the whole transaction after a failed
// sync, and commits are collected at CommitNoWait or ~Tx, not per statement.
base::Result<sqlite::ExecResult> Tx::ExecArgs(std::string_view sql, sqlite::Args args) {
  if (lease_ == nullptr) return base::Unexpected(base::Error("sql: transaction has already been committed or rolled back"));
  return Checked(lease_->conn, lease_->conn.conn().Exec(sql, args));
}

base::Result<std::vector<sqlite::Row>> Tx::QueryArgs(std::string_view sql, sqlite::Args args) {
  if (lease_ == nullptr) return base::Unexpected(base::Error("sql: transaction has already been committed or rolled back"));
  return Checked(lease_->conn, lease_->conn.conn().Query(sql, args));
}

base::Result<sqlite::Row> Tx::QueryRowArgs(std::string_view sql, sqlite::Args args) {
  if (lease_ == nullptr) return base::Unexpected(base::Error("sql: transaction has already been committed or rolled back"));
  return Checked(lease_->conn, lease_->conn.conn().QueryRow(sql, args));
}

std::unique_ptr<Store> NewStore(std::unique_ptr<sqlite::Conn> db, const base::Clock* clock,
                                StoreOptions options) {
  return std::unique_ptr<Store>(new Store(std::move(db), clock, std::move(options)));
}

base::Result<std::unique_ptr<Store>> Open(std::string_view path, const base::Clock* clock,
                                          StoreOptions options) {
  auto db = OpenDatabase(path);
  if (!db) return base::Unexpected(db.error());
  return NewStore(std::move(*db), clock, std::move(options));
}

Store::Store(std::unique_ptr<sqlite::Conn> db, const base::Clock* clock, StoreOptions options)
    : db_(std::move(db)), clock_(clock != nullptr ? clock : &base::SystemClock()) {
  if (db_ == nullptr) return;
  // Built now so the first page or claim does not pay for it; a failure
  // here is tried again by the first read that needs the views.
  if (auto st = syncViews(*db_); !st) base::Logf("store: views not built: %v", st.error());
  // Nothing else holds the connection yet. Whatever fails below leaves
  // every commit syncing itself, which is always safe.
  if (auto st = db_->CountJournalCommits(); !st) {
    base::Logf("store: journal commits not counted: %v", st.error());
  }
  auto mode = db_->QueryRow("PRAGMA journal_mode");
  // Shared syncs sync the write-ahead journal file, so they need write-ahead mode and a journal
  // path. Example: shared_syncs on but journal_mode "delete" leaves `sync` empty and ends in FULL.
  const bool wal = mode && (*mode)[0].AsText() == "wal" && !db_->JournalPath().empty();
  JournalSync::SyncFn sync;
  if (options.shared_syncs && wal) {
    if (options.sync_journal) {
      sync = std::move(options.sync_journal);
    } else if (auto file = OpenFileDataSync(db_->JournalPath()); file) {
      sync = std::move(*file);
    } else {
      base::Logf("store: shared journal syncs off, every commit syncs itself: %v",
                 file.error());
    }
  }
  if (sync) {
    if (auto r = db_->Exec("PRAGMA synchronous=NORMAL"); r) {
      journal_sync_ = std::make_unique<JournalSync>(std::move(sync));
      return;
    } else {
      base::Logf("store: shared journal syncs off, every commit syncs itself: %v", r.error());
    }
  }
  (void)db_->Exec("PRAGMA synchronous=FULL");
}

Store::~Store() { (void)Close(); }

// AcquireNoContext waits, with no deadline, for the statement or transaction in progress to end,
// so the close never cuts one short. Later leases find the connection closed and fail with
// ErrClosed.
base::Status Store::Close() {
  if (db_ == nullptr) return base::Ok();
  gate_.AcquireNoContext();
  base::Status st = db_->Close();
  gate_.Release();
  // Writers still waiting for a sync learn that the store closed, and the
  // sync thread ends.
  if (journal_sync_ != nullptr) journal_sync_->Stop();
  return st;
}

// Commits are counted for journalStats even when they synced themselves. With no commits, or with
// no shared sync, the ticket is the default one and waits for nothing.
SyncTicket Store::takeCommits(sqlite::Conn& conn) {
  const int64_t commits = conn.TakeJournalCommits();
  if (commits == 0) return SyncTicket();
  journal_commits_.fetch_add(commits, std::memory_order_relaxed);
  if (journal_sync_ == nullptr) return SyncTicket();
  return SyncTicket(journal_sync_.get(), journal_sync_->Register());
}

// Only a recorded sync failure refuses anything, and then only writes. A statement the connection
// reports as read-only still runs. The empty text of a transaction, or a text whose check fails,
// is refused with that failure. Example: after a failed sync a SELECT runs, while an UPDATE
// returns the sync's error.
base::Status Store::refuseWrite(sqlite::Conn& conn, std::string_view sql) const {
  if (journal_sync_ == nullptr) return base::Ok();
  std::optional<base::Error> failure = journal_sync_->Failure();
  if (!failure) return base::Ok();
  if (!sql.empty()) {
    auto writes = conn.Writes(sql);
    if (writes && !*writes) return base::Ok();
  }
  return base::Unexpected(*failure);
}

// Without shared syncs each commit synced itself under FULL, so syncs equals commits.
Store::JournalStats Store::journalStats() const {
  JournalStats stats;
  stats.commits = journal_commits_.load(std::memory_order_relaxed);
  stats.syncs = journal_sync_ != nullptr ? journal_sync_->syncs() : stats.commits;
  return stats;
}

base::Status Store::SetBlobDir(std::string dir) {
  blob_dir_ = std::move(dir);
  std::error_code ec;
  std::filesystem::create_directories(blob_dir_, ec);
  if (ec) return base::Fail("mkdir %s: %s", blob_dir_, ec.message());
  // create_directories also succeeds on an existing directory; permissions then replaces that
  // directory's mode with 0755.
  std::filesystem::permissions(
      blob_dir_,
      std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
          std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
          std::filesystem::perms::others_exec,
      ec);
  return base::Ok();
}

void Store::SetSecretKey(std::string key) { secret_key_ = std::move(key); }

int64_t Store::unixNow() const { return clock_->Unix(); }

// One statement: refused after a failed sync when it would write, run on
// the held connection, and, once the connection is free again, made
// durable.
template <typename T>
base::Result<T> Store::statement(const base::Context& ctx, std::string_view sql,
                                 const std::function<base::Result<T>(sqlite::Conn&)>& run) {
  // ticket stays default when leasing or refuseWrite fails, so Durable then has nothing to wait
  // for.
  SyncTicket ticket;
  // The lambda scopes the lease: it is destroyed, freeing the connection for other callers, before
  // Durable blocks on the sync, so writers waiting for a sync do not hold the connection
  // meanwhile.
  base::Result<T> r = [&]() -> base::Result<T> {
    auto lease = Lease(gate_, db_.get(), ctx);
    if (!lease) return base::Unexpected(lease.error());
    if (auto st = refuseWrite(lease->conn(), sql); !st) return base::Unexpected(st.error());
    base::Result<T> out = Checked(*lease, run(lease->conn()));
    // Taken whatever run returned, while the lease still holds the connection.
    ticket = takeCommits(lease->conn());
    return out;
  }();
  return Durable(std::move(r), ticket);
}

base::Result<sqlite::ExecResult> Store::ExecArgs(const base::Context& ctx,
                                                 std::string_view sql, sqlite::Args args) {
  return statement<sqlite::ExecResult>(
      ctx, sql, [&](sqlite::Conn& conn) { return conn.Exec(sql, args); });
}

base::Result<std::vector<sqlite::Row>> Store::QueryArgs(const base::Context& ctx,
                                                        std::string_view sql,
                                                        sqlite::Args args) {
  return statement<std::vector<sqlite::Row>>(
      ctx, sql, [&](sqlite::Conn& conn) { return conn.Query(sql, args); });
}

base::Result<std::vector<sqlite::Row>> Store::QueryViewsArgs(const base::Context& ctx,
                                                             std::string_view sql,
                                                             sqlite::Args args) {
  return statement<std::vector<sqlite::Row>>(
      ctx, sql, [&](sqlite::Conn& conn) -> base::Result<std::vector<sqlite::Row>> {
        // The views are synced under the same lease as the query, so no other caller of this Store
        // can write between the rebuild and the read.
        if (auto st = syncViews(conn); !st) return base::Unexpected(st.error());
        return conn.Query(sql, args);
      });
}

base::Result<sqlite::Row> Store::QueryRowArgs(const base::Context& ctx, std::string_view sql,
                                              sqlite::Args args) {
  return statement<sqlite::Row>(ctx, sql,
                                [&](sqlite::Conn& conn) { return conn.QueryRow(sql, args); });
}

base::Result<Tx> Store::BeginTx(const base::Context& ctx) {
  auto lease = Lease(gate_, db_.get(), ctx);
  if (!lease) return base::Unexpected(lease.error());
  // What a transaction will write is unknown at begin, so the empty text makes any recorded sync
  // failure refuse it. A failed begin drops the lease on return and so frees the gate.
  if (auto st = refuseWrite(lease->conn(), ""); !st) return base::Unexpected(st.error());
  auto txn = sqlite::Transaction::Begin(&lease->conn());
  if (!txn) return base::Unexpected(lease->Failure(txn.error()));
  auto held = std::make_unique<Tx::Lease>(Tx::Lease{std::move(*lease), std::nullopt, this});
  held->txn.emplace(std::move(*txn));
  return Tx(std::move(held));
}

base::Status Store::WithTx(const base::Context& ctx,
                           const std::function<base::Status(Tx&)>& fn) {
  auto tx = BeginTx(ctx);
  if (!tx) return base::Unexpected(tx.error());
  if (auto st = fn(*tx); !st) return st;  // ~Tx rolls back
  // Commit waits for the sync, so WithTx returns only once fn's writes are durable or the sync has
  // failed.
  return tx->Commit();
}

}  // namespace kelvo::store
