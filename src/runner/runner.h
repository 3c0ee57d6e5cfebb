// The runner: the worker side of the coordinator protocol.
//
// NewRunner builds one from a loaded Config; Run registers the machine as a
// worker with its capabilities and metadata, registers its model endpoints,
// starts the background heartbeat (and the runner's own update loop), takes
// back tasks still claimed by this worker from an earlier life, and then
// claims and handles one task at a time until its context ends. A claim
// poll whose answer never arrived may have claimed a task all the same; the
// next turn of the loop takes back what the coordinator holds for this
// worker, as at start. While none
// of its local Ollama servers answers it stops claiming, marks its base and
// detected-model endpoints unavailable and reports itself "paused".
//
//   auto r = runner::NewRunner(cfg);
//   if (!r) base::Fatalf("kelvo-runner: %v", r.error());
//   auto st = (*r)->Run(ctx);   // "context canceled" after a clean stop
//
// The draft path (a plain completion), model detection and selection, the
// endpoint fallback and the context sizes are the runner's own. The other
// task handlers (execute, review, image, render, session) and the start-up
// services of other parts (role-wake convergence, self-update, accelerator
// arbitration) are plugged in through RunnerHooks; a route whose handler
// is missing fails its tasks with a "not built" reason rather than
// answering them as drafts.
//
// Waiting goes through a Pacer, so tests step time instead of sleeping.
//
// Completion and failure reports and ledger rows go through a ReportOutbox
// (outbox.h): a report the coordinator did not get, because it was away or
// its answer was lost, is kept and sent again by a sender thread of Run
// while the main loop goes on claiming. Every call the coordinator accepts
// tells the outbox, which then sends at once instead of waiting out its
// back-off.
//
// Thread-safety: Run, handle and the helpers it calls run on one thread (the
// main loop); the heartbeat reads only the configuration, the worker id and
// the atomic busy flag; the report sender only the outbox and the client.
// ledgerTokens, the diagnostic builders and watchCancel may be called from any
// handler thread. Run joins every thread it started before it returns. The
// provider cache and the calibration table have a lock each (provMu, calibMu);
// when both are held, provMu is taken first.
#ifndef KELVO_RUNNER_RUNNER_H_
#define KELVO_RUNNER_RUNNER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/loop.h"
#include "record/diag.h"
#include "record/task.h"
#include "runner/accel.h"
#include "runner/calib.h"
#include "runner/client.h"
#include "runner/config.h"
#include "runner/fallback.h"
#include "runner/outbox.h"

namespace kelvo::llm {
class Provider;
}
namespace kelvo::net {
class Client;
}

