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

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "forge/forge.h"
#include "presence/presence.h"
#include "record/account.h"
#include "record/audit.h"
#include "record/cost.h"
#include "record/diag.h"
#include "record/event.h"
#include "record/fact.h"
#include "record/file.h"
#include "record/integration.h"
#include "record/ledger.h"
#include "record/message.h"
#include "record/model_capability.h"
#include "record/pipeline.h"
#include "record/project.h"
#include "record/recurring.h"
#include "record/report.h"
#include "record/roadmap.h"
#include "record/settings.h"
#include "record/strlist.h"
#include "record/task.h"
#include "record/wake.h"
#include "record/worker.h"
#include "store/blobs.h"
#include "store/codec.h"
#include "store/conn_gate.h"
#include "store/journal_sync.h"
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

// How a Store makes its commits durable.
struct StoreOptions {
  // On: the connection commits without syncing (synchronous=NORMAL) and
  // every write waits, after it has freed the connection, for a shared
  // sync of the write-ahead journal that began after its commit
  // (journal_sync.h); concurrent writes share syncs. Off: every commit
  // syncs the journal itself (synchronous=FULL). Either way a write that
  // returns success is on disk. A database that does not run in
  // write-ahead mode always uses FULL.
  bool shared_syncs = true;
  // The journal sync of the shared mode; empty: fdatasync of the journal
  // file. Tests install one they can hold or fail.
  std::function<base::Status()> sync_journal;
};

// A Store around an opened connection, with no blob directory and no key.
// `clock` stamps rows (SystemClock() when null) and must outlive the store.
std::unique_ptr<Store> NewStore(std::unique_ptr<sqlite::Conn> db,
                                const base::Clock* clock = nullptr,
                                StoreOptions options = {});

// OpenDatabase followed by NewStore.
base::Result<std::unique_ptr<Store>> Open(std::string_view path,
                                          const base::Clock* clock = nullptr,
                                          StoreOptions options = {});

// A commit that a sync of the journal may not have covered yet. Wait blocks
// until one has; a default ticket (nothing committed, or commits that sync
// themselves) is durable already.
class SyncTicket {
 public:
  SyncTicket() = default;
  base::Status Wait() const;

