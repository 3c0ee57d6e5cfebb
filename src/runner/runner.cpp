/*
 * Builds and runs a worker that claims tasks from the coordinator and hands them to handle.
 * NewRunner validates the config, constructs the Runner and creates the LLM provider from the
 * first endpoint, calibrating its context size if needed. Run checks the host, registers the
 * worker, endpoints and detected models, and converges the role-wake payload. It then starts the
 * heartbeat, outbox and optional self-update threads, reclaims tasks already claimed for this
 * worker, and loops claiming until the context ends. The heartbeat thread reads busy_ while
 * handlers run, the client's answered callback pokes the outbox, and calibration results are
 * shared under calibMu.
 */
#include "runner/runner.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "base/format.h"
#include "base/host.h"
#include "base/log.h"
#include "base/text.h"
#include "llm/llm.h"
#include "net/client.h"
#include "runner/image.h"
#include "runner/render.h"
#include "version/version.h"

namespace kelvo::runner {

// The real sleep returns early when the context ends; the constructor takes only the parts an
// injected Pacer leaves empty.
Pacer RealPacer() {
  return Pacer{
      .sleep = [](const base::Context& ctx,
                  base::Duration d) { ctx.SleepFor(d); },
      .ticks = base::RealTicks(),
      .now = [] { return std::chrono::steady_clock::now(); },
  };
}

namespace {

// Zero or negative settings fall back with a log line. For example, pollIntervalSec 0 logs
// "pollIntervalSec 0 is not positive; using N", where N is the fallback in whole seconds.
base::Duration SecondsOr(int64_t sec, base::Duration fallback,
                         std::string_view key) {
  if (sec > 0) return std::chrono::seconds(sec);
  base::Logf(
      "runner config: %s %d is not positive; using %v", key, sec,
      std::chrono::duration_cast<std::chrono::seconds>(fallback).count());
  return fallback;
}

// The coordinator client's options with every accepted call told to the
// outbox, so kept reports go out as soon as the coordinator answers again.
ClientOptions TellingOutbox(ClientOptions opts, ReportOutbox* outbox) {
  // Any callback already in the options still runs, first, and then the outbox learns that the
  // coordinator answered.
  opts.answered = [outbox, also = std::move(opts.answered)] {
    if (also) also();
    outbox->CoordinatorAnswered();
  };
  return opts;
}

// An empty result turns off both loading and saving of calibration in numCtxFor.
std::string HomeCalibPath() {
  auto home = base::UserHomeDir();
  if (!home) return "";
  return *home + "/.kelvo/calibration.json";
}

}  // namespace

// Poll and heartbeat periods are checked here, so Run never sees a non-positive interval.
Runner::Runner(Config cfg, RunnerOptions opts)
    : cfg_(std::move(cfg)),
      // outbox_ is built after client_; the client calls it only once
      // the runner is built.
      client_(NewClient(cfg_.coordinator, cfg_.token,
                        TellingOutbox(std::move(opts.client), &outbox_))),
      hooks_(std::move(opts.hooks)),
      self_update_(std::move(opts.self_update)),
      pacer_(std::move(opts.pacer)),
      poll_(SecondsOr(cfg_.poll_interval_sec, kDefaultPollInterval, "pollIntervalSec")),
      heartbeat_period_(SecondsOr(cfg_.heartbeat_interval_sec, kDefaultHeartbeatInterval,
                                  "heartbeatIntervalSec")),
      probe_timeout_(opts.probe_timeout),
      probe_client_timeout_(opts.probe_client_timeout),
      http_(std::make_shared<const net::Client>()),
      outbox_(std::move(opts.reports)) {
  // Explicit accelerator info from the options skips hardware detection.
  accel_ = opts.accel ? *opts.accel : DetectAccel(opts.accel_detect);
  calib_path_ = opts.calib_path ? *opts.calib_path : HomeCalibPath();
  calib_opts_ = std::move(opts.calib);
  // Calibration probes share the runner's HTTP client unless the options supply one.
  if (!calib_opts_.http) calib_opts_.http = http_;
  detect_timeout_ = opts.detect_timeout;
  Pacer real = RealPacer();
  if (!pacer_.sleep) pacer_.sleep = real.sleep;
  if (!pacer_.ticks) pacer_.ticks = real.ticks;
  if (!pacer_.now) pacer_.now = real.now;
  useBuiltInImageHooks(&hooks_);
  useBuiltInRenderHooks(&hooks_);
  // One slot per configured endpoint, filled by index in Run; a slot stays empty when that
  // endpoint fails to register.
  endpoint_ids_.resize(cfg_.endpoints.size());
  if (self_update_.exe_path.empty()) {
    self_update_.exe_path = ResolvedExecutable();
  }
}

Runner::~Runner() = default;

// The session check runs before construction. Only the first endpoint gets a provider, and a
// runner with neither endpoints nor a render target is refused.
base::Result<std::unique_ptr<Runner>> NewRunner(Config cfg,
                                                RunnerOptions opts) {
  if (auto st = validateSessionCapability(cfg); !st) {
    return base::Fail("runner config: %w", st.error());
  }
  std::unique_ptr<Runner> r(new Runner(std::move(cfg), std::move(opts)));
  const Config& c = r->cfg_;
  if (!c.endpoints.empty()) {
    const EndpointConfig& ep = c.endpoints.front();
    // Must be set before numCtxFor, which returns 0 when there is no base endpoint.
    r->base_endpoint_ = ep;
    // This can run calibration probes, so constructing a runner for an unconfigured ollama model
    // may take a while.
    int num_ctx = r->numCtxFor(ep.model);
    auto p =
        llm::New(ep.provider, ep.base_url, ep.model, ep.api_key, 0, num_ctx);
    if (!p) return base::Fail("create provider: %w", p.error());
    r->provider_ = std::move(*p);
    if (ep.provider == "ollama" && num_ctx > 0) {
      base::Logf("num_ctx=%d (executor uses /api/chat, which honors it)",
                 num_ctx);
    }
  } else if (!c.render) {
    return base::Fail(
        "runner has no endpoints and no render target: nothing to do");
  }
  return r;
}

// Sources are tried in order: the configured num_ctx, then the in-process cache, then the
// calibration file, then live probes. The first positive value wins, and 0 means no setting.
int Runner::numCtxFor(std::string_view model) {
  // Only the first endpoint's server is calibrated, and only when it is
  // spelt exactly "ollama".
  if (!base_endpoint_ || base_endpoint_->provider != "ollama" ||
      model.empty()) {
    return 0;
  }
  if (base_endpoint_->num_ctx > 0) return base_endpoint_->num_ctx;
  // The lock is held through the probes, so concurrent callers wait for one calibration rather
  // than each starting their own.
  std::lock_guard<std::mutex> lock(calibMu);
  const std::string name(model);
  if (auto it = calib.find(name); it != calib.end()) return it->second;
  // The file entry is keyed by model and accelerator, so a value measured on other hardware is not
  // reused.
  const std::string key = calibKey(model, accel_);
  if (!calib_path_.empty()) {
    if (int n = loadCalibration(calib_path_, key); n > 0) {
      calib[name] = n;
      return n;
    }
  }
  // A context nothing cancels: a stopping runner must not cut a
  // calibration short (each probe still ends within its limit).
  auto [n, probes] = CalibrateNumCtx(base::Context(), base_endpoint_->base_url,
                                     model, accel_, calib_opts_);
  // Cached even when 0, so a calibration that found nothing is not retried for this model within
  // the process; only positive values reach the file.
  calib[name] = n;
  if (n > 0) {
    if (!calib_path_.empty()) saveCalibration(calib_path_, key, n);
    // Byte counts are shown in MiB, e.g. 8589934592 total bytes prints as 8192 MiB.
    constexpr uint64_t kMiB = 1024 * 1024;
    base::Logf(
        "calibrated num_ctx=%d for %s on %s (%d MiB total, %d MiB free); "
        "probes=%s",
        n, model, accel_.Kind, accel_.TotalBytes / kMiB,
        accel_.FreeBytes / kMiB, FormatProbes(probes));
  }
  return n;
}

std::string Runner::hostLabel() const {
  return cfg_.host.empty() ? cfg_.name : cfg_.host;
}

// An empty host skips the check; otherwise the machine's hostname must match ignoring ASCII case,
// e.g. "Box1" matches "box1".
base::Status Runner::checkHost() const {
  if (cfg_.host.empty()) return base::Ok();
  auto name = base::Hostname();
  if (!name) return base::Fail("check host: %w", name.error());
  if (!base::EqualFoldASCII(*name, cfg_.host)) {
    return base::Fail(
        "runner is bound to host %q but is running on %q — refusing to start "
        "(run `kelvo runner join` on %s, or fix the config's host)",
        cfg_.host, *name, cfg_.host);
  }
  return base::Ok();
}

// Drops can-review without an executor and can-session without a usable transport, then adds
// capabilities implied by the targets. The result keeps first occurrences and drops empty or
// duplicate entries. For example, a configured can-session with a usable transport is listed once,
// in its configured position.
std::vector<std::string> Runner::effectiveCaps() const {
  const bool has_exec = cfg_.executor.has_value();
  const bool session_ok = hasUsableSessionTransport(cfg_);
  std::vector<std::string> caps;
  for (const auto& w : cfg_.capabilities) {
    if (w == "can-review" && !has_exec) continue;
    if (w == "can-session" && !session_ok) continue;
    caps.push_back(w);
  }
  // Listing frontier suppresses the can-execute an executor would otherwise add.
  if (has_exec && !cfg_.capabilities.Contains("frontier")) {
    caps.push_back("can-execute");
  }
  if (cfg_.render) caps.push_back("gpu-render");
  if (cfg_.sd) {
    caps.push_back("image-gen");
    if (hooks_.image_model_caps) {
      // Independent of the run: a context of its own.
      auto [ictx, cancel] =
          base::WithTimeout(base::Context(), std::chrono::seconds(10));
      // The hook takes a mutable Runner although this method is const.
      for (auto& w :
           hooks_.image_model_caps(ictx, const_cast<Runner&>(*this))) {
        caps.push_back(std::move(w));
      }
    }
  }
  if (session_ok) caps.push_back("can-session");
  std::vector<std::string> out;
  for (auto& w : caps) {
    if (w.empty() || std::find(out.begin(), out.end(), w) != out.end()) {
      continue;
    }
    out.push_back(std::move(w));
  }
  return out;
}

// The lowest tier across all endpoints, e.g. tiers 3, 1, 2 give 1; 0 when there are none.
int Runner::guaranteedTier() const {
  if (cfg_.endpoints.empty()) return 0;
  int tier = cfg_.endpoints.front().tier;
  for (const auto& ep : cfg_.endpoints) tier = std::min(tier, ep.tier);
  return tier;
}

// An explicit local flag wins. Otherwise an ollama provider in any case, or zero cost both ways,
// counts as local.
bool Runner::isLocalEndpoint(const EndpointConfig& ep) const {
  if (ep.local) return *ep.local;
  return base::EqualFoldASCII(ep.provider, "ollama") ||
         (ep.cost_in_per_mtok == 0 && ep.cost_out_per_mtok == 0);
}

void Runner::recordEndpoint(const std::string& id, const EndpointConfig& ep) {
  if (id.empty()) return;
  endpoint_costs_[id] = endpointCosts{ep.cost_in_per_mtok, ep.cost_out_per_mtok,
                                      isLocalEndpoint(ep)};
}

// Unlike numCtxFor, the provider match ignores case; URLs are deduplicated by exact string.
std::vector<std::string> Runner::localOllamaURLs() const {
  std::vector<std::string> urls;
  for (const auto& ep : cfg_.endpoints) {
    if (!base::EqualFoldASCII(ep.provider, "ollama") || ep.base_url.empty()) {
      continue;
    }
    if (std::find(urls.begin(), urls.end(), ep.base_url) == urls.end()) {
      urls.push_back(ep.base_url);
    }
  }
  return urls;
}

// A runner without ollama endpoints is always healthy; otherwise one reachable URL is enough.
bool Runner::inferenceBackendHealthy(const base::Context& ctx) const {
  auto urls = localOllamaURLs();
  if (urls.empty()) return true;
  for (const auto& u : urls) {
    if (endpointReachable(ctx, u)) return true;
  }
  return false;
}

bool Runner::endpointReachable(const base::Context& ctx,
                               std::string_view base_url) const {
  auto [pctx, cancel] = base::WithTimeout(ctx, probe_timeout_);
  net::Request req("GET",
                   std::string(base::TrimRight(base_url, "/")) + "/api/tags");
  net::Options opts;
  opts.timeout = probe_client_timeout_;
  opts.max_body_bytes = 1 << 20;
  opts.truncate_body = true;
  auto resp = http_->Do(pctx, req, opts);
  return resp && resp->status == 200;
}

// The set collapses duplicate ids, so each endpoint is flagged once; a failed update is only
// logged.
void Runner::setEndpointsAvailable(const base::Context& ctx, bool available) {
  std::set<std::string> ids;
  if (!endpoint_id_.empty()) ids.insert(endpoint_id_);
  for (const auto& [model, id] : model_endpoint_id_) {
    if (!id.empty()) ids.insert(id);
  }
  for (const auto& id : ids) {
    if (auto st = client_.SetEndpointAvailable(ctx, id, available); !st) {
      base::Logf("set endpoint %s available=%v: %v", id, available, st.error());
    }
  }
}

// Runs on a background thread and reports working or idle from busy_ each period, for as long as
// the context lasts.
void Runner::heartbeat(const base::Context& ctx) {
  auto ticks = pacer_.ticks(heartbeat_period_, heartbeat_period_);
  base::RunLoop(
      ctx, *ticks,
      [this](const base::Context& c) -> base::Status {
        return client_.Heartbeat(c, worker_id_, busy_ ? "working" : "idle",
                                 guaranteedTier());
      },
      "heartbeat");
}

// Skips the pacer when already stopped.
void Runner::sleep(const base::Context& ctx, base::Duration d) const {
  if (ctx.Done()) return;
  pacer_.sleep(ctx, d);
}

// The id is recorded before handling, so a later reclaim knows this runner has already delivered
// the session brief. The heartbeat before and after bracket handle, and a failed heartbeat never
// stops the task.
void Runner::handleWithBeats(const base::Context& ctx, const record::Task& t,
                             std::string_view prefix) {
  if (routesToSession(t)) session_tasks_seen_.insert(t.id);
  busy_ = true;
  if (auto st = client_.Heartbeat(ctx, worker_id_, "working", guaranteedTier());
      !st) {
    base::Logf("%sheartbeat (working): %v", prefix, st.error());
  }
  handle(ctx, t);
  busy_ = false;
  if (auto st = client_.Heartbeat(ctx, worker_id_, "idle", guaranteedTier());
      !st) {
    base::Logf("%sheartbeat (idle): %v", prefix, st.error());
  }
}

// Returns false only when the claimed list cannot be read, which keeps reclaim due for claimLoop.
// Tasks with a report kept in the outbox are removed first.
bool Runner::reclaimOwnTasks(const base::Context& ctx) {
  // Read before the list: a report kept now may land while the list is
  // read, and its task must not run again. Nothing is added meanwhile, since
  // only this thread's handlers report.
  const std::set<std::string> reported = outbox_.Tasks();
  auto tasks = client_.ClaimedTasks(ctx, worker_id_);
  if (!tasks) {
    base::Logf("reclaim: %v", tasks.error());
    return false;
  }
  std::erase_if(*tasks,
                [&](const record::Task& t) { return reported.contains(t.id); });
  // Until the list was read once, a claim may come from an earlier life.
  const bool after_restart = !earlier_claims_settled_;
  // Set on the first successful read, so only that pass treats claims as possibly left from an
  // earlier process.
  earlier_claims_settled_ = true;
  if (tasks->empty()) return true;
  if (after_restart) {
    base::Logf("reclaim: %d task(s) still claimed by this worker after restart",
               tasks->size());
  } else {
    base::Logf(
        "reclaim: %d task(s) claimed by this worker that it is not working on",
        tasks->size());
  }
  // A stop mid-list leaves the remaining tasks for the next reclaim.
  for (const auto& t : *tasks) {
    if (ctx.Done()) break;
    const bool seen = session_tasks_seen_.contains(t.id);
    // A session task claimed before a restart, or one this runner already handled, may have a
    // brief that was half typed. Such a task is failed instead of re-run; only a session claim
    // first seen after the initial read is delivered.
    if (routesToSession(t) && (after_restart || seen)) {
      base::Logf(
          "reclaim: NOT re-delivering session task %s (%s) — re-running it "
          "would type the brief into a live agent pane a second time. "
          "Reporting it FAILED, which is terminal: it will not be "
          "re-dispatched and its dependents will block until someone "
          "intervenes",
          t.id, t.type);
      // Recorded so any later reclaim of the same id takes this branch again.
      session_tasks_seen_.insert(t.id);
      reportFail(
          ctx, t.id,
          base::Errorf(
              "session task %s was still claimed after %s; not "
              "re-delivered, because the runner cannot tell an undelivered "
              "brief from one the agent is halfway through. This failure is "
              "TERMINAL — the task will not return to the queue and its "
              "dependents are blocked. To unblock them, COMPLETE this task "
              "with a note that preserves this reason: `kelvo task done %s "
              "-note \"unblocking after session reclaim failure\"` — the "
              "default note overwrites this text. Re-creating it does not "
              "help: a new task gets a new id and the dependents still name "
              "this one",
              t.id, seen ? "this runner had handled it" : "a runner restart",
              t.id));
      continue;
    }
    if (routesToSession(t)) {
      // Claimed for this worker after the earlier lives' claims were
      // settled, and never received (a poll whose answer was lost): no
      // brief of it has been delivered.
      base::Logf(
          "reclaim: delivering session task %s (%s): claimed for this worker "
          "and never received",
          t.id, t.type);
    } else {
      base::Logf("reclaim: resuming task %s (%s)", t.id, t.type);
    }
    handleWithBeats(ctx, t, "reclaim ");
  }
  return true;
}

// Each pass checks backend health, runs a due reclaim, asks for the next task and handles it;
// every idle path sleeps for poll_. The paused flag makes the unavailable and available
// transitions log and update endpoints once each, while the paused heartbeat repeats on every
// pass.
void Runner::claimLoop(const base::Context& ctx) {
  bool paused = false;
  while (!ctx.Done()) {
    if (!inferenceBackendHealthy(ctx)) {
      if (ctx.Done()) break;
      if (!paused) {
        base::Log(
            "local LLM backend unreachable — pausing claims, marking "
            "endpoints unavailable");
        setEndpointsAvailable(ctx, false);
        paused = true;
      }
      if (auto st =
              client_.Heartbeat(ctx, worker_id_, "paused", guaranteedTier());
          !st) {
        base::Logf("heartbeat (paused): %v", st.error());
      }
      sleep(ctx, poll_);
      continue;
    }
    if (paused) {
      base::Log(
          "local LLM backend recovered — resuming claims, marking endpoints "
          "available");
      setEndpointsAvailable(ctx, true);
      paused = false;
    }
    if (reclaim_due_) {
      // Stays due while the claimed list cannot be read.
      reclaim_due_ = !reclaimOwnTasks(ctx);
      if (ctx.Done()) break;
    }
    auto next = client_.Next(ctx, worker_id_);
    if (!next) {
      if (ctx.Done()) break;
      base::Logf("claim next: %v", next.error());
      // The coordinator may have claimed a task for this worker and the
      // answer been lost on the way: the next turn looks at what it holds.
      if (NothingDecided(next.error())) reclaim_due_ = true;
      sleep(ctx, poll_);
      continue;
    }
    // A successful answer holding no task means the queue has nothing for this worker.
    if (!next->has_value()) {
      sleep(ctx, poll_);
      continue;
    }
    handleWithBeats(ctx, **next, "");
  }
}

// The host check comes first, so a runner on the wrong machine never registers. A stop while
// registering returns the context's error.
base::Status Runner::Run(const base::Context& ctx) {
  if (auto st = checkHost(); !st) return st;
  auto id = client_.RegisterWorker(ctx, cfg_.name, [&] {
    record::StrList caps = record::StrList::Empty();
    for (auto& w : effectiveCaps()) caps.push_back(std::move(w));
    return caps;
  }());
  if (!id) {
    // Stopped while registering: a stop, like any later one, not a failure.
    if (auto err = ctx.Err()) return base::Unexpected(*err);
    return base::Unexpected(id.error());
  }
  worker_id_ = *id;
  const std::string host = hostLabel();
  // Metadata failures are logged and ignored.
  if (auto st = client_.SetWorkerMetadata(
          ctx, worker_id_,
          {{"role", "worker"}, {"host", host}, {"version", version::String()}});
      !st) {
    base::Logf("set worker metadata: %v (non-fatal)", st.error());
  }
  // Endpoints are registered in order and failures are skipped. endpoint_id_ is set only when the
  // first endpoint succeeds, and numCtxFor may calibrate each model here.
  for (size_t i = 0; i < cfg_.endpoints.size(); ++i) {
    const EndpointConfig& ep = cfg_.endpoints[i];
    auto eid = client_.RegisterEndpoint(ctx, ep, host, numCtxFor(ep.model));
    if (!eid) {
      base::Logf("register endpoint %s/%s: %v", ep.provider, ep.model,
                 eid.error());
      continue;
    }
    recordEndpoint(*eid, ep);
    endpoint_ids_[i] = *eid;
    if (i == 0) endpoint_id_ = *eid;
  }
  if (cfg_.autoDetectModels()) {
    if (hooks_.register_detected_models) {
      hooks_.register_detected_models(ctx, *this, host);
    } else {
      registerDetectedModels(ctx, host);
    }
  }
  if (cfg_.render && hooks_.register_render_endpoint) {
    render_endpoint_id_ = hooks_.register_render_endpoint(ctx, *this, host);
  }
  // A hook replaces the role-wake converge in tests; the converge itself only logs.
  if (hooks_.converge_role_wake) {
    hooks_.converge_role_wake(*this);
  } else {
    convergeRoleWake();
  }

  // The background threads run on a child context that ends, and are
  // joined, on every way out of Run.
  struct Background {
    // Destroyed on every return from Run, including exceptions: it cancels the child context and
    // then joins each thread, so none outlives the runner.
    base::Context ctx;
    base::Canceler cancel;
    std::vector<std::thread> threads;
    ~Background() {
      cancel();
      for (auto& t : threads) t.join();
    }
  };
  auto [bctx, bcancel] = base::WithCancel(ctx);
  Background bg{bctx, std::move(bcancel), {}};
  // Each thread holds its own copy of the child context.
  bg.threads.emplace_back([this, c = bg.ctx] { heartbeat(c); });
  bg.threads.emplace_back([this, c = bg.ctx] { outbox_.Run(c); });
  if (hooks_.self_update_loop) {
    bg.threads.emplace_back([this, c = bg.ctx] {
      // A throwing self-update loop is logged and that thread ends, while the runner keeps
      // running.
      try {
        hooks_.self_update_loop(c, *this);
      } catch (const std::exception& e) {
        base::Logf("self-update: internal error: %s", e.what());
      } catch (...) {
        base::Log("self-update: internal error: unknown exception");
      }
    });
  }

  // When the list cannot be read now, the claim loop tries again.
  reclaim_due_ = !reclaimOwnTasks(ctx);
  // claimLoop returns only once the context is done. Run then returns the context's error, or
  // ErrCanceled if none is set, so a normal stop still comes back as an error result.
  claimLoop(ctx);
  if (auto err = ctx.Err()) return base::Unexpected(*err);
  return base::Unexpected(base::ErrCanceled);
}

}  // namespace kelvo::runner