namespace kelvo::runner {

class Runner;

// How long the cancel watcher waits between checks.
inline constexpr base::Duration cancelPollInterval = std::chrono::seconds(2);

// Used when the configuration's intervals are not positive.
inline constexpr base::Duration kDefaultPollInterval = std::chrono::seconds(3);
inline constexpr base::Duration kDefaultHeartbeatInterval =
    std::chrono::seconds(30);

// Where the runner waits. `sleep` waits the duration or until the context
// ends; `ticks` makes the tick sources of the heartbeat and the cancel
// watcher (first tick one period after the start); `now` reads the steady
// clock that deadlines of waits are measured on.
struct Pacer {
  std::function<void(const base::Context& ctx, base::Duration d)> sleep;
  base::TickSourceFactory ticks;
  std::function<base::SteadyTime()> now;
};

// The real pacer: Context::SleepFor, base::RealTicks() and
// std::chrono::steady_clock.
Pacer RealPacer();

// Routes of a claimed task.
enum route : int {
  kRouteDraft = 0,
  kRouteRender = 1,
  kRouteExecute = 2,
  kRouteReview = 3,
  kRouteImage = 4,
  kRouteSession = 5,
};

// Runs one claimed task to its end and reports its outcome itself.
using TaskHandler = std::function<void(const base::Context& ctx, Runner& r,
                                       const record::Task& task)>;

// The services of other parts the runner calls at their places. Every hook
// is optional: a missing task handler fails its tasks with a "not built"
// reason, except the draft and the model registration, for which the
// runner's own run; a missing start-up service is skipped.
struct RunnerHooks {
  // Replaces the runner's own plain completion of route 0 (handleDraft).
  TaskHandler draft;
  TaskHandler render;
  TaskHandler execute;
  TaskHandler review;
  TaskHandler image;
  TaskHandler session;
  // Accelerator arbitration before a task is dispatched.
  std::function<void(const base::Context&, Runner&, const record::Task&)>
      arbitrate;
  // Replaces the runner's own registration of the detected Ollama models
  // (registerDetectedModels) with the host label as machine.
  std::function<void(const base::Context&, Runner&, std::string_view host)>
      register_detected_models;
  // Registers the render target; its endpoint id.
  std::function<std::string(const base::Context&, Runner&,
                            std::string_view host)>
      register_render_endpoint;
  // Replaces the runner's own convergence of the role-wake payload at
  // start (convergeRoleWake).
  std::function<void(Runner&)> converge_role_wake;
  // The runner's own update loop; runs on a thread of its own until the
  // context ends.
  std::function<void(const base::Context&, Runner&)> self_update_loop;
  // "image-model:<slug>" capabilities of the image target's checkpoints.
  std::function<std::vector<std::string>(const base::Context&, Runner&)>
      image_model_caps;
};

// What the runner's own update check (selfUpdateLoop) works with; every
// field has a real default, the seams are for tests.
struct SelfUpdateOptions {
  // The running executable, resolved once at start (after an outside
  // replacement /proc/self/exe reads "... (deleted)"). Empty: resolved by
  // NewRunner.
  std::string exe_path;
  // The local build number's text; unset: the link-time build.
  std::optional<std::string> local_build;
  // Ends the process after an installation; unset: flush and _exit.
  std::function<void(int status)> exit;
  // Limit of the new binary's "--version" smoke test.
  base::Duration smoke_timeout = std::chrono::seconds(10);
};

struct RunnerOptions {
  RunnerHooks hooks{};
  Pacer pacer{};  // RealPacer() when either function is missing
  // The coordinator client's settings (60 s per call).
  ClientOptions client{};
  // HTTP time-out of the Ollama liveness probe.
  base::Duration probe_client_timeout = std::chrono::seconds(5);
  // Time-out of the probe's context.
  base::Duration probe_timeout = std::chrono::seconds(4);
  // The accelerator; detected with `accel_detect` when unset.
  std::optional<AccelInfo> accel;
  AccelOptions accel_detect{};
  // The calibration file. Unset: "<home>/.kelvo/calibration.json" ("" when
  // the home directory is unknown); "": results live in memory only.
  std::optional<std::string> calib_path;
  CalibOptions calib{};
  // Time-out of one Ollama server's model listing at start.
  base::Duration detect_timeout = std::chrono::seconds(10);
  SelfUpdateOptions self_update{};
  // The back-off of reports sent again, and where the sender waits.
  ReportOutbox::Options reports{};
};

// Prices and locality of one registered endpoint.
struct endpointCosts {
  double costInPerMtok = 0;
  double costOutPerMtok = 0;
  bool local = false;
};

// Watches the coordinator for the cancellation of one task's pipeline.
// Close stops the polling and waits until no check is in flight; it is
// idempotent and run by the destructor. After Close on-cancel never runs.
class cancelWatcher {
 public:
  ~cancelWatcher();
  cancelWatcher(const cancelWatcher&) = delete;
  cancelWatcher& operator=(const cancelWatcher&) = delete;

  void Close();
  bool wasCancelled() const { return cancelled_.load(); }

 private:
  friend class Runner;
  cancelWatcher() = default;

