// Command policy and shell execution for the coding agent.
//
// Commands reach bash from two places: the agent's `run` tool, which runs
// what the model asks for in its workspace, and the verification command
// run after the agent (RunShell). Both start "bash -lc <line>" in a process
// group of their own; when their context ends the whole group is killed
// with SIGKILL, and the call then waits at most 5 s for output to close.
//
// The allow-list guards only the model's choice of programs: it names
// bash, env and python3 among others, so any program can still be reached
// through them. It is no sandbox, and none is attempted here. What the
// check does close is what a plain reading of the line cannot see: with a
// non-empty list a line holding "$(", a backtick, "<(" or ">(" is refused,
// the line is split at "&&", "||", "|&", "|", ";" and a lone "&", and the
// run tool refuses output redirections that leave the workspace.
//
// Thread-safe: free functions; RunShell and the run tool block the calling
// thread for the command's run.
#ifndef KELVO_EXECUTOR_POLICY_H_
#define KELVO_EXECUTOR_POLICY_H_

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kelvo::executor {

// The limits of one registry's `run` tool.
struct RunPolicy {
  // Program base names a command may start with, in every segment; empty
  // allows every program.
  std::vector<std::string> allowed;
  // Cap on the output returned to the model; 0 or below means 262144.
  long long max_output_bytes = 0;
  // Time limit of one command; 0 or below means 120 s.
  base::Duration timeout{};
};

inline constexpr long long kDefaultMaxOutputBytes = 262144;
inline constexpr base::Duration kDefaultRunTimeout = std::chrono::seconds(120);
// How long a call waits, after the group kill or the shell's exit, for the
// process to end and its output to close.
inline constexpr base::Duration kWaitDelay = std::chrono::seconds(5);

// The policy every execute task gets: 256 KiB, 120 s, 40 programs.
RunPolicy HardenedPolicy();

// The environment of a `run` command: PATH, HOME, USER, SHELL, LANG,
// LC_ALL, TERM, GOPATH, GOROOT, GOCACHE, GOMODCACHE, in that order, each
// only when set and not empty in this process's environment right now.
std::vector<std::string> MinimalEnv();

// This process's environment less the coordinator tokens and the model
// API keys: what the verification command and the executor's git see.
std::vector<std::string> ScrubbedEnv();

// The command line split at its separators ("&&", "||", "|&", "|", ";"
// and a lone "&") into segments of words, leading assignments (a word with
// "=" and no "/") dropped, empty segments left out. Quotes and backslashes
// are ordinary characters.
std::vector<std::vector<std::string>> CommandSegments(std::string_view line);

// Nullopt when every segment's program (its first word's base name) is in
// `allowed`, or when `allowed` is empty. Otherwise the refusal:
//   command not permitted: "$(" runs a program the allowlist cannot see
//   command not permitted: leading program "curl" is not in the allowlist
std::optional<base::Error> CommandAllowed(
    std::string_view line, const std::vector<std::string>& allowed);

// Nullopt unless the line redirects output (">", ">>", ">|", "&>", ">&"
// to a file) to a target that, quotes removed, is absolute (other than
// /dev/null, /dev/stdout, /dev/stderr), has a ".." part or starts with "~"
// or "$":
//   command not permitted: redirection to "/etc/x" leaves the workspace
std::optional<base::Error> RedirectionAllowed(std::string_view line);

// The short display form of a command line for logs, arguments that may
// carry paths, addresses or values masked: "make -C=<val> <arg>".
std::string SummarizeCommand(std::string_view line);
// One argument as SummarizeCommand shows it, and whether to go on.
std::pair<std::string, bool> SafeArg(std::string_view word);
// A piece longer than 32 bytes cut to 32 bytes and "…".
std::string TruncateToken(std::string_view piece);

// The output of RunShell and whether it passed: `error` is nullopt for
// exit 0, "exit status N" or "signal: killed" otherwise, or the start
// failure.
struct ShellOutcome {
  std::string output;
  std::optional<base::Error> error;
};

// The most output RunShell keeps: a command printing without end must not
// take the runner's memory.
inline constexpr long long kMaxShellOutputBytes = 8 << 20;

// Runs "bash -lc <line>" in `dir` with ScrubbedEnv(), for at most `limit`;
// the combined output comes back whole up to kMaxShellOutputBytes, beyond
// that cut and followed by "\n… [output truncated]".
ShellOutcome RunShell(const base::Context& ctx, const std::string& dir,
                      const std::string& line, base::Duration limit);

// The `run` tool's work for one call, after its arguments are decoded.
base::Result<std::string> RunCommand(const base::Context& ctx,
                                     const RunPolicy& policy,
                                     const std::string& workspace,
                                     const std::string& command);

}  // namespace kelvo::executor

#endif  // KELVO_EXECUTOR_POLICY_H_
