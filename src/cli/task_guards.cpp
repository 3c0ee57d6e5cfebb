/*
 * Runs the two duplicate-work checks behind task add and prints their results. CheckOpenTasks asks
 * a taskLister for the project's tasks and matches "target:" references. CheckDeliverable shells
 * out to git inside a shared 20-second deadline and searches both history and remote-tracking
 * branch tips. Each check fills its result struct and sets ran only as its last step, so every
 * early return leaves ran false with a reason. The report functions read only that struct and
 * return true solely when something was found and the caller asked for strict mode.
 */
#include "cli/task_guards.h"

#include <cmath>
#include <ostream>

#include "base/duration.h"
#include "base/format.h"
#include "base/text.h"
#include "cli/common.h"
#include "proc/proc.h"

namespace kelvo::cli {
namespace {

// Caps commits and branch_tips at 10 each; cutting either list sets truncated.
constexpr size_t kMaxHits = 10;
// Nine spaces, the width of "warning: ", so continuation lines sit under the warning's text. Notes
// use six spaces instead, the width of "note: ".
constexpr std::string_view kIndent = "         ";

// ok is true only when git started and proc::ExitError reported nothing. exit_code is kept even
// when ok is false, which lets the grep step treat exit 1 as "no match".
struct GitRun {
  bool ok = false;
  int exit_code = 0;
  std::string output;
  std::string error;  // the run's error when !ok
};

// Runs git -C dir with the inherited environment plus GIT_TERMINAL_PROMPT=0, so git never stops to
// ask for credentials on a terminal. Standard error is kept apart, so warnings never land in
// output, where they would be parsed as hits.
GitRun RunGit(const base::Context& ctx, const std::string& dir,
              std::vector<std::string> args) {
  proc::Command cmd;
  cmd.argv = {"git", "-C", dir};
  for (auto& a : args) cmd.argv.push_back(std::move(a));
  cmd.env = proc::Environ();
  cmd.env.emplace_back("GIT_TERMINAL_PROMPT=0");
  cmd.separate_stderr = true;
  GitRun run;
  auto out = proc::Run(ctx, cmd);
  if (!out) {
    // -2 cannot be a git exit status, and the grep step fails the check on any code other than 1.
    run.exit_code = -2;  // never started
    run.error = out.error().text();
    return run;
  }
  // Output and status are stored before the exit check, so a failing run still carries whatever
  // git printed.
  run.output = out->output;
  run.exit_code = out->exit_code;
  if (auto err = proc::ExitError(*out)) {
    run.error = err->text();
    return run;
  }
  run.ok = true;
  return run;
}

// Splits text into trimmed, non-blank lines; empty or all-blank input gives an empty vector.
std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> lines;
  for (const std::string& l : base::Split(base::TrimSpace(text), "\n")) {
    std::string_view t = base::TrimSpace(l);
    if (!t.empty()) lines.emplace_back(t);
  }
  return lines;
}

}  // namespace

// Filters nothing on the board side beyond the project; status and target matching happen here.
// The counts feed the "untagged" note when nothing matches.
OpenTaskResult CheckOpenTasks(const base::Context& ctx,
                              const apiclient::taskLister& lister,
                              std::string_view project,
                              std::string_view identifier,
                              base::SystemTime now) {
  OpenTaskResult res;
  // Set before any check so that even a DID NOT RUN warning names the target.
  res.identifier = std::string(identifier);
  if (base::TrimSpace(identifier).empty()) {
    res.reason = "no target given";
    return res;
  }
  if (base::TrimSpace(project).empty()) {
    res.reason =
        "no project set — refusing to search every project on the board";
    return res;
  }
  auto tasks = lister.ListTasks(ctx, "", project);
  if (!tasks) {
    res.reason = base::Sprintf("could not reach the board: %v", tasks.error());
    return res;
  }
  // A nil list is refused, while an empty but present list runs and reports zero open tasks.
  if (tasks->nil()) {
    res.reason = base::Sprintf(
        "the board returned no task list for project %q (unknown project, "
        "or the coordinator cannot distinguish that from an empty one)",
        project);
    return res;
  }
  // The match is exact and case-sensitive: "target:T" matches identifier "T" but not "t" or "T2".
  const std::string want = "target:" + std::string(identifier);
  const double now_sec =
      std::chrono::duration<double>(now.time_since_epoch()).count();
  for (const record::Task& t : *tasks) {
    // The tests show the terminal-status test ignores case: "CanCeled" is skipped.
    if (IsTerminalStatus(t.status)) continue;
    ++res.open_count;
    bool tagged = false;
    bool match = false;
    for (const std::string& ref : t.context_refs) {
      // A task tagged with any other target still counts as tagged, so it lowers untagged_count
      // without matching.
      tagged = tagged || base::HasPrefix(ref, "target:");
      match = match || ref == want;
    }
    if (!tagged) ++res.untagged_count;
    if (match) {
      OpenTaskMatch m{t.id, t.status, std::chrono::seconds(0)};
      // Age needs a positive creation time earlier than now; otherwise it stays 0 and prints as
      // "age unknown". Example: created 9875, now 10000 gives 125 s, shown as "2m5s old". A task
      // created exactly at now also shows "age unknown".
      if (t.created > 0 && now_sec > static_cast<double>(t.created)) {
        m.age = std::chrono::seconds(
            std::llround(now_sec - static_cast<double>(t.created)));
      }
      res.matches.push_back(std::move(m));
    }
  }
  res.ran = true;
  return res;
}

