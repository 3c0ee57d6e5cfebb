// Route 3: a model's verdict on the change an execute stage made.
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "executor/git.h"
#include "executor/policy.h"
#include "proc/proc.h"
#include "record/diag.h"
#include "runner/exreview.h"
#include "runner/fallback.h"
#include "runner/runner.h"

namespace kelvo::runner {
namespace {

// Produces a model's approve-or-reject verdict on the change an execute stage committed on a
// branch. handleReview reads the execute result from the task's context refs and checks the
// branch. It starts a cancellation watcher, then diffs the branch against the base with
// reviewDiff, caps the diff with limitDiff and sends reviewPrompt to the model's provider.
// reviewVerdict reduces the reply to one normalized line, and annotateUngroundedRejection marks a
// rejection that cites no identifier found in the diff the model was shown. Failures before or at
// the model call book a 0/0 ledger entry; a cancellation books nothing.
constexpr std::string_view kReviewInstruction =
    "You are a senior code reviewer. Judge whether this change correctly and "
    "safely accomplishes the task below — and only that. Reject ONLY for a "
    "concrete defect visible in the diff: incorrect or buggy code, a security "
    "problem, edits unrelated to the task, or clearly leftover placeholder "
    "logic. You are shown only the diff, not the whole repository, so do NOT "
    "infer problems from missing context. In particular, files in this "
    "repository conventionally begin with a copyright/license header line — "
    "that is expected and correct; never reject a standard header as "
    "'fabricated', 'wrong', or a bad year. If the change does what the task "
    "asks and the build and tests passed, approve it.";

constexpr std::string_view kReplyInstruction =
    "Reply with EXACTLY one line: `approve` if it is correct and on-task, "
    "otherwise `reject: <one short concrete reason>`. Output only that line.";

// Recorded as the verdict, without git or a model call, when execute reports that its build or
// tests failed.
constexpr std::string_view kBuildNotPassed = "reject: build/test did not pass";

// Git's arguments for a run in `repo` (executor::Git adds its guards).
std::vector<std::string> GitArgs(const std::string& repo,
                                 std::initializer_list<std::string> args) {
  // "-C repo" must come before the subcommand, so git runs in repo whatever the process's working
  // directory is.
  std::vector<std::string> out = {"-C", repo};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

// Elapsed wall time in milliseconds, reported with every diag event.
int64_t SinceMs(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now() - start)
      .count();
}

}  // namespace

// reviewDiff reads at most kReviewDiffLimit + 1 bytes. A diff of exactly the limit passes
// unchanged, while one of limit + 1 bytes keeps only its first limit bytes and gains
// kDiffTruncatedNote.
std::string limitDiff(std::string_view diff) {
  if (diff.size() <= kReviewDiffLimit) return std::string(diff);
  return std::string(diff.substr(0, kReviewDiffLimit)) +
         std::string(kDiffTruncatedNote);
}

// The parts are separated by blank lines; the tests' DiffOf locates the diff by the "\n\nDiff:\n"
// header and the start of kReplyInstruction, so both depend on this layout.
std::string reviewPrompt(std::string_view brief, std::string_view diff) {
  return base::Sprintf("%s\n\nTask: %s\n\nDiff:\n%s\n\n%s", kReviewInstruction,
                       brief, diff, kReplyInstruction);
}

reviewDiffOutcome reviewDiff(const base::Context& ctx,
                             const std::string& repo_dir,
                             const std::string& base,
                             const std::string& branch) {
  // Full ref names, so a local branch called "origin/<x>" cannot stand in
  // for the remote-tracking one.
  const std::string remote_base = "refs/remotes/origin/" + base;
  const std::string remote_branch = "refs/remotes/origin/" + branch;
  std::string base_ref = base;
  std::string branch_ref = branch;
  // Fetches are tried only when an origin remote exists; without one, the local names base and
  // branch are diffed as given.
  if (executor::Git(ctx, "", GitArgs(repo_dir, {"remote", "get-url", "origin"}))
          .ok()) {
    // The leading "+" forces the update, so a branch that was rewritten still replaces the stale
    // remote-tracking ref.
    auto fetch = [&](const std::string& name, const std::string& into) {
      return executor::Git(
          ctx, "",
          GitArgs(repo_dir, {"fetch", "--quiet", "--no-tags", "origin",
                             "+refs/heads/" + name + ":" + into}));
    };
    // A failed base fetch is only logged. Whether the remote base is used then depends on the
    // rev-parse check below.
    if (auto f = fetch(base, remote_base); !f.ok()) {
      base::Logf("review: fetch %s from origin: %v: %s", base, *f.error,
                 executor::RedactURLs(f.output));
    }
    // The branch switches to its remote-tracking ref only after a successful fetch; otherwise the
    // local branch name is diffed.
    if (auto f = fetch(branch, remote_branch); f.ok()) {
      branch_ref = remote_branch;
    } else {
      base::Logf("review: fetch %s from origin: %v: %s", branch, *f.error,
                 executor::RedactURLs(f.output));
    }
    // The remote base is used whenever it resolves to a commit, even if this run's fetch failed,
    // so an older fetched base still takes precedence over a local main that may lag.
    if (executor::Git(ctx, "",
                      GitArgs(repo_dir, {"rev-parse", "--verify", "--quiet",
                                         remote_base + "^{commit}"}))
            .ok()) {
      base_ref = remote_base;
    }
  }

  // Runs git through proc::Run with hooks pointed at /dev/null and fsmonitor off. The three-dot
  // range diffs from the merge base to the branch, so commits added to the base after the fork do
  // not appear. The trailing "--" keeps git from reading any later argument as a path.
  proc::Command cmd;
  cmd.argv = {"git",
              "-c",
              "core.hooksPath=/dev/null",
              "-c",
              "core.fsmonitor=false",
              "-C",
              repo_dir,
              "diff",
              base_ref + "..." + branch_ref,
              "--"};
  cmd.env = executor::ScrubbedEnv();
  // One byte past the limit tells a long diff from one that fits.
  cmd.max_output = kReviewDiffLimit + 1;
  auto out = proc::Run(ctx, cmd);
  // A failure to run git returns empty output with the run error. Otherwise the output is returned
  // with the exit error, such as "exit status 128" for an unknown revision.
  if (!out) return {"", out.error()};
  return {std::move(out->output), proc::ExitError(*out)};
}

bool isIdentStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool isIdentCont(char c) { return isIdentStart(c) || (c >= '0' && c <= '9'); }

// A word counts as code when it is longer than two characters and has an underscore or an
// uppercase letter after its first character. For example, "tailIdent_x" and "camelCase" count,
// but "Foo" and "null" do not.
bool isCodeLike(std::string_view word) {
  if (word.size() <= 2) return false;
  if (word.find('_') != std::string_view::npos) return true;
  for (size_t i = 1; i < word.size(); ++i) {
    if (word[i] >= 'A' && word[i] <= 'Z') return true;
  }
  return false;
}

// Returns true as soon as one code-like word appears anywhere in the diff, and also returns true
// when the reason has no code-like word to check. It returns false only when code-like words exist
// and none of them is in the diff. Words that start with a digit are skipped.
bool RejectionCitesTheDiff(std::string_view reason, std::string_view diff) {
  bool any = false;
  for (size_t i = 0; i < reason.size();) {
    if (!isIdentCont(reason[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < reason.size() && isIdentCont(reason[end])) ++end;
    std::string_view word = reason.substr(i, end - i);
    i = end;
    // word is never empty here, because end has moved past at least one identifier character.
    if (!isIdentStart(word[0]) || !isCodeLike(word)) continue;
    any = true;
    if (diff.find(word) != std::string_view::npos) return true;
  }
  return !any;
}

// Only the lowercase "reject: " prefix is checked; reviewVerdict gives every rejection that
// prefix.
std::string annotateUngroundedRejection(std::string_view verdict,
                                        std::string_view diff) {
  constexpr std::string_view kReject = "reject: ";
  if (base::HasPrefix(verdict, kReject) &&
      !RejectionCitesTheDiff(verdict.substr(kReject.size()), diff)) {
    return std::string(verdict) + std::string(kUngroundedMark);
  }
  return std::string(verdict);
}

// A reply is an approval when, lowercased, it is "approve", or it starts with "approve" and
// contains no "reject" anywhere. For example, "approve\nclean change" becomes "approve: clean
// change", and "Approved — fine" becomes "approve: fine".
std::string reviewVerdict(std::string_view reply) {
  std::string_view s = base::TrimSpace(reply);
  const std::string low = base::ToLower(s);
  const bool approve =
      low == "approve" || (base::HasPrefix(low, "approve") &&
                           low.find("reject") == std::string::npos);
  if (approve) {
    std::string_view rest = s.substr(base::HasPrefix(low, "approved") ? 8 : 7);
    rest = base::TrimSpace(rest);
    // The en and em dashes are multi-byte UTF-8 strings matched byte by byte. The outer loop
    // repeats until no lead matches, so runs such as ":-" are stripped completely.
    static constexpr std::string_view kLead[] = {":", ".", ",", ";",
                                                 "-", "–", "—"};
    for (bool more = true; more;) {
      more = false;
      for (auto lead : kLead) {
        if (base::HasPrefix(rest, lead)) {
          rest.remove_prefix(lead.size());
          more = true;
        }
      }
    }
    rest = base::TrimSpace(rest);
    rest = rest.substr(0, rest.find('\n'));
    rest = rest.substr(0, rest.find('\r'));
    rest = base::TrimSpace(rest);
    if (rest.empty()) return "approve";
    return "approve: " + std::string(rest);
  }
  // Any reply that is not an approval, including free text, becomes a rejection built from its
  // first line. For example, "reject" alone gives "reject: changes requested".
  std::string_view reason = s.substr(0, s.find('\n'));
  reason = base::TrimPrefix(reason, "reject:");
  reason = base::TrimPrefix(reason, "reject");
  reason = base::TrimSpace(reason);
  if (reason.empty()) reason = "changes requested";
  return "reject: " + std::string(reason);
}

// Emits a review_fail event of class "cancelled" and fails the task, with no ledger entry.
void abortCancelledReview(const base::Context& ctx, Runner& r,
                          const record::Task& t, std::string_view model,
                          std::chrono::steady_clock::time_point start) {
  base::Logf("review %s: cancelled by operator, no verdict recorded", t.id);
  r.emitReviewFail(ctx, t, model, SinceMs(start), "cancelled",
                   "cancelled by operator");
  r.reportFail(ctx, t.id, base::Error("review: cancelled by operator"));
}

void handleReview(const base::Context& ctx, Runner& r, const record::Task& t) {
  const auto start = std::chrono::steady_clock::now();
  constexpr std::string_view kStage = "review";
  // The model name stays empty when the runner has no base endpoint.
  const std::string model = r.baseEndpoint() ? r.selectModelFor(t) : "";
  const ExecutorConfig settings = For(r.cfg().executor, t.project);
  // Parsed from text such as "branch=co/w/1 committed=true passed=true".
  const execResult exec = parseExecResult(t.context_refs);

  // Fails before any git or model call, booking nothing spent.
  auto fail_early = [&](std::string_view err_class, const base::Error& err,
                        std::string_view detail) {
    r.emitReviewFail(ctx, t, model, SinceMs(start), err_class, detail);
    r.ledgerTokens(ctx, t.id, r.endpointForModel(model), 0, 0, kStage);
    r.reportFail(ctx, t.id, err);
  };
  if (exec.branch.empty()) {
    fail_early("config", base::Error("review: no execute branch in context"),
               "no execute branch in context");
    return;
  }
  // The branch reaches a refspec and a revision range.
  if (!executor::ValidBranchName(exec.branch)) {
    base::Error err =
        base::Errorf("review: invalid execute branch %q", exec.branch);
    fail_early("config", err, record::ScrubDetail(err.text()));
    return;
  }

  // Destroyed in reverse order: the watcher is closed first, then the
  // review context is cancelled.
  auto review = base::WithCancel(ctx);
  const base::Context& review_ctx = review.first;
  const base::Canceler& cancel_review = review.second;
  // The watcher cancels review_ctx, which only git and the model call run under. Reports use ctx,
  // so they still go out after a cancellation.
  std::unique_ptr<cancelWatcher> watcher = r.watchCancel(
      ctx, t.id, cancelPollInterval, [&cancel_review] { cancel_review(); });

  // This is checked before the passed flag, so a task cancelled before it starts never receives a
  // verdict.
  if (watcher->wasCancelled()) {
    abortCancelledReview(ctx, r, t, model, start);
    return;
  }
  // A failed build completes the task with a review_ok event of zero tokens and no ledger entry,
  // and needs no repository.
  if (!exec.passed) {
    r.emitReviewOK(ctx, t, model, SinceMs(start), 0, 0);
    if (auto st = r.completeTask(ctx, t.id, kBuildNotPassed); !st) {
      base::Logf("report review for %s: %v", t.id, st.error());
    }
    return;
  }
  // Without a repository git would run in the runner's own directory and
  // review whatever repository that is.
  if (settings.repo_dir.empty()) {
    base::Error err = base::Errorf(
        "review: git diff %s: no repository configured for project %q",
        exec.branch, t.project);
    fail_early("git", err, record::ScrubDetail(err.text()));
    return;
  }
  // Runs under review_ctx, so a cancellation stops the git processes.
  reviewDiffOutcome diff =
      reviewDiff(review_ctx, settings.repo_dir, settings.base_ref, exec.branch);
  // Before git's own error, which a cancellation causes.
  if (watcher->wasCancelled()) {
    abortCancelledReview(ctx, r, t, model, start);
    return;
  }
  if (diff.error) {
    base::Error err =
        base::Errorf("review: git diff %s: %w: %s", exec.branch, *diff.error,
                     executor::RedactURLs(base::TrimSpace(diff.output)));
    fail_early("git", err, record::ScrubDetail(err.text()));
    return;
  }
  // shown is both the text the model sees and the text the grounding check searches. A rejection
  // that names code past the cut is therefore marked ungrounded.
  const std::string shown = limitDiff(diff.output);
  const std::string prompt = reviewPrompt(t.brief, shown);

  // Collects the provider's answers for ledgerAnswered below.
  auto answers = std::make_shared<AnswerLog>();
  auto provider = r.providerForModel(model, answers);
  if (!provider) {
    fail_early("provider", base::Errorf("review: %w", provider.error()),
               record::ScrubDetail(provider.error().text()));
    return;
  }
  auto reply = (*provider)->Complete(review_ctx, prompt);
  // Checked before the reply's error, because a cancellation makes Complete fail.
  if (watcher->wasCancelled()) {
    abortCancelledReview(ctx, r, t, model, start);
    return;
  }
  if (!reply) {
    fail_early("provider", base::Errorf("review: %w", reply.error()),
               record::ScrubDetail(reply.error().text()));
    return;
  }
  const std::string verdict =
      annotateUngroundedRejection(reviewVerdict(reply->text), shown);
  // The verdict is sent first. If sending it fails, the function returns without a diag or ledger
  // report.
  if (auto st = r.completeTask(ctx, t.id, verdict); !st) {
    base::Logf("report review for %s: %v", t.id, st.error());
    return;
  }
  r.emitReviewOK(ctx, t, model, SinceMs(start), reply->tokens_in,
                 reply->tokens_out);
  r.ledgerAnswered(ctx, t.id, model, reply->tokens_in, reply->tokens_out,
                   kStage, answers.get());
  base::Logf("reviewed task %s -> %s (model=%s)", t.id, verdict, model);
}

}  // namespace kelvo::runner
