// The execute and review routes of the runner.
//
// handleExecute runs the coding agent for one task in a git worktree of
// its own (executor::ExecuteTask) under the project's command policy and
// completes the task with its result reference:
//
//   branch=co/gpu-box-2/01234567 committed=true passed=true resumed=true
//   <blank line>
//   <diffstat, then the interruption and not-pushed paragraphs>
//
// handleReview reads that reference back from a review task's context
// references, takes the branch's change since it forked from the base in
// the project's clone (fetching both from origin first when there is one),
// asks a model for a one-line verdict and completes the task with it
// ("approve", "approve: <note>", "reject: <reason>", the fixed "reject:
// build/test did not pass", with " [ungrounded: cites code absent from the
// diff]" after a rejection naming no identifier of the diff).
//
// Both report the task themselves (complete, or fail through reportFail),
// send one diagnostic entry and book the tokens they spent; see each
// function for the order. Git here runs as in the executor: hooks and
// fsmonitor off, no coordinator token or model keys in its environment.
//
// Thread-safety: the handlers run on the runner's main loop; the helpers
// are pure. executeTaskFn is read at every call: tests that replace it do
// so while no handler runs.
#ifndef KELVO_RUNNER_EXREVIEW_H_
#define KELVO_RUNNER_EXREVIEW_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "executor/agent.h"
#include "executor/policy.h"
#include "executor/task.h"
#include "llm/llm.h"
#include "record/task.h"
#include "runner/config.h"

namespace kelvo::runner {

class Runner;

// What the execute handler decides on. A spent-only outcome carries only
// the token counts and the error.
struct executeOutcome {
  std::string Text;  // the result reference; empty when spent-only
  bool Committed = false;
  // The verdict, but false when the branch was not pushed in this attempt.
  bool Passed = false;
  bool Verified = false;
  bool NoChange = false;
  int64_t TokensIn = 0;
  int64_t TokensOut = 0;
  std::optional<base::Error> err;
};

// The one way the handler reaches the executor. The default builds the
// tool registry from `policy` (ToolsWithPolicy) and calls ExecuteTask.
using ExecuteTaskFunc = std::function<base::Status(
    const base::Context& ctx, llm::ToolCaller& caller,
    const executor::RunPolicy& policy, const executor::TaskOptions& options,
    executor::TaskResult* result)>;
extern ExecuteTaskFunc executeTaskFn;
ExecuteTaskFunc DefaultExecuteTask();

// Route 2. Fails the task, before anything else is sent, with "execute:
// invalid continue branch %q in context references" when the continue
// branch is no valid branch name.
void handleExecute(const base::Context& ctx, Runner& r, const record::Task& t);

// The agent run of one task with the settings of its project; the worker
// name gives the task branch "co/<sanitizeName(name)>/<shortID(id)>".
executeOutcome runExecute(
    const base::Context& ctx, llm::ToolCaller& caller,
    const std::optional<ExecutorConfig>& settings, std::string_view worker_name,
    const record::Task& t,
    std::function<void(const executor::TurnProgress&)> on_turn,
    std::string_view command_mode,
    const std::vector<std::string>& allowed_commands);

executeOutcome buildExecuteOutcome(const std::optional<base::Error>& err,
                                   const executor::TaskResult& res);

struct executeVerdict {
  bool complete = false;
  std::string text;
};
executeVerdict classifyExecuteOutcome(const executeOutcome& o,
                                      const std::vector<std::string>& refs);

// The trimmed value of the first "continue=" reference; "" when none.
std::string continueBranch(const std::vector<std::string>& refs);
// The base a task forks from: its continue branch, else `settings_base`.
// Error: "invalid continue branch %q in context references".
base::Result<std::string> taskBase(const std::vector<std::string>& refs,
                                   std::string_view settings_base);
// "co/<sanitizeName(worker)>/<shortID(task id)>".
std::string taskBranch(std::string_view worker_name, std::string_view task_id);
// Every "/" and " " replaced by "-".
std::string sanitizeName(std::string_view name);
// The first 8 characters of the id, or all of it.
std::string shortID(std::string_view task_id);
bool verificationOnly(const record::Task& t);
// The text before the first line feed.
std::string_view machineLine(std::string_view result_ref);

// The branch and verdict of the execute stage, from the machine line (the
// first line) of each context reference: the last "branch=" field across
// them, and whether any holds the field "passed=true" exactly. A note is
// model-made text and never read.
struct execResult {
  std::string branch;
  bool passed = false;
};
execResult parseExecResult(const std::vector<std::string>& refs);

// Route 3.
void handleReview(const base::Context& ctx, Runner& r, const record::Task& t);
// Logs, sends the "cancelled" failure entry and fails the task.
void abortCancelledReview(const base::Context& ctx, Runner& r,
                          const record::Task& t, std::string_view model,
                          std::chrono::steady_clock::time_point start);

// At most this many bytes of diff reach the model.
inline constexpr size_t kReviewDiffLimit = 16384;
inline constexpr std::string_view kDiffTruncatedNote = "\n… [diff truncated]";
// The diff as shown to the model.
std::string limitDiff(std::string_view diff);
std::string reviewPrompt(std::string_view brief, std::string_view diff);

// What a review takes the diff of. With an origin remote, the base and the
// branch are fetched into remote-tracking refs first; the diff then runs
// from the fork point, "<base ref>...<branch ref>", where each is its
// remote-tracking ref when that exists (the branch's only when its fetch
// succeeded), else the local name. `output` holds at most
// kReviewDiffLimit + 1 bytes of git's output and error together.
struct reviewDiffOutcome {
  std::string output;
  std::optional<base::Error> error;
};
reviewDiffOutcome reviewDiff(const base::Context& ctx,
                             const std::string& repo_dir,
                             const std::string& base,
                             const std::string& branch);

std::string reviewVerdict(std::string_view reply);
bool isIdentStart(char c);
bool isIdentCont(char c);
bool isCodeLike(std::string_view word);
bool RejectionCitesTheDiff(std::string_view reason, std::string_view diff);
inline constexpr std::string_view kUngroundedMark =
    " [ungrounded: cites code absent from the diff]";
std::string annotateUngroundedRejection(std::string_view verdict,
                                        std::string_view diff);

}  // namespace kelvo::runner

#endif  // KELVO_RUNNER_EXREVIEW_H_