// A check that did not run returns false even when strict, so a failed lookup never blocks the
// task.
bool reportOpenTasks(std::ostream& out, bool strict, const OpenTaskResult& r) {
  if (!r.ran) {
    out << base::Sprintf(
               "warning: open-task check DID NOT RUN for target %q: "
               "%s\n",
               r.identifier, r.reason)
        << kIndent
        << "the task was created anyway — this is NOT the same as \"checked, "
           "nothing open\"\n";
    return false;
  }
  if (r.Found()) {
    out << base::Sprintf("warning: %d open task(s) already target %q:\n",
                         r.matches.size(), r.identifier);
    for (const OpenTaskMatch& m : r.matches) {
      std::string age = m.age.count() == 0
                            ? "age unknown"
                            : base::DurationString(m.age) + " old";
      out << kIndent
          << base::Sprintf("%s  status=%-8s %s\n", m.id, m.status, age);
    }
    out << kIndent
        << "this is either a duplicate or a deliberate split — your call\n";
    if (strict) {
      out << kIndent << "refusing to create the task (--target-strict)\n";
      return true;
    }
    return false;
  }
  // Reached only when nothing matched. When every open task is tagged, or none is open, nothing is
  // printed at all.
  if (r.untagged_count > 0) {
    out << base::Sprintf(
        "note: no open task targets %q, but %d of %d open task(s) carry no %s "
        "ref\n",
        r.identifier, r.untagged_count, r.open_count, "target:");
    out << "      those could not be matched — this is NOT a clean bill for "
           "them\n";
  }
  return false;
}

// Every git run shares one context with a 20-second timeout, and cancel is called on each return
// path.
DeliverableResult CheckDeliverable(const base::Context& parent,
                                   std::string_view repo_dir,
                                   std::string_view symbol) {
  DeliverableResult res;
  res.symbol = std::string(symbol);
  if (base::TrimSpace(symbol).empty()) {
    res.reason = "no symbol given";
    return res;
  }
  auto [ctx, cancel] = base::WithTimeout(parent, std::chrono::seconds(20));
  const std::string dir = repo_dir.empty() ? "." : std::string(repo_dir);
  // Also fails when git cannot be started (exit -2), so both cases share one reason.
  if (!RunGit(ctx, dir, {"rev-parse", "--git-dir"}).ok) {
    cancel();
    res.reason = base::Sprintf(
        "%s is not a git repository (or git is unavailable)", dir);
    return res;
  }
  // The pickaxe (-S) lists commits on every ref, local ones included, that change how often the
  // symbol occurs. Each hit is "<abbrev> <subject>" because of --oneline.
  GitRun log = RunGit(
      ctx, dir,
      {"log", "--all", "-S" + std::string(symbol), "--oneline", "--no-color"});
  if (!log.ok) {
    cancel();
    res.reason = base::Sprintf("git log -S failed: %s", log.error);
    return res;
  }
  res.commits = Lines(log.output);
  GitRun refs =
      RunGit(ctx, dir, {"for-each-ref", "--format=%(refname)", "refs/remotes"});
  if (!refs.ok) {
    cancel();
    res.reason = base::Sprintf("git for-each-ref failed: %s", refs.error);
    return res;
  }
  std::vector<std::string> branches;
  for (const std::string& l : Lines(refs.output)) {
    // Skips the symbolic origin/HEAD. Otherwise a plain clone would count two refs and escape the
    // one-branch inconclusive case.
    if (base::HasSuffix(l, "/HEAD")) continue;
    branches.emplace_back(base::TrimPrefix(l, "refs/remotes/"));
  }
  if (!branches.empty()) {
    // -l prints only "<branch>:<path>" lines, -I skips binary files and -F takes the symbol
    // literally. -e keeps a symbol that starts with '-' from being read as an option.
    std::vector<std::string> args = {"grep", "-l", "-I",
                                     "-F",   "-e", std::string(symbol)};
    for (const std::string& b : branches) args.push_back(b);
    GitRun grep = RunGit(ctx, dir, std::move(args));
    bool read = true;
    // git grep exits 1 with no output when nothing matches, and that counts as a clean miss. Any
    // other failure without output fails the check. A failing run that still printed lines is
    // parsed anyway.
    if (!grep.ok && grep.output.empty()) {
      read = false;
      if (grep.exit_code != 1) {
        cancel();
        res.reason =
            base::Sprintf("git grep over branch tips failed: %s", grep.error);
        return res;
      }
    }
    if (read) {
      std::vector<std::string> seen;
      for (const std::string& l :
           base::Split(base::TrimSpace(grep.output), "\n")) {
        // Git ref names cannot contain ':', so the first colon splits the branch from the path.
        size_t colon = l.find(':');
        if (colon == std::string::npos || colon == 0) continue;
        std::string branch = l.substr(0, colon);
        // Keeps only the first file per branch. For example, "origin/main:a.txt" becomes the
        // single tip "origin/main (a.txt)".
        bool dup = false;
        for (const std::string& s : seen) dup = dup || s == branch;
        if (dup) continue;
        seen.push_back(branch);
        res.branch_tips.push_back(branch + " (" + l.substr(colon + 1) + ")");
      }
    }
  }
  cancel();
  res.remote_refs = static_cast<int>(branches.size());
  // Inconclusive is set even when hits were found; reportDeliverable checks Found first, so a hit
  // outranks it.
  if (branches.empty()) {
    res.inconclusive = true;
    res.inconclusive_reason =
        "no remote-tracking refs in this clone, so history covers only what "
        "is local";
  } else if (branches.size() == 1) {
    res.inconclusive = true;
    res.inconclusive_reason = base::Sprintf(
        "only one remote-tracking ref (%s), which is what a "
        "default-branch-only clone looks like",
        branches[0]);
  }
  // Truncation happens after the search, so the branch and commit hits beyond 10 are found but
  // never shown.
  if (res.commits.size() > kMaxHits) {
    res.commits.resize(kMaxHits);
    res.truncated = true;
  }
  if (res.branch_tips.size() > kMaxHits) {
    res.branch_tips.resize(kMaxHits);
    res.truncated = true;
  }
  res.ran = true;
  return res;
}

