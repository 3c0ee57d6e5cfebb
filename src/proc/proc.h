// Child processes: one program run to its end, its output collected.
//
// Run starts argv[0] with exactly the given arguments; there is no shell
// in between (a caller that means a shell line passes {"bash", "-lc", line}).
// The child gets:
//   - a new session and process group of its own (its pid is the group id),
//   - exactly the environment listed in Command::env, nothing added,
//   - the working directory Command::dir (the caller's when empty),
//   - standard input from /dev/null, or the text Command::stdin_text,
//   - standard output and standard error joined into one pipe, interleaved
//     as written, or, with Command::separate_stderr, in two pipes kept
//     apart, or standard error to /dev/null with Command::discard_stderr,
//   - an empty signal mask and every signal at its default disposition
//     (SIGPIPE included), and no descriptor but 0, 1 and 2.
//
// When the context ends the whole group gets SIGKILL, background
// grandchildren included. After the leader has exited (or been killed) Run
// waits at most Command::wait_delay for the pipe to close, since a
// grandchild may still hold it, then returns what it has.
//
//   proc::Command cmd;
//   cmd.argv = {"bash", "-lc", line};
//   cmd.env = env;
//   auto out = proc::Run(ctx, cmd);
//   if (!out) return Fail("run command: %w", out.error());
//   if (out->exit_code != 0) ...
//
// Thread-safe: any number of Runs may proceed at once. Cost: one
// posix_spawn, one thread-free poll loop on the calling thread.
#ifndef KELVO_PROC_PROC_H_
#define KELVO_PROC_PROC_H_

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kelvo::proc {

struct Command {
  // argv[0] without a "/" is looked up in the caller's PATH, as a shell
  // would; with a "/" it is used as given (relative to `dir`).
  std::vector<std::string> argv;
  // "NAME=value" entries: the child's whole environment.
  std::vector<std::string> env;
  // Working directory; empty keeps the caller's.
  std::string dir;
  // Bytes of output kept; the rest is read and dropped.
  size_t max_output = 1 << 20;
  // Keep the last max_output bytes instead of the first (for a job whose
  // end says how it went); either way no more than that is held.
  bool keep_tail = false;
  // Longest wait for the output pipe to close once the leader is gone.
  base::Duration wait_delay = std::chrono::seconds(5);
  // The whole of the child's standard input; without it the child reads
  // /dev/null. The text is handed over up front, so a child that never
  // reads it does not hold Run up.
  std::optional<std::string> stdin_text;
  // Standard error goes to Outcome::error_output instead of joining the
  // output. max_output caps each of the two on its own.
  bool separate_stderr = false;
  // Standard error goes to /dev/null (ahead of separate_stderr): for a
  // caller that wants the output alone and no child's chatter held.
  bool discard_stderr = false;
  // Once the leader has exited, SIGKILL whatever is left of its group
  // before the leader is reaped (so the group id cannot have been reused),
  // so no background child outlives the call.
  bool kill_group_on_exit = false;
};

struct Outcome {
  // The exit status; -1 when the leader was ended by a signal.
  int exit_code = 0;
  // The signal that ended the leader, or 0.
  int signal = 0;
  // True when Run killed the group because the context ended.
  bool killed = false;
  // The first (keep_tail: last) max_output bytes of the combined output.
  std::string output;
  // True when more output arrived than was kept.
  bool truncated = false;
  // With Command::separate_stderr: the first max_output bytes of standard
  // error, and whether more arrived.
  std::string error_output;
  bool error_truncated = false;
};

// Runs the command to its end. An error means it never started: the
// program was not found or could not be executed, or `dir` is not usable
// (texts as a Go program's: `exec: "x": executable file not found in
// $PATH`, `fork/exec /bin/x: permission denied`, `chdir /d: no such file
// or directory`), or the context had ended already (its own error). A
// non-zero exit and a kill are ordinary outcomes.
base::Result<Outcome> Run(const base::Context& ctx, const Command& cmd);

// The program argv[0] names: itself when it holds a "/", else the first
// executable file of that name in the absolute directories of $PATH.
// Error: `exec: "x": executable file not found in $PATH`.
base::Result<std::string> LookPath(const std::string& name);

// This process's environment as "NAME=value" entries, for a child that is
// to see all of it.
std::vector<std::string> Environ();

// The outcome as a Go exit error: nullopt for exit 0, else "exit status 3"
// or "signal: killed".
std::optional<base::Error> ExitError(const Outcome& outcome);

}  // namespace kelvo::proc

#endif  // KELVO_PROC_PROC_H_
