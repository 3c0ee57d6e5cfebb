// Services the task handlers share: token ledger booking, diagnostic
// entries and the cancel watcher. None of them ever fails a task.
#include <exception>
#include <string>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "record/cost.h"
#include "runner/runner.h"

namespace kelvo::runner {

// Resolves which endpoint to bill, then prices the tokens. An empty id bills the runner's own
// endpoint_id_. A registered id uses its stored prices and its local flag. An unknown id takes the
// first configured endpoint's prices and leaves local unset. With no endpoints configured, both
// prices stay zero. For example, "ep-never-registered" with 1,000,000 tokens each way and a first
// endpoint priced 1 and 2 books 1 + 2 = 3, with local empty.
void Runner::ledgerTokens(const base::Context& ctx, std::string_view task_id,
                          std::string_view endpoint_id, int64_t tokens_in,
                          int64_t tokens_out, std::string_view stage) {
  std::string id =
      endpoint_id.empty() ? endpoint_id_ : std::string(endpoint_id);
  double in = 0, out = 0;
  std::optional<bool> local;
  if (auto it = endpoint_costs_.find(id); it != endpoint_costs_.end()) {
    in = it->second.costInPerMtok;
    out = it->second.costOutPerMtok;
    local = it->second.local;
  } else if (!cfg_.endpoints.empty()) {
    in = cfg_.endpoints.front().cost_in_per_mtok;
    out = cfg_.endpoints.front().cost_out_per_mtok;
  }
  bookLedger(ctx, task_id, id, in, out, local, tokens_in, tokens_out, stage);
}

// Builds one ledger entry and hands it to outbox_ under the kLedger kind; the lambda captures
// client_ and the entry by value. A failure is only logged, so callers never see it.
void Runner::bookLedger(const base::Context& ctx, std::string_view task_id,
                        const std::string& endpoint_id, double cost_in_per_mtok,
                        double cost_out_per_mtok, std::optional<bool> local,
                        int64_t tokens_in, int64_t tokens_out,
                        std::string_view stage) {
  record::LedgerEntry e;
  e.task_id = std::string(task_id);
  e.endpoint_id = endpoint_id;
  e.stage = std::string(stage);
  e.tokens_in = tokens_in;
  e.tokens_out = tokens_out;
  e.local = local;
  // Prices are per million tokens. For example, 2000 in at 3 plus 500 out at 15 gives 0.006 +
  // 0.0075 = 0.0135.
  e.cost = cost_in_per_mtok * double(tokens_in) / 1e6 +
           cost_out_per_mtok * double(tokens_out) / 1e6;
  e.frontier_equiv_cost = record::FrontierEquivCost(
      tokens_in, tokens_out, cfg_.frontier_ref_in_per_mtok,
      cfg_.frontier_ref_out_per_mtok);
  auto st = outbox_.Deliver(ctx, task_id, ReportOutbox::Kind::kLedger, "ledger",
                            [client = client_, e](const base::Context& c) {
                              return client.AddLedger(c, e);
                            });
  if (!st) base::Logf("ledger for %s: %v", task_id, st.error());
}

// Coordinator errors are logged and dropped, so every emit method below returns normally.
void Runner::appendDiag(const base::Context& ctx, const record::DiagEntry& e) {
  if (auto st = client_.AppendDiag(ctx, e); !st) {
    base::Logf("append diag: %v", st.error());
  }
}

// Fills only the fields shared by every diagnostic; the worker field comes from cfg_.name, not
// from the task.
record::DiagEntry Runner::diagTemplate(const record::Task& t) const {
  record::DiagEntry e;
  e.task_id = t.id;
  e.task_type = t.type;
  e.project = t.project;
  e.worker = cfg_.name;
  return e;
}

// Unlike emitDiagFail, which always records stage "execute", the stage here comes from the caller.
void Runner::emitDiagOK(const base::Context& ctx, const record::Task& t,
                        std::string_view model, int64_t dur_ms,
                        int64_t tokens_in, int64_t tokens_out,
                        std::string_view stage) {
  record::DiagEntry e = diagTemplate(t);
  e.level = "info";
  e.event = "execute_ok";
  e.stage = std::string(stage);
  e.model = std::string(model);
  e.dur_ms = dur_ms;
  e.tokens_in = tokens_in;
  e.tokens_out = tokens_out;
  appendDiag(ctx, e);
}

// The detail is scrubbed here, whatever the caller did, so no unscrubbed
// error text reaches the coordinator (scrubbing twice changes nothing).
void Runner::emitDiagFail(const base::Context& ctx, const record::Task& t,
                          std::string_view model, int64_t dur_ms,
                          std::string_view err_class, std::string_view detail) {
  record::DiagEntry e = diagTemplate(t);
  e.level = "error";
  e.event = "execute_fail";
  e.stage = "execute";
  e.model = std::string(model);
  e.dur_ms = dur_ms;
  e.err_class = std::string(err_class);
  e.detail = record::ScrubDetail(detail);
  appendDiag(ctx, e);
}

void Runner::emitReviewOK(const base::Context& ctx, const record::Task& t,
                          std::string_view model, int64_t dur_ms,
                          int64_t tokens_in, int64_t tokens_out) {
  record::DiagEntry e = diagTemplate(t);
  e.level = "info";
  e.event = "review_ok";
  e.stage = "review";
  e.model = std::string(model);
  e.dur_ms = dur_ms;
  e.tokens_in = tokens_in;
  e.tokens_out = tokens_out;
  appendDiag(ctx, e);
}

void Runner::emitReviewFail(const base::Context& ctx, const record::Task& t,
                            std::string_view model, int64_t dur_ms,
                            std::string_view err_class,
                            std::string_view detail) {
  record::DiagEntry e = diagTemplate(t);
  e.level = "error";
  e.event = "review_fail";
  e.stage = "review";
  e.model = std::string(model);
  e.dur_ms = dur_ms;
  e.err_class = std::string(err_class);
  e.detail = record::ScrubDetail(detail);
  appendDiag(ctx, e);
}

// The watcher thread holds a raw pointer to this object, so joining it here keeps that pointer
// valid for the thread's whole life.
cancelWatcher::~cancelWatcher() { Close(); }

// stop_ cancels the watcher's private context. That ends ticks->Next and aborts any cancel request
// still in flight, so join returns promptly. A second call cancels again and skips the join
// because the thread is no longer joinable.
void cancelWatcher::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  stop_();
  if (thread_.joinable()) thread_.join();
}