// Checks in order: did not run, found, inconclusive. Only found with strict returns true; an
// inconclusive miss warns but never refuses.
bool reportDeliverable(std::ostream& out, bool strict,
                       const DeliverableResult& r) {
  if (!r.ran) {
    out << base::Sprintf(
               "warning: --deliverable check DID NOT RUN for %q: %s\n",
               r.symbol, r.reason)
        << kIndent
        << "the task was created anyway — this is NOT the same as \"checked, "
           "nothing found\"\n";
    return false;
  }
  if (r.Found()) {
    out << base::Sprintf(
        "warning: %q already exists — this work may already be done:\n",
        r.symbol);
    for (const std::string& t : r.branch_tips) {
      out << kIndent << "on branch tip: " << t << "\n";
    }
    for (const std::string& c : r.commits) {
      out << kIndent << "in commit:     " << c << "\n";
    }
    if (r.truncated) out << kIndent << "(more hits not shown)\n";
    if (strict) {
      out << kIndent << "refusing to create the task (--deliverable-strict)\n";
      return true;
    }
    out << kIndent
        << "creating the task anyway; re-run with --deliverable-strict to "
           "refuse instead\n";
    return false;
  }
  if (r.inconclusive) {
    out << base::Sprintf(
               "warning: --deliverable check was INCONCLUSIVE for %q: %s\n",
               r.symbol, r.inconclusive_reason)
        << kIndent
        << base::Sprintf(
               "searched %d remote-tracking ref(s) and found nothing — this "
               "is NOT the same as %q not existing\n",
               r.remote_refs, r.symbol)
        << kIndent
        << "the check never fetches; a clone missing the relevant branch "
           "cannot see work done on it\n"
        << kIndent << "the task was created anyway\n";
  }
  return false;
}

std::string deliverableSymbolAdvice(std::string_view symbol) {
  // Advice is given only when the symbol is 7 bytes or fewer and has none of "-_.(/". Example:
  // "parsets" gets advice, while "parsetss" (8 bytes) and "parse_ts" do not. An empty symbol also
  // gets advice.
  if (symbol.size() > 7 ||
      symbol.find_first_of("-_.(/") != std::string_view::npos) {
    return "";
  }
  return base::Sprintf(
      "note: %q is short and may match unrelated prose; prefer a distinctive "
      "symbol (a function name, flag spelling, or path)\n",
      symbol);
}

}  // namespace kelvo::cli
