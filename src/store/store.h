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
#include "record/cost.h"
#include "record/model_capability.h"
#include "record/project.h"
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

  // --- Audit log (audit.cpp) ---

  // --- Messages (messages.cpp) ---

  // --- Settings, enrolment profile and sign-on configuration (settings.cpp) ---

  // --- Projects, policies and land gate (projects.cpp) ---

  // Creates the project "active" with empty settings; an existing project
  // of that name is left unchanged and the call succeeds. The name is not
  // validated.
  base::Status CreateProject(const base::Context& ctx, std::string_view name);
  // Every project, by name in byte order.
  base::Result<std::vector<record::Project>> ListProjects(const base::Context& ctx);
  // The project, or nullopt when there is none.
  base::Result<std::optional<record::Project>> GetProject(const base::Context& ctx,
                                                          std::string_view name);
  // Sets each non-empty value (an empty one leaves its column as it is).
  // "project %q not found" when there is no such project.
  base::Status SetProjectConfig(const base::Context& ctx, std::string_view name,
                                std::string_view repo_url, std::string_view base_ref,
                                std::string_view build_test);
  // Writes any status text; "project %q not found" when there is none.
  base::Status SetProjectStatus(const base::Context& ctx, std::string_view name,
                                std::string_view status);
  // Removes the project and, in the same transaction, every row that belongs
  // to it: its tasks with their pipelines, approvals and file records, its
  // messages with their deliveries and acknowledgements, its roadmaps with
  // their items, its recurring templates, and its rows in every per-project
  // table. History stays: events, ledger, audit, diagnostic and wake rows,
  // and accounts and tokens. On any failure nothing is changed.
  base::Status DeleteProject(const base::Context& ctx, std::string_view name);
  // Creates the project when missing, then stores its protocol text.
  base::Status SetProtocol(const base::Context& ctx, std::string_view project,
                           std::string_view content);
  // The protocol text; "" when the project has none.
  base::Result<std::string> GetProtocol(const base::Context& ctx, std::string_view project);
  // Validates the command mode ("" or "strict", strict needing a non-empty
  // allow-list) and upserts the policy.
  base::Status SetProjectPolicy(const base::Context& ctx, const record::ProjectPolicy& p);
  // The policy, or nullopt when the project has none.
  base::Result<std::optional<record::ProjectPolicy>> GetProjectPolicy(
      const base::Context& ctx, std::string_view project);
  base::Status DeleteProjectPolicy(const base::Context& ctx, std::string_view project);
  // True only when the project's policy was read and pins it to local
  // models; false without a policy and on any failure. Takes no store lock,
  // so ClaimNext may call it under the claim lock.
  bool LocalOnly(const base::Context& ctx, std::string_view project);
  // Upserts the policy; a minimum below 1 is stored as 1, the landers are
  // stored joined with ",".
  base::Status SetLandPolicy(const base::Context& ctx, const record::LandPolicy& p);
  // The policy (landers split at ",", trimmed, empty ones dropped), or
  // nullopt when the project has none.
  base::Result<std::optional<record::LandPolicy>> GetLandPolicy(const base::Context& ctx,
                                                                std::string_view project);
  base::Status DeleteLandPolicy(const base::Context& ctx, std::string_view project);
  // Records the approver ("anon" when empty) for the parent task once; a
  // repeat keeps the first time.
  base::Status RecordApproval(const base::Context& ctx, std::string_view parent_task,
                              std::string_view approver);
  // Distinct approvers of the parent task.
  base::Result<int64_t> CountApprovers(const base::Context& ctx, std::string_view parent_task);
  // The land gate: allowed without a land policy; otherwise the principal's
  // name or role must be on a non-empty lander list, then the parent task
  // needs the policy's minimum of approvers. A refusal is a result with its
  // reason, not an error. Two reads, not atomic together.
  base::Result<record::LandDecision> LandAllowed(const base::Context& ctx,
                                                 std::string_view project,
                                                 std::string_view parent_task,
                                                 std::string_view principal_name,
                                                 std::string_view principal_role);

  // --- Integration settings and links (integrations.cpp) ---

  // --- Stale-claim release and preemption (stale.cpp) ---

  // --- Budgets, costs, run ledger and worker statistics (costs.cpp) ---

  // Upserts the project's budget; an alert percentage below 1 is stored as
  // 80. "project is required" for an empty project. The name is not looked
  // up.
  base::Status SetBudget(const base::Context& ctx, const record::Budget& b);
  // The budget, or nullopt when the project has none.
  base::Result<std::optional<record::Budget>> GetBudget(const base::Context& ctx,
                                                        std::string_view project);
  // Every budget, in no defined order.
  base::Result<std::vector<record::Budget>> AllBudgets(const base::Context& ctx);
  base::Status DeleteBudget(const base::Context& ctx, std::string_view project);
  // The sum of ledger cost of the project's tasks from 00:00:00 UTC on the
  // first day of the current month (on the store's clock) on; ledger rows
  // without an existing task count for no project.
  base::Result<double> SpendForProjectMTD(const base::Context& ctx, std::string_view project);
  // True while the project has a hard-stop budget with a positive limit and
  // its month-to-date spend has reached the limit. Fails open: a read error
  // is logged and answers false. Takes no store lock.
  bool BudgetBlocked(const base::Context& ctx, std::string_view project);
  // Spend and avoided frontier cost of the ledger rows with ts >= since, in
  // total and per UTC day (oldest first). Two statements, no transaction.
  base::Result<record::CostSummary> CostSince(const base::Context& ctx, int64_t since);
  // Ledger rows with their task's project and status, filtered, ordered by
  // ts then id.
  base::Result<std::vector<record::RunRow>> LedgerRuns(const base::Context& ctx,
                                                       const record::RunsQueryParams& q);
  // Per-worker counts of execute tasks created from `since` on, and of the
  // verdicts of finished reviews of each pipeline's current draft, credited
  // to the draft's worker. Empty project / worker: no filter. Ordered by
  // worker key. Two statements, no transaction.
  base::Result<std::vector<record::WorkerStats>> StatsSince(const base::Context& ctx,
                                                            std::string_view project,
                                                            int64_t since,
                                                            std::string_view worker);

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
