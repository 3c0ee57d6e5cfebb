/*
 * Keeps coordinator calls (reports and ledger rows) that failed in a retryable way, and resends
 * them in order from one background loop. Deliver sends at once, unless the task already has
 * queued calls, in which case it queues behind them so that task's order is kept. Ledger rows
 * queued behind a pending report are released or dropped together with that report. Run waits for
 * work and calls SendOne, which backs off exponentially unless another call got an answer since
 * the front one last failed. CoordinatorAnswered counts such answers and cuts a running back-off
 * short.
 */
#include "runner/outbox.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/duration.h"
#include "base/format.h"
#include "base/log.h"
#include "net/client_errors.h"
#include "runner/client.h"

namespace kelvo::runner {

// Network errors and 502/503/504 replies count here; a 500 does not.
bool NothingDecided(const base::Error& err) {
  if (net::IsNetworkError(err)) return true;
  const int status = ReplyStatusOf(err);
  return status == 502 || status == 503 || status == 504;
}

// Ledger rows are kept only when the request never left.
bool NeverSent(const base::Error& err) { return net::IsUnsentRequest(err); }

ReportOutbox::ReportOutbox(Options opts) : opts_(std::move(opts)) {
  if (!opts_.wait) {
    opts_.wait = [](const base::Context& ctx, base::Duration d) {
      ctx.SleepFor(d);
    };
  }
}

// For example, first = 1s and cap = 30s give 1s, 2s, 4s, … for failures 1, 2, 3, …, with 6
// failures capped at 30s. Doubling stops once the cap is reached.
base::Duration ReportOutbox::Backoff(int failures) const {
  base::Duration d = opts_.first;
  for (int i = 1; i < failures && d < opts_.cap; ++i) d *= 2;
  return std::min(d, opts_.cap);
}

bool ReportOutbox::Keeps(Kind kind, const base::Error& err) const {
  return kind == Kind::kReport ? NothingDecided(err) : NeverSent(err);
}

// Callers must hold mu_.
bool ReportOutbox::HasTaskLocked(std::string_view task_id,
                                 bool reports_only) const {
  return std::any_of(calls_.begin(), calls_.end(), [&](const Call& c) {
    return c.task_id == task_id && (!reports_only || c.kind == Kind::kReport);
  });
}

size_t ReportOutbox::Pending() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_.size();
}

std::set<std::string> ReportOutbox::Tasks() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::set<std::string> ids;
  for (const auto& c : calls_) ids.insert(c.task_id);
  return ids;
}

void ReportOutbox::CoordinatorAnswered() {
  std::shared_ptr<base::Canceler> end_wait;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++answers_;
    // Copied under the lock and called outside it, so the canceler never runs while mu_ is held.
    end_wait = end_wait_;
  }
  if (end_wait) (*end_wait)();
}

// If the task already has queued calls, this one is appended without being tried and Ok is
// returned. A kept failure is queued, logged and also returns Ok. Any other failure, or a success,
// is returned to the caller.
base::Status ReportOutbox::Deliver(const base::Context& ctx,
                                   std::string_view task_id, Kind kind,
                                   std::string_view label, Send send) {
  uint64_t answers = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Taken before sending; if the send then fails, the first back-off happens only if no other
    // call was answered in between.
    answers = answers_;
    if (HasTaskLocked(task_id, /*reports_only=*/false)) {
      // A ledger row behind a queued report waits for that report to settle.
      const bool after_report =
          kind == Kind::kLedger && HasTaskLocked(task_id, true);
      calls_.push_back(Call{.task_id = std::string(task_id),
                            .kind = kind,
                            .label = std::string(label),
                            .send = std::move(send),
                            .after_report = after_report});
      cv_.notify_all();
      return base::Ok();
    }
  }
  // Only the task's own handler delivers its calls, one after another, so
  // nothing of this task can be queued while this attempt runs.
  auto st = send(ctx);
  if (st || !Keeps(kind, st.error())) return st;
  {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(Call{.task_id = std::string(task_id),
                          .kind = kind,
                          .label = std::string(label),
                          .send = std::move(send),
                          .failures = 1,
                          .answers_before = answers});
    cv_.notify_all();
  }
  base::Logf("%s for %s: %v (kept; sent again until the coordinator answers)",
             label, task_id, st.error());
  return base::Ok();
}

