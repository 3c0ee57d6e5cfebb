/*
 * Runs the cost, runs, stats, wakes and diag commands: each parses its flags into a fresh flag
 * set, asks the API client for rows, and prints them to Out() as plain text or through a
 * TabWriter, ending with FinishOutput. A flag parse failure returns through FinishOutput with that
 * status before any request, while a failed request returns the client's error unchanged. CmdDiag
 * only routes to cmdDiagList or cmdDiagExport. The export fetches the diagnostic log first and
 * only then picks a file name from the client's clock and writes it, so a failed listing leaves
 * the disk untouched.
 */
#include "cli/ledger.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/files.h"
#include "base/format.h"
#include "base/host.h"
#include "base/tabwriter.h"
#include "cli/common.h"
#include "cli/times.h"
#include "record/cost.h"
#include "record/diag.h"
#include "record/wake.h"

namespace kelvo::cli {
namespace {

// stat follows links, so a dangling symlink counts as absent: cmdDiagExport then keeps the date
// name, and the atomic write replaces the link itself rather than creating its target.
bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// `dir` and `name` joined and cleaned ("./x" is "x", "a//x" is "a/x").
std::string NormalJoin(const std::string& dir, const std::string& name) {
  return (std::filesystem::path(dir) / name).lexically_normal().string();
}

// Only approved and rejected make up the denominator; attempted, failed and other are ignored.
// Example: 1 approved and 2 rejected give 100 / 3 = 33.3, printed "33%". With no verdicts the cell
// is "-" rather than a division by zero.
std::string PassRate(const record::WorkerStats& s) {
  int64_t verdicts = s.approved + s.rejected;
  if (verdicts <= 0) return "-";
  return base::Sprintf("%.0f%%", static_cast<double>(s.approved) * 100 /
                                     static_cast<double>(verdicts));
}

// Fields are written as stored, without CleanCell, so a tab in the detail stays a tab in the file.
// The level is left-aligned in five columns, so "warn" becomes "[warn ]" and an empty level "[
// ]".
std::string ExportLine(const record::DiagEntry& e) {
  return base::Sprintf(
      "%s [%-5s] %-16s task=%s type=%s proj=%s worker=%s model=%s stage=%s "
      "dur=%dms tok=%d/%d %s %s\n",
      LocalDateTime(e.ts), e.level, e.event, e.task_id, e.task_type, e.project,
      e.worker, e.model, e.stage, e.dur_ms, e.tokens_in, e.tokens_out,
      e.err_class, e.detail);
}

}  // namespace

base::Status CmdCost(const base::Context& ctx, apiclient::Client& client,
                     const Args& args) {
  auto fs = NewFlagSet("cost");
  int64_t* since = fs->Int64(
      "since", 0, "only count ledger rows at/after this Unix timestamp");
  // An unparsable flag value ends here through FinishOutput, before anything is sent; every
  // command below follows the same pattern.
  if (auto st = ParseFlags(*fs, args); !st) return FinishOutput(st);
  // A since of 0 is sent as is, so the default request is /cost?since=0, covering every ledger
  // row.
  auto sum = client.Cost(ctx, *since);
  if (!sum) return base::Unexpected(sum.error());
  Out() << base::Sprintf("frontier avoided: $%.4f\nfrontier spent:   $%.4f\n",
                         sum->frontier_avoided, sum->frontier_spent);
  // Days print in the order the server returned them.
  for (const record::DayCost& d : sum->by_day) {
    Out() << base::Sprintf("  %s  avoided $%.4f  spent $%.4f\n",
                           CleanCell(d.day), d.avoided, d.spent);
  }
  return FinishOutput();
}

base::Status CmdRuns(const base::Context& ctx, apiclient::Client& client,
                     const Args& args) {
  auto fs = NewFlagSet("runs");
  std::string* project =
      fs->String("project", "", "filter by project (empty = any)");
  std::string* task = fs->String("task", "", "filter to a single task");
  int64_t* since =
      fs->Int64("since", 0, "only ledger rows at/after this Unix timestamp");
  if (auto st = ParseFlags(*fs, args); !st) return FinishOutput(st);
  auto rows = client.Runs(ctx, *project, *task, *since);
  if (!rows) return base::Unexpected(rows.error());
  base::TabWriter tw(&Out());
  tw.Write(
      "TASK\tSTAGE\tENDPOINT\tTOKENS_IN\tTOKENS_OUT\tCOST\tFRONTIER_EQ\tTS\t"
      "PROJECT\tOUTCOME\n");
  for (const record::RunRow& r : *rows) {
    // A ts of 0 or less prints "-", so a row without a time is not shown as the epoch.
    tw.Printf("%s\t%s\t%s\t%d\t%d\t%.4f\t%.4f\t%s\t%s\t%s\n",
              CleanCell(r.task_id), CleanCell(r.stage),
              CleanCell(r.endpoint_id), r.tokens_in, r.tokens_out, r.cost,
              r.frontier_equiv_cost,
              r.ts > 0 ? std::to_string(r.ts) : std::string("-"),
              CleanCell(r.project), CleanCell(r.outcome));
  }
  tw.Flush();
  return FinishOutput();
}

base::Status CmdStats(const base::Context& ctx, apiclient::Client& client,
                      const Args& args) {
  auto fs = NewFlagSet("stats");
  std::string* project =
      fs->String("project", "", "limit to one project (default: all)");
  std::string* worker =
      fs->String("worker", "", "limit to one worker (default: all)");
  std::string* since_text = fs->String(
      "since", "", "only count tasks created within this duration, e.g. 168h");
  if (auto st = ParseFlags(*fs, args); !st) return FinishOutput(st);
  // 0 means no lower bound. The bound is computed only when --since was given, so the default
  // request carries since=0.
  int64_t since = 0;
  if (!since_text->empty()) {
    // The text uses Go duration syntax with units such as h, m and s. "7d" fails here, before any
    // request, and becomes this command's own error rather than a flag error.
    auto d = base::ParseDuration(*since_text);
    if (!d) {
      return base::Fail(
          "stats: --since %q: %w (use a duration such as 24h or 168h)",
          *since_text, d.error());
    }
    // Whatever the sign: an explicit 0s counts only tasks created from now
    // on, a negative duration moves the bound into the future.
    since = base::ToUnix(
        Clock().Now() -
        std::chrono::duration_cast<base::SystemTime::duration>(*d));
  }
  // With the clock at 1709647629, --since 168h gives 1709647629 - 604800 = 1709042829.
  auto rows = client.Stats(ctx, *project, since, *worker);
  if (!rows) return base::Unexpected(rows.error());
  // The rows are copied before sorting. std::string comparison is byte order, so uppercase names
  // sort first ("Bob", "Zoe", "amy", "zed"), and stable_sort keeps the server's order among equal
  // names.
  std::vector<record::WorkerStats> sorted = *rows;
  std::stable_sort(
      sorted.begin(), sorted.end(),
      [](const auto& a, const auto& b) { return a.worker < b.worker; });
  base::TabWriter tw(&Out());
  tw.Write("WORKER\tEXEC\tDONE\tFAILED\tAPPROVED\tREJECTED\tOTHER\tPASS%\n");
  for (const record::WorkerStats& s : sorted) {
    tw.Printf("%s\t%d\t%d\t%d\t%d\t%d\t%d\t%s\n", CleanCell(s.worker),
              s.attempted, s.done, s.failed, s.approved, s.rejected, s.other,
              PassRate(s));
  }
  tw.Flush();
  return FinishOutput();
}

base::Status CmdWakes(const base::Context& ctx, apiclient::Client& client,
                      const Args& args) {
  auto fs = NewFlagSet("wakes");
  std::string* role = fs->String("role", "", "filter by role (exact match)");
  int64_t* limit = fs->Int64("limit", 50, "max rows");
  auto* since = fs->Duration("since", std::chrono::nanoseconds::zero(),
                             "only wakes newer than this (e.g. 24h)");
  auto* until = fs->Duration(
      "until", std::chrono::nanoseconds::zero(),
      "only wakes OLDER than this (e.g. 1h) — the far edge of the window");
  if (auto st = ParseFlags(*fs, args); !st) return FinishOutput(st);
  // Both flags count back from now, and SinceBound turns each into a Unix bound. With --since 24h
  // --until 1h the window runs from a day ago up to an hour ago.
  auto records = client.ListWakes(ctx, *role, SinceBound(*since),
                                  SinceBound(*until), *limit);
  if (!records) return base::Unexpected(records.error());
  // An empty answer prints a sentence instead of a header-only table, so a filter that matched
  // nothing reads differently from a failed query, which has already returned above.
  if (records->empty()) {
    Out() << "no wake decisions in this window (the query ran and matched "
             "nothing)\n";
    return FinishOutput();
  }
  base::TabWriter tw(&Out());
  tw.Write("TIME\tROLE\tDECISION\tDETAIL\n");
  for (const record::WakeRecord& w : *records) {
    tw.Printf("%s\t%s\t%s\t%s\n", LocalMonthDay(w.ts), CleanCell(w.role),
              CleanCell(w.decision), CleanCell(w.detail));
  }
  tw.Flush();
  return FinishOutput();
}

base::Status CmdDiag(const base::Context& ctx, apiclient::Client& client,
                     const Args& args) {
  std::string sub = "list";
  Args rest = args;
  // Only a leading word not starting with "-" is taken as the subcommand. "diag --level warn" and
  // "diag -level warn" both list, while "diag warn" is rejected before any request.
  if (!args.empty() && !args[0].starts_with("-")) {
    sub = args[0];
    rest.erase(rest.begin());
  }
  if (sub == "list") return cmdDiagList(ctx, client, rest);
  if (sub == "export") return cmdDiagExport(ctx, client, rest);
  return base::Fail("unknown diag subcommand %q (want list|export)", sub);
}

base::Status cmdDiagList(const base::Context& ctx, apiclient::Client& client,
                         const Args& args) {
  auto fs = NewFlagSet("diag list");
  std::string* level =
      fs->String("level", "", "filter by level (info|warn|error)");
  std::string* task = fs->String("task", "", "filter by task id");
  int64_t* limit = fs->Int64("limit", 50, "max entries");
  auto* since = fs->Duration("since", std::chrono::nanoseconds::zero(),
                             "only entries newer than this (e.g. 24h)");
  if (auto st = ParseFlags(*fs, args); !st) return FinishOutput(st);
  auto entries =
      client.ListDiag(ctx, *level, *task, SinceBound(*since), *limit);
  if (!entries) return base::Unexpected(entries.error());
  base::TabWriter tw(&Out());
  tw.Write("TIME\tLEVEL\tEVENT\tTASK\tWORKER\tSTAGE\tDETAIL\n");
  // Task ids and details are cut to 8 and 60 characters after cleaning. The tests show a
  // 16-character id printing as "01234..." and a 61-character detail as its first 57 characters
  // plus "...".
  for (const record::DiagEntry& e : *entries) {
    tw.Printf("%s\t%s\t%s\t%s\t%s\t%s\t%s\n", LocalMonthDay(e.ts),
              CleanCell(e.level), CleanCell(e.event),
              truncate(CleanCell(e.task_id), 8), CleanCell(e.worker),
              CleanCell(e.stage), truncate(CleanCell(e.detail), 60));
  }
  tw.Flush();
  // Unlike wakes, an empty listing still prints the header row, then this note.
  if (entries->empty()) Out() << "(no diagnostics)\n";
  return FinishOutput();
}

std::string exportDir() {
  auto home = base::UserHomeDir();
  // A failed lookup and an empty home both fall back to the working directory.
  if (!home || home->empty()) return ".";
  for (const char* sub : {"/Desktop", "/Documents"}) {
    std::string dir = *home + sub;
    // IsDir rejects a plain file named Desktop, which then falls through to Documents.
    if (IsDir(dir)) return dir;
  }
  return *home;
}

base::Status cmdDiagExport(const base::Context& ctx, apiclient::Client& client,
                           const Args& args) {
  auto fs = NewFlagSet("diag export");
  int64_t* limit = fs->Int64("limit", 5000, "max entries to export");
  std::string* out = fs->String(
      "out", "",
      "output directory (default: Desktop, else Documents, else home)");
  if (auto st = ParseFlags(*fs, args); !st) return FinishOutput(st);
  // The export ignores the level, task and time filters: it asks for the newest --limit entries of
  // every kind.
  auto entries = client.ListDiag(ctx, "", "", 0, *limit);
  if (!entries) return base::Unexpected(entries.error());

  const std::string dir = out->empty() ? exportDir() : *out;
  // now is read once, so the date in the name, the time suffix and the header timestamp all name
  // the same second.
  const int64_t now = Clock().Unix();
  const std::string date = FormatLocal(now, "%Y-%m-%d");
  std::string path = NormalJoin(dir, "kelvo-diag-" + date + ".log");
  // Only the date name is checked. The date-and-time name is used without a check, so a second
  // collision within the same second replaces that file.
  if (Exists(path)) {
    path = NormalJoin(
        dir, "kelvo-diag-" + date + "_" + FormatLocal(now, "%H%M%S") + ".log");
  }

  // The count is the number of entries the server returned, which --limit caps.
  std::string content = base::Sprintf(
      "KelvoVorsk diagnostic log — exported %s\n"
      "Metadata only: no task content, prompts, diffs, or file data — safe "
      "to share for support.\n"
      "%d entries (newest first).\n\n",
      LocalRFC1123(now), entries->size());
  for (const record::DiagEntry& e : *entries) content += ExportLine(e);
  // Written beside the target and renamed over it: a link planted at this
  // predictable name in a shared directory is replaced, never followed,
  // and a failed write leaves no partial file.
  if (auto st = base::WriteFileAtomic(path, content, 0644); !st) {
    return base::Fail("write export: %w", st.error());
  }
  // The confirmation prints only after the write succeeded, so a failed export leaves the output
  // empty.
  Out() << base::Sprintf("wrote %d diagnostics to %s\n", entries->size(), path);
  return FinishOutput();
}

}  // namespace kelvo::cli
