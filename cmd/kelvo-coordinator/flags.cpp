/*
 * Registers every CoordinatorFlags field on a base::FlagSet and parses a command line into them.
 * The default of each flag is read from a default-constructed CoordinatorFlags, so the struct's
 * initialisers are the only place defaults are set. The same values appear as "(default ...)" in
 * the usage listing. ParseCoordinatorFlags builds a FlagSet named after args[0] and sends usage
 * and errors to the caller's stream. It defines the flags before parsing the rest of the
 * arguments, because the FlagSet can only recognise flags already declared on it. The help and
 * error text a user sees comes from the description strings given here, and flags_test pins it
 * byte for byte.
 */
#include "flags.h"

#include <ostream>

namespace kelvo::coordinator {

void DefineCoordinatorFlags(base::FlagSet* fs, CoordinatorFlags* f) {
  // Only the initial values of `d` are read; the usage listing shows them only when they are not
  // zero, empty or false, so "-db" prints (default "kelvo.db") while "-blobs" prints none.
  const CoordinatorFlags d;  // defaults
  fs->StringVar(&f->db, "db", d.db, "path to the SQLite database file");
  fs->StringVar(&f->addr, "addr", d.addr, "address the HTTP server listens on");
  fs->StringVar(&f->runner_bin, "runner-bin", d.runner_bin,
                "kelvo-runner binary to serve for runner self-update (default: alongside this "
                "binary)");
  fs->StringVar(&f->blobs, "blobs", d.blobs,
                "directory for the file store (default: <db-dir>/blobs; point at a NAS mount for "
                "capacity)");
  fs->BoolVar(&f->auth, "auth", d.auth,
              "enforce token/role auth on all endpoints (required before remote exposure)");
  fs->BoolVar(&f->allow_signup, "allow-signup", d.allow_signup,
              "open self-service account registration (POST /signup); default admin-provisioned "
              "only");
  fs->BoolVar(&f->public_status, "public-status", d.public_status,
              "serve the read-only status dashboard (/ and /status) without auth; default off "
              "(secure \u2014 it exposes worker/queue/project info)");
  // 0 is a legal value and, per the description, turns rate limiting off; a non-number such as
  // "many" fails the parse with exit code 2.
  fs->IntVar(&f->rate_limit, "rate-limit", d.rate_limit,
             "max requests/minute per credential-or-IP (0 disables); protects against "
             "floods/brute-force");
  fs->StringVar(&f->tenant, "tenant", d.tenant,
                "tenancy: single (self-hosted) | multi (shared host, per-subdomain tenants)");
  fs->StringVar(&f->tenant_root, "tenant-root", d.tenant_root,
                "multi: directory holding per-tenant DBs");
  fs->StringVar(&f->domain, "domain", d.domain,
                "multi: base domain for subdomain tenant routing (e.g. tenants.example.com)");
  fs->StringVar(&f->update_url, "update-url", d.update_url,
                "self-update channel base URL (serves /manifest + /binary; e.g. a peer "
                "coordinator's http://host:7080/update or the vendor distribution server). Empty "
                "disables.");
  // Duration flags accept values like "90m" or "15m" but not "1d"; the 24-hour default prints as
  // "24h0m0s" in the usage listing.
  fs->DurationVar(&f->update_interval, "update-interval", d.update_interval,
                  "how often to check the update channel");
  fs->BoolVar(&f->update_now, "update-now", d.update_now,
              "check the update channel once, apply if newer, then exit (does not start the "
              "server)");
  fs->BoolVar(&f->freeze_updates, "freeze-updates", d.freeze_updates,
              "keep checking for updates but never apply them; reports availability without "
              "downloading or replacing the binary. Default false: a host that silently stops "
              "updating is worse than one that updates unexpectedly, because nothing surfaces "
              "it.");
  fs->StringVar(&f->work_bin, "work-bin", d.work_bin,
                "kelvo-work binary to distribute at /update/work/* (default: alongside this "
                "binary if present)");
  // The back-quoted word in this description becomes the value name in the usage line, so help
  // shows "-cli-bin kelvo" instead of "-cli-bin string", with the quotes removed from the text.
  fs->StringVar(&f->cli_bin, "cli-bin", d.cli_bin,
                "`kelvo` CLI binary to distribute at /update/cli/* (default: alongside this "
                "binary if present). forge #607: without this the CLI has no distribution path "
                "at all and every seat goes stale silently.");
  fs->StringVar(&f->feedback_sandbox, "feedback-sandbox", d.feedback_sandbox,
                "VENDOR-side: sandbox project for auto-fixing beta feedback (empty disables). "
                "Every open bug report is triaged; qualifying ones open an execute-review task "
                "here behind the land gate. Do NOT set on customer coordinators.");
  // The number of snapshots kept, not an age: 24 with one backup an hour keeps about a day; 0
  // keeps them all.
  fs->IntVar(&f->backup_keep, "backup-keep", d.backup_keep,
             "how many database snapshots POST /backup retains (0 keeps every snapshot). "
             "Pruning is by COUNT, never by age, so with an hourly backup job this number IS "
             "the recovery horizon in hours \u2014 24 means one day. Was hardcoded; an operator "
             "could not change it without a recompile.");
  // Zero by default, so polling is off unless a positive interval is given.
  fs->DurationVar(&f->brief_poll_interval, "brief-poll-interval", d.brief_poll_interval,
                  "how often to poll forges for needs-brief issues (0 disables)");
  fs->BoolVar(&f->brief_poll_dry_run, "brief-poll-dry-run", d.brief_poll_dry_run,
              "log what the brief poller WOULD create, and create nothing");
  // Defaults to true; only an explicit "--sync-commits=false" switches to a sync on every commit.
  fs->BoolVar(&f->sync_commits, "sync-commits", d.sync_commits,
              "let concurrent commits share one sync of the write-ahead journal (group "
              "commit); a write is still acknowledged only once it is on disk. false: every "
              "commit syncs the journal itself (SQLite synchronous=FULL), for comparison or "
              "for file systems where that is preferred");
}

// The result is ok only for a full parse; help ends it with exit code 0 and any error with 2, each
// after usage has been written to `out`.
base::ParseResult ParseCoordinatorFlags(const std::vector<std::string>& args,
                                        std::ostream& out, CoordinatorFlags* flags) {
  // An empty `args` still gets a usage header name; otherwise args[0] is used verbatim, a full
  // path included.
  base::FlagSet fs(args.empty() ? "kelvo-coordinator" : args[0]);
  // Set before parsing so that help and error text go to the caller's stream; tests pass an
  // ostringstream to read it.
  fs.SetOutput(&out);
  DefineCoordinatorFlags(&fs, flags);
  std::vector<std::string> rest;
  // args[0] is the program name, not a flag, so parsing starts at the second element.
  if (!args.empty()) rest.assign(args.begin() + 1, args.end());
  return fs.Parse(rest);
}

}  // namespace kelvo::coordinator
