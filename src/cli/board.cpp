/*
 * Implements the land and board commands on the coordinator client. land sends the task id and
 * flag values in one request and reports the result and any forge merge; board lists tasks, marks
 * each status from words on the first line of its result reference, prints an aligned table and
 * then a legend only for the kinds of mark it saw. Every board output path ends by checking the
 * stream, so a failed write becomes an error.
 */
#include "cli/board.h"

#include <cerrno>
#include <cstring>
#include <ostream>

#include "base/format.h"
#include "base/tabwriter.h"
#include "base/text.h"
#include "cli/common.h"
#include "cli/config.h"

namespace kelvo::cli {
namespace {

// The words of a result reference's first line.
std::vector<std::string> FirstLineWords(std::string_view ref) {
  // find returns npos when there is no newline, and substr then keeps the whole string; later
  // lines are never read.
  return base::Fields(ref.substr(0, ref.find('\n')));
}

bool HasWord(const std::vector<std::string>& words, std::string_view w) {
  for (const std::string& x : words) {
    // Whole-word match, so a word that merely contains the text does not count.
    if (x == w) return true;
  }
  return false;
}

base::Status CheckWrite(std::ostream& out) {
  if (out.good()) return base::Ok();
  // errno is only meaningful when cleared before the writes, as runBoard does; a zero errno falls
  // back to a generic message.
  return base::Fail("write output: %s",
                    errno != 0 ? std::strerror(errno) : "write failed");
}

}  // namespace

std::string annotateStatus(std::string_view status,
                           std::string_view result_ref) {
  std::vector<std::string> words = FirstLineWords(result_ref);
  std::string shown(status);
  if (status == "done" && HasWord(words, "passed=false")) {
    shown = "done!";
  } else if (status == "failed") {
    for (const std::string& w : words) {
      // size > 7 requires a value after "branch=", so a bare "branch=" does not count.
      if (base::HasPrefix(w, "branch=") && w.size() > 7) {
        shown = "failed+";
        break;
      }
    }
  }
  // Suffixes stack in this fixed order; for example, a failed run with a branch that ran long and
  // resumed reads failed+~+r.
  if (HasWord(words, "ran-long=true")) shown += "~";
  if (HasWord(words, "interrupted=true")) shown += "!!";
  if (HasWord(words, "resumed=true")) shown += "+r";
  return shown;
}

base::Status CmdLand(const base::Context& ctx, apiclient::Client& client,
                     const Args& args) {
  if (args.empty()) {
    return base::Fail(
        "usage: kelvo land <task-id> [--branch b] [--base b] [--force] "
        "[--squash]");
  }
  const std::string& id = args[0];
  auto fs = NewFlagSet("land");
  std::string* branch = fs->String(
      "branch", "",
      "branch to auto-merge into the project's forge (create+merge a PR)");
  std::string* base_branch =
      fs->String("base", "main", "base branch to merge into");
  bool* force = fs->Bool("force", false,
                         "force land even if execute reported passed=false");
  bool* squash =
      fs->Bool("squash", false,
               "land as a single squashed commit instead of a merge commit");
  // Only the arguments after the id are parsed as flags, so the id must come first; a flag given
  // first is taken as the id.
  if (auto st = ParseFlags(*fs, Args(args.begin() + 1, args.end())); !st) {
    return FinishOutput(st);
  }
  auto landed =
      client.LandTask(ctx, id, *branch, *base_branch, *force, *squash);
  // The client's error already names the request, so it is passed through unchanged.
  if (!landed) return base::Unexpected(landed.error());
  Out() << base::Sprintf("landed %s\n%s\n", id, landed->result);
  if (!landed->merged.empty()) {
    Out() << base::Sprintf("merged via forge: %s\n", landed->merged);
  } else if (!branch->empty()) {
    Out() << base::Sprintf(
        "(forge auto-merge did not complete — see coordinator logs; is %s "
        "pushed to the forge?)\n",
        *branch);
  }
  return FinishOutput();
}

base::Status runBoard(const base::Context& ctx, apiclient::Client& client,
                      std::ostream& out, const Args& args) {
  Config cfg = LoadConfig();
  auto fs = NewFlagSet("board");
  std::string* status = fs->String("status", "", "filter by status");
  std::string* project =
      fs->String("project", cfg.project.empty() ? "default" : cfg.project,
                 "project to show");
  bool* all = fs->Bool("all", false, "show tasks across all projects");
  if (auto st = ParseFlags(*fs, args); !st) return st;
  std::string filter = *all ? "" : *project;
  auto tasks = client.ListTasks(ctx, *status, filter);
  if (!tasks) return base::Unexpected(tasks.error());

  // Cleared so CheckWrite reports only an errno set by the writes below.
  errno = 0;
  if (*all) {
    out << "ALL PROJECTS\n";
  } else {
    out << base::Sprintf("PROJECT %s  (--all for every project)\n", *project);
  }
  if (tasks->empty()) {
    if (*all) {
      out << "no tasks\n";
    } else {
      out << base::Sprintf("no tasks in project %s (--all for every project)\n",
                           *project);
    }
    out.flush();
    return CheckWrite(out);
  }

  base::TabWriter tw(&out);
  tw.Write("ID\tPRI\tTYPE\tSTATUS\tBRIEF\n");
  bool changed = false, ran_long = false, interrupted = false, resumed = false;
  for (const record::Task& t : *tasks) {
    std::string shown = annotateStatus(t.status, t.result_ref);
    // changed becomes true when any row's shown status differs from its raw status.
    changed = changed || shown != t.status;
    std::vector<std::string> words = FirstLineWords(t.result_ref);
    ran_long = ran_long || HasWord(words, "ran-long=true");
    interrupted = interrupted || HasWord(words, "interrupted=true");
    resumed = resumed || HasWord(words, "resumed=true");
    // CleanCell keeps stray tabs and control bytes from breaking the columns; truncate turns a
    // 41-character brief into 37 characters plus "...", while 40 stay whole.
    tw.Printf("%s\t%d\t%s\t%s\t%s\n", CleanCell(t.id), t.priority,
              CleanCell(t.type), CleanCell(shown),
              truncate(CleanCell(t.brief), 40));
  }
  // Flush writes the aligned table before the legend lines go to out.
  tw.Flush();
  if (changed) {
    out << "  done!   = reported done, but its own verification FAILED — read "
           "the diff\n"
        << "  failed+ = reported failed, but a branch exists — the work may be "
           "salvageable\n";
  }
  if (ran_long) {
    out << "  ~     = hit the turn cap; work is real but the run was cut "
           "short\n";
  }
  if (interrupted) {
    out << "  !!    = interrupted mid-run; the draft is partial by "
           "definition\n";
  }
  if (resumed) {
    out << "  +r    = resumed an earlier attempt -- the diff contains commits "
           "this run did not produce\n";
  }
  // Flushed first so buffered bytes are written and any failure shows in the stream state.
  out.flush();
  return CheckWrite(out);
}

base::Status CmdBoard(const base::Context& ctx, apiclient::Client& client,
                      const Args& args) {
  // runBoard takes the stream as a parameter so a failing stream can be passed in; the command
  // writes to Out().
  return FinishOutput(runBoard(ctx, client, Out(), args));
}

}  // namespace kelvo::cli