// The first check runs on the caller's thread, so a task already cancelled fires on_cancel before
// this returns, and no thread is started. Otherwise one thread checks once per tick until it sees
// a cancel, the context ends or Close is called.
std::unique_ptr<cancelWatcher> Runner::watchCancel(
    const base::Context& ctx, std::string_view task_id, base::Duration period,
    std::function<void()> on_cancel) {
  if (period <= base::Duration::zero()) period = cancelPollInterval;
  std::unique_ptr<cancelWatcher> w(new cancelWatcher());
  // A derived context lets Close abort the poller and its request without cancelling the caller's
  // ctx.
  auto [pctx, stop] = base::WithCancel(ctx);
  w->stop_ = std::move(stop);
  // One check; true when the pipeline was cancelled.
  auto check = [client = client_, id = std::string(task_id),
                pctx](void) -> bool {
    auto got = client.TaskCancelled(pctx, id);
    if (!got) {
      // A failed request counts as not cancelled. Failures caused by the context ending are not
      // logged, so Close produces no noise.
      if (!pctx.Done()) {
        base::Logf(
            "task %s: cancel check failed, continuing as NOT "
            "cancelled: %v",
            id, got.error());
      }
      return false;
    }
    return *got;
  };
  if (check()) {
    w->cancelled_ = true;
    if (on_cancel) on_cancel();
    return w;
  }
  // If the caller's context has already ended, there is nothing to watch, and no thread is made.
  if (pctx.Done()) return w;
  auto ticks = pacer_.ticks(period, period);
  cancelWatcher* raw = w.get();
  w->thread_ = std::thread([raw, pctx, check, ticks = std::move(ticks),
                            on_cancel = std::move(on_cancel)]() mutable {
    // Exceptions are caught because one escaping a std::thread body calls std::terminate.
    try {
      while (ticks->Next(pctx)) {
        bool cancelled = check();
        // A positive reply that arrives after Close or after ctx ends does not fire on_cancel.
        if (cancelled && !pctx.Done()) {
          raw->cancelled_ = true;
          if (on_cancel) on_cancel();
          ticks->PassEnded();
          return;
        }
        ticks->PassEnded();
      }
    } catch (const std::exception& e) {
      base::Logf("cancel watcher: internal error: %s", e.what());
    } catch (...) {
      base::Log("cancel watcher: internal error: unknown exception");
    }
  });
  return w;
}

}  // namespace kelvo::runner
