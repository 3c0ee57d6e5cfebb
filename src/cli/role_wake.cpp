/*
 * Runs the role-wake command on local files. CmdRoleWake takes the first word as the sub-command
 * ("status" when there are none), sets dry_run from any later word, builds the options from the
 * home directory and this build's version string, and hands them to ShowStatus or RunConverge.
 * ShowStatus only prints the wakeconverge status table. RunConverge converges, prints the per-file
 * report and a summary line on standard output, and lets NoteOutcome decide whether that line also
 * goes to standard error. Both count locally modified files and end with warnModified.
 */
#include "cli/role_wake.h"

#include <chrono>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/host.h"
#include "cli/common.h"
#include "version/version.h"
#include "wakeconverge/wakeconverge.h"

namespace kelvo::cli {
namespace {

// An outcome that stays the same is told again after this long only while
// a file stays edited.
constexpr auto kReReport = std::chrono::hours(24);

// Reads only. The count depends on a row's State text being exactly "locally modified".
base::Status ShowStatus(const wakeconverge::ConvergeOptions& opts) {
  std::vector<wakeconverge::StatusLine> rows = wakeconverge::Status(opts);
  Out() << base::Sprintf("role-wake payload on this seat (kelvo build %s):\n",
                         opts.version)
        << wakeconverge::StatusReport(rows);
  int modified = 0;
  for (const auto& row : rows) {
    if (row.State == "locally modified") ++modified;
  }
  warnModified(modified);
  return FinishOutput();
}

base::Status RunConverge(const wakeconverge::ConvergeOptions& opts) {
  std::vector<wakeconverge::Result> results;
  // On a converge error no per-file report is printed and no outcome is noted.
  if (auto st = wakeconverge::Converge(opts, &results); !st) {
    Err() << base::Sprintf("⛔ role-wake converge FAILED (%s): %v\n",
                           opts.version, st.error());
    return FinishOutput(base::Fail("role-wake converge: %w", st.error()));
  }
  int modified = 0;
  int failed = 0;
  for (const auto& r : results) {
    if (r.Outcome == wakeconverge::kLocallyModified) ++modified;
    if (r.Outcome == wakeconverge::kError) ++failed;
  }
  const std::string line = wakeconverge::OutcomeLine(opts.version, results);
  Out() << wakeconverge::Report(results) << line << "\n";

  // NoteOutcome compares the key for this version and these results with the stored note and sets
  // report when the line must be told again: once when the key changes, then after kReReport only
  // while modified > 0.
  bool report = false;
  base::Status noted = wakeconverge::NoteOutcome(
      wakeconverge::OutcomePath(opts),
      wakeconverge::OutcomeKey(opts.version, results), modified > 0,
      Clock().Now(), kReReport, &report);
  // report is honoured even when the note could not be written, so the line is then told on every
  // tick.
  if (report) Err() << line << "\n";
  if (!noted) {
    Err() << base::Sprintf(
        "⚠ role-wake: could not record the converge outcome (%v) — this line "
        "will repeat every tick until it can be written, which is the "
        "intended noise\n",
        noted.error());
  }
  // A failed write outweighs edited files: the command fails and the LEFT ALONE warning is not
  // printed.
  if (failed > 0) {
    return FinishOutput(
        base::Fail("%d payload file(s) could not be written", failed));
  }
  warnModified(modified);
  return FinishOutput();
}

}  // namespace

void warnModified(int count) {
  if (count == 0) return;
  Out() << base::Sprintf(
      "⛔ %d file(s) differ from every version this build has shipped and "
      "were LEFT ALONE.\n   They stop receiving fixes until the difference is "
      "folded in or the file is deleted.\n",
      count);
}

base::Status CmdRoleWake(const base::Context&, apiclient::Client&,
                         const Args& args) {
  // The first word is the sub-command whatever it looks like, so a
  // misplaced "-dry-run" is refused rather than quietly converging.
  const std::string sub = args.empty() ? "status" : args[0];
  bool dry_run = false;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "-dry-run" || args[i] == "--dry-run") dry_run = true;
  }
  auto home = base::UserHomeDir();
  if (!home)
    return base::Fail("role-wake: cannot resolve home dir: %w", home.error());
  wakeconverge::ConvergeOptions opts =
      wakeconverge::DefaultOptions(*home, version::String());
  opts.dry_run = dry_run;
  if (sub == "status") return ShowStatus(opts);
  if (sub == "converge") return RunConverge(opts);
  return base::Fail(
      "unknown role-wake subcommand %q\n  usage: kelvo role-wake "
      "[status|converge] [-dry-run]",
      sub);
}

}  // namespace kelvo::cli
