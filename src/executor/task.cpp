/*
 * Runs one coding task in a git worktree of its own. ExecuteTask checks the options and picks a
 * start point: origin/<base> after a fetch, or a local ref when there is no origin remote. It then
 * creates the worktree, or re-creates it when the branch already exists, and hands over to
 * Attempt. Attempt::Go runs the agent on the caller's context, then Finalize on a detached context
 * with its own budget: verify, stage, drop leftovers, check the branch, commit, push and confirm
 * the remote ref. The rescued_ flag tells ExecuteTask whether CheckBranch already saved the work,
 * so its final rescue and worktree removal do not repeat it.
 */
#include "executor/task.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/files.h"
#include "base/format.h"
#include "base/text.h"
#include "executor/git.h"
#include "executor/policy.h"

namespace kelvo::executor {

// Wrapped with %w as the cause of both of Push's reachability errors, so it stays recognisable
// inside the formatted message.
const base::Error ErrPushedCommitNotReachable(
    "executor: pushed commit is not reachable on the remote branch");

namespace {

using base::Errorf;
using base::Fail;
using std::chrono::seconds;

// The limit of each rescue, on a context the task's cancel does not end.
constexpr base::Duration kRescueTimeout = seconds(60);

// Used only when the task is not verify-only, HEAD did not move and the verification left no
// visible output.
constexpr std::string_view kNoChangeMessage =
    "no change produced: the task required an edit but the executor made none";

// The verification command is inserted verbatim, indented four spaces as a block; Go passes the
// result as run.system.
std::string SystemPrompt(const std::string& verify_command) {
  return "You are an autonomous coding executor working on a checked-out git "
         "repository in a sandboxed workspace. You have tools to read, write "
         "and edit files, list directories, grep and run shell commands.\n\n"
         "Make the change the task asks for, then run the verification "
         "command and iterate until it passes with exit 0.\n\n"
         "Verification command:\n\n    " +
         verify_command +
         "\n\n"
         "Work one tool per step. For a large file, never read it whole: "
         "`grep` for the target, then `read_file` that line range with "
         "`offset` and `limit` before editing. Base every `edit` on text you "
         "actually read this session (exact whitespace).\n\n"
         "When the change is made and the verification command passes, call "
         "`done` with a one-line summary.\n\n"
         "Never ask questions — you cannot receive answers.";
}

// A context that the task's cancel does not reach, ending after `limit`.
std::pair<base::Context, base::Canceler> Detached(base::Duration limit) {
  // Rooted in a fresh base::Context, not the caller's, so only `limit` ends it; the caller must
  // keep the Canceler alive while the context is in use.
  return base::WithTimeout(base::Context(), limit);
}

// Any porcelain line counts: modified, staged or untracked. A failed status reads as "no changes",
// so no rescue is tried.
bool HasChanges(const base::Context& ctx, const std::string& worktree) {
  GitOutcome st = Git(ctx, worktree, {"status", "--porcelain"});
  return st.ok() && !st.output.empty();
}

// Stages everything in `worktree` (new files too, so the stash captures
// them) and saves it under a rescue reference; "" when nothing was saved.
std::string RescueAll(const std::string& worktree, const std::string& repo,
                      const std::string& branch) {
  // Uses its own context because it runs before the attempt and after it, when the task's context
  // may already be cancelled.
  auto [ctx, cancel] = Detached(kRescueTimeout);
  if (!HasChanges(ctx, worktree)) return "";
  // The add's result is not checked; RescueWork saves whatever got staged.
  Git(ctx, worktree, {"add", "-A"});
  return RescueWork(ctx, worktree, repo, branch);
}

bool IsDir(const std::string& path) {
  struct stat st;
  // lstat, so a symlink to a directory does not pass as a leftover worktree.
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Unstages binary files and editor or patch leftovers, which are never
// committed. -z keeps names unquoted and --no-renames keeps a rename's new
// name on a line of its own, so no name escapes the rule.
void UnstageLeftovers(const base::Context& ctx, const std::string& worktree) {
  // Each NUL-ended record reads "added<TAB>deleted<TAB>path".
  GitOutcome numstat = GitRaw(
      ctx, worktree, {"diff", "--cached", "--numstat", "-z", "--no-renames"});
  // If the listing fails, the staging is left as it is.
  if (!numstat.ok()) return;
  for (const std::string& record :
       base::Split(numstat.output, std::string_view("\0", 1))) {
    // A limit of 3 keeps any tab inside the path as part of f[2]; a short record, such as an empty
    // trailing piece, is skipped.
    std::vector<std::string> f = base::SplitN(record, "\t", 3);
    if (f.size() != 3) continue;
    const std::string& path = f[2];
    // numstat prints "-" for both counts of a binary file, e.g. "-\t-\timg.png".
    bool binary = f[0] == "-" && f[1] == "-";
    if (binary || path.ends_with(".bak") || path.ends_with(".orig") ||
        path.ends_with(".rej")) {
      // --literal-pathspecs stops a name like "*.c" being read as a pattern, and "--" stops a name
      // like "-x" being read as an option. reset only unstages; the file stays on disk.
      Git(ctx, worktree, {"--literal-pathspecs", "reset", "-q", "--", path});
    }
  }
}

// Everything after the worktree exists. `fctx` is the finalisation
// context; `rescued` is set when the worktree's work went under a rescue
// reference here.
class Attempt {
 public:
  // Keeps references to the caller's context, options and result, so it must not outlive them; `r`
  // must be non-null.
  Attempt(const base::Context& ctx, llm::ToolCaller& caller,
          const Registry& tools, const TaskOptions& o, TaskResult* r,
          std::string worktree, std::string start_point, bool resumed)
      : ctx_(ctx),
        caller_(caller),
        tools_(tools),
        o_(o),
        r_(*r),
        wt_(std::move(worktree)),
        start_point_(std::move(start_point)),
        resumed_(resumed) {}

  base::Status Go();
  bool rescued() const { return rescued_; }

 private:
  base::Status Finalize(const base::Context& fctx);
  base::Status CheckBranch(const base::Context& fctx);
  base::Status Push(const base::Context& fctx);

  const base::Context& ctx_;
  llm::ToolCaller& caller_;
  const Registry& tools_;
  const TaskOptions& o_;
  TaskResult& r_;
  const std::string wt_;
  const std::string start_point_;
  const bool resumed_;
  // HEAD when Go began, or "" if rev-parse failed. Finalize compares it to tell whether the agent
  // committed by itself.
  std::string start_commit_;
  // Set whether or not RescueWork saved anything, so ExecuteTask does not rescue the same worktree
  // twice.
  bool rescued_ = false;
};

base::Status Attempt::Go() {
  GitOutcome start = Git(ctx_, wt_, {"rev-parse", "HEAD"});
  if (start.ok()) start_commit_ = start.output;

  r_.branch = o_.branch;
  r_.resumed = resumed_;
  RunOptions run;
  run.workdir = wt_;
  run.system = SystemPrompt(o_.verify_command);
  run.task = o_.task;
  run.max_iters = o_.max_iters;
  run.max_tokens = o_.max_tokens;
  run.on_turn = o_.on_turn;
  // The agent's status is held back so that finalisation still runs after an agent error or a
  // cancel.
  base::Status agent = Run(ctx_, caller_, tools_, run, &r_.run);

  base::Duration budget = o_.finalize_timeout > base::Duration::zero()
                              ? o_.finalize_timeout
                              : kDefaultFinalizeTimeout;
  // `cancel` lives until Go returns; the finalisation context is not a child of ctx_.
  auto [fctx, cancel] = Detached(budget);
  if (auto st = Finalize(fctx); !st) return st;
  // A finalisation error wins. Otherwise, e.g. an agent that was cancelled after a successful
  // commit and push still returns its cancel error, with r_ marked committed and pushed.
  return agent;
}

base::Status Attempt::Finalize(const base::Context& fctx) {
  // Without a command, passed and verify_passed keep false, except in the verify-only no-change
  // case below.
  if (!o_.verify_command.empty()) {
    ShellOutcome v = RunShell(fctx, wt_, o_.verify_command, VerifyBudget(o_));
    r_.output = std::move(v.output);
    // Any run without an error passes; the no-change rule may still set passed back to false.
    r_.passed = r_.verify_passed = !v.error;
  }

  // -A stages deletions and new files; UnstageLeftovers then takes back what must not be
  // committed.
  if (GitOutcome add = Git(fctx, wt_, {"add", "-A"}); !add.ok())
    return Fail("git add: %w", *add.error);
  UnstageLeftovers(fctx, wt_);
  // Non-empty stat output means something is still staged after the filter; a failed diff reads as
  // nothing staged.
  bool staged = !Git(fctx, wt_, {"diff", "--cached", "--stat"}).output.empty();

  if (staged) {
    // The branch is checked before committing, so a commit never lands on a branch the agent
    // switched to.
    if (auto st = CheckBranch(fctx); !st) return st;
    std::string message =
        o_.commit_message.empty() ? FirstLine(o_.task) : o_.commit_message;
    GitOutcome commit = Git(fctx, wt_, {"commit", "-q", "-m", message});
    if (!commit.ok()) {
      return Fail("git commit: %w: %s", *commit.error,
                  RedactURLs(commit.output));
    }
    r_.committed = true;
    r_.diffstat = RunDiffstat(fctx, wt_, start_commit_, start_point_);
    return o_.push ? Push(fctx) : base::Ok();
  }

  // Nothing is staged here; a moved HEAD means the agent made its own commits.
  std::string head = Git(fctx, wt_, {"rev-parse", "HEAD"}).output;
  if (head == start_commit_) {
    if (o_.verify_only) {
      // A verify-only task with no command and no change passes; with a command, the verification
      // decides.
      if (o_.verify_command.empty()) r_.passed = true;
    } else {
      r_.no_change = true;
      // Overrides a passing verification: a required edit that was not made is a failure.
      r_.passed = false;
      if (base::TrimSpace(r_.output).empty())
        r_.output = std::string(kNoChangeMessage);
    }
    return base::Ok();
  }
  // The agent committed by itself through its run tool.
  r_.committed = true;
  r_.diffstat = RunDiffstat(fctx, wt_, start_commit_, start_point_);
  // Here the commits already exist, so the check comes after them; a mismatch still stops the
  // push.
  if (auto st = CheckBranch(fctx); !st) return st;
  return o_.push ? Push(fctx) : base::Ok();
}

base::Status Attempt::CheckBranch(const base::Context& fctx) {
  // A detached HEAD prints "HEAD", which also fails the comparison.
  GitOutcome cur = Git(fctx, wt_, {"rev-parse", "--abbrev-ref", "HEAD"});
  if (!cur.ok()) {
    return Fail("cannot determine current branch before commit: %w: %s",
                *cur.error, RedactURLs(cur.output));
  }
  if (cur.output == o_.branch) return base::Ok();
  // The work is saved before failing, because ExecuteTask force-removes the worktree later.
  std::string desc = RescueWork(fctx, wt_, o_.repo_dir, o_.branch);
  rescued_ = true;
  if (!desc.empty()) {
    return Fail(
        "branch mismatch: expected %q but worktree is on %q — refusing to "
        "commit onto the wrong branch; the uncommitted work was rescued to "
        "%s (forge #107)",
        o_.branch, cur.output, desc);
  }
  return Fail(
      "branch mismatch: expected %q but worktree is on %q — refusing to "
      "commit onto the wrong branch (forge #107)",
      o_.branch, cur.output);
}

base::Status Attempt::Push(const base::Context& fctx) {
  const std::string& repo = o_.repo_dir;
  // No origin remote means there is nothing to push, which counts as success.
  if (!Git(fctx, repo, {"remote", "get-url", "origin"}).ok()) return base::Ok();
  GitOutcome push = Git(fctx, repo, {"push", "origin", o_.branch});
  if (!push.ok()) {
    // A failed push is recorded in the result, not returned as an error.
    r_.push_error = RedactURLs(push.output);
    return base::Ok();
  }
  r_.pushed = true;
  GitOutcome head = Git(fctx, wt_, {"rev-parse", "HEAD"});
  if (!head.ok()) {
    return Fail("cannot resolve HEAD after commit: %w: %s", *head.error,
                RedactURLs(head.output));
  }
  // With the full ref name, the output is "<sha>\t<ref>" or empty when origin has no such branch.
  GitOutcome remote = Git(
      fctx, repo, {"ls-remote", "--refs", "origin", "refs/heads/" + o_.branch});
  // If ls-remote itself fails, reachability is not judged.
  if (!remote.ok()) return base::Ok();
  if (remote.output.empty()) {
    return Fail(
        "commit not reachable on pushed branch %q: local HEAD is %s but the "
        "remote has no such ref (forge #107): %w",
        o_.branch, head.output, ErrPushedCommitNotReachable);
  }
  // E.g. "abc123\trefs/heads/a" gives "abc123".
  std::string remote_head = remote.output.substr(0, remote.output.find('\t'));
  if (remote_head != head.output) {
    return Fail(
        "commit not reachable on pushed branch %q: local HEAD is %s but "
        "remote reports %s (forge #107): %w",
        o_.branch, head.output, remote_head, ErrPushedCommitNotReachable);
  }
  return base::Ok();
}

}  // namespace

base::Status TaskOptions::CheckCommand(const std::string& command) const {
  // Any other mode, empty included, allows every command.
  if (command_mode != "strict") return base::Ok();
  auto refused = CommandAllowed(command, allowed_commands);
  if (!refused) return base::Ok();
  // The callback is optional.
  if (on_policy_violation) on_policy_violation(command, refused->text());
  return Fail("command policy (strict): %s", refused->text());
}

// E.g. "feat/x" passes; "-x", "a..b", "feat/.x" and "x.lock" fail.
bool ValidBranchName(std::string_view name) {
  if (name.empty() || name == "@") return false;
  if (name.front() == '-' || name.front() == '/') return false;
  if (name.back() == '/' || name.back() == '.') return false;
  if (name.find("..") != std::string_view::npos ||
      name.find("@{") != std::string_view::npos ||
      name.find("//") != std::string_view::npos) {
    return false;
  }
  // Bytes from 0x80 up pass, so UTF-8 names are accepted.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f || c == ' ' ||
        std::string_view("~^:?*[\\").find(static_cast<char>(c)) !=
            std::string_view::npos) {
      return false;
    }
  }
  for (const std::string& part : base::Split(name, "/")) {
    if (part.starts_with(".") || part.ends_with(".lock")) return false;
  }
  return true;
}

