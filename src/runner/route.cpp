// Task routing: which handler runs a claimed task, the guards that fail a
// task this runner cannot do, and the one way a task is failed.
#include <exception>
#include <string>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "runner/exreview.h"
#include "runner/gpu.h"
#include "runner/runner.h"

namespace kelvo::runner {

// The execute test belongs to the task record; the other predicates here compare types
// case-sensitively, so "Review" or "Session" is not matched.
bool Runner::isExecuteTask(const record::Task& t) { return t.IsExecuteRow(); }

bool Runner::isReviewTask(const record::Task& t) { return t.type == "review"; }

// Either capability marks a task as render whatever its type, e.g. type "execute" carrying
// gpu-render.
bool Runner::isRenderTask(const record::Task& t) {
  return t.type == "render" || t.required_caps.Contains("gpu-render") ||
         t.required_caps.Contains("is-headed");
}

bool Runner::isImageTask(const record::Task& t) {
  return t.type == "image" || t.required_caps.Contains("image-gen");
}

bool Runner::isSessionTask(const record::Task& t) {
  return t.type == "session" || t.required_caps.Contains("can-session");
}

// Checks run in a fixed order, and each route is returned only when this runner has the matching
// target. A render-capable task therefore goes to render before the executor sees it, and anything
// unmatched falls to draft, where handle's guards decide whether it fails.
route Runner::routeOf(const record::Task& t) const {
  if (cfg_.render && isRenderTask(t)) return kRouteRender;
  if (cfg_.executor) {
    if (isExecuteTask(t)) return kRouteExecute;
    if (isReviewTask(t)) return kRouteReview;
  }
  if (cfg_.sd && isImageTask(t)) return kRouteImage;
  if (cfg_.session && isSessionTask(t)) return kRouteSession;
  return kRouteDraft;
}

bool Runner::routesToSession(const record::Task& t) const {
  return routeOf(t) == kRouteSession;
}

void Runner::missingHandler(const base::Context& ctx, std::string_view what,
                            const record::Task& t) {
  reportFail(ctx, t.id,
             base::Errorf("%s tasks are not built into this runner", what));
}

// Returns false only for draft, leaving it to handle; every other route is either handed to a
// handler or failed here, and true tells handle to stop.
bool Runner::dispatchRoute(const base::Context& ctx, route rt,
                           const record::Task& t) {
  const TaskHandler* h = nullptr;
  std::string_view what;
  switch (rt) {
    case kRouteDraft:
      return false;
    case kRouteRender:
      h = &hooks_.render;
      what = "render";
      break;
    case kRouteExecute:
      h = &hooks_.execute;
      what = "execute";
      break;
    case kRouteReview:
      h = &hooks_.review;
      what = "review";
      break;
    case kRouteImage:
      h = &hooks_.image;
      what = "image";
      break;
    case kRouteSession:
      h = &hooks_.session;
      what = "session";
      break;
    default:
      // An unknown route never falls through to a plain completion.
      reportFail(ctx, t.id, base::Errorf("unknown task route %d", int(rt)));
      return true;
  }
  // A hook set in the options wins. Execute and review fall back to the built-in handlers, and any
  // other route without a hook is failed as not built in.
  if (*h) {
    (*h)(ctx, *this, t);
  } else if (rt == kRouteExecute) {
    handleExecute(ctx, *this, t);
  } else if (rt == kRouteReview) {
    handleReview(ctx, *this, t);
  } else {
    missingHandler(ctx, what, t);
  }
  return true;
}

// Order matters: take the shared accelerator lease, run arbitrate, try a routed handler, then
// check the guards and finally draft. The lease is released on every exit from the try block,
// including through the catch clauses.
void Runner::handle(const base::Context& ctx, const record::Task& t) {
  // A handler that throws must not end the process: the restarted runner
  // would take the same task back first, forever.
  try {
    // Another runner of this process must not free the shared accelerator
    // under this task: the lease is held until the task is handled.
    gpuLease gpu;
    // Without a lease the task is only logged and left as it is; nothing is reported for it.
    if (cfg_.sd && cfg_.sd->shared_gpu) {
      auto lease = acquireSharedGPU(ctx);
      if (!lease) {
        base::Logf("task %s: wait for the shared accelerator: %v", t.id,
                   lease.error());
        return;
      }
      gpu = std::move(*lease);
    }
    // Arbitrate runs for every task that got this far, including one a guard fails a few lines
    // later.
    if (hooks_.arbitrate) hooks_.arbitrate(ctx, *this, t);
    if (dispatchRoute(ctx, routeOf(t), t)) return;
    const char* reason = nullptr;
    // The first matching guard wins. An image task that carries can-execute on a runner with no
    // targets is failed for the missing executor, not the missing image target.
    if (!cfg_.executor && (isExecuteTask(t) || isReviewTask(t))) {
      reason = "task requires an executor repo; this runner has none";
    } else if (!cfg_.render && isRenderTask(t)) {
      reason = "render task requires a render target; this runner has none";
    } else if (!cfg_.sd && isImageTask(t)) {
      reason =
          "image task requires a Stable Diffusion target; this runner has "
          "none";
    } else if (!cfg_.session && isSessionTask(t)) {
      reason = "session task requires a session config; this runner has none";
    } else if (!provider_) {
      reason = "no LLM endpoint configured on this runner";
    }
    if (reason != nullptr) {
      reportFail(ctx, t.id, base::Error(reason));
      return;
    }
    if (hooks_.draft) {
      hooks_.draft(ctx, *this, t);
    } else {
      handleDraft(ctx, t);
    }
  } catch (const std::exception& e) {
    // Whatever a handler throws becomes a failure report, so the task does not come back on the
    // next claim.
    reportFail(ctx, t.id, base::Errorf("internal error: %s", e.what()));
  } catch (...) {
    reportFail(ctx, t.id, base::Error("internal error: unknown exception"));
  }
}

// Every failure is logged once and then handed to the outbox. The delivery lambda captures its own
// copies of the client, id and reason, so it can be run again after this call returns.
void Runner::reportFail(const base::Context& ctx, std::string_view task_id,
                        const base::Error& err) {
  base::Logf("task %s failed: %v", task_id, err);
  auto st = outbox_.Deliver(ctx, task_id, ReportOutbox::Kind::kReport, "report failure",
                            [client = client_, id = std::string(task_id), reason = err.text()](
                                const base::Context& c) { return client.Fail(c, id, reason); });
  // A delivery error is only logged; the test with an unreachable coordinator shows the report
  // being kept and pending.
  if (!st) base::Logf("report failure for %s: %v", task_id, st.error());
}

// Completion goes through the same outbox as failures, but the caller receives the delivery
// status.
base::Status Runner::completeTask(const base::Context& ctx, std::string_view task_id,
                                  std::string_view result_ref) {
  return outbox_.Deliver(
      ctx, task_id, ReportOutbox::Kind::kReport, "report completion",
      [client = client_, id = std::string(task_id), ref = std::string(result_ref)](
          const base::Context& c) { return client.Complete(c, id, ref); });
}

}  // namespace kelvo::runner
