// The runner's reports to the coordinator, kept until the coordinator
// answers.
//
// A task's completion or failure report whose call fails without the
// coordinator having decided anything (no connection, a reset, a time-out,
// a 502, 503 or 504 from whatever stands in front of it) is kept and sent
// again by Run, with a capped back-off, until an answer arrives. An
// acceptance ends it; so does any other answer, a refusal, with a log line.
// (The coordinator accepts a report whoever holds the task: one kept past
// the release of this runner's stale claim still lands.) A ledger row is
// sent again only when its request never left this machine (the connection
// was refused or never made, and no earlier connection of that call, such
// as a kept-alive one the HTTP client retried on its own, carried any of
// it), so no row is booked twice; any other failure of a row is logged and
// the row dropped.
//
// The calls of one task keep their order: while one of them is kept, later
// calls of that task queue behind it without being tried, and a ledger row
// queued behind its task's report is sent only once that report was
// accepted (a refused completion books nothing). A call of a task with
// nothing kept goes out at once; the kept calls go out oldest first, and
// while the oldest is not delivered the other kept ones wait, since they
// would meet the same absent coordinator. A back-off ends early once any
// call to the coordinator has succeeded since the kept call last failed
// (CoordinatorAnswered): the coordinator is back, so the oldest kept call
// is tried at once.
//
// Nothing is written to disk: a runner stopped with calls kept loses them,
// and its reclaim at the next start handles those tasks again.
//
//   ReportOutbox box({.wait = pacer_sleep});
//   std::thread sender([&] { box.Run(ctx); });
//   auto st = box.Deliver(ctx, id, ReportOutbox::Kind::kReport,
//                         "report completion", send_completion);
//   if (!st) base::Logf("report completion for %s: %v", id, st.error());
//
// Thread-safe: Deliver, Pending, Tasks and CoordinatorAnswered may be called
// from any thread while Run sends on its own; Run and SendOne are not called
// at the same time.
#ifndef KELVO_RUNNER_OUTBOX_H_
#define KELVO_RUNNER_OUTBOX_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace kelvo::runner {

// Whether a failed coordinator call left the outcome open: the exchange
// itself failed (refused, reset, cut short, timed out), or the answer was
// a 502, 503 or 504. A caller's cancellation and every other status are
// answers.
bool NothingDecided(const base::Error& err);

// Whether a failed coordinator call's request never left this machine: the
// connection was refused, its address did not resolve, or it was not made
// in time, and no byte of the request went out on any connection of the
// call (net::IsUnsentRequest).
bool NeverSent(const base::Error& err);

class ReportOutbox {
 public:
  enum class Kind {
    kReport,  // a task's completion or failure: kept while NothingDecided
    kLedger,  // a ledger row: kept only while NeverSent
  };
  // One attempt of a call.
  using Send = std::function<base::Status(const base::Context& ctx)>;
  // Waits `d` or until the context ends.
  using Wait = std::function<void(const base::Context& ctx, base::Duration d)>;

  struct Options {
    // The wait before the second attempt; each later wait doubles it, up
    // to `cap`.
    base::Duration first = std::chrono::seconds(1);
    base::Duration cap = std::chrono::seconds(30);
    // Unset: Context::SleepFor.
    Wait wait;
  };

  explicit ReportOutbox(Options opts);
  ReportOutbox(const ReportOutbox&) = delete;
  ReportOutbox& operator=(const ReportOutbox&) = delete;

  // Sends `send` now, or, when calls of `task_id` are kept, queues it
  // behind them. Ok when it was accepted, queued, or failed in a way that
  // keeps it (then "<label> for <task>: <error> (kept; sent again until
  // the coordinator answers)" is logged). Otherwise the call's error, for
  // the caller to log; nothing is kept.
  base::Status Deliver(const base::Context& ctx, std::string_view task_id,
                       Kind kind, std::string_view label, Send send);

  // Sends the kept calls with SendOne until `ctx` ends, waiting for calls
  // while none is kept; logs how many are left unsent at the end.
  void Run(const base::Context& ctx);

  // One attempt of the oldest kept call, after Backoff(its failed
  // attempts) when it failed before; then it is delivered, counted for the
  // next attempt or dropped, and logged. The wait is skipped, or ended, as
  // soon as a call succeeded after that call's last attempt began. False
  // when no call is kept or `ctx` ended first (an attempt cut short by
  // `ctx` changes nothing).
  bool SendOne(const base::Context& ctx);

  // Notes that a call to the coordinator succeeded (any call, this box's
  // own included): a back-off under way ends and the next one is skipped.
  // Cheap; called by the coordinator client after every accepted call.
  void CoordinatorAnswered();

  // Calls kept or queued.
  size_t Pending() const;
  // The tasks with a call kept or queued.
  std::set<std::string> Tasks() const;

  // The wait after `failures` failed attempts (1 or more): first,
  // doubled per further failure, never above cap.
  base::Duration Backoff(int failures) const;

 private:
  struct Call {
    std::string task_id;
    Kind kind;
    std::string label;
    Send send;
    int failures = 0;
    // The count of coordinator answers when its last attempt began.
    uint64_t answers_before = 0;
    // A ledger row queued behind its task's report: dropped when that
    // report is refused.
    bool after_report = false;
  };

  bool Keeps(Kind kind, const base::Error& err) const;
  bool HasTaskLocked(std::string_view task_id, bool reports_only) const;
  // After the front call's attempt, begun when `answers` answers had been
  // counted: pops, counts or drops, and logs.
  void SettleFront(const base::Status& st, uint64_t answers);

  Options opts_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Call> calls_;
  // Successful coordinator calls seen so far.
  uint64_t answers_ = 0;
  // Ends the back-off under way; null while SendOne is not waiting.
  std::shared_ptr<base::Canceler> end_wait_;
};

}  // namespace kelvo::runner

#endif  // KELVO_RUNNER_OUTBOX_H_
