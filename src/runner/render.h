// Render jobs on a remote host: a task's brief is a shell command line run
// over ssh on the configured render host, after the task's input files were
// staged into its working directory there; afterwards the named outputs are
// fetched back and stored on the coordinator as the task's outputs.
//
// Context references of a render task:
//   timeout=<seconds>  the job's time-out (a positive decimal integer)
//   workdir=<dir>      the working directory on the host ("" = login dir)
//   file:<id>          a coordinator file staged into the working directory
//   output:<path>      a host file fetched and stored after a passing job
//
// Everything runs through the local programs ssh, scp and rsync, started
// from an argument list (never through a local shell); only the job's
// command line reaches the remote shell, and only after the allow-list
// passed it. Every remote step (the mkdir, each scp and rsync, the job)
// runs under its own deadline of the job's time-out.
//
//   handleRender(ctx, runner, task);   // completes or fails the task
//
// Names from outside (a file record's name, an output path) are used only
// as base names; file ids must look like the coordinator's own. A recorded
// source on this machine is copied by rsync only when the file's digest
// matches the record, so a task cannot make the runner ship arbitrary local
// files (its own configuration) to the render host.
//
// Thread-safe: no state; the command runner is called from the task thread.
#ifndef KELVO_RUNNER_RENDER_H_
#define KELVO_RUNNER_RENDER_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "record/task.h"
#include "runner/config.h"
#include "runner/runner.h"

namespace kelvo::runner {

// The most bytes of a job's output the result text keeps (its end).
inline constexpr size_t kRenderOutputTail = 65536;
inline constexpr base::Duration kDefaultRenderTimeout = std::chrono::hours(1);

// The programs a render host runs when `allowedCmds` is empty.
const std::vector<std::string>& defaultRenderAllowList();

// What one program run gave: the combined output (its last
// kRenderOutputTail bytes, `truncated` when more came), the exit code (-1
// when killed or not started) and the start failure.
struct commandResult {
  std::string output;
  int code = 0;
  std::optional<base::Error> error;
  bool truncated = false;
};

// Runs `program` with `args`; a substitute can stand in for tests.
using CommandRunner = std::function<commandResult(
    const base::Context& ctx, const std::string& program,
    const std::vector<std::string>& args)>;

// The real runner: proc::Run with the runner's environment, killed when
// the context ends.
commandResult execCommandRunner(const base::Context& ctx,
                                const std::string& program,
                                const std::vector<std::string>& args);

struct RenderOptions {
  CommandRunner run;  // execCommandRunner when unset
  // This machine's name for the fast path; unset: the configuration's
  // host, else the machine's host name.
  std::optional<std::string> this_host;
};

// The command line, working directory and time-out of a job.
struct renderSpec {
  std::string command;
  std::string work_dir;
  base::Duration timeout{};

  bool operator==(const renderSpec&) const = default;
};

// Everything a render step needs.
struct renderEnv {
  const RenderConfig& cfg;
  const Client& client;
  CommandRunner run;
  std::string this_host;
  std::function<base::SteadyTime()> now;
};

// Handles one render task to its end: completes or fails it, booking a
// render ledger entry (0 tokens) before every failure and after a
// successful completion.
void handleRender(const base::Context& ctx, Runner& r, const record::Task& task,
                  const RenderOptions& opts = {});

// Registers the render host as an endpoint; its id, or "" (logged).
std::string registerRenderEndpoint(const base::Context& ctx, Runner& r,
                                   std::string_view machine);

// Error: "render: empty command".
base::Result<renderSpec> parseRenderSpec(const record::Task& task,
                                         const RenderConfig& cfg);

// Runs the job; its result text and whether it passed. Errors: "render: %w"
// (the allow-list's refusal), "render: ssh exec: %w".
base::Result<std::pair<std::string, bool>> runRender(const base::Context& ctx,
                                                     const renderEnv& env,
                                                     const record::Task& task);

// The text in single quotes for a POSIX shell ('\'' for a quote inside).
std::string shellQuote(std::string_view s);
// "-o BatchMode=yes -o ConnectTimeout=10" and then `sshOpts`.
std::vector<std::string> sshOptions(const RenderConfig& cfg);
// "user@host" or "host".
std::string sshTarget(const RenderConfig& cfg);
// ssh's arguments for the job: options, target, remote command.
std::vector<std::string> buildSSHArgs(const RenderConfig& cfg,
                                      std::string_view command,
                                      std::string_view work_dir);
// rsync's -e value: "ssh" and the options, each quoted the way rsync splits
// the value when it holds a blank or a quote.
std::string rsyncShell(const RenderConfig& cfg);

// Stages the file: inputs (none: no remote call at all). Errors name the
// step: "prepare remote workdir: err=%v code=%d", "file %q: not a file id",
// "file %s meta: %w", "file %s: unusable name %q", "download %s: %w", and
// the copy's own.
base::Status materializeInputs(const base::Context& ctx, const renderEnv& env,
                               const record::Task& task,
                               std::string_view work_dir,
                               base::Duration timeout);

// Fetches and stores the output: files; their ids. Errors: "fetch output
// %s: %w", "upload output %s: %w", "output %s: unusable name %q".
base::Result<std::vector<std::string>> captureOutputs(const base::Context& ctx,
                                                      const renderEnv& env,
                                                      const record::Task& task,
                                                      std::string_view work_dir,
                                                      base::Duration timeout);

std::vector<std::string> parseOutputs(const record::Task& task);

// The rsync source for a recorded `src`: the path alone when the host part
// is empty, "localhost" or `this_host` (any case); else `src` unchanged.
std::string rsyncSource(std::string_view src, std::string_view this_host);

// Errors: "scp push: %w", "scp push exit %d: %s"; "scp pull: %w", "scp pull
// exit %d: %s"; "rsync: %w", "rsync exit %d: %s".
base::Status scpTo(const base::Context& ctx, const renderEnv& env,
                   const std::string& local, const std::string& remote);
base::Status scpFrom(const base::Context& ctx, const renderEnv& env,
                     const std::string& remote, const std::string& local);
base::Status rsyncTo(const base::Context& ctx, const renderEnv& env,
                     const std::string& source, const std::string& remote);

// The text up to the first line feed (all of it when there is none).
std::string_view firstLineOf(std::string_view text);

// The base name of `name` ("a/b/" gives "b"), or an error when that is
// empty, "." or "..", or holds a control character.
base::Result<std::string> safeBaseName(std::string_view name);

// Fills the runner's missing render and session hooks with the built-in
// ones.
void useBuiltInRenderHooks(RunnerHooks* hooks);

}  // namespace kelvo::runner

#endif  // KELVO_RUNNER_RENDER_H_
