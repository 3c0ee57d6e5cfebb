// The coordinator's store: one SQLite database file per tenant behind one
// Store, shared by every request handler and background loop.
//
// One connection serves the whole file. It is held for one statement at a
// time, or for one transaction from begin to end; a statement reads its
// whole result set before the connection is free again. Other callers wait
// for it and give up when their context ends (with the context's error). A
// caller whose context ends while it holds the connection has its running
// statement interrupted.
//
// Two locks of the store's own order operations that must not interleave
// with themselves: claim_mu_ for the whole of ClaimNext and audit_mu_ from
// reading the newest audit hash to inserting the next row. Every other
// contended change is one statement guarded by a condition on the row.
//
// Rules for the operations (one concern file each, *.cpp beside this one):
//   - every operation that reaches the database takes a Context first and
//     returns Result/Status (a few lookups that return 0/false say so);
//   - every value is a bound parameter; a statement text is assembled only
//     from fixed table names, column names and filter phrases;
//   - never hold the connection (a Tx) while hashing, sleeping, doing file
//     I/O or calling out: compute first, then write;
//   - error texts are lower case, "<operation> [<key>]: %w".
//
// Thread-safe.
#ifndef KELVO_STORE_STORE_H_
#define KELVO_STORE_STORE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "record/account.h"
#include "record/audit.h"
#include "record/model_capability.h"
#include "record/strlist.h"
#include "store/codec.h"
#include "store/conn_gate.h"
#include "store/sqlite.h"

namespace kelvo::store {

using record::JSONMap;
using record::StrList;
// The error of a read by id that found no row, or of a guarded update that
// changed nothing: "sql: no rows in result set". Test with IsNotFound.
using sqlite::ErrNoRows;

// True when `err` is, or wraps, ErrNoRows.
bool IsNotFound(const base::Error& err);

// A new identifier: 16 lower-case hexadecimal characters from 8 bytes of
// the system's cryptographic random source. A failing source ends the
// process ("generate id: %v").
std::string genID();

class Store;

// Opens the database file at `path` (created when missing, in an existing
// directory), applies the schema and every upgrade inside one immediate
// transaction, and returns the bare connection. A failure leaves the file
// as it was, but for the journal mode (write-ahead). Errors name the step:
//   set busy_timeout: unable to open database file
//   migrate github_config -> forge_config: <cause>
base::Result<std::unique_ptr<sqlite::Conn>> OpenDatabase(std::string_view path);

// A Store around an opened connection, with no blob directory and no key.
// `clock` stamps rows (SystemClock() when null) and must outlive the store.
std::unique_ptr<Store> NewStore(std::unique_ptr<sqlite::Conn> db,
                                const base::Clock* clock = nullptr);

// OpenDatabase followed by NewStore.
base::Result<std::unique_ptr<Store>> Open(std::string_view path,
                                          const base::Clock* clock = nullptr);

// A transaction in progress: the statements of one operation that must
// stand or fall together. Made by Store::BeginTx or Store::WithTx; holds the
// connection until it is committed or destroyed (which rolls it back).
// Used by one thread.
class Tx {
 public:
  Tx(Tx&&) noexcept;
  Tx& operator=(Tx&&) = delete;
  ~Tx();

  template <typename... A>
  base::Result<sqlite::ExecResult> Exec(std::string_view sql, const A&... args) {
    const sqlite::Arg list[] = {sqlite::Arg(args)..., sqlite::Arg(nullptr)};
    return ExecArgs(sql, sqlite::Args(list, sizeof...(A)));
  }
  template <typename... A>
  base::Result<std::vector<sqlite::Row>> Query(std::string_view sql, const A&... args) {
    const sqlite::Arg list[] = {sqlite::Arg(args)..., sqlite::Arg(nullptr)};
    return QueryArgs(sql, sqlite::Args(list, sizeof...(A)));
  }
  // The first row, or ErrNoRows.
  template <typename... A>
  base::Result<sqlite::Row> QueryRow(std::string_view sql, const A&... args) {
    const sqlite::Arg list[] = {sqlite::Arg(args)..., sqlite::Arg(nullptr)};
    return QueryRowArgs(sql, sqlite::Args(list, sizeof...(A)));
  }

