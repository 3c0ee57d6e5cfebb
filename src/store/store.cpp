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
  ConnLease(ConnGate* gate, sqlite::Conn* conn, const base::Context& ctx)
      : gate_(gate), conn_(conn), ctx_(ctx) {
    interrupt_ = ctx_.OnDone([conn] { conn->Interrupt(); });
  }
  ConnLease(ConnLease&& other) noexcept
      : gate_(std::exchange(other.gate_, nullptr)),
        conn_(other.conn_),
        ctx_(other.ctx_),
        interrupt_(std::move(other.interrupt_)) {}
  ConnLease& operator=(ConnLease&&) = delete;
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

}  // namespace

struct Tx::Lease {
  ConnLease conn;
  std::optional<sqlite::Transaction> txn;
};

Tx::Tx(std::unique_ptr<Lease> lease) : lease_(std::move(lease)) {}
Tx::Tx(Tx&&) noexcept = default;

Tx::~Tx() {
  if (lease_ == nullptr) return;
  lease_->conn.DropInterrupt();
  lease_->txn.reset();  // rolls back unless committed
}

base::Status Tx::Commit() {
  if (lease_ == nullptr || !lease_->txn) {
    return base::Unexpected(
        base::Error("sql: transaction has already been committed or rolled back"));
  }
  base::Status st = lease_->txn->Commit();
  lease_.reset();
  return st;
}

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

std::unique_ptr<Store> NewStore(std::unique_ptr<sqlite::Conn> db, const base::Clock* clock) {
  return std::unique_ptr<Store>(new Store(std::move(db), clock));
}

base::Result<std::unique_ptr<Store>> Open(std::string_view path, const base::Clock* clock) {
  auto db = OpenDatabase(path);
  if (!db) return base::Unexpected(db.error());
  return NewStore(std::move(*db), clock);
}

Store::Store(std::unique_ptr<sqlite::Conn> db, const base::Clock* clock)
    : db_(std::move(db)), clock_(clock != nullptr ? clock : &base::SystemClock()) {}

Store::~Store() { (void)Close(); }

base::Status Store::Close() {
  if (db_ == nullptr) return base::Ok();
  gate_.AcquireNoContext();
  base::Status st = db_->Close();
  gate_.Release();
  return st;
}

base::Status Store::SetBlobDir(std::string dir) {
  blob_dir_ = std::move(dir);
  std::error_code ec;
  std::filesystem::create_directories(blob_dir_, ec);
  if (ec) return base::Fail("mkdir %s: %s", blob_dir_, ec.message());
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

base::Result<sqlite::ExecResult> Store::ExecArgs(const base::Context& ctx,
                                                 std::string_view sql, sqlite::Args args) {
  auto lease = Lease(gate_, db_.get(), ctx);
  if (!lease) return base::Unexpected(lease.error());
  return Checked(*lease, lease->conn().Exec(sql, args));
}

base::Result<std::vector<sqlite::Row>> Store::QueryArgs(const base::Context& ctx,
                                                        std::string_view sql,
                                                        sqlite::Args args) {
  auto lease = Lease(gate_, db_.get(), ctx);
  if (!lease) return base::Unexpected(lease.error());
  return Checked(*lease, lease->conn().Query(sql, args));
}

base::Result<sqlite::Row> Store::QueryRowArgs(const base::Context& ctx, std::string_view sql,
                                              sqlite::Args args) {
  auto lease = Lease(gate_, db_.get(), ctx);
  if (!lease) return base::Unexpected(lease.error());
  return Checked(*lease, lease->conn().QueryRow(sql, args));
}

base::Result<Tx> Store::BeginTx(const base::Context& ctx) {
  auto lease = Lease(gate_, db_.get(), ctx);
  if (!lease) return base::Unexpected(lease.error());
  auto txn = sqlite::Transaction::Begin(&lease->conn());
  if (!txn) return base::Unexpected(lease->Failure(txn.error()));
  auto held = std::make_unique<Tx::Lease>(Tx::Lease{std::move(*lease), std::nullopt});
  held->txn.emplace(std::move(*txn));
  return Tx(std::move(held));
}

base::Status Store::WithTx(const base::Context& ctx,
                           const std::function<base::Status(Tx&)>& fn) {
  auto tx = BeginTx(ctx);
  if (!tx) return base::Unexpected(tx.error());
  if (auto st = fn(*tx); !st) return st;  // ~Tx rolls back
  return tx->Commit();
}

}  // namespace kelvo::store