void ReportOutbox::Run(const base::Context& ctx) {
  // Wakes the wait below when ctx ends, so the loop can stop while the queue is empty.
  auto wake = ctx.OnDone([this] {
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_all();
  });
  while (!ctx.Done()) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return ctx.Done() || !calls_.empty(); });
    }
    SendOne(ctx);
  }
  if (size_t n = Pending(); n > 0) {
    base::Logf(
        "stopping with %d report(s) or ledger row(s) unsent; a task whose "
        "report is among them is handled again by the reclaim at the next "
        "start",
        n);
  }
}

// Returns false when nothing was settled: an empty queue, a stop, a stop during back-off, or a
// failure that came with the stop. The front then stays queued.
bool ReportOutbox::SendOne(const base::Context& ctx) {
  Send send;
  int failures = 0;
  // The back-off's own context, ended by CoordinatorAnswered.
  std::optional<base::Context> wait_ctx;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (calls_.empty() || ctx.Done()) return false;
    // Only SendOne removes calls, and one runs at a time, so the front
    // stays the front until it is settled.
    const Call& front = calls_.front();
    send = front.send;
    failures = front.failures;
    // A call that succeeded since this one last failed found the
    // coordinator there: no back-off then.
    if (failures > 0 && answers_ == front.answers_before) {
      auto [c, cancel] = base::WithCancel(ctx);
      wait_ctx = c;
      end_wait_ = std::make_shared<base::Canceler>(std::move(cancel));
    }
  }
  if (wait_ctx) {
    // Waits without holding the lock, so Deliver and CoordinatorAnswered can run during the
    // back-off.
    opts_.wait(*wait_ctx, Backoff(failures));
    {
      std::lock_guard<std::mutex> lock(mu_);
      end_wait_.reset();
    }
    if (ctx.Done()) return false;
  }
  uint64_t answers = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    answers = answers_;
  }
  auto st = send(ctx);
  if (!st && ctx.Done()) return false;
  SettleFront(st, answers);
  return true;
}

// On a kept failure, the front stays first with one more failure and the answer count seen before
// this try. Otherwise it is removed, and if it is a report, its waiting ledger rows are settled
// with it.
void ReportOutbox::SettleFront(const base::Status& st, uint64_t answers) {
  std::unique_lock<std::mutex> lock(mu_);
  Call& call = calls_.front();
  const int attempt = call.failures + 1;
  if (!st && Keeps(call.kind, st.error())) {
    call.failures = attempt;
    call.answers_before = answers;
    const std::string line = base::Sprintf(
        "%s for %s: %v (attempt %d; next in %v)", call.label, call.task_id,
        st.error(), attempt, base::DurationValue(Backoff(attempt)));
    // Logs after unlocking, so logging never holds up Deliver.
    lock.unlock();
    base::Log(line);
    return;
  }
  Call done = std::move(call);
  calls_.pop_front();
  std::string line;
  int dropped = 0;
  if (st) {
    // A call that merely waited its turn goes out without a word.
    if (attempt > 1) {
      line = base::Sprintf("%s for %s: delivered on attempt %d", done.label,
                           done.task_id, attempt);
    }
  } else {
    line = base::Sprintf("%s for %s: %v (attempt %d; not sent again)",
                         done.label, done.task_id, st.error(), attempt);
  }
  // A report kept for another try returned above, so its rows keep waiting.
  if (done.kind == Kind::kReport) {
    // The rows that waited for this report: sent now, or never.
    for (auto it = calls_.begin(); it != calls_.end();) {
      // Only this task's rows that waited for the report are touched.
      if (it->task_id != done.task_id || !it->after_report) {
        ++it;
        continue;
      }
      if (st) {
        it->after_report = false;
        ++it;
      } else {
        it = calls_.erase(it);
        ++dropped;
      }
    }
  }
  lock.unlock();
  if (!line.empty()) base::Log(line);
  if (dropped > 0) {
    base::Logf("ledger for %s: %d row(s) dropped: the report was refused",
               done.task_id, dropped);
  }
}

}  // namespace kelvo::runner
