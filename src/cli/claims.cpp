/*
 * Implements the addresses, budget and path-claim commands, each reading its words, calling the
 * coordinator through the API client and printing through Out(). addresses passes the worker list
 * and the clock's current time to buildAddresses, which turns heartbeats into liveness with Holder
 * and renders role rows, then worker rows, as one aligned table. budget, claim and unclaim take
 * the project or worker from the local configuration. Every command ends in FinishOutput so a
 * failed write becomes its error.
 */
#include "cli/claims.h"

#include <cmath>
#include <map>

#include "base/format.h"
#include "base/tabwriter.h"
#include "base/text.h"
#include "cli/common.h"
#include "cli/config.h"

namespace kelvo::cli {
namespace {

// A heartbeat within ten minutes of now, in either direction, is live.
constexpr int64_t kLiveWindowSec = 600;

struct roleHolder {
  std::string workerName;
  bool live = false;
  int64_t agoSec = 0;
};

struct row {
  std::string address;
  std::string kind;
  std::string state;
};

// Liveness of a heartbeat at `hb` seen at `now`.
roleHolder Holder(const record::Worker& w, int64_t now, int64_t window) {
  roleHolder h;
  h.workerName = w.name;
  // Zero means no heartbeat was ever sent, so the holder stays not live with agoSec 0.
  if (w.last_heartbeat != 0) {
    int64_t d = now - w.last_heartbeat;
    // The distance is taken both ways, so a heartbeat ahead of this clock counts by its distance:
    // now 1000 and heartbeat 1300 give 300, which is live under a window of 600.
    if (d < 0) d = -d;
    h.agoSec = d;
    h.live = d <= window;
  }
  return h;
}

std::string Hours(int64_t sec) {
  // One decimal of hours: 5400 s prints "1.5h".
  return base::Sprintf("%.1fh", static_cast<double>(sec) / 3600.0);
}

// Checked in order: a live holder shows seconds; a role whose chosen holder never heartbeated is
// UNSTAFFED; other stale ages of an hour or more switch to hours, so 7200 s gives "STALE 2.0h".
std::string RoleState(const roleHolder& h, bool heartbeated) {
  if (h.live) return base::Sprintf("live %ds ago", h.agoSec);
  if (!heartbeated) return "UNSTAFFED";
  if (h.agoSec >= 3600) return "STALE " + Hours(h.agoSec);
  return base::Sprintf("STALE %ds", h.agoSec);
}

// Same thresholds as RoleState, in lower case so worker rows read apart from role rows.
std::string WorkerState(const record::Worker& w, const roleHolder& h) {
  if (w.last_heartbeat == 0) return "never";
  if (h.live) return base::Sprintf("live %ds ago", h.agoSec);
  if (h.agoSec >= 3600) return "stale " + Hours(h.agoSec);
  return base::Sprintf("stale %ds", h.agoSec);
}

}  // namespace

base::Result<std::string> buildAddresses(
    const std::vector<record::Worker>& workers, int64_t now, int64_t window) {
  // The chosen holder of a role, with whether that worker ever heartbeated, which RoleState needs
  // to tell UNSTAFFED from STALE.
  struct Held {
    roleHolder holder;
    bool heartbeated = false;
  };
  std::map<std::string, Held> roles;
  for (const record::Worker& w : workers) {
    auto it = w.metadata.find("role");
    if (it == w.metadata.end() || it->second.empty()) continue;
    roleHolder h = Holder(w, now, window);
    // The first worker seen holds a role; a later one replaces it only if the holder is not live
    // and the newcomer is. With window 600, a (700 s ago) then b (10 s ago) gives b; two stale
    // workers keep the first.
    auto [slot, inserted] =
        roles.try_emplace(it->second, Held{h, w.last_heartbeat != 0});
    if (!inserted && !slot->second.holder.live && h.live) {
      slot->second = Held{h, w.last_heartbeat != 0};
    }
  }
  std::vector<row> rows;
  for (const auto& [role, held] : roles) {
    rows.push_back({role, "role", RoleState(held.holder, held.heartbeated)});
  }
  for (const record::Worker& w : workers) {
    rows.push_back({w.name, "worker", WorkerState(w, Holder(w, now, window))});
  }
  base::TabWriter tw;
  tw.Write("ADDRESS\tKIND\tSTATE\n");
  for (const row& r : rows) {
    tw.Printf("%s\t%s\t%s\n", CleanCell(r.address), r.kind, r.state);
  }
  return tw.Flush();
}

base::Status CmdAddresses(const base::Context& ctx, apiclient::Client& client,
                          const Args& args) {
  auto fs = NewFlagSet("addresses");
  if (auto st = ParseFlags(*fs, args); !st) return FinishOutput(st);
  auto workers = client.ListWorkers(ctx);
  if (!workers) return base::Unexpected(workers.error());
  auto text = buildAddresses(*workers, Clock().Unix(), kLiveWindowSec);
  if (!text) return base::Unexpected(text.error());
  Out() << *text;
  return FinishOutput();
}

base::Status CmdBudget(const base::Context& ctx, apiclient::Client& client,
                       const Args& args) {
  Config cfg = LoadConfig();
  // With no project configured, budget acts on the project named "default" unless --project names
  // another.
  const std::string def_project = cfg.project.empty() ? "default" : cfg.project;
  std::string sub = args.empty() ? "show" : args[0];
  Args rest = args.empty() ? Args() : Args(args.begin() + 1, args.end());
  if (sub != "show" && sub != "set" && sub != "rm") {
    return base::Fail("unknown budget subcommand %q (want show|set|rm)", sub);
  }
  auto fs = NewFlagSet("budget " + sub);
  std::string* project = fs->String("project", def_project, "project");
  double* limit = nullptr;
  int64_t* alert = nullptr;
  bool* hard_stop = nullptr;
  // Only set registers these flags, so --limit and the others are unknown flags to show and rm,
  // and the pointers stay null outside set.
  if (sub == "set") {
    limit = fs->Float64("limit", 0, "monthly spend limit in USD (required)");
    alert = fs->Int64("alert-pct", 80,
                      "alert when spend crosses this % of the limit");
    hard_stop = fs->Bool("hard-stop", false,
                         "block new frontier-cost work once the limit is hit");
  }
  if (auto st = ParseFlags(*fs, rest); !st) return FinishOutput(st);

  if (sub == "show") {
    auto info = client.GetBudget(ctx, *project);
    if (!info) return base::Unexpected(info.error());
    if (info->configured) {
      Out() << base::Sprintf("budget (%s)\n", *project)
            << base::Sprintf("  monthly limit: $%.2f\n", info->monthly_limit)
            << base::Sprintf("  spent MTD:     $%.2f  (%.0f%% used)\n",
                             info->spent_mtd, info->pct_used)
            << base::Sprintf("  alert at:      %d%%\n", info->alert_pct)
            << base::Sprintf("  enforcement:   %s\n", info->hard_stop
                                                          ? "HARD-STOP at limit"
                                                          : "alert only");
    } else {
      Out() << base::Sprintf("budget: none set for project %q\n", *project)
            << "        set one: kelvo budget set --limit <usd> [--alert-pct "
               "80] [--hard-stop]\n";
    }
    return FinishOutput();
  }
  if (sub == "set") {
    // Written so a NaN limit is refused too.
    if (!(*limit > 0)) return base::Fail("--limit must be > 0");
    if (auto st = client.SetBudget(ctx, *project, *limit, *alert, *hard_stop);
        !st) {
      return st;
    }
    Out() << base::Sprintf(
        "budget set: project %q → $%.2f/mo (alert %d%%, hard-stop=%v)\n",
        *project, *limit, *alert, *hard_stop);
    return FinishOutput();
  }
  if (auto st = client.DeleteBudget(ctx, *project); !st) return st;
  Out() << base::Sprintf("budget removed for project %q\n", *project);
  return FinishOutput();
}

base::Status CmdClaim(const base::Context& ctx, apiclient::Client& client,
                      const Args& args) {
  std::string branch, note;
  std::vector<std::string> paths;
  // Paths and the two flags may come in any order; each flag takes the next word as its value,
  // even one beginning with "-".
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    // Help is handled before any configuration is read, so it works without a session and returns
    // success.
    if (w == "-h" || w == "--help") {
      Err() << "Usage: kelvo claim <path...> [--branch b] [--note msg]\n"
            << "Use 'kelvo unclaim <id>' to release a claim.\n";
      return FinishOutput();
    }
    if (w == "--note" || w == "--branch") {
      if (i + 1 >= args.size()) return base::Fail("missing value for %s", w);
      (w == "--note" ? note : branch) = args[++i];
      continue;
    }
    // Any other word beginning with "-" is refused; an empty word is kept as a path.
    if (!w.empty() && w[0] == '-') {
      return base::Fail("unknown flag %q; see kelvo claim -h", w);
    }
    paths.push_back(w);
  }
  Config cfg = LoadConfig();
  // A claim is recorded under the configured worker, so a session is required before anything is
  // sent.
  if (cfg.worker.empty()) return base::Unexpected(cfg.MissingSessionError());
  if (paths.empty()) return base::Fail("at least one path is required");
  auto existing = client.ListClaims(ctx, cfg.project);
  if (!existing) return base::Unexpected(existing.error());
  // Overlaps with other workers' claims only warn and the claim is still created; the break means
  // each of their paths warns at most once, and the caller's own claims are skipped.
  for (const record::Claim& c : *existing) {
    if (c.worker == cfg.worker) continue;
    for (const std::string& p : c.paths) {
      for (const std::string& mine : paths) {
        if (p != mine) continue;
        Out() << base::Sprintf("warning: %s already claimed by %s\n",
                               CleanCell(p), CleanCell(c.worker));
        break;
      }
    }
  }
  record::Claim claim;
  claim.project = cfg.project;
  claim.worker = cfg.worker;
  claim.paths = record::StrList(paths);
  claim.branch = branch;
  claim.note = note;
  auto id = client.CreateClaim(ctx, claim);
  if (!id) return FinishOutput(base::Unexpected(id.error()));
  Out() << base::Sprintf("claimed %d path(s) in %s (id %s)\n", paths.size(),
                         cfg.project, *id);
  return FinishOutput();
}