  // Commits and frees the connection. On failure the work is rolled back.
  base::Status Commit();

 private:
  friend class Store;
  struct Lease;
  explicit Tx(std::unique_ptr<Lease> lease);

  base::Result<sqlite::ExecResult> ExecArgs(std::string_view sql, sqlite::Args args);
  base::Result<std::vector<sqlite::Row>> QueryArgs(std::string_view sql, sqlite::Args args);
  base::Result<sqlite::Row> QueryRowArgs(std::string_view sql, sqlite::Args args);

  std::unique_ptr<Lease> lease_;
};

class Store {
 public:
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // --- Handle (store.cpp) ---

  // Closes the connection once every statement in progress has ended.
  // Later operations fail with sqlite::ErrClosed. Idempotent.
  base::Status Close();
  // Sets the blob directory and creates it with its parents (mode 0755).
  // Called once, before the store is shared.
  base::Status SetBlobDir(std::string dir);
  // Installs the 32-byte secrets key (empty: none). Called once, before
  // the store is shared.
  void SetSecretKey(std::string key);
  // The current time in whole Unix seconds, on the store's clock.
  int64_t unixNow() const;
  const base::Clock& clock() const { return *clock_; }

  // --- Tasks, events and ledger (tasks.cpp) ---

  // --- Claiming (claim.cpp) ---

  // --- Pipelines (pipelines.cpp) ---

  // --- Model capability scores (model_capability.cpp) ---

  // Upserts the model's score with the current time. An empty model name
  // is refused ("model is required"); a blank one is stored.
  base::Status SetModelCapability(const base::Context& ctx, std::string_view model,
                                  double score);
  // The stored score; 0 when the model has no row or on any failure.
  double ModelCapabilityScore(const base::Context& ctx, std::string_view model);
  // Every row, highest score first.
  base::Result<std::vector<record::ModelCapability>> ListModelCapability(
      const base::Context& ctx);

  // --- Workers and endpoints (workers.cpp) ---

  // --- Secrets at rest (secrets.cpp) ---

  // --- Accounts, tokens and roles (accounts.cpp) ---
  //
  // Passwords are kept as bcrypt hashes at cost 10 (deliberately slow: each
  // hash or check runs with the connection free); tokens as the hex SHA-256
  // of the token text, never the token. Usernames are trimmed and
  // lower-cased (Unicode) by every operation that takes one. Refusal
  // sentinels are in store/accounts.h.