 private:
  friend class Store;
  friend class Tx;
  SyncTicket(JournalSync* sync, uint64_t seq) : sync_(sync), seq_(seq) {}
  JournalSync* sync_ = nullptr;
  uint64_t seq_ = 0;
};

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

  // Commits, frees the connection and waits until the commit is durable.
  // On failure the work is rolled back.
  base::Status Commit();
  // Commits and frees the connection; the ticket's Wait tells when the
  // commit is durable. For a caller that must let go of a lock of its own
  // before it waits; it acknowledges the write only after Wait succeeds.
  base::Result<SyncTicket> CommitNoWait();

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

  // Commits that appended to the write-ahead journal, and syncs of the
  // journal that covered them: the shared syncs, or one per commit when
  // commits sync themselves. For benchmarks and diagnostics.
  struct JournalStats {
    int64_t commits = 0;
    int64_t syncs = 0;
  };
  JournalStats journalStats() const;
  // True when concurrent commits share syncs of the journal (StoreOptions).
  bool sharedSyncs() const { return journal_sync_ != nullptr; }

  // --- Tasks, events and ledger (tasks.cpp) ---
  //
  // Contended changes of a task are single statements guarded by the
  // task's status (the loser learns it from the changed-row count); a
  // change and its event are two statements unless said otherwise, and a
  // failed append leaves the change in place and returns the append's
  // error. An id that names no row, and a guarded update that changed
  // nothing, wrap ErrNoRows.

  // Stores the task and appends "task.created" (data: the type) in one
  // transaction, so a failure leaves no row behind. Defaults: a new id,
  // status "queued", project "default"; created and updated are now. The
  // required capabilities (record::validateCapabilities) and the schedule
  // (record::ParseSchedule) are checked first and their errors returned
  // unchanged; "frontier" in a local-only project is refused:
  //   project "p" is local-only: frontier-cost work is not permitted
  //   create task: <cause>        (insert, a duplicate id included)
  base::Result<std::string> CreateTask(const base::Context& ctx, const record::Task& task);
  // "get task %q: %w".
  base::Result<record::Task> GetTask(const base::Context& ctx, std::string_view id);
  // Rows matching every non-empty filter field, by priority then created.
  base::Result<std::vector<record::Task>> ListTasks(const base::Context& ctx,
                                                    const record::TaskFilter& filter);
  // The "failed" tasks of `projects` with no "fail:<id>" key in notify_sent
  // yet, by priority then created. Announced ones are passed over in the
  // database, never returned. Error: "list tasks: %w".
  base::Result<std::vector<record::Task>> UnannouncedFailedTasks(
      const base::Context& ctx, const std::vector<std::string>& projects);
  // The tasks that are neither "done" nor "failed" (NULL status included),
  // by priority then created. Finished tasks are not read. Error: "list
  // tasks: %w".
  base::Result<std::vector<record::Task>> ListUnfinishedTasks(const base::Context& ctx);
  // The number of tasks in each status (NULL counted as ""), statuses with
  // none left out. Read from a view kept beside the database, so it costs
  // the same whatever the number of tasks. Error: "count tasks: %w".
  base::Result<std::map<std::string, int64_t>> CountTasksByStatus(const base::Context& ctx);
  // Makes the task "done" whatever its status, storing
  // record::mergeResultRef(current, result_ref); the read and the update are
  // one transaction. Appends "task.completed" with the stored text.
  base::Status CompleteTask(const base::Context& ctx, std::string_view id,
                            std::string_view result_ref);
  // As CompleteTask, but only while the task is not "done"; a second
  // completion wraps record::ErrTaskAlreadyCompleted and writes nothing.
  base::Status CompleteTaskOnce(const base::Context& ctx, std::string_view id,
                                std::string_view result_ref);
  // Makes a task that is not "done" "failed" with the reason as its
  // reference (no merge); a done task wraps record::ErrTaskTerminal.
  // Appends "task.failed".
  base::Status FailTask(const base::Context& ctx, std::string_view id, std::string_view reason);
  // Claims a queued task by hand for the worker, whose strongest model has
  // `tier`: record::ErrClaimantBelowTier (bare) when the task's complexity
  // is above the tier, with no relaxation by age. Appends "task.claimed".
  base::Status ClaimTaskAsWithTier(const base::Context& ctx, std::string_view id,
                                   std::string_view worker_id, int64_t tier);
  // Gives a done draft a new reference and reopens its stranded pipeline
  // (parent "blocked" with an empty reference, pipeline "active") in one
  // transaction, which also holds the checks; refusals wrap
  // record::ErrNotStranded. Appends "task.result_ref_repaired" afterwards.
  base::Status RepairStrandedResultRef(const base::Context& ctx, std::string_view draft_task_id,
                                       std::string_view new_ref, std::string_view repaired_by,
                                       std::string_view reason);
  // Replace a column whatever the status; no event.
  base::Status SetTaskContextRefs(const base::Context& ctx, std::string_view id,
                                  const std::vector<std::string>& refs);
  base::Status UpdateTaskProject(const base::Context& ctx, std::string_view id,
                                 std::string_view project);

  // Events (events.cpp): append-only, ids increase in append order.
  base::Status AppendEvent(const base::Context& ctx, std::string_view kind,
                           std::string_view task_id, std::string_view worker_id,
                           std::string_view data);
  // Events with id > after_id, by id; no limit.
  base::Result<std::vector<record::Event>> EventsSince(const base::Context& ctx, int64_t after_id);
  // The greatest event id; 0 for an empty log.
  base::Result<int64_t> MaxEventID(const base::Context& ctx);

  // Ledger (ledger.cpp). A ts of 0 is stored as now; an absent `local` as
  // NULL. The entry's id is ignored.
  base::Status AddLedger(const base::Context& ctx, const record::LedgerEntry& entry);
  // The task's rows by ts, then id.
  base::Result<std::vector<record::LedgerEntry>> LedgerForTask(const base::Context& ctx,
                                                               std::string_view task_id);

  // --- Claiming (claim.cpp) ---
  //
  // Claiming hands one queued task to a polling worker. ClaimNext holds
  // claim_mu_ for its whole run and tests the queued tasks that are not
  // pipeline parents, by priority then age, against the worker with seven
  // ordered rules (capabilities, pipeline scope, dispatch window, model
  // tier, the frontier tier's gates, reviewer independence, dependencies).
  // The first that passes is claimed by an update guarded by status
  // "queued", in one transaction with its "task.assigned" event and the
  // read of the claimed task: a task is never claimed twice, whatever else
  // runs at once, and a failed claim leaves nothing behind.
  //
  // Cost: one read of the worker, of the frontier mode and of the
  // claimable queue's distinct requirement lists and projects (a view in
  // memory), then, through the claimable-queue index, the first few tasks
  // of each pair whose list the worker satisfies, merged in claim order,
  // and all of them only when none of those is eligible. Tasks of lists
  // the worker does not satisfy, tier-strict tasks above its tier and
  // finished tasks are never read. Per candidate judged: one read of its
  // pipeline, one per dependency; one write transaction on success.
  // The claim lock is released before the claim's commit waits for its
  // journal sync.

  // The verdict of WouldClaim: the first refusal, or eligible.
  struct ClaimVerdict {
    bool would_claim = false;
    std::string reason;  // "" when it would
  };

  // Claims the first eligible queued task for the worker, in `project`
  // ("" for any). nullopt when none is eligible. An unknown worker wraps
  // ErrNoRows ("load worker %q: ...").
  base::Result<std::optional<record::Task>> ClaimNext(const base::Context& ctx,
                                                      std::string_view worker_id,
                                                      std::string_view project);
  // Runs the rules for one task and reports the first refusal as text; writes
  // nothing and takes no lock, so the answer may be stale when acted on.
  base::Result<ClaimVerdict> WouldClaim(const base::Context& ctx, std::string_view worker_id,
                                        std::string_view task_id);
  // Returns a task held by the worker to the queue (its `updated` stays) and
  // appends "task.released". A done or failed task wraps ErrTaskTerminal; a
  // task that does not exist or is not held by the worker wraps ErrNoRows.
  base::Status Release(const base::Context& ctx, std::string_view task_id,
                       std::string_view worker_id);
  // True when every listed task exists and is "done" (an empty list is).
  base::Result<bool> DepsDone(const base::Context& ctx, const std::vector<std::string>& ids);

  // --- Pipelines (pipelines.cpp) ---
  //
  // One row per parent task. Setters write what they are given (no
  // transition rules), set `updated` and wrap ErrNoRows for an unknown
  // parent. Records returned have max_attempts 0.

  // Inserts the row "active" unless the parent has one (first write wins).
  base::Status StartPipeline(const base::Context& ctx, std::string_view parent_task,
                             std::string_view template_name);
  // "pipeline for %q: %w"; a parent without a row wraps ErrNoRows.
  base::Result<record::Pipeline> PipelineFor(const base::Context& ctx,
                                             std::string_view parent_task);
  base::Result<record::Pipeline> PipelineByDraftTask(const base::Context& ctx,
                                                     std::string_view task_id);
  base::Result<record::Pipeline> PipelineByReviewTask(const base::Context& ctx,
                                                      std::string_view task_id);
  // The pipeline of a task in any role: parent, current draft, current
  // review, then any subtask list (a scan of every row).
  base::Result<record::Pipeline> PipelineByTaskID(const base::Context& ctx,
                                                  std::string_view task_id);
  base::Result<std::vector<record::Pipeline>> ActivePipelines(const base::Context& ctx);
  base::Result<std::vector<record::Pipeline>> PipelinesByStatus(const base::Context& ctx,
                                                                std::string_view status);
  base::Status SetDraftTask(const base::Context& ctx, std::string_view parent_task,
                            std::string_view task_id);
  base::Status SetReviewTask(const base::Context& ctx, std::string_view parent_task,
                             std::string_view task_id);
  base::Status SetPipelineTemplate(const base::Context& ctx, std::string_view parent_task,
                                   std::string_view template_name);
  base::Status SetReviewStage(const base::Context& ctx, std::string_view parent_task,
                              int64_t index);
  base::Status SetPipelineStatus(const base::Context& ctx, std::string_view parent_task,
                                 std::string_view status);
  // "passed:<detail>" or "failed:<detail>"; only once a draft task is set.
  base::Status SetDraftVerdict(const base::Context& ctx, std::string_view parent_task,
                               bool passed, std::string_view detail);
  // Counted by the database, so concurrent increments all count.
  base::Status IncrementAttempts(const base::Context& ctx, std::string_view parent_task);
  base::Status IncrementContinuations(const base::Context& ctx, std::string_view parent_task);
  base::Status SetSubtasks(const base::Context& ctx, std::string_view parent_task,
                           const std::vector<std::string>& task_ids);
  // Completes the parent of an approved pipeline with the draft's result
  // reference ("" when there is no readable draft), marks the pipeline
  // "done" and appends "task.completed", all in one transaction whose
  // pipeline update is guarded by "approved": of two concurrent landings
  // one wins, the other is refused with
  //   pipeline for "p" is "done", not approved — nothing to land
  base::Result<std::string> LandPipeline(const base::Context& ctx, std::string_view parent_task);
  // Cancels the pipeline and makes a queued, blocked or claimed parent
  // "done", in one transaction; returns the previous status. A cancelled
  // pipeline returns "cancelled" and writes nothing; a done one wraps
  // record::ErrPipelineAlreadyDone.
  base::Result<std::string> CancelPipeline(const base::Context& ctx,
                                           std::string_view parent_task);
  // Writes any status; no event.
  base::Status SetTaskStatus(const base::Context& ctx, std::string_view id,
                             std::string_view status);

  // --- Steps of the pipeline reactor (pipeline_steps.cpp) ---
  //
  // Every write one reactor step makes for one pipeline, applied in one
  // transaction: all of them or none. The step names the pipeline state it
  // was decided on; when the row has moved on since (another writer
  // cancelled, landed or repaired it, or a stage it judged changed status),
  // nothing is written and the step reports that it was not applied.

  // A task the step creates. Its id is set by the caller (genID()) so that
  // the other writes can name it; CreateTask's defaults and checks apply
  // and its "task.created" event is part of the step. A refusal or failed
  // insert is returned as "<error_context>: <cause>".
  struct StepTask {
    record::Task task;
    std::string error_context;  // e.g. `create review for "ab12"`
  };
  // How the step ends the parent task, if it does.
  enum class ParentEnd { kNone, kFail, kComplete };

  struct PipelineStep {
    std::string parent_task;

    // Start: insert the row "active" with this template (zero counters),
    // guarded by the parent having no row yet and still being "queued".
    std::string start_template;
    // Otherwise the guard: the row is "active" and holds exactly this
    // draft, review and subtask list.
    std::string expect_draft;
    std::string expect_review;
    std::vector<std::string> expect_subtasks;
    // Tasks whose status must still read as given ("" for no such row).
    std::vector<std::pair<std::string, std::string>> expect_task_status;

    std::vector<StepTask> create;  // inserted first, in order
    // When set, a "land" task one of whose references is exactly this
    // text is looked for inside the transaction; when one exists (in any
    // status) the created tasks of type "land" are left out and the step
    // reports land_task_existed. Every other write stands.
    std::string land_marker;

    // Pipeline fields to set; counters are added to by the database.
    std::optional<std::string> template_name;
    std::optional<std::string> draft_task;
    std::optional<std::string> review_task;
    std::optional<int64_t> review_stage;
    std::optional<std::vector<std::string>> subtasks;
    int64_t add_attempts = 0;
    int64_t add_continuations = 0;
    std::optional<std::string> status;

    // Task fields to set, whatever the task's status; no event.
    std::vector<std::pair<std::string, std::string>> task_status;
    std::vector<std::pair<std::string, std::vector<std::string>>> task_context_refs;

    // kFail: the parent is failed with `parent_result` as its reference
    // unless it is "done" (then parent_was_terminal and nothing happens to
    // it), with "task.failed"; a parent without a row is reported as
    // parent_missing and the other writes stand. kComplete: it is completed
    // as CompleteTask does, with "task.completed".
    ParentEnd parent_end = ParentEnd::kNone;
    std::string parent_result;
  };

  struct PipelineStepOutcome {
    bool applied = false;              // false: a guard missed, nothing written
    bool parent_was_terminal = false;  // kFail found the parent "done"
    bool parent_missing = false;       // kFail found no parent row
    bool land_task_existed = false;    // land_marker was found
  };

  // Applies the step. Cost: the checks of each created task, then one
  // write transaction: a read of the row and of each expected task, one
  // statement per write. Errors: the creation's, "apply pipeline step %q:
  // %w" for the others.
  base::Result<PipelineStepOutcome> ApplyPipelineStep(const base::Context& ctx,
                                                      const PipelineStep& step);

  // The queued tasks whose pipeline is one of `templates`, by priority then
  // created (ListTasks' order). Error: "list queued tasks: %w".
  base::Result<std::vector<record::Task>> QueuedPipelineParents(
      const base::Context& ctx, const std::vector<std::string>& templates);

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
  //
  // A worker registers under a name and keeps its id across registrations;
  // an endpoint is known by its provider, address, model and machine. The
  // first registration of a name, and the first AddEndpoint of a four-tuple,
  // are atomic: two at once still leave one row.

  // Registers a new name (status "idle", max tier 0, empty metadata, event
  // "worker.registered" with the name) or re-registers a known one: its id,
  // metadata and max tier stay, capabilities and scope are replaced, status
  // becomes "idle" and the heartbeat time now; no event. The returned record
  // carries an empty metadata map and max tier 0 in both cases. A failed
  // event append is returned as it stands, with the row in place.
  base::Result<record::Worker> RegisterWorkerScoped(const base::Context& ctx,
                                                    std::string_view name,
                                                    const StrList& capabilities,
                                                    const StrList& pipelines);
  // RegisterWorkerScoped with an empty (unscoped) pipeline scope.
  base::Result<record::Worker> RegisterWorker(const base::Context& ctx, std::string_view name,
                                              const StrList& capabilities);
  // Records the status word and the heartbeat time, and the max tier when
  // given (0 included), then appends "worker.heartbeat" with the status.
  // A non-empty `expected_name` must equal the row's name, else
  // ErrWorkerNameMismatch and nothing changes. Unknown id: ErrNoRows.
  base::Status Heartbeat(const base::Context& ctx, std::string_view worker_id,
                         std::string_view status, std::optional<int> max_tier,
                         std::string_view expected_name);
  // Every worker by name, stale ones shown "offline" (see
  // listWorkersWithPresence), on the store's clock.
  base::Result<std::vector<record::Worker>> ListWorkers(const base::Context& ctx);
  // One worker by id; an unknown id wraps ErrNoRows.
  base::Result<record::Worker> GetWorker(const base::Context& ctx, std::string_view id);
  // The first worker with that name; nullopt when there is none.
  base::Result<std::optional<record::Worker>> GetWorkerByName(const base::Context& ctx,
                                                               std::string_view name);
  // The max tier of the first worker with that name; 0 when there is none
  // or on any failure.
  int WorkerMaxTier(const base::Context& ctx, std::string_view name);
  // Replaces the whole metadata map and appends "worker.metadata".
  base::Status SetWorkerMetadata(const base::Context& ctx, std::string_view worker_id,
                                 const JSONMap& metadata);
  // Deletes the row and nothing else (claims and endpoints stay).
  base::Status DeleteWorker(const base::Context& ctx, std::string_view worker_id);

  // Inserts the endpoint (the caller's id, else a new one) or, for a known
  // four-tuple, refreshes prices, tier, context and availability of the
  // existing row. Returns the id of the row written.
  base::Result<std::string> AddEndpoint(const base::Context& ctx,
                                        const record::Endpoint& endpoint);
  base::Status DeleteEndpoint(const base::Context& ctx, std::string_view id);
  // An unknown id changes nothing and is no error.
  base::Status SetEndpointAvailable(const base::Context& ctx, std::string_view id,
                                    bool available);
  // Every endpoint by id.
  base::Result<std::vector<record::Endpoint>> ListEndpoints(const base::Context& ctx);
  // Available endpoints of at least `min_tier`, cheapest output price
  // first, then by id.
  base::Result<std::vector<record::Endpoint>> PickEndpoints(const base::Context& ctx,
                                                            int min_tier);
  // The first of PickEndpoints; ErrNoRows when there is none.
  base::Result<record::Endpoint> PickEndpoint(const base::Context& ctx, int min_tier);

  // --- Secrets at rest (secrets.cpp) ---

  // Seals, in place, every stored secret still in plain: the tokens of
  // github_config, forge_config, tracker_config, jira_config and
  // notify_target (its url too), the sign-on client secret and SP key, and
  // the API keys of the enrolment profile. Does nothing without a key.
  // Idempotent: a second pass writes nothing. The first database failure
  // ends the pass and is returned as it is; an enrolment profile that is
  // not valid JSON is left alone. Run once at start-up, before the store is
  // shared. Cost: one read per table and one write per plain value.
  base::Status EncryptExistingSecrets(const base::Context& ctx);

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
  //
  // A message is stored once, with one delivery row per actual addressee
  // written when it is sent; every per-recipient read and change goes
  // through those rows, never the recipient text. Recipients are named as
  // "all", a worker's exact name, a role, or a "host:role" address. The
  // per-recipient operations wrap ErrNoRows when the message was never
  // delivered to that recipient.

  // Renews the sender's heartbeat (failure ignored), resolves the
  // recipient, then stores the message, its delivery rows and the
  // "message.sent" event in one transaction: a send that fails leaves no
  // trace but the heartbeat. "all" reaches the workers live at send time
  // (the sender too), in name order. Defaults: a new id, project "default",
  // kind "msg"; ts is now. Refusals:
  //   send message: malformed address               (wraps ErrMalformedAddress)
  //   send message to "h:r": role unheld[: <why>]   (wraps ErrRoleUnheld)
  //   send message: <cause>                          (insert; a duplicate id)
  //   send message: fan out "all": <cause>
  //   send message event: <cause>
  // Cost: one or two worker listings, one write per delivery.
  base::Result<std::string> SendMessage(const base::Context& ctx, const record::Message& msg);
  // The messages delivered to `recipient`, newest first, across every
  // project (`project` does not narrow it), with the recipient's acked,
  // delivery and read times; with `unacked_only`, only the unacknowledged.
  // An empty recipient lists every message with no per-recipient fields,
  // or nothing (without reading) when unacked_only.
  base::Result<std::vector<record::Message>> Inbox(const base::Context& ctx,
                                                   std::string_view project,
                                                   std::string_view recipient,
                                                   bool unacked_only);
  // Records the acknowledgement (at the message's ts); a repeat succeeds.
  // The read mark is untouched.
  base::Status AckMessage(const base::Context& ctx, std::string_view id,
                          std::string_view recipient);
  // The message as delivered to the recipient, read before it is marked
  // read: the first opening shows readAt 0, later ones the first read time.
  base::Result<record::Message> OpenMessage(const base::Context& ctx, std::string_view id,
                                            std::string_view recipient);
  // Marks the delivery read; the first read time stays.
  base::Status SetRead(const base::Context& ctx, std::string_view id,
                       std::string_view recipient);
  // Marks the delivery unread (also when it is unread already).
  base::Status ClearRead(const base::Context& ctx, std::string_view id,
                         std::string_view recipient);
  // The sender's view: the stored message and every delivery by recipient.
  // Anyone but the stored sender (the empty asker too) is refused wrapping
  // record::ErrMessageSentByAnother; an unknown id wraps ErrNoRows first.
  base::Result<record::MessageStatus> MessageStatus(const base::Context& ctx,
                                                    std::string_view id,
                                                    std::string_view asker);
  // Legacy bare recipient name -> the "host:role" address that receives its
  // mail now. Keys are visited in ascending byte order.
  using LegacyAliases = std::map<std::string, std::string, std::less<>>;
  // The start-up pass: for each alias, a delivery row under the address for
  // every message stored to the legacy name (insert-or-ignore, at the
  // message's ts). Returns the rows added; 0 once they exist. Stops at the
  // first failure; rows added before it stay:
  //   backfill "name" -> "host:role": <cause>
  // The no-argument form uses the built-in table (legacyRecipientAliases).
  base::Result<int64_t> BackfillLegacyDeliveries(const base::Context& ctx);
  base::Result<int64_t> BackfillLegacyDeliveries(const base::Context& ctx,
                                                 const LegacyAliases& aliases);
  // Messages of `project` sent strictly after `since` that the role's
  // holder (offline or not) received and has not acknowledged.
  //   unacked since: role "r" is not staffed by any worker
  base::Result<int64_t> UnackedSince(const base::Context& ctx, std::string_view project,
                                     std::string_view role, int64_t since);

  // --- Settings, enrolment profile and sign-on configuration (settings.cpp) ---

  // The stored "frontier_mode" when it is exactly "off", "on" or "auto",
  // else "auto". A read failure is returned as the error (the mode then
  // counts as "auto").
  base::Result<std::string> FrontierMode(const base::Context& ctx);
  // Stores exactly "off", "on" or "auto"; anything else fails with
  // "invalid frontier mode %q (want off|on|auto)" and stores nothing.
  base::Status SetFrontierMode(const base::Context& ctx, std::string_view mode);
  // The stale-worker time-out: the "worker_stale_ttl_sec" setting when
  // present (zero and negative as they are; "parse worker_stale_ttl_sec: %w"
  // when it is no decimal integer), else the enrolment profile's effective
  // time-out (GetEnrollProfile's error unchanged).
  base::Result<std::chrono::seconds> WorkerStaleTTL(const base::Context& ctx);
  // Stores "worker_stale_ttl_sec" as decimal text, unvalidated.
  base::Status SetWorkerStaleTTL(const base::Context& ctx, int64_t seconds);
  // The "land_task_capability" word; empty when absent.
  base::Result<std::string> LandTaskCapability(const base::Context& ctx);
  // Stores "land_task_capability" as passed.
  base::Status SetLandTaskCapability(const base::Context& ctx, std::string_view capability);

  // The stored enrolment profile with its API keys opened, or
  // DefaultEnrollProfile() while none is stored (not written). Fields the
  // stored JSON lacks read as zero. Errors: "get enroll profile: %w",
  // "unmarshal enroll profile: %w".
  base::Result<record::EnrollProfile> GetEnrollProfile(const base::Context& ctx);
  // Stores the profile as sent, every API key sealed (the caller's record
  // is not changed). Without a secrets key a profile with a non-empty API
  // key is refused (wrapping ErrNoSecretKey). Errors:
  // "set enroll profile: %w".
  base::Status SetEnrollProfile(const base::Context& ctx, const record::EnrollProfile& profile);

  // The OpenID Connect configuration with the client secret opened;
  // nullopt (found false, no error) while none is saved.
  // Error: "get sso config: %w".
  base::Result<std::optional<record::SSOConfig>> GetSSOConfig(const base::Context& ctx);
  // Saves the configuration. An empty client secret keeps the stored one
  // (sealed afresh); an empty default role becomes "user". A failure to
  // read the stored row fails the save rather than erase the secret.
  // Error: "set sso config: %w".
  base::Status SetSSOConfig(const base::Context& ctx, const record::SSOConfig& cfg);
  // The SAML configuration with the SP key opened; nullopt (found false,
  // no error) while none is saved. Error: "get saml config: %w".
  base::Result<std::optional<record::SAMLConfig>> GetSAMLConfig(const base::Context& ctx);
  // Saves the configuration. An empty SP key or certificate keeps the
  // stored one; when neither metadata source is given both stored ones are
  // kept, and one given source replaces both. An empty default role becomes
  // "user". A failure to read the stored row fails the save.
  // Error: "set saml config: %w".
  base::Status SetSAMLConfig(const base::Context& ctx, const record::SAMLConfig& cfg);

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
  // and accounts and tokens. On any failure nothing is changed. After the
  // commit, the blobs of its inline files that no remaining record names
  // are removed (a blob shared with another record stays); a failure there
  // is logged and leaves only unnamed bytes behind.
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
  //
  // Tokens (and notification target URLs) are sealed on write and opened
  // on read, so callers only see plain values; a value that cannot be
  // opened reads as stored. Sealing a non-empty token without a secrets key
  // fails (ErrNoSecretKey) rather than store it plain.

  // Validates and stores the fleet's default forge in the settings row
  // "default_forge". Refusals: "serverUrl, owner and token are required";
  // an unknown provider (forge registry's error unchanged); the settings
  // write's error unchanged. An empty provider is stored as "forgejo".
  base::Status SetDefaultForge(const base::Context& ctx, const record::DefaultForge& f);
  // nullopt while none is set. A read or decoding failure is returned.
  base::Result<std::optional<record::DefaultForge>> GetDefaultForge(const base::Context& ctx);
  // Upserts the project's forge connection (derived is ignored). Refusals:
  // "repo and token are required"; an unknown provider (the registry's
  // error unchanged); "set forge config: %w". An empty provider is stored
  // as "forgejo".
  base::Status SetForgeConfig(const base::Context& ctx, const forge::Config& cfg);
  // The project's own connection; without one, one derived from the
  // default forge (repo owner + "/" + project, derived true; nothing is
  // written); nullopt when neither exists. A failing read of either, or a
  // default forge that does not decode, is an error, never "not
  // configured".
  base::Result<std::optional<forge::Config>> GetForgeConfig(const base::Context& ctx,
                                                            std::string_view project);
  // Every stored connection (never derived ones), in table order.
  base::Result<std::vector<forge::Config>> AllForgeConfigs(const base::Context& ctx);
  base::Status DeleteForgeConfig(const base::Context& ctx, std::string_view project);

  // Upserts the project's tracker connection, every column overwritten.
  // "project, provider, baseUrl and token are required".
  base::Status SetTrackerConfig(const base::Context& ctx, const record::TrackerConfig& c);
  base::Result<std::optional<record::TrackerConfig>> GetTrackerConfig(const base::Context& ctx,
                                                                      std::string_view project);
  base::Result<std::vector<record::TrackerConfig>> AllTrackerConfigs(const base::Context& ctx);
  // Deletes the connection; the project's item links stay.
  base::Status DeleteTrackerConfig(const base::Context& ctx, std::string_view project);
  // Item links are per project: trackers number items per repository or
  // project, so two projects may each link their own item 12.
  //
  // Links a tracker item of the project to its task once: a repeat for the
  // same project and item (any task) keeps the first link and succeeds.
  base::Status LinkItem(const base::Context& ctx, std::string_view item_id,
                        std::string_view project, std::string_view task);
  // True when the project has linked the item. "item link exists: %w".
  base::Result<bool> ItemLinkExists(const base::Context& ctx, std::string_view project,
                                    std::string_view item_id);
  // A link whose task's status is not the one last reported, with that
  // status.
  struct ItemLinkChange {
    record::ItemLink link;
    std::string status;
  };
  // The project's links whose task exists and has a status other than
  // last_status (NULL read as ""), compared in the database: links already
  // reported are not returned. "item link changes: %w".
  base::Result<std::vector<ItemLinkChange>> ItemLinkChanges(const base::Context& ctx,
                                                            std::string_view project);
  base::Result<std::vector<record::ItemLink>> ListItemLinks(const base::Context& ctx,
                                                            std::string_view project);
  // Sets the last reported status of the project's link; an item the
  // project has not linked changes nothing.
  base::Status SetItemLinkStatus(const base::Context& ctx, std::string_view project,
                                 std::string_view item_id, std::string_view status);

  // Upserts the (project, target) row. "project, target and url are
  // required"; an empty minimum severity is stored as "info".
  base::Status SetNotifyTarget(const base::Context& ctx, const record::NotifyTarget& t);
  // The project's targets by target name.
  base::Result<std::vector<record::NotifyTarget>> ListNotifyTargets(const base::Context& ctx,
                                                                    std::string_view project);
  base::Result<std::vector<record::NotifyTarget>> AllNotifyTargets(const base::Context& ctx);
  // One target, or every target of the project when `target` is empty.
  base::Status DeleteNotifyTarget(const base::Context& ctx, std::string_view project,
                                  std::string_view target);
  // True for the first call ever with `key` (one statement: among racing
  // calls exactly one wins), false afterwards, across restarts too.
  base::Result<bool> MarkNotified(const base::Context& ctx, std::string_view key);

  // Records a brief task for the forge issue. A new link, or one in state
  // DelabelOK or DelabelUnknown, ends in DelabelFailed with this task (and
  // one more attempt); a link in DelabelFailed is left unchanged. Several
  // statements without a transaction: one caller loop only.
  base::Status LinkForgeIssue(const base::Context& ctx, std::string_view issue_url,
                              std::string_view project, std::string_view task);
  base::Result<bool> ForgeIssueLinked(const base::Context& ctx, std::string_view issue_url);
  // Not linked: {false, DelabelUnknown, 0}, no error.
  base::Result<record::ForgeIssueLinkInfo> ForgeIssueLinkDelabelState(
      const base::Context& ctx, std::string_view issue_url);
  // The same read; `state` is DelabelOK or not: {linked, delabel_ok, attempts}.
  struct ForgeIssueLinkFlags {
    bool linked = false;
    bool delabel_ok = false;
    int64_t attempts = 0;
  };
  base::Result<ForgeIssueLinkFlags> ForgeIssueLinkState(const base::Context& ctx,
                                                        std::string_view issue_url);
  // Confirms the label removal; an unknown URL changes nothing.
  base::Status MarkDelabelOK(const base::Context& ctx, std::string_view issue_url);

  // --- Tasks created together with what points at them ---
  //
  // The background loops create a task for an outside item and record the
  // link that stops them creating it again. Task, "task.created" event and
  // link are one transaction: a failed link leaves no task behind (which a
  // later pass would duplicate), and a failed task leaves no link. The
  // task gets CreateTask's defaults and checks first.

  // Links the tracker item to a new task of task.project. When that
  // project already linked the item nothing is created and the id is "".
  //   create task: <cause>   link item: <cause>
  base::Result<std::string> CreateTaskForItem(const base::Context& ctx, const record::Task& task,
                                              std::string_view item_id);
  // Creates the auto-fix task of a report and marks the report "promoted"
  // with that task. A report that does not exist wraps ErrNoRows and
  // nothing is created.
  //   create task: <cause>   set report autofix: <cause>
  base::Result<std::string> CreateAutoFixTask(const base::Context& ctx, const record::Task& task,
                                              std::string_view report_id);
  // Creates a brief task for the forge issue and links it under
  // LinkForgeIssue's rules: a new link, or one in DelabelOK or
  // DelabelUnknown, ends in DelabelFailed with this task and one more
  // attempt. A link in DelabelFailed is left alone and nothing is created
  // (the id is "").
  //   create task: <cause>   link forge issue: <cause>
  base::Result<std::string> CreateBriefTask(const base::Context& ctx, const record::Task& task,
                                            std::string_view issue_url);

  // --- Stale-claim release and preemption (stale.cpp) ---
  //
  // Two ways of taking a claimed task back from a worker, each safe by the
  // condition of its update alone (held by that worker, not done or failed).

  // Returns to the queue every claimed task whose worker row is gone or
  // last heard before now - ttl_sec, in task-id order, and puts their ids in
  // *released (cleared first). A ttl of 0 or less does nothing. The first
  // failing release ends the call with "release stale claim %q: ..."; the
  // ids released before it are in *released all the same, and the rest
  // wait for the next call. Cost: one join of claimed tasks and workers,
  // then two statements per release.
  base::Status ReleaseStaleClaims(const base::Context& ctx, int64_t ttl_sec,
                                  std::vector<std::string>* released);
  // Whether a queued task (not a pipeline parent, not requiring "frontier")
  // at least `margin` (min 1) priority levels more urgent than `priority`
  // would pass the worker's capability, tier, window and dependency rules.
  base::Result<bool> HasHigherPriorityWork(const base::Context& ctx, std::string_view worker_id,
                                           std::string_view project, int64_t priority,
                                           int64_t margin);
  // Returns the worker's claimed task to the queue, counts the preemption
  // and appends "task.preempted" with the reason. False, with no error,
  // when the task is not claimed by that worker. A failed append is
  // returned as the error; the task stays preempted.
  base::Result<bool> PreemptTask(const base::Context& ctx, std::string_view task_id,
                                 std::string_view worker_id, std::string_view reason);
  // How many times the task was preempted; an unknown task wraps ErrNoRows.
  base::Result<int64_t> Preemptions(const base::Context& ctx, std::string_view task_id);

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

  // Files a report under a new id (one in the record is ignored) and
  // returns the id. The kind must be exactly "bug" or "feature", then the
  // title non-empty:
  //   invalid report kind "Bug" (want bug|feature)
  //   report title is required
  // An empty status becomes "open" (another is stored unchecked), an empty
  // project "default"; created and updated are now, triage status "new".
  base::Result<std::string> CreateReport(const base::Context& ctx, const record::Report& report);
  // Every report matching each non-empty argument exactly, newest first.
  base::Result<std::vector<record::Report>> ListReports(const base::Context& ctx,
                                                        std::string_view kind,
                                                        std::string_view status,
                                                        std::string_view project);
  // The report with its triage fields left empty, whatever the row holds.
  // Errors come back unchanged: an unknown id is ErrNoRows itself.
  base::Result<record::Report> GetReport(const base::Context& ctx, std::string_view id);
  // Stores the forge issue's address; `updated` is left alone, an unknown
  // id is no error, and a failure comes back unchanged.
  base::Status SetReportGitHubURL(const base::Context& ctx, std::string_view id,
                                  std::string_view url);
  // Sets the status (record::IsReportStatus, else
  //   invalid status "closed" (want open|triaged|done|wontfix)
  // and nothing is written) and `updated`; an unknown id is ErrNoRows
  // itself.
  base::Status SetReportStatus(const base::Context& ctx, std::string_view id,
                               std::string_view status);
  // Reports with status "open" and triage status "new", oldest first, at
  // most `limit` (50 when below 1).
  base::Result<std::vector<record::Report>> ListReportsForTriage(const base::Context& ctx,
                                                                 int64_t limit);
  // Record the triage's findings and set `updated`. Values are stored as
  // given; an unknown id is no error.
  base::Status SetReportTriage(const base::Context& ctx, std::string_view id,
                               std::string_view kind, int64_t detail_score,
                               std::string_view cluster_id, std::string_view triage_status);
  base::Status SetReportAutoFix(const base::Context& ctx, std::string_view id,
                                std::string_view autofix_task_id,
                                std::string_view triage_status);
  // Reports of the cluster whose status is "open"; 0 for an empty id
  // without a query.
  base::Result<int64_t> CountOpenCluster(const base::Context& ctx, std::string_view cluster_id);
  // Reports of the cluster whose triage status is "promoted", whatever
  // their status; 0 for an empty id without a query.
  base::Result<int64_t> CountClusterPromoted(const base::Context& ctx,
                                             std::string_view cluster_id);
  // Promoted reports whose auto-fix task exists and is neither "done" nor
  // "failed".
  base::Result<int64_t> CountInFlightAutoFix(const base::Context& ctx);

  // --- Roadmaps (roadmaps.cpp) ---
  //
  // Items are ordered by position, unique within a roadmap (the schema
  // refuses a collision). Appends go 1000 above the largest position, a
  // move to the front 1000 below the smallest, a move between two items to
  // the midpoint of their positions; only when two neighbours are adjacent
  // integers is the roadmap renumbered 1000, 2000, ... in its current order.
  // An id that names no row wraps ErrNoRows unless said otherwise. Roadmap
  // ids are not looked up when items are added or listed.

  // "project is required" for an empty project.
  base::Result<record::Roadmap> CreateRoadmap(const base::Context& ctx, std::string_view project,
                                              std::string_view title);
  // The project's roadmaps by creation time.
  base::Result<std::vector<record::Roadmap>> ListRoadmaps(const base::Context& ctx,
                                                          std::string_view project);
  // nullopt when the id names no roadmap.
  base::Result<std::optional<record::Roadmap>> GetRoadmap(const base::Context& ctx,
                                                          std::string_view id);
  // Appends an item 1000 above the roadmap's largest position (1000 for the
  // first); priority and status are stored as given. The read of the
  // largest position and the insert are one transaction, so concurrent
  // appends to one roadmap get distinct positions. "title is required" for
  // an empty title.
  base::Result<record::RoadmapItem> AddRoadmapItem(const base::Context& ctx,
                                                   std::string_view roadmap_id,
                                                   std::string_view title,
                                                   std::string_view intent, int64_t priority,
                                                   std::string_view status);
  // The roadmap's items by position; empty for an unknown roadmap.
  base::Result<std::vector<record::RoadmapItem>> ListRoadmapItems(const base::Context& ctx,
                                                                  std::string_view roadmap_id);
  // nullopt when the id names no item.
  base::Result<std::optional<record::RoadmapItem>> GetRoadmapItem(const base::Context& ctx,
                                                                  std::string_view id);
  // Moves the item to the front (`after_id` empty) or directly after the
  // after item, renumbering first when that gap is exhausted; all in one
  // transaction. An after item of another roadmap is refused with
  //   after item belongs to a different roadmap
  // and nothing changes.
  base::Status MoveRoadmapItem(const base::Context& ctx, std::string_view item_id,
                               std::string_view after_id);
  // Sets each field that is given: a non-empty title, intent or status, a
  // priority above 0, and the task link (emptied when `clear_task`, else
  // set when `task_id` is non-empty). With nothing given it succeeds
  // without touching the database. Position never changes here.
  base::Status UpdateRoadmapItem(const base::Context& ctx, std::string_view item_id,
                                 std::string_view title, std::string_view intent,
                                 std::string_view status, std::string_view task_id,
                                 int64_t priority, bool clear_task);
  // Deletes one item; the others keep their positions.
  base::Status RemoveRoadmapItem(const base::Context& ctx, std::string_view item_id);
  // Deletes the roadmap and its items in one transaction; for an unknown
  // roadmap nothing is deleted (items filed under the id stay).
  base::Status RemoveRoadmap(const base::Context& ctx, std::string_view id);

  // --- Task files and blob store (files.cpp) ---
  //
  // Records in `files`; inline content in the blob directory (blobs.h).
  // Only DeleteProject removes records, and with them the blobs no record
  // names any more. A put returns the caller's
  // record with id, mode and (inline) sha256 and size filled in; its kind
  // and created stay as passed, while the row holds "input" for an empty
  // kind and the insert time.

  // Streams the content into the blob directory, then inserts an inline
  // record. The connection is not held while the content streams, and the
  // content is never held in memory whole. Errors: "blob dir not
  // configured", "temp blob: %w", "write blob: %w", "store blob: %w" (no
  // temporary file stays behind), "insert file: %w" (the blob stays).
  base::Result<record::File> PutInlineFile(const base::Context& ctx, const record::File& file,
                                           const ContentReader& content);
  // Inserts a direct record (sha256 and size as given, unverified); an
  // empty src is refused with "direct file requires src".
  base::Result<record::File> PutDirectFile(const base::Context& ctx, const record::File& file);
  // The record; a missing id is ErrNoRows itself, unwrapped.
  base::Result<record::File> GetFile(const base::Context& ctx, std::string_view id);
  // An inline file's record and its blob opened for reading. GetFile's
  // error unchanged; a direct file: "file <id> is direct, not inline"; a
  // missing blob or a stored digest that is no blob name: "open blob: %w".
  struct InlineContent {
    BlobReader reader;
    record::File file;
  };
  base::Result<InlineContent> OpenInlineContent(const base::Context& ctx, std::string_view id);
  // The task's records, oldest first; a non-empty kind must match.
  // Error: "list task files: %w".
  base::Result<std::vector<record::File>> ListTaskFiles(const base::Context& ctx,
                                                        std::string_view task_id,
                                                        std::string_view kind);

  // --- Facts, jobs and path claims (facts.cpp) ---
  //
  // One statement each, no lock. Nothing is validated: empty names, keys,
  // hosts, workers and paths are stored like any other text. An empty
  // project stands for "default" where the operation says so.

  // Upserts the fact with updated = now. Error: "set fact: %w".
  base::Status SetFact(const base::Context& ctx, std::string_view project, std::string_view key,
                       std::string_view value);
  // The value under the key; a missing fact wraps ErrNoRows:
  //   get fact "default"/"k": sql: no rows in result set
  base::Result<std::string> GetFact(const base::Context& ctx, std::string_view project,
                                    std::string_view key);
  // The project's facts by key in byte order; every project's when
  // `project` is empty. Errors: "list facts: %w", "scan fact: %w".
  base::Result<std::vector<record::Fact>> ListFacts(const base::Context& ctx,
                                                    std::string_view project);
  // Upserts the job by name, overwriting every other column (project
  // included) and stamping updated = now. Error: "set job: %w".
  base::Status SetJob(const base::Context& ctx, const record::Job& job);
  // Jobs by name in byte order; each non-empty argument filters.
  // Errors: "list jobs: %w", "scan job: %w".
  base::Result<std::vector<record::Job>> ListJobs(const base::Context& ctx, std::string_view host,
                                                  std::string_view project);
  // Errors: "delete job: %w"; an unknown name wraps ErrNoRows:
  //   delete job "n": sql: no rows in result set
  base::Status DeleteJob(const base::Context& ctx, std::string_view name);
  // Inserts the claim with its id (a new genID when empty) and created =
  // now; returns the id. Claims are never compared: overlapping paths are
  // fine. An existing id fails: "create claim: %w".
  base::Result<std::string> CreateClaim(const base::Context& ctx, const record::Claim& claim);
  // Claims by created, oldest first; every project's when empty.
  // Errors: "list claims: %w", "scan claim: %w".
  base::Result<std::vector<record::Claim>> ListClaims(const base::Context& ctx,
                                                      std::string_view project);
  // Removes the claim only when `worker` holds it; otherwise wraps ErrNoRows:
  //   release claim "c1" by "w2": sql: no rows in result set
  // Error of the statement: "release claim: %w".
  base::Status ReleaseClaim(const base::Context& ctx, std::string_view id,
                            std::string_view worker);

  // --- Diagnostic log and snapshots (diag.cpp) ---

  // Appends the entry (its id is ignored): ts 0 becomes now, an empty
  // level "info", and the detail is stored as record::ScrubDetail of it.
  // Every other field is stored as sent. Error: "append diag: %w".
  base::Status AppendDiag(const base::Context& ctx, const record::DiagEntry& entry);
  // The rows matching every set filter field, newest (highest id) first,
  // at most filter.limit of them (200 when 0 or less). Errors:
  // "list diag: %w", "scan diag: %w".
  base::Result<std::vector<record::DiagEntry>> ListDiag(const base::Context& ctx,
                                                        const record::DiagFilter& filter);
  // Writes a consistent, compacted copy of the whole database to
  // "<dir>/kelvo-<unix seconds>-<id>.db" and returns that path. The
  // directory is created (0755) when missing; the snapshot is readable by
  // the owner only (0600) and synced to disk. With keep > 0, snapshot-shaped
  // files in the directory beyond the newest `keep` (by name) are removed
  // afterwards; other files and every directory are left alone. Holds the
  // connection for the checkpoint and for the copy, so other operations
  // wait meanwhile. Errors: "backup dir: %w", "wal checkpoint: %w",
  // "vacuum into: %w", "prune backups: %w" (the new snapshot stays).
  base::Result<std::string> Backup(const base::Context& ctx, std::string_view dir, int64_t keep);

  // --- Wake log, role triggers and scheduled wakes (wake.cpp) ---
  //
  // The log is append-only; its ids increase in the order of recording. A
  // role's policy is read from the metadata of the first worker whose
  // metadata "role" names it (liveness plays no part); when none does, both
  // policy questions fail with "lookup role %q: %w" wrapping ErrNoRows.

  // Appends a row stamped now. A decision outside record::kWakeDecisions
  // (exact comparison) writes nothing:
  //   record wake: unrecognised wake decision: "Fired"
  // (wrapping record::ErrUnrecognisedWakeDecision). The role is not checked.
  base::Status RecordWake(const base::Context& ctx, std::string_view role,
                          std::string_view decision, std::string_view detail);
  // The matching rows, newest recorded first (by id, not ts); at most
  // filter.limit rows, 200 when it is not positive. Error: "query wakes: %w".
  base::Result<std::vector<record::WakeRecord>> QueryWakes(const base::Context& ctx,
                                                           const record::WakeFilter& filter);
  // The role's newest `count` rows, newest first; a count of 0 gives none and
  // a negative count all. Error: "recent wakes: %w".
  base::Result<std::vector<record::WakeRecord>> RecentWakes(const base::Context& ctx,
                                                            std::string_view role,
                                                            int64_t count);
  // The role's metadata "trigger" split at every "+", in declared order,
  // repeats kept. Errors:
  //   role "r" declares no trigger class
  //   role "r" has unrecognised trigger class ""
  base::Result<std::vector<record::TriggerClass>> TriggersForRole(const base::Context& ctx,
                                                                  std::string_view role);
  // True when the role has no recorded wake, or when at least its metadata
  // "cadence" (a duration text, "10m") has passed from its newest row's ts
  // to `now`, whatever that row's decision. Errors:
  //   role "r" declares no cadence in metadata
  //   role "r" has unparseable cadence "abc": time: invalid duration "abc"
  //   role "r" has non-positive cadence "0s"
  //   recent wakes for role "r": <cause>
  base::Result<bool> DueForScheduledWake(const base::Context& ctx, std::string_view role,
                                         base::SystemTime now);


  // --- Recurring task templates (recurring.cpp) ---
  //
  // The instances of entry E are the tasks whose pipeline is "recurring:E"
  // (compared with LIKE: ASCII letter case ignored; "%", "_" and "\" in
  // E match only themselves). Reads map NULL columns to tier_strict false,
  // schedule "", pileup_policy "skip", last_minted 0 and enabled true.

  // Checks the cadence (record::CadenceDuration; "recurring %q: %w", nothing
  // written), then inserts the entry or overwrites every other column of the
  // row with that id. An empty project is stored as "default".
  // Error: "upsert recurring: %w".
  base::Status UpsertRecurring(const base::Context& ctx, const record::RecurringEntry& entry);
  // "get recurring %q: %w"; a missing entry wraps ErrNoRows.
  base::Result<record::RecurringEntry> GetRecurring(const base::Context& ctx,
                                                    std::string_view id);
  // Every entry, by id. Errors: "list recurring: %w", "scan recurring: %w".
  base::Result<std::vector<record::RecurringEntry>> ListRecurring(const base::Context& ctx);
  // Errors: "set recurring last_minted: %w"; an unknown id
  // "set recurring last_minted %q: %w" wrapping ErrNoRows.
  base::Status SetRecurringLastMinted(const base::Context& ctx, std::string_view id,
                                      int64_t ts);
  // The instances of every entry (pipeline LIKE "recurring%") whose status
  // is one of `statuses`; 0 without a query when the list is empty. The
  // text argument takes no part. Error: "count task instances: %w".
  base::Result<int64_t> CountTaskInstances(const base::Context& ctx, std::string_view unused,
                                           const std::vector<std::string>& statuses);
  // One entry's instances whose status is one of `statuses`; 0 without a
  // query when the list is empty. Error: "count recurring instances: %w".
  base::Result<int64_t> CountRecurringInstances(const base::Context& ctx, std::string_view id,
                                                const std::vector<std::string>& statuses);
  // Makes a task that is not "done" "failed" with the reason as its
  // reference (a failed one again), then appends "task.cancelled" with the
  // reason. A done or unknown task: "cancel task %q: %w" wrapping ErrNoRows,
  // and no event. Error: "cancel task: %w".
  base::Status CancelTask(const base::Context& ctx, std::string_view id,
                          std::string_view reason);
  // One entry's instances in "queued", "claimed", "in_progress" or
  // "blocked", in no defined order. Errors:
  // "list unfinished recurring instances: %w", "scan task: %w".
  base::Result<std::vector<record::Task>> ListUnfinishedRecurringInstances(
      const base::Context& ctx, std::string_view id);


 private:
  friend std::unique_ptr<Store> NewStore(std::unique_ptr<sqlite::Conn>, const base::Clock*,
                                         StoreOptions);
  friend class StoreTestPeer;
  friend class SyncTestPeer;
  Store(std::unique_ptr<sqlite::Conn> db, const base::Clock* clock, StoreOptions options);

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
  template <typename T>
  base::Result<T> statement(const base::Context& ctx, std::string_view sql,
                            const std::function<base::Result<T>(sqlite::Conn&)>& run);

  // A query that reads the views beside the database (views.cpp), brought
  // up to date first.
  template <typename... A>
  base::Result<std::vector<sqlite::Row>> QueryViews(const base::Context& ctx, std::string_view sql,
                                                    const A&... args) {
    const sqlite::Arg list[] = {sqlite::Arg(args)..., sqlite::Arg(nullptr)};
    return QueryViewsArgs(ctx, sql, sqlite::Args(list, sizeof...(A)));
  }
  base::Result<std::vector<sqlite::Row>> QueryViewsArgs(const base::Context& ctx,
                                                        std::string_view sql, sqlite::Args args);

  // Durability of writes (store.cpp). takeCommits takes the journal
  // commits made on the held connection and registers them for a shared
  // sync (a default ticket when there were none, or commits sync
  // themselves). refuseWrite answers the failure of an earlier sync to a
  // statement that would write ("" for a write transaction).
  friend class Tx;
  SyncTicket takeCommits(sqlite::Conn& conn);
  base::Status refuseWrite(sqlite::Conn& conn, std::string_view sql) const;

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

  // --- Secrets at rest (secrets.cpp) ---
  friend class SecretsTestPeer;
  // Seals a value for storage: "enc:v1:" + base64(nonce || ciphertext ||
  // tag). Empty and already sealed values come back unchanged. Never
  // yields plain text for a non-empty value: fails with ErrNoSecretKey when
  // no key is installed, and with "seal secret: ..." when the random source
  // fails. Every call draws a fresh nonce.
  base::Result<std::string> encryptSecret(std::string_view value) const;
  // Opens a stored value. Never fails: a plain value, or one that cannot be
  // opened (no key, bad base64, another key, damage), comes back as given.
  std::string decryptSecret(std::string_view stored) const;
  // Steps of EncryptExistingSecrets. sealColumn reads (key, secret) rows
  // with `select` and writes each plain one with `update` (secret, key).
  base::Status sealColumn(const base::Context& ctx, std::string_view select,
                          std::string_view update);
  base::Status sealSingleRow(const base::Context& ctx, std::string_view select,
                             std::string_view update);
  base::Status sealNotifyTargets(const base::Context& ctx);
  base::Status sealEnrollProfile(const base::Context& ctx);
  // Nonce source for tests; base::RandomBytes when empty.
  std::function<base::Result<std::string>(size_t)> secret_random_;

  // --- Settings, enrolment profile and sign-on configuration (settings.cpp) ---
  // The value of a settings key; nullopt (no error) when absent.
  // Error: "get setting %q: %w".
  base::Result<std::optional<std::string>> getSetting(const base::Context& ctx,
                                                        std::string_view key);
  // Upserts a settings key. Error: "set setting %q: %w".
  base::Status setSetting(const base::Context& ctx, std::string_view key,
                          std::string_view value);

  // Tasks, events and ledger (tasks.cpp, events.cpp): the task columns in
  // record order, a row of them, and the steps that LandPipeline shares
  // inside its own transaction.
  static const char kTaskColumns[];
  static base::Result<record::Task> scanTask(const sqlite::Row& row);
  // Every row of a task listing, stopping at the first that does not scan.
  static base::Result<std::vector<record::Task>> scanTasks(const std::vector<sqlite::Row>& rows);
  // Reads the reference, merges and marks the task done; returns the stored
  // text. `once` adds the not-"done" guard of CompleteTaskOnce.
  base::Result<std::string> completeTaskTx(Tx& tx, std::string_view id,
                                           std::string_view result_ref, bool once);
  base::Status appendEventTx(Tx& tx, std::string_view kind, std::string_view task_id,
                             std::string_view worker_id, std::string_view data);
  // CreateTask's defaults (id, "queued", "default") and checks, and the
  // creation time; queries, so never inside a transaction.
  base::Status prepareNewTask(const base::Context& ctx, record::Task& t);
  // Inserts a prepared task and appends its "task.created".
  base::Status insertTaskTx(Tx& tx, const record::Task& t);
  // Prepares the task, then in one transaction runs `before` (when set),
  // inserts the task and runs `after`. A hook answering false rolls back
  // and yields "" (nothing created); an error rolls back and is returned.
  using TaskTxHook = std::function<base::Result<bool>(Tx& tx, const record::Task& t)>;
  base::Result<std::string> createTaskTx(const base::Context& ctx, const record::Task& in,
                                         const TaskTxHook& before, const TaskTxHook& after);

  // Pipelines (pipelines.cpp). `column` is one of the fixed names
  // "draft_task", "review_task", "template", never a caller's data.
  static base::Result<record::Pipeline> scanPipeline(const sqlite::Row& row);
  base::Status setPipelineField(const base::Context& ctx, std::string_view parent_task,
                                std::string_view column, std::string_view value);

  // Reports and triage (reports.cpp): the fifteen columns in record order.
  static const char kReportColumns[];
  static record::Report scanReportFull(const sqlite::Row& row);

  // Roadmaps (roadmaps.cpp): the steps of MoveRoadmapItem, on its open
  // transaction. roadmapSlotAfter answers an internal "gap exhausted" error
  // when the after item's next neighbour is one position above it.
  static base::Result<int64_t> roadmapSlotAfter(Tx& tx, std::string_view roadmap_id,
                                                std::string_view moving_id,
                                                int64_t after_position);
  static base::Status renumberRoadmapItems(Tx& tx, std::string_view roadmap_id);
  static base::Status setRoadmapItemPosition(Tx& tx, std::string_view item_id,
                                             int64_t position);

  // --- Task files and blob store (files.cpp) ---
  // One row into `files` with kind "input" when empty and created = now.
  // Error: "insert file: %w".
  base::Status insertFile(const base::Context& ctx, const record::File& file);
  // Removes the blobs among `digests` that no inline record names, under
  // the exclusive blob lock; failures are logged. Called without the
  // connection held.
  void removeUnnamedBlobs(const std::vector<std::string>& digests);

  // Workers and endpoints (workers.cpp).
  //
  // Every worker ordered by name. With a positive stale time-out T, a worker
  // whose last heartbeat is 0, or more than T seconds before now_unix() (read
  // once), is shown "offline"; the stored row never changes.
  base::Result<std::vector<record::Worker>> listWorkersWithPresence(
      const base::Context& ctx, const std::function<int64_t()>& now_unix);

  // Claiming (claim.cpp).
  friend class ClaimTestPeer;
  // One queued task as read for the decision.
  struct claimCandidate {
    std::string id;
    std::string task_type;
    StrList deps;
    StrList required;
    std::string project;
    int64_t complexity = 0;
    bool tier_strict = false;
    int64_t created = 0;
    std::string schedule;
  };
  // What one poll reads once and shares between its rule evaluations.
  struct pollContext {
    std::string frontier_mode;       // "off", "on" or "auto"
    int64_t poll_time = 0;           // Unix seconds, for the dispatch windows
    std::map<std::string, bool, std::less<>> budget_blocked;  // by project
  };
  // The claiming worker's columns.
  struct claimWorker {
    StrList capabilities;
    int max_tier = 0;
    StrList pipelines;
  };
  static base::Result<claimCandidate> scanCandidate(const sqlite::Row& row);
  base::Result<claimWorker> loadClaimWorker(const base::Context& ctx, std::string_view id);
  base::Result<ClaimVerdict> candidateEligible(const base::Context& ctx,
                                               std::string_view worker_id,
                                               const claimWorker& worker,
                                               const claimCandidate& c, pollContext& poll);
  base::Result<std::string> templateForTask(const base::Context& ctx, std::string_view task_id);
  base::Result<bool> depsDone(const base::Context& ctx, const std::vector<std::string>& ids);
  // One requirement list (as stored, NULL read as "[]") and project of the
  // claimable queue, each with the storage class it was read with.
  struct claimList {
    sqlite::Value caps;
    sqlite::Value project;
  };
  // The (list, project) pairs of the claimable queue whose list the worker
  // satisfies (or does not decode), of `project` alone when one is given,
  // read from the claimable_list view.
  base::Result<std::vector<claimList>> claimableLists(const base::Context& ctx,
                                                      const claimWorker& worker,
                                                      std::string_view project);
  // The candidates of one list and project in claim order, tier-strict
  // tasks above the worker's tier left out; parameters: list, project,
  // max(tier, 0), and with `first_few` a limit.
  static std::string claimQuery(bool first_few);
  // ClaimNext under claim_mu_, up to a commit that *durable then covers.
  base::Result<std::optional<record::Task>> claimNextLocked(const base::Context& ctx,
                                                            std::string_view worker_id,
                                                            std::string_view project,
                                                            SyncTicket* durable);
  // Claims one candidate in one transaction; nullopt when another writer
  // moved it first. The commit is durable once *durable's Wait succeeds.
  base::Result<std::optional<record::Task>> claimCandidateTask(const base::Context& ctx,
                                                               std::string_view task_id,
                                                               std::string_view worker_id,
                                                               SyncTicket* durable);

  // Messages (messages.cpp).
  // The two presence views, from one worker listing in name order.
  struct presenceViews {
    presence::Staffing staffing;
    presence::LiveWorkers live;
  };
  static presenceViews roleStaffing(const std::vector<record::Worker>& workers);
  void touchSenderLiveness(const base::Context& ctx, std::string_view sender);
  base::Result<std::string> resolveRecipient(const base::Context& ctx, std::string_view r);
  base::Error explainUnresolved(const base::Context& ctx,
                                const std::vector<record::Worker>& workers,
                                std::string_view name, std::string_view role,
                                const base::Error& err);

  // Integration settings and links (integrations.cpp).
  static const char kTrackerColumns[];
  static const char kNotifyColumns[];
  record::TrackerConfig scanTracker(const sqlite::Row& row) const;
  record::NotifyTarget scanNotify(const sqlite::Row& row) const;
  // Wake log, role triggers and scheduled wakes (wake.cpp): the metadata of
  // the first worker that declares `role`; "lookup role %q: %w".
  base::Result<JSONMap> roleWorkerMetadata(const base::Context& ctx, std::string_view role);

  // Views kept beside the database (views.cpp).
  //
  // Tables of the connection's temporary schema, never written to the
  // file: task_status_count (the number of tasks in each status, NULL
  // counted as ""), task_live and task_claimed (the rowids of the tasks
  // that are neither "done" nor "failed", and of the "claimed" ones),
  // claimable_list (the claimable queue's distinct requirement lists and
  // projects, as idx_tasks_claimable keys them, with their task counts),
  // pipeline_subtask (each task id listed in a pipeline's subtasks, with
  // that pipeline's rowid) and pipeline_undecodable (the rowids of
  // pipelines whose subtasks do not decode). Temporary triggers
  // on tasks and pipelines keep them in step with every write of this
  // connection, inside the writing statement's transaction, so a rollback
  // undoes both. A commit by another connection moves PRAGMA data_version;
  // the next read then rebuilds them from the tables. Called with the
  // connection held.
  base::Status syncViews(sqlite::Conn& conn);
  // PRAGMA data_version when the views were last built; -1 before.
  int64_t views_data_version_ = -1;

  // --- Members ---
  std::unique_ptr<sqlite::Conn> db_;
  std::mutex claim_mu_;  // held for the whole of ClaimNext
  std::mutex audit_mu_;  // held from reading the newest audit hash to the insert
  std::string blob_dir_;
  // Shared by an upload from giving its blob the blob's name to inserting
  // its record; exclusive while unnamed blobs are found and removed, so a
  // removal never takes a blob whose record is about to be inserted. Taken
  // before the connection, never while holding it.
  std::shared_mutex blob_mu_;
  std::string secret_key_;
  const base::Clock* clock_;
  ConnGate gate_;  // one statement or transaction on db_ at a time
  // The shared journal syncs; null when commits sync themselves.
  std::unique_ptr<JournalSync> journal_sync_;
  std::atomic<int64_t> journal_commits_{0};
};

}  // namespace kelvo::store

#endif  // KELVO_STORE_STORE_H_
