#include "executor/git.h"

#include <cctype>

#include "base/format.h"
#include "base/text.h"
#include "executor/policy.h"
#include "net/client_errors.h"
#include "proc/proc.h"

namespace kelvo::executor {
namespace {

// Git's output is small (listings, hashes, messages); a cap keeps a
// pathological listing from taking the runner's memory.
constexpr size_t kMaxGitOutput = 64 << 20;

bool IsSchemeChar(char c) {
  // Characters allowed in a URL scheme, used to walk back from "://" to the scheme's start.
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' ||
         c == '.';
}

bool EndsURL(char c) {
  // Whitespace, quotes, backticks and angle brackets end a URL found in text.
  return std::isspace(static_cast<unsigned char>(c)) || c == '\'' || c == '"' ||
         c == '`' || c == '<' || c == '>';
}

}  // namespace

GitOutcome GitRaw(const base::Context& ctx, const std::string& dir,
                  const std::vector<std::string>& args) {
  proc::Command cmd;
  // The -c settings come before the caller's arguments so they apply to every subcommand.
  cmd.argv = {"git", "-c", "core.hooksPath=/dev/null", "-c",
              "core.fsmonitor=false"};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.dir = dir;
  cmd.env = ScrubbedEnv();
  cmd.max_output = kMaxGitOutput;
  auto out = proc::Run(ctx, cmd);
  // When git could not be run, the output is empty and the error explains why.
  if (!out) return {"", out.error()};
  // A non-zero exit is reported through ExitError alongside whatever output git produced.
  return {std::move(out->output), proc::ExitError(*out)};
}

GitOutcome Git(const base::Context& ctx, const std::string& dir,
               const std::vector<std::string>& args) {
  GitOutcome out = GitRaw(ctx, dir, args);
  // Trimmed so hashes and ref names can be compared and concatenated directly.
  out.output = std::string(base::TrimSpace(out.output));
  return out;
}

std::string RedactURLs(std::string_view text) {
  std::string out;
  size_t done = 0;
  for (size_t at = text.find("://"); at != std::string_view::npos;
       at = text.find("://", at + 3)) {
    if (at < done) continue;
    size_t start = at;
    while (start > done && IsSchemeChar(text[start - 1])) --start;
    size_t end = at + 3;
    while (end < text.size() && !EndsURL(text[end])) ++end;
    out.append(text.substr(done, start - done));
    out += net::RedactURL(text.substr(start, end - start));
    done = end;
  }
  out.append(text.substr(done));
  return out;
}

namespace {

// Creates `ref` at `commit` in `repo` only when it does not exist yet,
// else the first free "<ref>-N"; "" when none could be made.
std::string CreateFreshRef(const base::Context& ctx, const std::string& repo,
                           const std::string& ref, const std::string& commit) {
  constexpr int kMaxSuffix = 1000;
  // Tries the name itself, then "<ref>-2" up to "<ref>-1000".
  for (int i = 1; i <= kMaxSuffix; ++i) {
    std::string name = i == 1 ? ref : base::Sprintf("%s-%d", ref, i);
    // An empty old value makes the update fail when the ref exists.
    if (Git(ctx, repo, {"update-ref", name, commit, ""}).ok()) return name;
    // When the name does not resolve, the update failed for another reason, so no further suffix
    // is tried.
    if (!Git(ctx, repo, {"rev-parse", "--verify", "--quiet", name}).ok())
      return "";  // failed for another reason than an existing ref
  }
  return "";
}

int CountLines(const std::string& text) {
  // Empty text counts as no lines; otherwise lines are newline-separated pieces, so "a\nb" gives
  // 2.
  if (text.empty()) return 0;
  return static_cast<int>(base::Split(text, "\n").size());
}

}  // namespace

std::string RescueWork(const base::Context& ctx, const std::string& worktree,
                       const std::string& repo, const std::string& branch) {
  // Status is taken before stashing so untracked files can be listed in the description.
  std::string status = Git(ctx, worktree, {"status", "--porcelain"}).output;
  // stash create writes a commit of the tracked changes and prints its hash without altering the
  // worktree or the stash list; an empty hash means no tracked changes.
  GitOutcome stash = Git(ctx, worktree, {"stash", "create"});
  if (!stash.ok() || stash.output.empty()) {
    // "" means there is nothing to rescue, or that a ref could not be made.
    if (status.empty()) return "";
    return "uncommitted work present but not capturable (git stash create "
           "captures only tracked changes; untracked files were not "
           "included)";
  }
  // Counts the changed files by diffing the stash commit against its first parent.
  int files =
      CountLines(Git(ctx, worktree,
                     {"diff", "--name-only", stash.output + "^", stash.output})
                     .output);
  std::string ref =
      CreateFreshRef(ctx, repo, "refs/kelvo/rescue/" + branch, stash.output);
  if (ref.empty()) return "";

  std::vector<std::string> untracked;
  for (const std::string& line : base::Split(status, "\n")) {
    std::string_view trimmed = base::TrimSpace(line);
    if (trimmed.size() > 2 && trimmed.starts_with("??"))
      untracked.push_back(std::string(base::TrimSpace(trimmed.substr(3))));
  }

  // Pushing is tried only when an origin remote exists; otherwise the ref stays local.
  bool pushed = Git(ctx, repo, {"remote", "get-url", "origin"}).ok() &&
                Git(ctx, repo, {"push", "origin", ref}).ok();
  std::string desc = ref;
  desc += pushed ? " (on origin)"
                 : " (local only — push to origin failed; the work is still "
                   "recoverable on this host)";
  desc += base::Sprintf(" %d file%s", files, files == 1 ? "" : "s");
  if (!untracked.empty()) {
    desc +=
        base::Sprintf("; %d untracked file(s) not included in the rescue: %s",
                      untracked.size(), base::Join(untracked, ", "));
  }
  // Redacted because the description may contain URLs with credentials.
  return RedactURLs(desc);
}

std::string RunDiffstat(const base::Context& ctx, const std::string& worktree,
                        const std::string& start_commit,
                        const std::string& start_point) {
  // The merge base of the start point and HEAD marks where this work diverged.
  GitOutcome base = Git(ctx, worktree, {"merge-base", start_point, "HEAD"});
  std::string head = Git(ctx, worktree, {"rev-parse", "HEAD"}).output;
  // The recorded start commit is used when the merge base cannot be found or equals HEAD, for
  // example when HEAD has nothing past the start point.
  std::string from = base.ok() && !base.output.empty() && base.output != head
                         ? base.output
                         : start_commit;
  return Git(ctx, worktree, {"diff", "--stat", from + "..HEAD"}).output;
}

}  // namespace kelvo::executor