  // Creates an enabled account. Checks, first failure reported: a username
  // empty after normalising ("username is required"); a password under 8
  // bytes ("password must be at least 8 characters"); a role of rank 0 after
  // "" defaults to "user" ("invalid role %q (want user|runner|admin)"); a
  // password over 72 bytes or holding a NUL byte ("hash password: %w"). A
  // username in use: "username %q is taken".
  base::Result<record::Account> CreateAccount(const base::Context& ctx,
                                              std::string_view username,
                                              std::string_view password,
                                              std::string_view display_name,
                                              std::string_view role, std::string_view project);
  // The enabled account whose password this is. An unknown user, a disabled
  // account and a wrong password all fail with ErrInvalidLogin after the
  // same amount of work (one bcrypt check each).
  base::Result<record::Account> VerifyLogin(const base::Context& ctx, std::string_view username,
                                            std::string_view password);
  base::Result<int64_t> CountAccounts(const base::Context& ctx);
  // Sets the flag (no row: wraps ErrNoRows). Disabling also revokes the
  // account's session tokens, in the same transaction.
  base::Status SetAccountDisabled(const base::Context& ctx, std::string_view id, bool disabled);
  // Sets the role ("" is refused; no row: wraps ErrNoRows). Lowering the
  // rank revokes the account's session tokens, in the same transaction;
  // raising it keeps them with the role they were minted with.
  base::Status SetAccountRole(const base::Context& ctx, std::string_view id,
                              std::string_view role);
  // Revokes the account's tokens, then deletes it (no row: wraps ErrNoRows).
  base::Status DeleteAccount(const base::Context& ctx, std::string_view id);
  // Revokes every live token minted for the account; the number revoked.
  base::Result<int64_t> RevokeAccountTokens(const base::Context& ctx, std::string_view id);
  // Every account, by username in byte order.
  base::Result<std::vector<record::Account>> ListAccounts(const base::Context& ctx);
  // nullopt when no account has that id / username.
  base::Result<std::optional<record::Account>> GetAccount(const base::Context& ctx,
                                                          std::string_view id);
  base::Result<std::optional<record::Account>> AccountByUsername(const base::Context& ctx,
                                                                 std::string_view username);
  // A new API token ("klv_" + 64 hex) with no expiry. Role "" is refused.
  // Only its digest is stored; the token is returned here once.
  struct NewToken {
    std::string id;
    std::string token;
  };
  base::Result<NewToken> CreateToken(const base::Context& ctx, std::string_view name,
                                     std::string_view role, std::string_view project);
  // A session token for the account, carrying its username, role and
  // project, that expires `ttl_seconds` from now.
  struct SessionToken {
    std::string token;
    int64_t expires = 0;  // Unix seconds
  };
  base::Result<SessionToken> CreateSessionToken(const base::Context& ctx,
                                                const record::Account& account,
                                                int64_t ttl_seconds);
  // The caller that presents `token`. Refusals, tested in this order:
  // ErrInvalidToken (no such digest), ErrTokenRevoked (revoked, or a session
  // token whose account is gone, disabled or now ranks below the token's
  // role), ErrSessionExpired (now >= expires, when expires is set).
  base::Result<record::Principal> Authenticate(const base::Context& ctx, std::string_view token);
  // Every token row, revoked and expired ones too, oldest first.
  base::Result<std::vector<record::TokenInfo>> ListTokens(const base::Context& ctx);
  // Revokes one token for good (no row: ErrNoRows itself, unwrapped).
  base::Status RevokeToken(const base::Context& ctx, std::string_view id);
  // Unrevoked tokens with role "admin", whatever their expiry and kind.
  base::Result<int64_t> CountAdminTokens(const base::Context& ctx);

  // --- Audit log (audit.cpp) ---
  //
  // An append-only log whose rows are chained by SHA-256: each row's hash
  // covers the previous row's hash and its own ts, actor, action, target,
  // status and project, so an edited row, or a removed row with later rows,
  // is found by VerifyAudit. A row with an empty hash (written before the
  // chain existed) is legacy: skipped, and the chain starts again after it.

  // Appends one row (ts 0 means now; id, prev_hash and hash are ignored).
  // Holds audit_mu_ from reading the newest hash to the insert, so appends
  // through one Store form one chain. A failed read of the newest hash
  // fails the append rather than starting a new chain.
  base::Status AppendAudit(const base::Context& ctx, record::AuditEntry entry);
  // Matching rows, newest first, at most filter.limit (100 when <= 0).
  base::Result<std::vector<record::AuditEntry>> QueryAudit(const base::Context& ctx,
                                                           const record::AuditFilter& filter);
  base::Result<std::vector<record::AuditEntry>> ListAudit(const base::Context& ctx, int limit);
  // Checks the whole chain in id order and reports the first broken row.
  // Reads every row once.
  base::Result<record::AuditVerification> VerifyAudit(const base::Context& ctx);

  // --- Messages (messages.cpp) ---

  // --- Settings, enrolment profile and sign-on configuration (settings.cpp) ---

  // --- Projects, policies and land gate (projects.cpp) ---

