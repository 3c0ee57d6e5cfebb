// The work daemon's one owner of the in-process runner.
//
// Start builds a fresh runner from a copy of the configuration and runs it
// on a thread of its own under a child of the program's signal context;
// Stop cancels that context. Running reads the flag the control page
// shows, without the lock.
//
//   workerManager m(cfg, stop_ctx);
//   if (auto st = m.Start(); !st) base::Logf("could not start contributing:
//   %v", st.error());
//   ...
//   m.Stop();
//   if (!m.Wait(std::chrono::seconds(5))) _exit(0);
//
// At most one runner runs at a time: Start waits for the thread of the
// previous run (which Stop cancelled, so its calls end with the context and
// its child process groups are killed) before it builds the next one. Each
// run carries the generation it was started under, and only the current
// generation clears `running` when its Run returns, so a late end of an old
// run never marks a newer one paused.
//
// Thread-safe. Start and Stop hold `mu` to their end; Start may block while
// the previous run unwinds.
#ifndef KELVO_CMD_KELVO_WORK_MANAGER_H_
#define KELVO_CMD_KELVO_WORK_MANAGER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "runner/config.h"

namespace kelvo::work {

// What a Start runs: returns when its context ends (then with the
// context's error) or when it stops by itself.
class HostedRunner {
 public:
  virtual ~HostedRunner() = default;
  virtual base::Status Run(const base::Context& ctx) = 0;
};

// Builds one runner from a copy of the configuration.
using RunnerFactory = std::function<base::Result<std::unique_ptr<HostedRunner>>(
    const runner::Config& cfg)>;

// runner::NewRunner and Runner::Run.
RunnerFactory RealRunnerFactory();

class workerManager {
 public:
  workerManager(runner::Config cfg, base::Context parent,
                RunnerFactory factory = RealRunnerFactory());
  // Stops contributing and waits for the run to end.
  ~workerManager();
  workerManager(const workerManager&) = delete;
  workerManager& operator=(const workerManager&) = delete;

  // Starts contributing; nothing when already running. Error: "create
  // runner: %w".
  base::Status Start();
  // Stops contributing; logs "stopped contributing compute" always.
  void Stop();
  bool Running() const { return running_.load(); }

  // Waits at most `timeout` for the last run's thread to end and joins it;
  // false when it is still unwinding (the thread is then left running).
  bool Wait(base::Duration timeout);

  const runner::Config& cfg() const { return cfg_; }

 private:
  struct runState;

  runner::Config cfg_;
  base::Context parent_;
  std::timed_mutex mu_;
  std::optional<base::Canceler> cancel_;
  std::atomic<bool> running_{false};

  RunnerFactory factory_;
  std::atomic<uint64_t> generation_{0};
  std::thread thread_;               // the last run's thread
  std::shared_ptr<runState> state_;  // its end, for Wait
};

}  // namespace kelvo::work

#endif  // KELVO_CMD_KELVO_WORK_MANAGER_H_
