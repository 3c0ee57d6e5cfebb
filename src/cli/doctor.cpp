/*
 * Produces the doctor report and its verdict. After flags, a local block from the configuration is
 * written, then components (CLI, coordinator, an optional channel, each worker) are gathered as
 * rows, with probe failures kept in the row rather than ending the command. One pass finds the
 * newest build number and the channel's build; a second writes the table, marking a row stranded
 * when its build exceeds the channel's, or otherwise with a drift note that may consult a git
 * commit log for what the row lacks. The table is flushed and checked for write failure before the
 * separate checks run, and the result is chosen in a fixed priority at the end.
 */
#include "cli/doctor.h"

#include <re2/re2.h>

#include <algorithm>
#include <ostream>

#include "base/duration.h"
#include "base/format.h"
#include "base/gcc12_warnings.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/tabwriter.h"
#include "base/text.h"
#include "cli/common.h"
#include "cli/config.h"
#include "cli/config_perms.h"
#include "cli/doctor_checks.h"
#include "cli/role_health.h"
#include "net/client.h"
#include "net/client_errors.h"
#include "proc/proc.h"
#include "version/version.h"

namespace kelvo::cli {
namespace {

// Bound on the git log run.
constexpr auto kCommitLogDeadline = std::chrono::seconds(10);
// Connect limit for a channel probe that has no deadline of its own.
constexpr auto kProbeConnect = std::chrono::seconds(30);
// 1 MiB cap on the manifest body.
constexpr int64_t kManifestLimit = 1 << 20;
// Length an error text is truncated to inside a version cell.
constexpr size_t kErrorCell = 60;

// The function-local static runs the initialiser once; net::GlobalInit comes before the first
// client, and the client is never freed.
const net::Client& ProbeClient() {
  static const net::Client* client = [] {
    net::GlobalInit();
    return new net::Client();
  }();
  return *client;
}

// "(#12, #34)" for the references in `subject`; "" when there are none.
std::string RefList(std::string_view subject) {
  std::vector<std::string> refs;
  for (int64_t n : version::IssueRefs(subject)) {
    refs.push_back(base::Sprintf("#%d", n));
  }
  if (refs.empty()) return "";
  KELVO_GCC12_STRING_REPLACE_BEGIN  // "(" is a literal
  return "(" + base::Join(refs, ", ") + ")";
  KELVO_GCC12_STRING_REPLACE_END
}

// An error wins over everything; a missing version with a heartbeat shows its age (90 s ago gives
// "(not reported, last seen 1m ago)"), and without one shows "never".
std::string VersionCell(const component& c, int64_t now) {
  if (c.err) {
    return "(unavailable: " + truncate(c.err->text(), kErrorCell) + ")";
  }
  if (c.version.empty()) {
    if (c.lastHeartbeat != 0) {
      return base::Sprintf("(not reported, last seen %s ago)",
                           humanAge(c.lastHeartbeat, now));
    }
    return "(not reported, never)";
  }
  return c.version;
}

}  // namespace

base::Result<std::vector<version::CommitEntry>> gitCommitLog(
    const base::Context& parent, int count) {
  // The dispatcher's context never ends: a git that hangs (a lock, a
  // network filesystem) must not hang the report.
  auto [ctx, cancel] = base::WithTimeout(parent, kCommitLogDeadline);
  proc::Command cmd;
  cmd.argv = {"git", "log", "--oneline", "-n", std::to_string(count)};
  cmd.env = proc::Environ();
  // Only standard output is the log: a warning on standard error would
  // otherwise read as an entry.
  cmd.separate_stderr = true;
  // A non-zero git exit is turned into an error by ExitError, so a directory outside a repository
  // yields an error rather than an empty log.
  auto out = proc::Run(ctx, cmd);
  if (!out) return base::Unexpected(out.error());
  if (auto err = proc::ExitError(*out)) return base::Unexpected(*err);
  std::vector<version::CommitEntry> entries;
  for (const std::string& raw :
       base::Split(base::TrimSpace(out->output), "\n")) {
    std::string_view line = base::TrimSpace(raw);
    // The first space splits SHA from subject: "abc1234 fix x (#12)" gives {"abc1234", "fix x
    // (#12)"}; lines with no space are dropped.
    size_t blank = line.find(' ');
    if (line.empty() || blank == std::string_view::npos) continue;
    entries.push_back({std::string(line.substr(0, blank)),
                       std::string(base::TrimSpace(line.substr(blank + 1)))});
  }
  return entries;
}

std::string driftNote(std::string_view version, int64_t newest) {
  // Only a parsed, positive build below newest is behind: build 41 with newest 42 gives "behind";
  // build 0 or an unparsed version never does.
  auto [build, ok] = BuildNumber(version);
  if (ok && build > 0 && build < newest) return "behind";
  return "";
}

std::string trimTrailingIssueRefs(std::string_view subject) {
  std::string s(subject);
  // RE2::Replace rewrites only the first match of the pattern.
  RE2::Replace(&s, TrailingIssueRefs(), "");
  return std::string(base::TrimSpace(s));
}

std::string driftNoteWithConsequence(const base::Context& ctx,
                                     std::string_view version, int64_t newest,
                                     const CommitLogSource& source) {
  // The commit log is read only for rows already behind, with 50 entries from the given source or,
  // when none is given, from git.
  if (driftNote(version, newest).empty()) return "";
  auto log = source ? source(ctx, 50) : gitCommitLog(ctx, 50);
  if (!log || log->empty()) return "behind (no commit log available)";
  const std::string running = version::ParseCommit(version);
  const size_t missing = version::MissingSince(*log, running).size();
  // With nothing missing the note stays "behind", adding the parse failure when the running commit
  // could not be read from the version.
  if (missing == 0) {
    return running.empty() ? "behind (could not parse running commit)"
                           : "behind";
  }
  const version::CommitEntry& top = log->front();
  // E.g. 3 missing with top entry "abc fix x (#12)": "behind: 3 merged changes not running here,
  // incl. abc", then the quoted subject "fix x", then "(#12)".
  std::string note =
      base::Sprintf("behind: %d merged change%s not running here, incl. %s",
                    missing, missing == 1 ? "" : "s", top.SHA);
  if (std::string subject = trimTrailingIssueRefs(top.Subject);
      !subject.empty()) {
    KELVO_GCC12_STRING_REPLACE_BEGIN  // " " is a literal
    note += " " + base::Quote(subject);
    KELVO_GCC12_STRING_REPLACE_END
  }
  if (std::string refs = RefList(top.Subject); !refs.empty()) {
    note += " " + refs;
  }
  return note;
}

std::string humanAge(int64_t unix, int64_t now) {
  if (unix <= 0) return "never";
  // Times in the future clamp to 0s.
  int64_t d = std::max<int64_t>(0, now - unix);
  if (d < 60) return base::Sprintf("%ds", d);
  if (d < 3600) return base::Sprintf("%dm", d / 60);
  // Days are tested before hours: 59 gives "59s", 3599 "59m", 86399 "23h", 86400 "1d".
  if (d >= 86400) return base::Sprintf("%dd", d / 86400);
  return base::Sprintf("%dh", d / 3600);
}

base::Result<std::string> fetchChannelManifest(const base::Context& parent,
                                               std::string_view channel,
                                               base::Duration timeout,
                                               base::Duration stall) {
  base::Context ctx = parent;
  base::Canceler cancel;
  // A timeout of zero or less leaves the parent context as is; cancel keeps the child alive until
  // return.
  if (timeout >= std::chrono::nanoseconds(1)) {
    auto [child, c] = base::WithTimeout(parent, timeout);
    ctx = child;
    cancel = std::move(c);
  }
  net::Request req("GET", std::string(channel) + "/manifest");
  // The address may carry a password: failures name it redacted.
  req.shown_url = net::RedactURL(req.url);
  // No overall time-out of the client's own: the deadline above, or, with
  // none, a bounded connect and a limit on a transfer that stops moving.
  net::Options opts = net::Options::Streaming(kProbeConnect, stall);
  opts.max_body_bytes = kManifestLimit;
  auto resp = ProbeClient().Do(ctx, req, opts);
  if (!resp) {
    // Only when the own deadline applied and the context has ended is the failure reported as
    // unreachable after the configured time.
    if (timeout >= std::chrono::nanoseconds(1) && ctx.Done()) {
      return base::Fail("channel manifest: unreachable after %s: %w",
                        base::DurationString(timeout), *ctx.Err());
    }
    return base::Fail("channel manifest: %w", resp.error());
  }
  // Any status other than 200 fails, other 2xx included.
  if (resp->status != 200) {
    return base::Fail("channel manifest: status %d", resp->status);
  }
  auto j = base::ParseJson(resp->body);
  if (!j) return base::Fail("channel manifest decode: %w", j.error());
  if (!j->is_object()) {
    return base::Fail("channel manifest decode: %s",
                      "the manifest is not a JSON object");
  }
  auto v = j->find("version");
  // A missing or null version gives "", which the table shows as not reported; a non-string fails.
  if (v == j->end() || v->is_null()) return std::string();
  if (!v->is_string()) {
    return base::Fail("channel manifest decode: %s",
                      "the version is not a string");
  }
  return v->get<std::string>();
}

base::Status doctorWithOpts(const base::Context& ctx,
                            const apiclient::Client& client, const Args& args,
                            std::ostream& out, const CommitLogSource& log,
                            const DoctorSeams& seams) {
  // 1. Flags.
  auto fs = NewFlagSet("doctor");
  std::string* channel_flag = fs->String(
      "channel", "", "channel URL to check published version against");
  auto* channel_timeout = fs->Duration(
      "channel-timeout", std::chrono::seconds(5),
      "give up on the channel probe after this long (0 = no deadline)");
  // An ended parse returns its ExitWith status, and nothing is written.
  if (auto st = ParseFlags(*fs, args); !st) return st;

  const std::string own =
      seams.own_version.empty() ? version::String() : seams.own_version;

  // 2. The local block.
  out << "local\n";
  out << base::Sprintf("  %-14s%s\n", "CLI version", own);
  if (auto dir = configDir(); !dir) {
    out << base::Sprintf("  %-14sunresolved: %v\n", "config", dir.error());
  } else {
    out << base::Sprintf("  %-14s%s\n", "config", *dir + "/config.json");
  }
  Config cfg = LoadConfig();
  if (!cfg.coordinator.empty()) {
    out << base::Sprintf("  %-14s%s\n", "coordinator", cfg.coordinator);
  }
  // The worker's name is shown in preference to its id.
  if (!cfg.worker_name.empty() || !cfg.worker.empty()) {
    out << base::Sprintf(
        "  %-14s%s\n", "worker",
        cfg.worker_name.empty() ? cfg.worker : cfg.worker_name);
  }
  if (!cfg.project.empty()) {
    out << base::Sprintf("  %-14s%s\n", "project", cfg.project);
  }
  out << "\n";

  // 3. Version rows.
  std::vector<component> rows;
  rows.push_back({.name = "CLI", .version = own});
  std::string advertised;
  // A failed coordinator call becomes an error row, not a failure; on success its advertised
  // update URL is the default channel.
  if (auto v = client.CoordinatorVersion(ctx); v) {
    rows.push_back({.name = "coordinator", .version = v->version});
    advertised = v->update_url;
  } else {
    rows.push_back({.name = "coordinator", .err = v.error()});
  }
  // --channel overrides the advertised URL; with neither there is no channel row.
  const std::string channel =
      channel_flag->empty() ? advertised : *channel_flag;
  if (!channel.empty()) {
    component c{.name = "channel", .endpoint = channel};
    auto m =
        fetchChannelManifest(ctx, channel, *channel_timeout, seams.probe_stall);
    if (m) {
      c.version = *m;
    } else {
      c.err = m.error();
    }
    rows.push_back(std::move(c));
  }
  std::vector<record::Worker> workers;
  std::optional<base::Error> workers_err;
  // A worker without a version keeps its last heartbeat for the age cell; a list failure is kept
  // in workers_err and handed to the checks.
  if (auto w = client.ListWorkers(ctx); w) {
    workers = std::move(*w);
    for (const record::Worker& wk : workers) {
      component c{.name = "worker " + (wk.name.empty() ? wk.id : wk.name)};
      auto v = wk.metadata.find("version");
      if (v != wk.metadata.end() && !v->second.empty()) {
        c.version = v->second;
      } else {
        c.lastHeartbeat = wk.last_heartbeat;
      }
      rows.push_back(std::move(c));
    }
  } else {
    workers_err = w.error();
    rows.push_back({.name = "workers", .err = w.error()});
  }

  // 4. The newest build and the channel's.
  int64_t newest = 0;
  std::optional<int64_t> channel_build;
  for (const component& c : rows) {
    if (c.err || c.version.empty()) continue;
    auto [build, ok] = BuildNumber(c.version);
    if (ok) newest = std::max(newest, build);
    if (c.name == "channel" && ok && build > 0) channel_build = build;
  }

  // 5. The table.
  const int64_t now = Clock().Unix();
  bool stranded = false;
  bool drift = false;
  base::TabWriter tw(&out);
  tw.Write("COMPONENT\tVERSION\tNOTE\n");
  for (const component& c : rows) {
    std::string note =
        c.endpoint.empty() ? "" : "read from " + net::RedactURL(c.endpoint);
    // The channel row keeps its "read from" note. With the example above, the coordinator (42 >
    // 41) is stranded; the stranded note replaces the drift note, so CLI 40 alone is marked
    // behind.
    if (!c.err && !c.version.empty() && c.name != "channel") {
      auto [build, ok] = BuildNumber(c.version);
      if (channel_build && ok && build > 0 && build > *channel_build) {
        note = base::Sprintf(
            "stranded by channel %d < build %d — this host will decline "
            "updates from this channel and appear up to date",
            *channel_build, build);
        stranded = true;
      }
      if (note.empty()) {
        note = driftNoteWithConsequence(ctx, c.version, newest, log);
        drift = drift || !note.empty();
      }
    }
    tw.Printf("%s\t%s\t%s\n", CleanCell(c.name), CleanCell(VersionCell(c, now)),
              CleanCell(note));
  }
  tw.Flush();
  out.flush();
  // Write failure is checked once, after the flush, before any check writes more.
  if (out.fail()) return base::Fail("write output: doctor table");

  // 8-13. The checks.
  checkUnroutableTasks(ctx, client, out, workers, workers_err);
  checkRoleHealth(ctx, client, workers, workers_err, out);
  checkStrandedTasks(ctx, client, out);
  checkAwaitingLandPipelines(ctx, client, out);
  checkStalledPipelines(ctx, client, out);
  std::vector<configPermProblem> perms = checkConfigPermissions(out);

  // 14. The result, first match wins.
  if (!perms.empty()) {
    return base::Fail(
        "insecure config permissions: %d path(s) readable beyond their "
        "owner, starting with %s",
        perms.size(), perms[0].path);
  }
  if (stranded) {
    return base::Fail(
        "host is stranded: channel build is lower than running component — "
        "updates will be declined silently");
  }
  if (drift)
    return base::Fail("version drift detected: some components are behind");
  return base::Ok();
}

base::Status CmdDoctor(const base::Context& ctx, apiclient::Client& client,
                       const Args& args) {
  // Default seams: the own version comes from version::String() and the probe stall is 60 s.
  return FinishOutput(doctorWithOpts(ctx, client, args, Out(), gitCommitLog));
}

}  // namespace kelvo::cli