base::Status CmdClaims(const base::Context& ctx, apiclient::Client& client,
                       const Args& args) {
  bool all = false;
  for (const std::string& w : args) all = all || w == "--all";
  Config cfg = LoadConfig();
  // --all may appear anywhere and other words are ignored; with it an empty project is passed
  // instead of the configured one.
  auto claims = client.ListClaims(ctx, all ? "" : cfg.project);
  if (!claims) return base::Unexpected(claims.error());
  base::TabWriter tw(&Out());
  tw.Write("ID\tWORKER\tPATHS\tBRANCH\tNOTE\n");
  for (const record::Claim& c : *claims) {
    std::vector<std::string> paths(c.paths.begin(), c.paths.end());
    tw.Printf("%s\t%s\t%s\t%s\t%s\n", CleanCell(c.id), CleanCell(c.worker),
              CleanCell(base::Join(paths, ",")), CleanCell(c.branch),
              CleanCell(c.note));
  }
  tw.Flush();
  return FinishOutput();
}

base::Status CmdUnclaim(const base::Context& ctx, apiclient::Client& client,
                        const Args& args) {
  if (args.empty()) return base::Fail("usage: kelvo unclaim <id>");
  Config cfg = LoadConfig();
  if (cfg.worker.empty()) return base::Unexpected(cfg.MissingSessionError());
  // Only the first word is used as the claim id, and the configured worker is sent with it.
  if (auto st = client.ReleaseClaim(ctx, args[0], cfg.worker); !st) return st;
  Out() << base::Sprintf("released %s\n", args[0]);
  return FinishOutput();
}

}  // namespace kelvo::cli