base::Duration VerifyBudget(const TaskOptions& options) {
  if (options.verify_timeout > base::Duration::zero())
    return options.verify_timeout;
  base::Duration budget = options.finalize_timeout > base::Duration::zero()
                              ? options.finalize_timeout
                              : kDefaultFinalizeTimeout;
  // E.g. a 300 s budget gives 240 s; a 50 s budget gives 40 s, because 50 − 60 is not above 0.
  base::Duration rest = budget - seconds(60);
  if (rest > base::Duration::zero()) return rest;
  return budget * 4 / 5;
}

base::Result<std::string> DefaultWorktreeDir(const std::string& branch) {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR is treated as unset.
  std::string parent = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  parent += base::Sprintf("/kelvo-%d", ::geteuid());
  // mkdir's mode is masked by the umask, so chmod sets exactly 0700. A directory that already
  // exists is left alone and checked below.
  if (::mkdir(parent.c_str(), 0700) == 0) {
    if (::chmod(parent.c_str(), 0700) != 0)
      return Fail("worktree dir %q: %w", parent,
                  base::PathError("chmod", parent, errno));
  } else if (errno != EEXIST) {
    return Fail("worktree dir %q: %w", parent,
                base::PathError("mkdir", parent, errno));
  }
  // Another local user may have made the path first, as a directory or a
  // link of theirs, to slip files into the worktree and so the commit.
  struct stat st;
  // lstat makes a symlink fail S_ISDIR; the mask compares all permission bits, setuid and sticky
  // included.
  if (::lstat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
      st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700) {
    return Fail("worktree dir %q is not private", parent);
  }
  // E.g. branch "feat/x" gives "<parent>/kelvo-wt-feat-x".
  return parent + "/kelvo-wt-" + SanitizeBranch(branch);
}

