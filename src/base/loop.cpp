/*
 * Runs periodic passes on background threads: RunLoop waits on a TickSource, runs the pass, logs
 * its failure with a prefix and reports PassEnded, until the context ends. LoopGroup gives each
 * loop a thread under one cancellable child context that Stop cancels before joining. ManualTicker
 * is a hand-driven TickSource whose counters, guarded by one mutex and condition variable, let
 * tests send ticks and wait for passes.
 */
#include "base/loop.h"

#include <exception>
#include <utility>

#include "base/format.h"
#include "base/log.h"

namespace kelvo::base {

namespace {

class RealTickSource : public TickSource {
 public:
  RealTickSource(Duration first_delay, Duration period)
      : ticker_(first_delay, period) {}
  bool Next(const Context& ctx) override { return ticker_.Wait(ctx); }

 private:
  Ticker ticker_;
};

// Runs one pass, turning an escaping exception into a logged line.
void RunPass(const Context& ctx, const LoopPass& pass,
             std::string_view prefix) {
  try {
    Status st = pass(ctx);
    // An error returned after the context ended is not logged, so shutdown does not produce a line
    // per loop.
    if (!st && !ctx.Done()) Logf("%s: %v", prefix, st.error());
  } catch (const std::exception& e) {
    Logf("%s: %v", prefix, Error(e.what()));
  } catch (...) {
    Logf("%s: %v", prefix, Error("unknown exception"));
  }
}

}  // namespace

TickSourceFactory RealTicks() {
  return
      [](Duration first_delay, Duration period) -> std::unique_ptr<TickSource> {
        return std::make_unique<RealTickSource>(first_delay, period);
      };
}

Status RunLoop(const Context& ctx, TickSource& ticks, const LoopPass& pass,
               std::string_view prefix) {
  while (ticks.Next(ctx)) {
    RunPass(ctx, pass, prefix);
    ticks.PassEnded();
  }
  // Next returning false while the context is still live gives Ok; otherwise the context's error,
  // such as cancellation, is returned.
  if (auto err = ctx.Err()) return Unexpected(*err);
  return Ok();
}

Status RunLoop(const Context& ctx, Duration first_delay, Duration period,
               const LoopPass& pass, std::string_view prefix) {
  RealTickSource ticks(first_delay, period);
  return RunLoop(ctx, ticks, pass, prefix);
}

// --- LoopGroup ---

LoopGroup::LoopGroup(TickSourceFactory ticks, const Context& parent)
    : ticks_(ticks ? std::move(ticks) : RealTicks()) {
  auto [ctx, cancel] = WithCancel(parent);
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

LoopGroup::~LoopGroup() { Stop(); }

void LoopGroup::Start(std::string prefix, Duration first_delay, Duration period,
                      LoopPass pass) {
  std::lock_guard lock(mu_);
  // Checked under the same mutex Stop sets it under, so no thread can be added after Stop has
  // taken the list to join.
  if (stopped_) return;
  std::shared_ptr<TickSource> source = ticks_(first_delay, period);
  threads_.emplace_back(
      [ctx = ctx_, source, prefix = std::move(prefix), pass = std::move(pass)] {
        // RunLoop never throws; the guard covers the tick source.
        try {
          (void)RunLoop(ctx, *source, pass, prefix);
        } catch (...) {
          Logf("%s: loop ended by an exception", prefix);
        }
      });
}

void LoopGroup::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    threads.swap(threads_);
  }
  // Cancelled after the mutex is released and before joining: a loop blocked in Next or in a pass
  // returns only once the context ends, so joining first could wait a full period or longer.
  cancel_();
  for (std::thread& t : threads) {
    if (t.joinable()) t.join();
  }
}

// --- ManualTicker ---

class ManualTicker::Source_ : public TickSource {
 public:
  explicit Source_(ManualTicker* owner) : owner_(owner) {}

  bool Next(const Context& ctx) override {
    ManualTicker& m = *owner_;
    // Wake the wait below when the context ends.
    Context::Callback wake = ctx.OnDone([&m] {
      std::lock_guard lock(m.mu_);
      m.cv_.notify_all();
    });
    std::unique_lock lock(m.mu_);
    ++m.waiting_loops_;
    m.cv_.notify_all();
    // sent_ and taken_ are shared by every source of this ticker, so each sent tick wakes one
    // loop; ticks sent during a pass stay counted and each later runs one pass.
    m.cv_.wait(lock, [&] { return ctx.Done() || m.taken_ < m.sent_; });
    --m.waiting_loops_;
    if (ctx.Done()) {
      // Counted so that WaitPasses and Fire can stop waiting when a loop ends instead of running a
      // pass.
      ++m.stopped_loops_;
      m.cv_.notify_all();
      return false;
    }
    ++m.taken_;
    return true;
  }

  void PassEnded() override {
    std::lock_guard lock(owner_->mu_);
    ++owner_->ended_;
    owner_->cv_.notify_all();
  }

 private:
  ManualTicker* owner_;
};

TickSourceFactory ManualTicker::Factory() {
  return [this](Duration first_delay,
                Duration period) -> std::unique_ptr<TickSource> {
    {
      std::lock_guard lock(mu_);
      first_delay_ = first_delay;
      period_ = period;
    }
    return Source();
  };
}

std::unique_ptr<TickSource> ManualTicker::Source() {
  return std::make_unique<Source_>(this);
}

void ManualTicker::Send() {
  std::lock_guard lock(mu_);
  ++sent_;
  cv_.notify_all();
}

bool ManualTicker::Fire(Duration timeout) {
  uint64_t target;
  {
    std::lock_guard lock(mu_);
    // The target is the total of ticks sent, e.g. the third Fire waits for 3 ended passes, which
    // counts on the earlier ticks' passes ending too.
    target = ++sent_;
    cv_.notify_all();
  }
  return WaitPasses(target, timeout);
}

bool ManualTicker::WaitPasses(uint64_t n, Duration timeout) {
  std::unique_lock lock(mu_);
  // Only a loop stopping after this call ends the wait early; the result is true only when n
  // passes ended, so a stop or a timeout gives false.
  const int stopped = stopped_loops_;
  return cv_.wait_for(lock, timeout, [&] {
    return ended_ >= n || stopped_loops_ > stopped;
  }) && ended_ >= n;
}

uint64_t ManualTicker::passes_ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

int ManualTicker::loops_stopped() const {
  std::lock_guard lock(mu_);
  return stopped_loops_;
}

Duration ManualTicker::first_delay() const {
  std::lock_guard lock(mu_);
  return first_delay_;
}

Duration ManualTicker::period() const {
  std::lock_guard lock(mu_);
  return period_;
}

}  // namespace kelvo::base