  std::atomic<bool> cancelled_{false};
  base::Canceler stop_;
  std::mutex mu_;  // serialises Close
  std::thread thread_;
};

class Runner {
 public:
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Returns only on a start-up failure (host check, worker registration) or
  // when `ctx` ends, then with the context's error. Joins its threads.
  base::Status Run(const base::Context& ctx);

  base::Status checkHost() const;
  std::vector<std::string> effectiveCaps() const;
  int guaranteedTier() const;
  bool isLocalEndpoint(const EndpointConfig& endpoint) const;
  void recordEndpoint(const std::string& id, const EndpointConfig& endpoint);
  // The configuration's host, else its name.
  std::string hostLabel() const;

  std::vector<std::string> localOllamaURLs() const;
  bool inferenceBackendHealthy(const base::Context& ctx) const;
  bool endpointReachable(const base::Context& ctx,
                         std::string_view base_url) const;
  void setEndpointsAvailable(const base::Context& ctx, bool available);
  void heartbeat(const base::Context& ctx);
  void sleep(const base::Context& ctx, base::Duration d) const;
  // Takes back the tasks the coordinator records as claimed by this worker,
  // leaving out those with a report or ledger row in the outbox. A session
  // task is failed for good when it may have reached the session before (a
  // claim of an earlier life, or one this life handled); one this runner
  // knows it never received (claimed by a poll whose answer was lost) is
  // delivered like a fresh claim. False, with a log line, when the list
  // could not be read; the claim loop then tries again at its next turn.
  bool reclaimOwnTasks(const base::Context& ctx);
  // Refreshes the role-wake payload of the user's home; logs only.
  void convergeRoleWake();

  // The runner's own update (kelvo-runner only): a check 30 s after the
  // start, then every updateCheckIntervalSec (off when not positive). A
  // successful installation ends the process.
  void selfUpdateLoop(const base::Context& ctx);
  void checkSelfUpdate(const base::Context& ctx);
  // Downloads and verifies the binary into `tmp_path`, smoke-tests it
  // ("<tmp> --version" must print `want_version`), keeps the running file
  // as "<exe>.bak" and renames the new one over `exe_path`.
  base::Status downloadAndInstall(const base::Context& ctx,
                                  const std::string& url,
                                  const std::string& exe_path,
                                  std::string_view sha256,
                                  const std::string& tmp_path,
                                  std::string_view token,
                                  std::string_view want_version);

  // Routing (pure: reads only the configuration).
  static bool isExecuteTask(const record::Task& t);
  static bool isReviewTask(const record::Task& t);
  static bool isRenderTask(const record::Task& t);
  static bool isImageTask(const record::Task& t);
  static bool isSessionTask(const record::Task& t);
  route routeOf(const record::Task& t) const;
  bool routesToSession(const record::Task& t) const;
  bool dispatchRoute(const base::Context& ctx, route rt, const record::Task& t);
  // Runs one task to its end; never throws, never ends the runner.
  void handle(const base::Context& ctx, const record::Task& t);
  void reportFail(const base::Context& ctx, std::string_view task_id,
                  const base::Error& err);
  // POST /tasks/{id}/complete through the outbox: Ok when the coordinator
  // accepted it or it is kept to be sent again; the refusal otherwise.
  // Ledger rows of the task booked while it is kept follow it.
  base::Status completeTask(const base::Context& ctx, std::string_view task_id,
                            std::string_view result_ref);
  // Reports and ledger rows kept or queued for sending again.
  size_t pendingReports() const { return outbox_.Pending(); }

  // Ledger and diagnostics: failures are logged, never returned.
  void ledgerTokens(const base::Context& ctx, std::string_view task_id,
                    std::string_view endpoint_id, int64_t tokens_in,
                    int64_t tokens_out, std::string_view stage);
  void appendDiag(const base::Context& ctx, const record::DiagEntry& e);
  void emitDiagOK(const base::Context& ctx, const record::Task& t,
                  std::string_view model, int64_t dur_ms, int64_t tokens_in,
                  int64_t tokens_out, std::string_view stage);
  void emitDiagFail(const base::Context& ctx, const record::Task& t,
                    std::string_view model, int64_t dur_ms,
                    std::string_view err_class, std::string_view detail);
  void emitReviewOK(const base::Context& ctx, const record::Task& t,
                    std::string_view model, int64_t dur_ms, int64_t tokens_in,
                    int64_t tokens_out);
  void emitReviewFail(const base::Context& ctx, const record::Task& t,
                      std::string_view model, int64_t dur_ms,
                      std::string_view err_class, std::string_view detail);

