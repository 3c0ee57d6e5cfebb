// One coding task end to end in a git worktree of its own.
//
// ExecuteTask forks the task branch from a freshly fetched origin/<base>
// (or resumes the branch when it exists), checks it out in a private
// worktree, lets the agent loop edit it, then, on a context of its own
// that an operator's cancel does not end, verifies, stages, commits,
// pushes and confirms that origin holds the pushed commit. The worktree is
// removed on every way out; the branch and its commits stay.
//
// What the agent may have planted in the repository does not run: every
// git call carries -c core.hooksPath=/dev/null -c core.fsmonitor=false and
// sees ScrubbedEnv() (no coordinator token, no model keys). Uncommitted
// work is never dropped silently: before a leftover worktree is removed,
// and before the worktree of an attempt that made no commit is removed,
// its changes (new files included) are saved under a rescue reference
// "refs/kelvo/rescue/<branch>" ("-2", "-3"… when that exists), which is
// never overwritten and is pushed to origin when there is one. Passwords
// in URLs inside git output that leaves this host read "***".
//
//   TaskResult res;
//   base::Status st = ExecuteTask(ctx, *caller, tools, opts, &res);
//   // res is filled as far as the task got, also when st holds an error.
//
// Thread-safe with respect to other tasks on other branches; two tasks on
// one branch would share a worktree path. Cost: a few dozen git processes,
// the agent run and the verification command.
#ifndef KELVO_EXECUTOR_TASK_H_
#define KELVO_EXECUTOR_TASK_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "executor/agent.h"
#include "executor/tools.h"
#include "llm/llm.h"

namespace kelvo::executor {

struct TaskOptions {
  // The coordinator's command-policy mode; only "strict" gates the
  // verification command, against `allowed_commands`.
  std::string command_mode{};
  std::vector<std::string> allowed_commands{};
  // Told (command, reason) when the strict policy refuses the command.
  std::function<void(const std::string&, const std::string&)>
      on_policy_violation{};
  std::string repo_dir{};  // the local clone; required
  std::string branch{};    // the task branch; required
  // Branch to fork from; empty means "main" (without an origin remote:
  // the clone's HEAD).
  std::string base_ref{};
  // Empty means $TMPDIR/kelvo-<uid>/kelvo-wt-<SanitizeBranch(branch)>.
  std::string worktree_dir{};
  std::string task{};            // the agent's user message; required
  std::string verify_command{};  // bash line run after the agent; or none
  std::string commit_message{};  // empty means FirstLine(task)
  bool push = false;             // push the branch to origin
  int max_iters = 0;             // the agent's turn limit
  int64_t max_tokens = 0;        // the agent's token budget
  std::function<void(const TurnProgress&)> on_turn{};
  // Budget for everything after the agent; 0 means 300 s.
  base::Duration finalize_timeout{};
  // Limit of the verification command; 0 or below: see VerifyBudget.
  base::Duration verify_timeout{};
  // The task only checks: producing no change is not a failure.
  bool verify_only = false;

  // The strict-mode gate of the verification command: "command policy
  // (strict): <refusal>", after telling on_policy_violation.
  base::Status CheckCommand(const std::string& command) const;
};

struct TaskResult {
  std::string branch{};    // empty when the task failed before the agent
  bool passed = false;     // the verdict, after the no-change rule
  bool committed = false;  // the branch gained a commit in this attempt
  bool pushed = false;
  std::string push_error{};  // git's output of a failed push
  std::string diffstat{};    // git diff --stat of the branch's change
  // The verification output (its first 8 MiB), the policy refusal or the
  // no-change message.
  std::string output{};
  bool no_change = false;  // an edit was required and none was made
  bool verify_passed = false;
  bool resumed = false;  // the branch existed and was resumed
  RunResult run{};       // the agent loop's result
};

// "executor: pushed commit is not reachable on the remote branch".
extern const base::Error ErrPushedCommitNotReachable;

inline constexpr base::Duration kDefaultFinalizeTimeout =
    std::chrono::seconds(300);

// Runs the task; see the file comment. Errors, besides the agent's own
// (held until the end and returned last):
//   ExecuteTask: RepoDir, Branch and Task are required
//   ExecuteTask: invalid branch name "--upload-pack=x"
//   command policy (strict): command not permitted: ...
//   ExecuteTask: fetch origin/main failed; refusing to fork from a
//     possibly-stale local base (a6db0459): exit status 128
//   worktree dir "/tmp/kelvo-0" is not private
//   worktree add: exit status 128: <git's output>
//   git add: ... / git commit: ...: <output>
//   branch mismatch: expected "a" but worktree is on "b" — ... (forge #107)
//   commit not reachable on pushed branch "a": ... (forge #107): <Err...>
// A failing task whose uncommitted work was rescued at the end has
// "; uncommitted work rescued to <description>" appended.
base::Status ExecuteTask(const base::Context& ctx, llm::ToolCaller& caller,
                         const Registry& tools, const TaskOptions& options,
                         TaskResult* result);

// Whether `name` may name a branch (and a base to fork from), by git's
// check-ref-format --branch rules: not empty, no leading "-" or "/", no
// white space or control characters, no "..", none of ~^:?*[\, no "@{",
// not "@" alone, no part starting with "." or ending with ".lock", no
// trailing "/" or ".", no "//".
bool ValidBranchName(std::string_view name);

// The verification limit: verify_timeout when above 0; else the
// finalisation budget less 60 s; when that is not above 0, four fifths of
// the budget. 240 s with the defaults.
base::Duration VerifyBudget(const TaskOptions& options);

// The default worktree path for `branch` under $TMPDIR ("/tmp" when
// empty): <tmp>/kelvo-<uid>/kelvo-wt-<SanitizeBranch(branch)>. The parent
// is created with mode 0700 and must be, by lstat, a directory of this
// user with mode 0700; else "worktree dir %q is not private".
base::Result<std::string> DefaultWorktreeDir(const std::string& branch);

// Every "/", " " and ":" replaced by "-".
std::string SanitizeBranch(std::string_view branch);
// The text before the first line feed, trimmed (the whole text trimmed
// when there is none).
std::string FirstLine(std::string_view text);

}  // namespace kelvo::executor

#endif  // KELVO_EXECUTOR_TASK_H_
