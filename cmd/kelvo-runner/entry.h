// kelvo-runner's command line and start-up, callable in-process: the
// runner of a headless server, or a one-shot tool for the role-wake
// payload of the user it runs as (-wake-status, -wake-converge).
#ifndef KELVO_CMD_KELVO_RUNNER_ENTRY_H_
#define KELVO_CMD_KELVO_RUNNER_ENTRY_H_

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/context.h"
#include "runner/runner.h"

namespace kelvo::runnercmd {

// Reads one environment variable; nullopt when unset.
using Getenv = std::function<std::optional<std::string>(const std::string&)>;

struct EntrySeams {
  // The run's context; unset: proc::StopOnSignals().
  std::function<base::Context()> stop_context;
  // Adjusts the runner's options before NewRunner (tests: pacer, seams).
  std::function<void(runner::RunnerOptions&)> options;
  // Sees the effective configuration before the runner is built (tests).
  std::function<void(const runner::Config&)> inspect_config;
  // Stops after the start line instead of running (tests).
  bool dry_start = false;
};

// The program: `args` without the program name. Returns the exit status.
// Fatal errors go through the program's logger; the wake command writes
// plainly to `out` and `err`.
int Main(const std::vector<std::string>& args, const Getenv& getenv,
         std::ostream& out, std::ostream& err, const EntrySeams& seams = {});

}  // namespace kelvo::runnercmd

#endif  // KELVO_CMD_KELVO_RUNNER_ENTRY_H_