std::string SanitizeBranch(std::string_view branch) {
  std::string out(branch);
  for (char& c : out) {
    if (c == '/' || c == ' ' || c == ':') c = '-';
  }
  return out;
}

std::string FirstLine(std::string_view text) {
  size_t nl = text.find('\n');
  // With no line feed, nl is npos and substr takes the whole text.
  return std::string(base::TrimSpace(text.substr(0, nl)));
}

base::Status ExecuteTask(const base::Context& ctx, llm::ToolCaller& caller,
                         const Registry& tools, const TaskOptions& o,
                         TaskResult* result) {
  TaskResult& r = *result;
  // Reset first, so an early error leaves only defaults and nothing from an earlier task.
  r = TaskResult{};
  if (o.repo_dir.empty() || o.branch.empty() || o.task.empty())
    return Fail("ExecuteTask: RepoDir, Branch and Task are required");
  // Checked before any git call: a name such as "--upload-pack=..." would
  // be read by git as an option.
  for (const std::string* name : {&o.branch, &o.base_ref}) {
    if (!name->empty() && !ValidBranchName(*name))
      return Fail("ExecuteTask: invalid branch name %q", *name);
  }
  // Refused before the agent spends its budget on work that could then
  // never be verified.
  if (!o.verify_command.empty()) {
    if (auto st = o.CheckCommand(o.verify_command); !st) {
      // The output holds only the refusal, without the prefix that the returned error keeps.
      r.output = std::string(
          base::TrimPrefix(st.error().text(), "command policy (strict): "));
      return st;
    }
  }

  // "main" is only fetched; without origin the start point is HEAD or base_ref.
  const std::string base = o.base_ref.empty() ? "main" : o.base_ref;
  std::string start_point;
  if (!Git(ctx, o.repo_dir, {"remote", "get-url", "origin"}).ok()) {
    start_point = o.base_ref.empty() ? "HEAD" : o.base_ref;
  } else {
    // Fetching the base refreshes origin/<base>, so the fork starts from the remote's current
    // state.
    GitOutcome fetch = Git(ctx, o.repo_dir, {"fetch", "origin", base});
    if (!fetch.ok()) {
      return Fail(
          "ExecuteTask: fetch origin/%s failed; refusing to fork from a "
          "possibly-stale local base (a6db0459): %w",
          base, *fetch.error);
    }
    start_point = "origin/" + base;
  }

  std::string wt = o.worktree_dir;
  if (wt.empty()) {
    auto dir = DefaultWorktreeDir(o.branch);
    if (!dir) return base::Unexpected(dir.error());
    wt = std::move(*dir);
  }
  // Prune drops registrations of worktree directories that no longer exist, so a stale entry at
  // `wt` does not block the add.
  Git(ctx, o.repo_dir, {"worktree", "prune"});
  // A local branch that already exists means resume: check it out instead of creating it with -b.
  bool resumed =
      Git(ctx, o.repo_dir,
          {"rev-parse", "--verify", "--quiet", "refs/heads/" + o.branch})
          .ok();
  GitOutcome add;
  if (resumed) {
    // A worktree left behind by an earlier attempt may hold its only copy
    // of uncommitted work.
    if (IsDir(wt) && ::access((wt + "/.git").c_str(), F_OK) == 0)
      RescueAll(wt, o.repo_dir, o.branch);
    // Forced removal discards uncommitted files, which is why the rescue comes first; the error is
    // ignored because there may be no worktree.
    Git(ctx, o.repo_dir, {"worktree", "remove", "--force", wt});
    add = Git(ctx, o.repo_dir, {"worktree", "add", wt, o.branch});
  } else {
    add = Git(ctx, o.repo_dir,
              {"worktree", "add", "-b", o.branch, wt, start_point});
  }
  if (!add.ok())
    return Fail("worktree add: %w: %s", *add.error, RedactURLs(add.output));

  Attempt attempt(ctx, caller, tools, o, &r, wt, start_point, resumed);
  base::Status st = attempt.Go();
  // Rescue only when nothing was committed and CheckBranch has not already saved the work; a
  // failing status gets the rescue description appended.
  if (!r.committed && !attempt.rescued()) {
    std::string desc = RescueAll(wt, o.repo_dir, o.branch);
    if (!st && !desc.empty())
      st = Fail("%w; uncommitted work rescued to %s", st.error(), desc);
  }
  // A fresh context, so removal runs even after the caller's context has been cancelled; its
  // result does not change the returned status.
  Git(base::Context(), o.repo_dir, {"worktree", "remove", "--force", wt});
  return st;
}

}  // namespace kelvo::executor
