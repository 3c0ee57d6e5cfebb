// The git program as the task executor runs it.
//
// Git runs with ScrubbedEnv() and, before its arguments,
// -c core.hooksPath=/dev/null -c core.fsmonitor=false, so neither the
// coordinator token and model keys nor hooks and monitors that an agent
// may have configured in the repository reach it. The process is killed
// when the context ends.
//
// Thread-safe: free functions.
#ifndef KELVO_EXECUTOR_GIT_H_
#define KELVO_EXECUTOR_GIT_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kelvo::executor {

// What one git run printed (standard output and error together) and its
// error: nullopt for exit 0, "exit status N", or why it did not start.
struct GitOutcome {
  std::string output;
  std::optional<base::Error> error;
  bool ok() const { return !error.has_value(); }
};

// Runs git with `args` in `dir`; the output trimmed of white space.
GitOutcome Git(const base::Context& ctx, const std::string& dir,
               const std::vector<std::string>& args);
// The same with the output exactly as printed (for -z listings).
GitOutcome GitRaw(const base::Context& ctx, const std::string& dir,
                  const std::vector<std::string>& args);

// `text` with the password of every URL in it shown as "***"
// ("https://bot:***@host/x"), for git output that leaves this host.
std::string RedactURLs(std::string_view text);

// Saves the uncommitted tracked changes of `worktree` (what git stash
// create captures) under refs/kelvo/rescue/<branch> in `repo`, or under
// "-2", "-3"… after that name when it exists (an earlier rescue is never
// overwritten), and pushes that reference to origin when there is one.
// Returns the description ("refs/kelvo/rescue/b (on origin) 2 files"),
// "uncommitted work present but not capturable (...)" when there were
// changes it could not capture, or "" when nothing was saved.
std::string RescueWork(const base::Context& ctx, const std::string& worktree,
                       const std::string& repo, const std::string& branch);

// git diff --stat of the branch's change: from the merge base with
// `start_point` when that differs from HEAD, else from `start_commit`.
std::string RunDiffstat(const base::Context& ctx, const std::string& worktree,
                        const std::string& start_commit,
                        const std::string& start_point);

}  // namespace kelvo::executor

#endif  // KELVO_EXECUTOR_GIT_H_
