/*
 * Implements the report, reports and token commands. Each one checks its words, makes one
 * coordinator call through the client, and writes a line or a tab-aligned table to Out() before
 * FinishOutput. A client failure is returned as its error, and a usage refusal returns before any
 * request is sent. Table cells pass through CleanCell, and titles and fix ids are shortened with
 * CutAtBoundary so that a cut never ends inside a UTF-8 character.
 */
#include "cli/reports_tokens.h"

#include <string>
#include <vector>

#include "apiclient/client.h"
#include "base/format.h"
#include "base/quote.h"
#include "base/tabwriter.h"
#include "cli/common.h"
#include "cli/config.h"
#include "record/report.h"

namespace kelvo::cli {
namespace {

constexpr const char* kReportUsage =
    "usage: kelvo report <bug|feature> \"<title>\" [--body ...] | report "
    "status <id> <open|triaged|done|wontfix>";
constexpr const char* kReportStatusUsage =
    "usage: kelvo report status <id> <open|triaged|done|wontfix>";

// A title as the reports table shows it: longer than 42 bytes, its first 39
// (less a split character) and "…", so a cut title is at most 42 bytes.
std::string TitleCell(const std::string& title) {
  std::string clean = CleanCell(title);
  if (clean.size() <= 42) return clean;
  return CutAtBoundary(clean, 39) + "…";
}

// Used for the triage and fix cells; the score and reporter cells get no dash.
std::string OrDash(const std::string& s) { return s.empty() ? "-" : s; }

// args[0] is "status" and words past args[2] are ignored; the new status is not checked here, so
// an unknown value reaches the coordinator and its refusal comes back.
base::Status ReportStatus(const base::Context& ctx, apiclient::Client& client,
                          const Args& args) {
  if (args.size() < 3) return base::Fail("%s", kReportStatusUsage);
  const std::string& id = args[1];
  const std::string& status = args[2];
  if (auto st = client.SetReportStatus(ctx, id, status); !st) return st;
  Out() << base::Sprintf("report %s -> %s\n", id, status);
  return FinishOutput();
}

base::Status ReportFile(const base::Context& ctx, apiclient::Client& client,
                        const std::string& kind, const Args& args) {
  // The title is either the word before the flags or, when there is none, the first positional
  // word after them. A leading word that is empty still counts as found, so it is refused even
  // when a later word exists.
  Leading lead = TakeLeading(args);
  auto fs = NewFlagSet("report " + kind);
  std::string* body =
      fs->String("body", "", "details (steps to reproduce / description)");
  // The default is read from the configuration when the flag set is built, so an explicit
  // --project overrides it.
  std::string* project = fs->String("project", LoadConfig().project,
                                    "project this report belongs to");
  if (auto st = ParseFlags(*fs, lead.rest); !st) return FinishOutput(st);
  std::string title = lead.value;
  if (!lead.found && fs->NArg() > 0) title = fs->Arg(0);
  if (title.empty()) {
    return base::Fail(
        "title required: kelvo report %s \"<title>\" [--body ...]", kind);
  }
  record::Report report;
  report.kind = kind;
  report.title = title;
  report.body = *body;
  report.project = *project;
  auto id = client.CreateReport(ctx, report);
  // Converts the reply's error into a Status.
  if (!id) return base::Unexpected(id.error());
  Out() << base::Sprintf("filed %s report %s\n", kind, *id);
  return FinishOutput();
}

// Words after "ls" never reach this function and are ignored.
base::Status TokenLs(const base::Context& ctx, apiclient::Client& client) {
  auto tokens = client.ListTokens(ctx);
  if (!tokens) return base::Unexpected(tokens.error());
  base::TabWriter tw(&Out());
  tw.Write("ID\tNAME\tROLE\tPROJECT\tREVOKED\n");
  for (const record::TokenInfo& t : *tokens) {
    tw.Printf("%s\t%s\t%s\t%s\t%s\n", CleanCell(t.id), CleanCell(t.name),
              CleanCell(t.role), t.project.empty() ? "*" : CleanCell(t.project),
              t.revoked ? "true" : "false");
  }
  tw.Flush();
  return FinishOutput();
}

base::Status TokenCreate(const base::Context& ctx, apiclient::Client& client,
                         const Args& args) {
  auto fs = NewFlagSet("token create");
  // The printed role is this requested value, not any role in the reply.
  std::string* role = fs->String("role", "user", "role: user|runner|admin");
  std::string* name = fs->String("name", "", "human label for the token");
  std::string* project =
      fs->String("project", "", "restrict to a project (blank = all)");
  if (auto st = ParseFlags(*fs, args); !st) return FinishOutput(st);
  auto reply = client.CreateToken(ctx, *name, *role, *project);
  if (!reply) return base::Unexpected(reply.error());
  Out() << base::Sprintf(
      "id:     %s\nrole:   %s\nsecret: %s\n\nStore the secret now — it is not "
      "shown again.\n",
      reply->id, *role, reply->secret);
  return FinishOutput();
}

}  // namespace

// Walks one character at a time using the width DecodeRune reports, and stops before the character
// that would pass n bytes; a zero width also stops the walk, so the loop always ends. Examples:
// "€uro" with n 2 gives "" because € is 3 bytes, and "a\xff\xfeb" with n 2 gives "a\xff".
std::string CutAtBoundary(std::string_view text, size_t n) {
  size_t end = 0;
  while (end < text.size()) {
    size_t width = 0;
    base::DecodeRune(text.substr(end), &width);
    if (width == 0 || end + width > n) break;
    end += width;
  }
  return std::string(text.substr(0, end));
}

base::Status CmdReport(const base::Context& ctx, apiclient::Client& client,
                       const Args& args) {
  // Only args[0] chooses the subcommand; "status" keeps the whole list, and ReportStatus reads the
  // id and the status at indexes 1 and 2.
  if (args.empty()) return base::Fail("%s", kReportUsage);
  const std::string& sub = args[0];
  if (sub == "status") return ReportStatus(ctx, client, args);
  if (sub == "bug" || sub == "feature") {
    // The kind word is dropped, so the title is the next word.
    return ReportFile(ctx, client, sub, Args(args.begin() + 1, args.end()));
  }
  return base::Fail("unknown report subcommand %q (want bug|feature|status)",
                    sub);
}

base::Status CmdReports(const base::Context& ctx, apiclient::Client& client,
                        const Args& args) {
  // No filter defaults to the configured project, so without flags every project is listed; extra
  // positional words are ignored.
  auto fs = NewFlagSet("reports");
  std::string* kind = fs->String("kind", "", "filter: bug|feature");
  std::string* status =
      fs->String("status", "", "filter: open|triaged|done|wontfix");
  std::string* project = fs->String("project", "", "filter by project");
  if (auto st = ParseFlags(*fs, args); !st) return FinishOutput(st);
  auto reports = client.ListReports(ctx, *kind, *status, *project);
  if (!reports) return base::Unexpected(reports.error());
  base::TabWriter tw(&Out());
  tw.Write("ID\tKIND\tSTATUS\tTRIAGE\tSCORE\tFIX\tREPORTER\tTITLE\n");
  for (const record::Report& r : *reports) {
    tw.Printf("%s\t%s\t%s\t%s\t%d\t%s\t%s\t%s\n", CleanCell(r.id),
              CleanCell(r.kind), CleanCell(r.status),
              OrDash(CleanCell(r.triage_status)), r.detail_score,
              OrDash(CleanCell(CutAtBoundary(r.autofix_task_id, 8))),
              CleanCell(r.reporter), TitleCell(r.title));
  }
  tw.Flush();
  return FinishOutput();
}

base::Status CmdToken(const base::Context& ctx, apiclient::Client& client,
                      const Args& args) {
  if (args.empty())
    return base::Fail("usage: kelvo token <create|ls|revoke> ...");
  const std::string& sub = args[0];
  if (sub == "ls") return TokenLs(ctx, client);
  if (sub == "create") {
    return TokenCreate(ctx, client, Args(args.begin() + 1, args.end()));
  }
  if (sub == "revoke") {
    // Words after the id are ignored.
    if (args.size() < 2) return base::Fail("usage: kelvo token revoke <id>");
    if (auto st = client.RevokeToken(ctx, args[1]); !st) return st;
    Out() << base::Sprintf("revoked %s\n", args[1]);
    return FinishOutput();
  }
  return base::Fail("unknown token subcommand %q (want create|ls|revoke)", sub);
}

}  // namespace kelvo::cli
