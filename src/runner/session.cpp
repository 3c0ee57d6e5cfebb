/*
 * Handles one session task by checking the runner's session config and transport, delivering the
 * task's brief, and then waiting a bounded time for an acknowledgement that a detached thread
 * fetches from the transport. The handler and that thread share the transport and an ackSlot
 * through shared_ptr, so the thread can still store its answer after the handler has returned. The
 * answer is checked in a fixed order: no answer or an expired one, then not ok, then a wrong task
 * id. Every failure goes to reportFail and returns; only a matching ok answer reaches
 * completeTask.
 */
#include "runner/session.h"

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/duration.h"
#include "base/format.h"
#include "base/log.h"

namespace kelvo::runner {
namespace {

// The one-slot answer of the background Ack.
struct ackSlot {
  std::mutex mu;
  std::condition_variable cv;
  // Stays empty until the Ack thread stores its result; if Ack throws, a default-constructed
  // SessionAck is stored instead, so a waiter is woken either way.
  std::optional<SessionAck> answer;
};

}  // namespace

void handleSession(const base::Context& ctx, Runner& r,
                   const record::Task& task) {
  if (!r.cfg().session) {
    r.reportFail(ctx, task.id,
                 base::Errorf("session task %s reached handleSession with nil "
                              "config",
                              task.id));
    return;
  }
  // A shared copy, which the Ack thread also captures, so the transport outlives this call.
  std::shared_ptr<SessionTransport> transport = r.cfg().session->transport;
  if (isNilTransport(transport)) {
    r.reportFail(
        ctx, task.id,
        base::Errorf("session task %s: session is configured with no "
                     "transport; a SessionTransport must be injected "
                     "programmatically and cannot come from a config file",
                     task.id));
    return;
  }
  base::Logf("delivering session task %s (%s) via transport", task.id,
             task.type);
  if (auto st = transport->Deliver(ctx, task.id, task.brief); !st) {
    r.reportFail(
        ctx, task.id,
        base::Errorf("deliver session task %s: %w", task.id, st.error()));
    return;
  }

  base::Duration timeout = r.cfg().session->ack_timeout;
  // A zero or negative ack_timeout falls back to kDefaultAckTimeout, so a session block that
  // leaves it at 0 waits 10s.
  if (timeout <= base::Duration::zero()) timeout = kDefaultAckTimeout;
  // Ends the Ack's context on every way out of this function.
  auto [actx, end_ack] = base::WithTimeout(ctx, timeout);
  auto slot = std::make_shared<ackSlot>();
  // Everything is captured by value, so the detached thread never reads this function's locals
  // after it returns.
  std::thread([transport, slot, actx = actx, id = task.id, timeout] {
    SessionAck answer;
    try {
      answer = transport->Ack(actx, id, timeout);
    } catch (const std::exception& e) {
      base::Logf("session ack for %s: internal error: %s", id, e.what());
    } catch (...) {
      base::Logf("session ack for %s: internal error", id);
    }
    {
      std::lock_guard lock(slot->mu);
      slot->answer = std::move(answer);
    }
    slot->cv.notify_all();
  }).detach();

  std::optional<SessionAck> got;
  {
    std::unique_lock lock(slot->mu);
    // The predicate guards against spurious wakeups; with a 5ms timeout and an Ack that holds its
    // answer, this returns after about 5ms with answer still empty.
    slot->cv.wait_for(lock, timeout, [&] { return slot->answer.has_value(); });
    got = slot->answer;
  }
  // An Ack that gave up because its deadline passed answered the timer.
  const bool ack_expired =
      actx.Err() && base::Is(*actx.Err(), base::ErrDeadlineExceeded);
  end_ack();
  const base::DurationValue shown(timeout);
  // An answer that is not ok and came after the deadline is reported as a time-out, not as
  // unacknowledged.
  if (!got || (!got->ok && ack_expired)) {
    r.reportFail(ctx, task.id,
                 base::Errorf("session ack timed out after %s for task %s",
                              shown, task.id));
    return;
  }
  if (!got->ok) {
    r.reportFail(
        ctx, task.id,
        base::Errorf("session delivery unacknowledged after %s for task %s",
                     shown, task.id));
    return;
  }
  // Even an ok answer must name this task.
  if (got->task_id != task.id) {
    r.reportFail(
        ctx, task.id,
        base::Errorf("session acknowledged wrong task %q instead of %s",
                     got->task_id, task.id));
    return;
  }
  base::Logf("session task %s delivered and acknowledged by session", task.id);
  // The session already holds the task, so a failed completion report is only logged.
  if (auto st =
          r.completeTask(ctx, task.id, "delivered to session and acknowledged");
      !st) {
    base::Logf("report completion for session task %s: %v", task.id,
               st.error());
  }
}

}  // namespace kelvo::runner