  // Starts watching task `task_id`. A non-positive period uses
  // cancelPollInterval. `on_cancel` runs at most once, possibly on the
  // watcher's thread.
  std::unique_ptr<cancelWatcher> watchCancel(const base::Context& ctx,
                                             std::string_view task_id,
                                             base::Duration period,
                                             std::function<void()> on_cancel);

  // Read access for handlers and tests.
  const Config& cfg() const { return cfg_; }
  const Client& client() const { return client_; }
  const std::shared_ptr<llm::Provider>& provider() const { return provider_; }
  const std::optional<EndpointConfig>& baseEndpoint() const {
    return base_endpoint_;
  }
  const std::string& workerID() const { return worker_id_; }
  const std::string& endpointID() const { return endpoint_id_; }
  const std::string& renderEndpointID() const { return render_endpoint_id_; }
  // The registered id of each configured endpoint by index ("" when its
  // registration failed).
  const std::vector<std::string>& endpointIDs() const { return endpoint_ids_; }
  std::map<std::string, std::string>& modelEndpointID() {
    return model_endpoint_id_;
  }
  std::set<std::string>& availModels() { return avail_models_; }
  const std::map<std::string, endpointCosts>& costs() const {
    return endpoint_costs_;
  }
  const std::string& calibPath() const { return calib_path_; }
  const AccelInfo& accel() const { return accel_; }
  bool busy() const { return busy_.load(); }
  base::Duration pollInterval() const { return poll_; }
  const Pacer& pacer() const { return pacer_; }
  base::Duration heartbeatInterval() const { return heartbeat_period_; }

  // Context sizes (calib.h). 0: send none. Calibrates a model of the base
  // Ollama endpoint on first use, under calibMu.
  int numCtxFor(std::string_view model);

  // Model detection and selection.
  void registerDetectedModels(const base::Context& ctx,
                              std::string_view machine);
  base::Result<std::vector<std::string>> detectOllamaModels(
      const base::Context& ctx, std::string_view base_url) const;
  static std::string selectModel(const record::Task& t,
                                 std::string_view default_model,
                                 const std::set<std::string>& detected,
                                 const Config& cfg);
  std::string selectModelFor(const record::Task& t) const;
  // The endpoint a task's ledger entries name for `model`.
  std::string endpointForModel(std::string_view model) const;

  // The provider for `model`, wrapped for fallback when more than one
  // endpoint is configured; the wrapper notes its answers in `log` when
  // given. Errors: "no LLM endpoint configured", "build provider for model
  // %q: %w".
  base::Result<std::shared_ptr<llm::Provider>> providerForModel(
      std::string_view model, std::shared_ptr<AnswerLog> log = nullptr);
  base::Result<std::shared_ptr<llm::Provider>> buildProvider(
      std::string_view model, const EndpointConfig& endpoint);

  // Books `tokens_in`/`tokens_out` of a task that used `model`: what
  // fallback endpoints answered (from `log`) against each of them at its
  // own prices, the rest against endpointForModel(model). Without a log
  // (or when only the primary answered) one entry for endpointForModel.
  void ledgerAnswered(const base::Context& ctx, std::string_view task_id,
                      std::string_view model, int64_t tokens_in,
                      int64_t tokens_out, std::string_view stage,
                      const AnswerLog* log);

  // The draft path: the brief and the context files the task names.
  std::string buildPrompt(const record::Task& t) const;
  // Route 0: completes the task with one completion.
  void handleDraft(const base::Context& ctx, const record::Task& t);