  // --- Integration settings and links (integrations.cpp) ---

  // --- Stale-claim release and preemption (stale.cpp) ---

  // --- Budgets, costs, run ledger and worker statistics (costs.cpp) ---

  // --- Reports and triage (reports.cpp) ---

  // --- Roadmaps (roadmaps.cpp) ---

  // --- Task files and blob store (files.cpp) ---

  // --- Facts, jobs and path claims (facts.cpp) ---

  // --- Diagnostic log and snapshots (diag.cpp) ---

  // --- Wake log, role triggers and scheduled wakes (wake.cpp) ---

  // --- Recurring task templates (recurring.cpp) ---

 private:
  friend std::unique_ptr<Store> NewStore(std::unique_ptr<sqlite::Conn>, const base::Clock*);
  friend class StoreTestPeer;
  Store(std::unique_ptr<sqlite::Conn> db, const base::Clock* clock);

  // --- Statement helpers for the concern files (store.cpp) ---
  //
  // Each runs one statement on the connection, waiting for it as the class
  // comment says, and returns with the connection free again. A statement
  // that fails after the context ended returns the context's error.

  template <typename... A>
  base::Result<sqlite::ExecResult> Exec(const base::Context& ctx, std::string_view sql,
                                        const A&... args) {
    const sqlite::Arg list[] = {sqlite::Arg(args)..., sqlite::Arg(nullptr)};
    return ExecArgs(ctx, sql, sqlite::Args(list, sizeof...(A)));
  }
  template <typename... A>
  base::Result<std::vector<sqlite::Row>> Query(const base::Context& ctx, std::string_view sql,
                                               const A&... args) {
    const sqlite::Arg list[] = {sqlite::Arg(args)..., sqlite::Arg(nullptr)};
    return QueryArgs(ctx, sql, sqlite::Args(list, sizeof...(A)));
  }
  // The first row, or ErrNoRows.
  template <typename... A>
  base::Result<sqlite::Row> QueryRow(const base::Context& ctx, std::string_view sql,
                                     const A&... args) {
    const sqlite::Arg list[] = {sqlite::Arg(args)..., sqlite::Arg(nullptr)};
    return QueryRowArgs(ctx, sql, sqlite::Args(list, sizeof...(A)));
  }

  base::Result<sqlite::ExecResult> ExecArgs(const base::Context& ctx, std::string_view sql,
                                            sqlite::Args args);
  base::Result<std::vector<sqlite::Row>> QueryArgs(const base::Context& ctx,
                                                   std::string_view sql, sqlite::Args args);
  base::Result<sqlite::Row> QueryRowArgs(const base::Context& ctx, std::string_view sql,
                                         sqlite::Args args);

  // Waits for the connection and begins an immediate (write) transaction.
  // For operations whose begin, step and commit failures read differently:
  //   auto tx = BeginTx(ctx);
  //   if (!tx) return Fail("delete project: begin: %w", tx.error());
  //   ... tx->Exec(...) ...
  //   if (auto st = tx->Commit(); !st) return Fail("delete project: commit: %w", st.error());
  base::Result<Tx> BeginTx(const base::Context& ctx);

  // BeginTx, fn, Commit: fn's error is returned unchanged after a rollback,
  // as are the errors of begin and commit.
  base::Status WithTx(const base::Context& ctx, const std::function<base::Status(Tx&)>& fn);

  // --- Private helpers of the concern files, one section each ---

  // --- Members ---
  std::unique_ptr<sqlite::Conn> db_;
  std::mutex claim_mu_;  // held for the whole of ClaimNext
  std::mutex audit_mu_;  // held from reading the newest audit hash to the insert
  std::string blob_dir_;
  std::string secret_key_;
  const base::Clock* clock_;
  ConnGate gate_;  // one statement or transaction on db_ at a time
};

}  // namespace kelvo::store

#endif  // KELVO_STORE_STORE_H_
