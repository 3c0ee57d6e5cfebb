// Background loops: a pass run on every tick of a tick source until a
// context ends, and a group of such loops that stop together.
//
//   LoopGroup loops;
//   loops.Start("reactor tick", seconds(1), seconds(1),
//               [&](const Context& ctx) { return reactor.Tick(ctx); });
//   ...
//   loops.Stop();   // cancels every loop and waits for its thread
//
// Passes of one loop run one after another and never overlap. A pass's
// error is logged "<prefix>: <error>" unless the loop's context has ended
// (a pass cut short by shutdown is not news); an exception thrown by a pass
// is logged the same way and the loop goes on.
//
// The tick source is injectable: the real one is a base::Ticker, tests use
// a ManualTicker and fire each tick themselves.
//
// Thread-safe as stated per class.
#ifndef KELVO_BASE_LOOP_H_
#define KELVO_BASE_LOOP_H_

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "testsupport/wait.h"

namespace kelvo::base {

// What a loop waits on between passes. Used by the loop's one thread.
class TickSource {
 public:
  virtual ~TickSource() = default;
  // Blocks until the next tick; false when `ctx` ended first.
  virtual bool Next(const Context& ctx) = 0;
  // Called once after every pass, however it ended.
  virtual void PassEnded() {}
};

// Makes the tick source of one loop from its first delay and period.
using TickSourceFactory = std::function<std::unique_ptr<TickSource>(
    Duration first_delay, Duration period)>;

// Tick sources on the steady clock (base::Ticker): the first tick comes
// `first_delay` after the start, later ones every period; ticks missed
// during a long pass are dropped but for one that starts the next pass at
// once.
TickSourceFactory RealTicks();

// One pass of a loop; its error is logged with the loop's prefix.
using LoopPass = std::function<Status(const Context& ctx)>;

// Runs `pass` on every tick of `ticks` until `ctx` ends, then returns the
// context's error. Never throws.
Status RunLoop(const Context& ctx, TickSource& ticks, const LoopPass& pass,
               std::string_view prefix);

// RunLoop on a real ticker with the given first delay and period.
Status RunLoop(const Context& ctx, Duration first_delay, Duration period,
               const LoopPass& pass, std::string_view prefix);

// Loops that share one cancellable context, one thread each. Start and
// Stop may be called from any thread; Stop is idempotent and also run by
// the destructor.
class LoopGroup {
 public:
  // Loops of this group get their ticks from `ticks` (RealTicks() when
  // empty); their context is a child of `parent`.
  explicit LoopGroup(TickSourceFactory ticks = {},
                     const Context& parent = Context());
  ~LoopGroup();
  LoopGroup(const LoopGroup&) = delete;
  LoopGroup& operator=(const LoopGroup&) = delete;

  // Starts a loop on a thread of its own. After Stop it does nothing.
  void Start(std::string prefix, Duration first_delay, Duration period,
             LoopPass pass);

  // Cancels the group's context and waits until every loop has returned;
  // a pass in progress sees its context end.
  void Stop();

  // The context every loop of the group runs under.
  const Context& context() const { return ctx_; }

 private:
  TickSourceFactory ticks_;
  Context ctx_;
  Canceler cancel_;
  std::mutex mu_;
  bool stopped_ = false;
  std::vector<std::thread> threads_;
};

// A tick source driven by hand, for tests. Fire() delivers one tick and
// waits until the pass it started has ended; Send() delivers one without
// waiting. Ticks sent while a pass runs are queued, one pass each.
//
// Thread-safe. The ticker must outlive the loop that uses it.
class ManualTicker {
 public:
  ManualTicker() = default;
  ManualTicker(const ManualTicker&) = delete;
  ManualTicker& operator=(const ManualTicker&) = delete;

  // A factory for LoopGroup whose sources all draw from this ticker and
  // record the delays they were made with.
  TickSourceFactory Factory();
  // A source of this ticker for RunLoop.
  std::unique_ptr<TickSource> Source();

  // Send, then wait until the pass it starts has ended. False when the
  // loop stopped first or `timeout` passed (a guard against a hung test,
  // not a clock the test relies on).
  bool Fire(Duration timeout = testsupport::kArrivalDeadline);
  // Queues one tick.
  void Send();
  // Waits until `n` passes in all have ended; false as for Fire.
  bool WaitPasses(uint64_t n, Duration timeout = testsupport::kArrivalDeadline);

  uint64_t passes_ended() const;
  // Loops that waited on this ticker and ended because their context did.
  int loops_stopped() const;
  // The first delay and period of the last source made by Factory().
  Duration first_delay() const;
  Duration period() const;

 private:
  class Source_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t sent_ = 0;
  uint64_t taken_ = 0;
  uint64_t ended_ = 0;
  int waiting_loops_ = 0;
  int stopped_loops_ = 0;
  Duration first_delay_{0};
  Duration period_{0};
};

}  // namespace kelvo::base

#endif  // KELVO_BASE_LOOP_H_