  // The provider cache (model name to the unwrapped provider built on the
  // base endpoint) and the calibration table (model name to context size).
  std::mutex provMu;
  std::map<std::string, std::shared_ptr<llm::Provider>> provCache;
  std::mutex calibMu;
  std::map<std::string, int> calib;

 private:
  friend base::Result<std::unique_ptr<Runner>> NewRunner(Config cfg,
                                                         RunnerOptions opts);
  Runner(Config cfg, RunnerOptions opts);

  void claimLoop(const base::Context& ctx);
  void handleWithBeats(const base::Context& ctx, const record::Task& t,
                       std::string_view log_prefix);
  void missingHandler(const base::Context& ctx, std::string_view what,
                      const record::Task& t);
  record::DiagEntry diagTemplate(const record::Task& t) const;
  // ledgerTokens with the prices and locality given (nullopt: unsaid).
  void bookLedger(const base::Context& ctx, std::string_view task_id,
                  const std::string& endpoint_id, double cost_in_per_mtok,
                  double cost_out_per_mtok, std::optional<bool> local,
                  int64_t tokens_in, int64_t tokens_out,
                  std::string_view stage);
  std::shared_ptr<llm::Provider> wrapForFallback(
      std::shared_ptr<llm::Provider> p, std::string model,
      std::shared_ptr<AnswerLog> log);

  Config cfg_;
  Client client_;
  std::shared_ptr<llm::Provider> provider_;
  std::optional<EndpointConfig> base_endpoint_;
  std::string worker_id_;
  std::string endpoint_id_;
  std::string render_endpoint_id_;
  std::vector<std::string> endpoint_ids_;
  std::map<std::string, std::string> model_endpoint_id_;
  std::map<std::string, endpointCosts> endpoint_costs_;
  std::set<std::string> avail_models_;
  std::string calib_path_;
  AccelInfo accel_;
  CalibOptions calib_opts_;
  base::Duration detect_timeout_;
  std::atomic<bool> busy_{false};
  // Main loop only. Whether the claimed tasks are to be listed and taken
  // back at the next turn of the claim loop: the last reclaim could not
  // read the list, or a claim poll ended without an answer.
  bool reclaim_due_ = false;
  // Whether a reclaim has read the list once, so every claim of an earlier
  // life has been dealt with.
  bool earlier_claims_settled_ = false;
  // Session tasks handled or failed by this life: their brief may have
  // reached the session.
  std::set<std::string> session_tasks_seen_;

  RunnerHooks hooks_;
  SelfUpdateOptions self_update_;
  Pacer pacer_;
  base::Duration poll_;
  base::Duration heartbeat_period_;
  base::Duration probe_timeout_;
  base::Duration probe_client_timeout_;
  std::shared_ptr<const net::Client> http_;
  ReportOutbox outbox_;
};

// Builds a runner from `cfg` (copied). Errors: "runner config: %w" (the
// session check), "create provider: %w", "runner has no endpoints and no
// render target: nothing to do". A non-positive poll or heartbeat interval
// is replaced by 3 s or 30 s with a warning.
base::Result<std::unique_ptr<Runner>> NewRunner(Config cfg,
                                                RunnerOptions opts = {});

// The running program's executable as the system names it now; "" when
// it cannot say.
std::string ResolvedExecutable();

// Whether `url` is plain http to a host that is not loopback (localhost,
// 127.0.0.0/8, ::1): the update's digest and binary would then travel
// over the same unauthenticated channel.
bool IsPlainRemoteHTTP(std::string_view url);

// The body of Runner::convergeRoleWake: converges the payload under `home`
// for `version` and logs the outcome on `log` (nothing when every file is
// up to date or absent).
void ConvergeRoleWakeAt(const base::Result<std::string>& home,
                        std::string_view version, base::Logger& log);

}  // namespace kelvo::runner

#endif  // KELVO_RUNNER_RUNNER_H_
