#include "cli/sessions.h"

#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/host.h"
#include "base/tabwriter.h"
#include "base/text.h"
#include "cli/common.h"
#include "cli/config.h"
#include "record/strlist.h"
#include "record/worker.h"
#include "version/version.h"

namespace kelvo::cli {
namespace {

// A comma-separated flag as a list, untrimmed; an empty flag sends none.
record::StrList CommaList(const std::string& flag) {
  if (flag.empty()) return record::StrList();
  return record::StrList(base::Split(flag, ","));
}

}  // namespace

std::string ago(int64_t unix) {
  if (unix == 0) return "never";
  int64_t d = Clock().Unix() - unix;
  if (d < 0) return "just now";
  if (d < 60) return base::Sprintf("%ds ago", d);
  if (d < 3600) return base::Sprintf("%dm ago", d / 60);
  if (d < 86400) return base::Sprintf("%dh ago", d / 3600);
  return base::Sprintf("%dd ago", d / 86400);
}

base::Status CmdSessionRegister(const base::Context& ctx,
                                apiclient::Client& client, const Args& args) {
  auto fs = NewFlagSet("session register");
  std::string* name = fs->String("name", "", "session name (default: hostname)");
  std::string* role = fs->String("role", "", "session role (e.g. lead, worker)");
  std::string* host = fs->String("host", "", "host (default: hostname)");
  std::string* caps = fs->String(
      "caps", "",
      "comma-separated capabilities: what this seat can DO (can-code, "
      "can-execute)");
  std::string* pipelines = fs->String(
      "pipelines", "",
      "comma-separated pipeline templates this seat may take work for (empty "
      "= the default scope; NOT all)");
  std::string* meta = fs->String("meta", "", "comma-separated k=v metadata pairs");
  int64_t* max_tier =
      fs->Int64("max-tier", 0, "highest capability tier this session can handle (0 = unset)");
  if (auto st = ParseFlags(*fs, args); !st) return FinishOutput(st);

  Config cfg = LoadConfig();
  auto hostname = base::Hostname();
  const std::string machine = hostname ? *hostname : "";
  std::string session = *name;
  if (session.empty()) session = machine;
  if (session.empty()) session = "session";

  if (!cfg.worker_name.empty() && cfg.worker_name != session) {
    return base::Fail(
        "refused: your session is %s but --name is %s; registering does not "
        "grant a capability to another seat, it adopts that seat's identity",
        cfg.worker_name, session);
  }
  // Where the identity will be saved is settled before the coordinator
  // hears of it: with several per-role directories and none chosen there is
  // no configured name to guard, and registering would adopt whichever
  // worker holds the name, then fail to save.
  if (auto dir = configDir(); !dir)
    return base::Fail("save config: %w", dir.error());

  record::JSONMap metadata = record::JSONMap::Empty();
  metadata["role"] = *role;
  metadata["host"] = host->empty() ? machine : *host;
  const std::string ver = version::String();
  metadata["version"] = ver;
  if (!meta->empty()) {
    for (const std::string& item : base::Split(*meta, ",")) {
      size_t eq = item.find('=');
      if (eq == std::string::npos) continue;
      metadata[item.substr(0, eq)] = item.substr(eq + 1);
    }
  }
  if (version::ParseBuildNum(ver) == 0 || version::ParseCommit(ver) == "unknown") {
    Err() << base::Sprintf(
        "warning: this kelvo is un-versioned (%s) — built without release "
        "ldflags. Its build cannot be compared to any other seat's; see forge "
        "#676.\n",
        ver);
  }

  auto id = client.RegisterWorkerScoped(ctx, session, CommaList(*caps),
                                        metadata, CommaList(*pipelines));
  if (!id) return base::Unexpected(id.error());
  if (auto st = SaveCLIConfigFull(cfg.coordinator, cfg.token, *id, session,
                                  cfg.project);
      !st) {
    return base::Fail("save config: %w", st.error());
  }
  Out() << base::Sprintf("registered session %s as worker %s\n", session, *id);
  if (*max_tier > 0) {
    if (auto st = client.Heartbeat(ctx, *id, "idle", *max_tier, session); !st)
      return FinishOutput(base::Fail("report max-tier: %w", st.error()));
  }
  return FinishOutput();
}

base::Status CmdSessionHeartbeat(const base::Context& ctx,
                                 apiclient::Client& client, const Args&) {
  Config cfg = LoadConfig();
  if (cfg.worker.empty()) return base::Unexpected(cfg.MissingSessionError());
  if (auto st = client.Heartbeat(ctx, cfg.worker, "idle", std::nullopt, cfg.worker_name); !st) {
    return st;
  }
  Out() << "ok\n";
  return FinishOutput();
}

base::Status CmdSessions(const base::Context& ctx, apiclient::Client& client,
                         const Args&) {
  // The client's error already names the call ("list workers: ...").
  auto workers = client.ListWorkers(ctx);
  if (!workers) return base::Unexpected(workers.error());
  base::TabWriter tw(&Out());
  tw.Write("NAME\tROLE\tHOST\tSTATUS\tLAST-SEEN\tMAX-TIER\tCAPS\n");
  auto meta = [](const record::Worker& w, const char* key) -> std::string {
    auto it = w.metadata.find(key);
    return it == w.metadata.end() ? "" : CleanCell(it->second);
  };
  for (const record::Worker& w : *workers) {
    tw.Printf("%s\t%s\t%s\t%s\t%s\t%s\t%s\n", CleanCell(w.name),
              meta(w, "role"), meta(w, "host"), CleanCell(w.status),
              ago(w.last_heartbeat),
              w.max_tier > 0 ? std::to_string(w.max_tier) : "-",
              CleanCell(base::Join(w.capabilities, ",")));
  }
  tw.Flush();
  return FinishOutput();
}

}  // namespace kelvo::cli
