/*
 * Implements the fact, job, backup and coordinator-update commands as thin wrappers over
 * apiclient::Client. A command that takes words or flags checks them first, so a bad command line
 * returns before any request is made. It then makes one client call, scoped to CurrentProject()
 * where that call takes a project, and prints either a one-line confirmation or a tab-aligned
 * table to Out(). Client errors are returned as they come, and every successful path ends in
 * FinishOutput().
 */
#include "cli/facts.h"

#include <string>

#include "base/format.h"
#include "base/tabwriter.h"
#include "cli/common.h"
#include "cli/config.h"
#include "cli/sessions.h"
#include "record/fact.h"

namespace kelvo::cli {

base::Status CmdFactSet(const base::Context& ctx, apiclient::Client& client,
                        const Args& args) {
  // A key with no value is refused here; only a third or later word is checked by
  // rejectLeftoverArgs below.
  if (args.size() < 2) return base::Fail("usage: kelvo fact set <key> <value>");
  // Storing the first word of an unquoted value would lose the rest
  // silently.
  if (auto st = rejectLeftoverArgs("kelvo fact set <key> <value>",
                                   "quote a value that contains blanks",
                                   Args(args.begin() + 2, args.end()));
      !st) {
    return st;
  }
  // An empty key is not checked locally: the coordinator's refusal (400 "key required" in the
  // tests) comes back as the command's error with no prefix added.
  if (auto st = client.SetFact(ctx, CurrentProject(), args[0], args[1]); !st) {
    return st;
  }
  Out() << base::Sprintf("set %s\n", args[0]);
  return FinishOutput();
}

base::Status CmdFactGet(const base::Context& ctx, apiclient::Client& client,
                        const Args& args) {
  if (args.empty()) return base::Fail("usage: kelvo fact get <key>");
  // A missing fact comes back as the client's not-found error, already prefixed with "get fact:".
  auto value = client.GetFact(ctx, CurrentProject(), args[0]);
  if (!value) return base::Unexpected(value.error());
  // The value is printed raw, tabs and escape bytes included, unlike the CleanCell'd table in
  // CmdFacts, so a script can read it exactly as stored.
  Out() << *value << "\n";
  return FinishOutput();
}

base::Status CmdFacts(const base::Context& ctx, apiclient::Client& client,
                      const Args&) {
  // Any words given are ignored.
  auto facts = client.ListFacts(ctx, CurrentProject());
  if (!facts) return base::Unexpected(facts.error());
  if (facts->empty()) {
    Out() << "(no facts)\n";
    return FinishOutput();
  }
  base::TabWriter tw(&Out());
  tw.Write("KEY\tVALUE\tUPDATED\n");
  for (const record::Fact& f : *facts) {
    // CleanCell turns tabs and newlines into spaces and drops escape bytes so stored text cannot
    // break the columns or drive the terminal; ago shows an updated time of 0 as "never".
    tw.Printf("%s\t%s\t%s\n", CleanCell(f.key), CleanCell(f.value),
              ago(f.updated));
  }
  tw.Flush();
  return FinishOutput();
}

base::Status CmdJobs(const base::Context& ctx, apiclient::Client& client,
                     const Args& args) {
  auto fs = NewFlagSet("jobs");
  std::string* host = fs->String("host", "", "filter by host");
  bool* all = fs->Bool("all", false, "list across all projects");
  // A parse error also goes through FinishOutput, and its status carries exit code 2 (see the
  // JobSet test).
  if (auto st = ParseFlags(*fs, args); !st) return FinishOutput(st);
  // An empty host and an empty project are both left out of the query, so --all lists every
  // project's jobs: "--all --host h1" asks for "/jobs?host=h1".
  auto jobs = client.ListJobs(ctx, *host, *all ? "" : CurrentProject());
  if (!jobs) return base::Unexpected(jobs.error());
  if (jobs->empty()) {
    Out() << "(no jobs)\n";
    return FinishOutput();
  }
  base::TabWriter tw(&Out());
  tw.Write("NAME\tHOST\tSCHEDULE\tSTATUS\tUPDATED\tRECIPE\n");
  for (const record::Job& j : *jobs) {
    tw.Printf("%s\t%s\t%s\t%s\t%s\t%s\n", CleanCell(j.name), CleanCell(j.host),
              CleanCell(j.schedule), CleanCell(j.status), ago(j.updated),
              CleanCell(j.recipe));
  }
  tw.Flush();
  return FinishOutput();
}

base::Status CmdJobSet(const base::Context& ctx, apiclient::Client& client,
                       const Args& args) {
  auto fs = NewFlagSet("job set");
  // The flags write straight into the record, so any flag not given is sent as an empty string
  // rather than left out.
  record::Job job;
  fs->StringVar(&job.name, "name", "", "job name (required, unique)");
  fs->StringVar(&job.host, "host", "", "host that owns the job");
  fs->StringVar(&job.schedule, "schedule", "",
                "schedule (e.g. @hourly, cron expr)");
  fs->StringVar(&job.recipe, "recipe", "", "how to recreate the job");
  fs->StringVar(&job.status, "status", "", "status (e.g. running, stopped)");
  if (auto st = ParseFlags(*fs, args); !st) return FinishOutput(st);
  // Checked after parsing and before the request, so "--host h1" alone sends nothing.
  if (job.name.empty()) return base::Fail("--name is required");
  // The project always comes from the configuration; there is no flag for it.
  job.project = CurrentProject();
  // updated is always sent as 0, whatever the record held.
  job.updated = 0;
  if (auto st = client.SetJob(ctx, job); !st) return st;
  Out() << base::Sprintf("set job %s\n", job.name);
  return FinishOutput();
}

base::Status CmdJobRm(const base::Context& ctx, apiclient::Client& client,
                      const Args& args) {
  if (args.empty()) return base::Fail("usage: kelvo job rm <name>");
  // The delete names only the job, not the project; the client percent-encodes it, so "a/b" is
  // sent as one path segment "a%2Fb".
  if (auto st = client.DeleteJob(ctx, args[0]); !st) return st;
  Out() << base::Sprintf("removed job %s\n", args[0]);
  return FinishOutput();
}

base::Status CmdBackup(const base::Context& ctx, apiclient::Client& client,
                       const Args&) {
  // The returned path is whatever the coordinator reports for the snapshot it wrote.
  auto path = client.Backup(ctx);
  if (!path) return base::Unexpected(path.error());
  Out() << base::Sprintf("backup written: %s\n", *path);
  return FinishOutput();
}

base::Status CmdCoordinatorUpdate(const base::Context& ctx,
                                  apiclient::Client& client, const Args&) {
  auto r = client.UpdateCheck(ctx);
  if (!r) return base::Unexpected(r.error());
  // The first matching branch wins: a "withheld" status, or an available update on a frozen
  // coordinator, prints the withheld line even when status says "updating" (status "updating",
  // available and frozen true gives WITHHELD).
  if (r->status == "withheld" || (r->available && r->frozen)) {
    Out() << "update available, but WITHHELD: updates are frozen on this "
             "coordinator (restart it without --freeze-updates to apply)\n";
  } else if (r->status == "updating" || r->updated) {
    Out() << "updating now: the coordinator is downloading the new build and "
             "will re-exec into it\n";
  } else {
    // Reached when neither test matches, including an available, unfrozen update whose status is
    // "up-to-date" and updated is false.
    Out() << "already up to date\n";
  }
  return FinishOutput();
}

}  // namespace kelvo::cli
