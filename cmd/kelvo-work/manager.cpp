/*
 * Keeps at most one runner thread at a time for the control page to start, stop and wait on. Start
 * builds a runner through the injected factory, derives a cancellable context from the parent and
 * runs it on a new thread; Stop cancels that context, and the destructor cancels and joins. mu_
 * serializes all four. A generation counter lets a finishing thread clear running_ only if no
 * later Start happened, and a shared runState tells Wait when the thread's work is done.
 */
#include "manager.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <utility>

#include "base/log.h"
#include "runner/runner.h"

namespace kelvo::work {
namespace {

class realRunner final : public HostedRunner {
 public:
  explicit realRunner(std::unique_ptr<runner::Runner> r) : r_(std::move(r)) {}
  base::Status Run(const base::Context& ctx) override { return r_->Run(ctx); }

 private:
  std::unique_ptr<runner::Runner> r_;
};

}  // namespace

// A factory error is passed through unchanged; Start adds the "create runner: " prefix.
RunnerFactory RealRunnerFactory() {
  return [](const runner::Config& cfg)
             -> base::Result<std::unique_ptr<HostedRunner>> {
    auto r = runner::NewRunner(cfg);
    if (!r) return base::Unexpected(r.error());
    return std::make_unique<realRunner>(std::move(*r));
  };
}

// Whether a run's thread has finished its work (it may still be exiting).
struct workerManager::runState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;

  void MarkDone() {
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  }
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu);
    return cv.wait_until(lock, deadline, [this] { return done; });
  }
};

workerManager::workerManager(runner::Config cfg, base::Context parent,
                             RunnerFactory factory)
    : cfg_(std::move(cfg)),
      parent_(std::move(parent)),
      factory_(std::move(factory)) {}

workerManager::~workerManager() {
  {
    std::lock_guard lock(mu_);
    if (cancel_) (*cancel_)();
    cancel_.reset();
  }
  if (thread_.joinable()) thread_.join();
}

base::Status workerManager::Start() {
  std::lock_guard lock(mu_);
  // An already running manager reports success without building a second runner.
  if (running_.load()) return base::Ok();
  // The previous run was cancelled by Stop or ended by itself; it must be
  // gone before the next one registers the same worker.
  if (thread_.joinable()) thread_.join();

  auto built = factory_(cfg_);
  if (!built) return base::Fail("create runner: %w", built.error());

  // Each run gets its own child context and cancel function, replacing those of the previous run.
  auto [ctx, cancel] = base::WithCancel(parent_);
  cancel_ = std::move(cancel);
  // gen is the counter's new value: the first Start gets 1, the next 2.
  const uint64_t gen = generation_.fetch_add(1) + 1;
  running_.store(true);
  auto state = std::make_shared<runState>();
  state_ = state;
  thread_ = std::thread(
      [this, ctx = ctx, gen, state, run = std::move(*built)]() mutable {
        base::Logf("contributing compute → coordinator=%s name=%s",
                   cfg_.coordinator, cfg_.name);
        base::Status st = base::Ok();
        try {
          st = run->Run(ctx);
          run.reset();
        } catch (const std::exception& e) {
          st = base::Fail("%s", e.what());
        } catch (...) {
          st = base::Fail("unknown exception");
        }
        // Cancellation coming from Stop or the destructor is not logged; any other failure, thrown
        // exceptions included, is.
        if (!st && !st.error().SameAs(base::ErrCanceled))
          base::Logf("runner stopped: %v", st.error());
        // Clears running_ only while generation_ still equals this run's gen.
        if (generation_.load() == gen) running_.store(false);
        state->MarkDone();
      });
  return base::Ok();
}

void workerManager::Stop() {
  std::lock_guard lock(mu_);
  if (cancel_) {
    (*cancel_)();
    cancel_.reset();
  }
  // running_ drops at once, so the page shows paused before the thread finishes. The thread is not
  // joined here; the next Start, Wait or the destructor joins it. The log line is written even
  // when nothing was running.
  running_.store(false);
  base::Log("stopped contributing compute");
}

bool workerManager::Wait(base::Duration timeout) {
  // One deadline bounds both acquiring mu_ and the thread finishing; missing either returns false.
  // While Wait holds mu_, Start and Stop block.
  const auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::nanoseconds>(timeout);
  std::unique_lock lock(mu_, deadline);
  if (!lock.owns_lock()) return false;
  // With no thread to join, Wait returns true immediately; otherwise Start set state_ together
  // with thread_, so state_ is non-null here.
  if (!thread_.joinable()) return true;
  if (!state_->WaitUntil(deadline)) return false;
  thread_.join();
  return true;
}

}  // namespace kelvo::work
