/*
 * Turns parsed flags into a running coordinator. Run parses and validates the flags, checks the
 * installer templates, resolves its own executable, then calls Prepare to open the store, install
 * the secret key, build the server and bootstrap an administrator. It then either performs a
 * one-shot update or starts the background loops and serves HTTP until the listener fails. A
 * Coordinator value carries the store, server, loops and update options between these steps. The
 * order matters: update_opts must be set before StartLoops, which reads it, and StartLoops must
 * run before StartIntegrationLoops, which uses the LoopGroup that StartLoops creates.
 */
#include "startup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <iostream>
#include <memory>
#include <utility>

#include "api/install_routes.h"
#include "api/served_refresh.h"
#include "api/pages.h"
#include "api/store_pool.h"
#include "api/tenant.h"
#include "base/files.h"
#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "coord/brief_poll.h"
#include "coord/notify_sync.h"
#include "coord/reactor.h"
#include "coord/tracker_sync.h"
#include "coord/triage.h"
#include "forge/connectors.h"
#include "net/server.h"
#include "notify/targets.h"
#include "store/secrets.h"
#include "version/version.h"
#include "tracker/connectors.h"

namespace kelvo::coordinator {
namespace {

// Shared by the server's SetMaxAttempts and the reactor, so both enforce the same limit.
constexpr int64_t kMaxAttempts = 2;
constexpr int64_t kMaxContinuations = 2;
// Used as both the first delay and the period, so the reactor's first pass comes one period after
// the start.
constexpr std::chrono::seconds kReactorPeriod(1);
constexpr std::chrono::seconds kTrackerPeriod(60);
constexpr std::chrono::seconds kNotifyPeriod(30);
constexpr std::chrono::seconds kTriagePeriod(30);

// Any successful stat counts, so a directory with the wanted name is also reported as existing.
bool FileExists(const std::string& path) {
  struct stat sb;
  return ::stat(path.c_str(), &sb) == 0;
}

// The self-update check and the refresh of the served binaries, last of
// the loops, only with a channel and a positive interval.
void StartUpdateLoops(Coordinator& c) {
  // update_opts is null when StartLoops runs before Run assigned it; then no update loop starts,
  // just as with an empty channel or a zero or negative interval.
  const selfupdate::Options* opts = c.update_opts.get();
  if (opts == nullptr || opts->base_url.empty() ||
      opts->interval <= base::Duration(0))
    return;
  // The lambda holds its own shared_ptr to the options, so they stay alive as long as the loop's
  // pass. Whether an update was applied is dropped; only an error reaches the loop.
  c.loops->Start(
      "self-update", selfupdate::kFirstCheckDelay, opts->interval,
      [shared = c.update_opts](const base::Context& ctx) -> base::Status {
        auto applied = selfupdate::CheckOnce(ctx, *shared);
        if (!applied) return base::Unexpected(applied.error());
        return base::Ok();
      });
  // The pass is built on a reference to the server. Coordinator declares loops after server, so
  // the loops are destroyed before the server they use.
  c.loops->Start("served refresh", api::kFirstRefreshDelay, opts->interval,
                 api::ServedRefreshPass(*c.server, opts->base_url));
}

}  // namespace

// Examples: "data/kelvo.db" gives "data", "kelvo.db" gives ".", "/kelvo.db" gives "/" because a
// slash at index 0 is the root, and "data/" gives "data".
std::string DirOf(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// "." and "" give the bare name, so a relative --db yields "secret.key" rather than
// "./secret.key". A directory already ending in '/' gets no second slash: ("/", "x") gives "/x".
std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty() || dir == ".") return std::string(name);
  std::string out(dir);
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

// readlink does not terminate the buffer, so the string is built from the returned length; one
// byte is kept in reserve. An error (-1) or an empty result gives "".
std::string SelfExecutable() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

// A non-empty flag value wins unchecked; only the fallback beside the executable must exist.
// Without a known executable there is nothing to look beside.
std::string ResolveServedBinary(std::string_view flag_value,
                                std::string_view self_exe,
                                std::string_view name) {
  if (!flag_value.empty()) return std::string(flag_value);
  if (self_exe.empty()) return "";
  std::string candidate = JoinPath(DirOf(self_exe), name);
  return FileExists(candidate) ? candidate : "";
}

// A count of zero is the only case that creates a token; an error counting stops start-up rather
// than risking a second admin.
base::Status BootstrapAdmin(const base::Context& ctx, store::Store& st,
                            const std::string& db_dir) {
  auto admins = st.CountAdminTokens(ctx);
  if (!admins) return base::Fail("count admin tokens: %v", admins.error());
  if (*admins > 0) return base::Ok();
  auto token = st.CreateToken(ctx, "bootstrap-admin", "admin", "");
  if (!token) return base::Fail("bootstrap admin token: %v", token.error());
  const std::string path = JoinPath(db_dir, kBootstrapTokenFile);
  // Written beside and renamed over any older file, so an existing entry
  // (a link included) is replaced rather than written through.
  if (auto ok = base::WriteFileAtomic(path, token->token + "\n", 0600); !ok) {
    return base::Fail("bootstrap admin token: %v", ok.error());
  }
  // Only the token's id and the file path are logged; token->token goes solely into the file.
  base::Logf(
      "bootstrap admin token %s created; its secret is in %s (read it once, "
      "then delete "
      "the file)",
      token->id, path);
  return base::Ok();
}

// Each step's failure returns at once with a prefixed message, so later steps never run on a
// half-prepared store.
base::Result<Coordinator> Prepare(const CoordinatorFlags& flags,
                                  const std::string& self_exe) {
  const base::Context ctx;
  const std::string db_dir = DirOf(flags.db);

  store::StoreOptions options;
  // --sync-commits selects the store's shared-sync mode; the test reads it back through
  // sharedSyncs().
  options.shared_syncs = flags.sync_commits;
  auto opened = store::Open(flags.db, nullptr, std::move(options));
  if (!opened) return base::Fail("open store: %v", opened.error());
  std::shared_ptr<store::Store> st = std::move(*opened);

  // Without --blobs, blobs go into "blobs" beside the database, for example "data/blobs" for --db
  // data/kelvo.db.
  const std::string blobs =
      flags.blobs.empty() ? JoinPath(db_dir, "blobs") : flags.blobs;
  if (auto ok = st->SetBlobDir(blobs); !ok)
    return base::Fail("blob dir %q: %v", blobs, ok.error());
  base::Logf("file store: %s", blobs);

  // The key file sits in the database directory and is loaded or created there.
  // EncryptExistingSecrets is called only after the key is installed on the store.
  const std::string key_path = JoinPath(db_dir, "secret.key");
  auto key = store::LoadOrCreateKey(key_path);
  if (!key) return base::Fail("secret key %q: %v", key_path, key.error());
  st->SetSecretKey(std::move(*key));
  if (auto ok = st->EncryptExistingSecrets(ctx); !ok) {
    return base::Fail("encrypt existing secrets: %v", ok.error());
  }
  base::Logf("secrets-at-rest: encrypted (key %s)", key_path);

  // The back-filled row count is logged only when positive, so a start with nothing to back-fill
  // stays quiet.
  auto backfilled = st->BackfillLegacyDeliveries(ctx);
  if (!backfilled)
    return base::Fail("backfill legacy deliveries: %v", backfilled.error());
  if (*backfilled > 0)
    base::Logf("legacy deliveries: back-filled %d row(s)", *backfilled);

  // The page templates are parsed here, once: a broken one stops start-up.
  auto pages = api::LoadPages();
  if (!pages) return base::Fail("page templates: %v", pages.error());

  auto server = api::NewServer(st);
  server->SetPages(std::move(*pages));
  // The same kMaxAttempts is handed to the reactor in StartLoops.
  server->SetMaxAttempts(kMaxAttempts);
  server->SetBackups(JoinPath(db_dir, "backups"), flags.backup_keep);
  // Runner and work binaries may resolve to "". The update binary is the coordinator itself and is
  // set only when its path is known.
  server->SetRunnerBinary(
      ResolveServedBinary(flags.runner_bin, self_exe, "kelvo-runner"));
  if (!self_exe.empty()) server->SetUpdateBinary(self_exe);
  server->SetWorkBinary(
      ResolveServedBinary(flags.work_bin, self_exe, "kelvo-work"));
  // An empty result disables CLI distribution. The log names the directory that was searched, or
  // "the coordinator's directory" when the executable is unknown.
  std::string cli = ResolveServedBinary(flags.cli_bin, self_exe, "kelvo");
  if (!cli.empty()) {
    base::Logf("cli distribution: %s", cli);
  } else {
    base::Logf(
        "cli distribution: DISABLED — no --cli-bin and no `kelvo` in %s; "
        "/update/cli "
        "will 404 and seats cannot self-update",
        self_exe.empty() ? std::string("the coordinator's directory")
                         : DirOf(self_exe));
  }
  server->SetCLIBinary(std::move(cli));
  server->SetUpdateURL(flags.update_url);
  server->SetAuth(flags.auth);
  server->SetAllowSignup(flags.allow_signup);
  server->SetPublicStatus(flags.public_status);
  server->SetRateLimit(flags.rate_limit);

  // Only the exact value "multi" selects multi-tenancy; every other value stays single-tenant.
  // Multi mode installs the tenant pool and a resolver on --domain, and marks the host as shared.
  if (flags.tenant == "multi") {
    server->SetTenancy(api::NewMultiPool(flags.tenant_root, flags.sync_commits),
                       api::NewMultiResolver(flags.domain));
    server->SetSharedHost(true);
    base::Logf(
        "tenancy: MULTI (root=%s domain=%s) — executor DISABLED (no customer "
        "code)",
        flags.tenant_root, flags.domain);
  } else {
    base::Logf("tenancy: single (self-hosted)");
  }

  // The bootstrap's error is passed through unchanged, so its own "count admin tokens:" or
  // "bootstrap admin token:" text is what Run logs.
  if (flags.auth) {
    if (auto ok = BootstrapAdmin(ctx, *st, db_dir); !ok)
      return base::Unexpected(ok.error());
  } else {
    base::Logf(
        "AUTH DISABLED — endpoints are ungated. Enable --auth before remote "
        "exposure.");
  }
  // The registries are filled last, after every step that can fail, so a failed Prepare leaves
  // them empty.
  notify::RegisterTargets();
  forge::RegisterConnectors();
  tracker::RegisterConnectors();
  return Coordinator{std::move(st), std::move(server)};
}

bool IsLoopbackHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (base::EqualFoldASCII(host, "localhost") || host == "::1") return true;
  // 127.0.0.0/8, written as four decimal parts: three after "127.".
  if (!host.starts_with("127.")) return false;
  // parts counts the groups after "127.", and digits counts the length of the current group; a dot
  // after an empty group ends the check.
  int parts = 1, digits = 0;
  for (char c : host.substr(4)) {
    if (c == '.') {
      if (digits == 0) return false;
      ++parts;
      digits = 0;
    } else if (c >= '0' && c <= '9' && digits < 3) {
      ++digits;
    } else {
      return false;
    }
  }
  return parts == 3 && digits > 0;
}

std::shared_ptr<const selfupdate::Options> UpdateOptions(
    const CoordinatorFlags& flags, const std::string& self_exe,
    const std::vector<std::string>& args) {
  auto opts = std::make_shared<selfupdate::Options>();
  opts->base_url = flags.update_url;
  opts->interval = flags.update_interval;
  // A build number that is not a number becomes 0.
  opts->local_version = version::Num().value_or(0);
  opts->logf = [](std::string_view line) { base::Log(line); };
  opts->frozen = flags.freeze_updates;
  opts->exe_path = self_exe;
  opts->args = args;
  // The digest travels the same channel as the binary: over plain http to
  // another machine anyone on the path can swap both. Peers serve plain
  // HTTP, so this is a warning, not a refusal.
  constexpr std::string_view kHttp = "http://";
  if (flags.update_url.size() > kHttp.size() &&
      base::EqualFoldASCII(flags.update_url.substr(0, kHttp.size()), kHttp)) {
    std::string_view rest =
        std::string_view(flags.update_url).substr(kHttp.size());
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (size_t at = rest.rfind('@'); at != std::string_view::npos)
      rest = rest.substr(at + 1);
    std::string_view host = rest;
    // A bracketed IPv6 host keeps its brackets for IsLoopbackHost. Without a closing ']', find
    // returns npos, npos+1 wraps to 0 and the host becomes "", which is not loopback, so the
    // warning is logged.
    if (!rest.empty() && rest.front() == '[') {
      host = rest.substr(0, rest.find(']') + 1);
    } else if (size_t colon = rest.rfind(':');
               colon != std::string_view::npos) {
      host = rest.substr(0, colon);
    }
    if (!IsLoopbackHost(host)) {
      // The channel is logged through RedactURL, while the host is shown as parsed.
      base::Logf(
          "WARNING: --update-url %s is plain http to %s. The binary and its "
          "SHA-256 digest travel the same unauthenticated channel, so anyone "
          "on "
          "the network path can replace what this coordinator runs and serves "
          "to the fleet. Use an https channel, or reach the peer through a "
          "loopback address or a tunnel you trust.",
          selfupdate::RedactURL(flags.update_url), host);
    }
  }
  return opts;
}

void StartLoops(Coordinator& c, base::TickSourceFactory ticks) {
  // Creates a new LoopGroup driven by `ticks`, replacing any group already in c.loops.
  c.loops = std::make_unique<base::LoopGroup>(std::move(ticks));
  std::shared_ptr<coord::Reactor> reactor =
      coord::NewReactor(c.store, {"can-execute"}, {"can-execute"}, kMaxAttempts,
                        kMaxContinuations, coord::DefaultReviewChain(), true);
  // The reactor is kept alive by the shared_ptr captured in its pass.
  c.loops->Start(
      "reactor tick", kReactorPeriod, kReactorPeriod,
      [reactor](const base::Context& ctx) { return reactor->Tick(ctx); });
  // The update loops start last, after the reactor.
  StartUpdateLoops(c);
}

std::vector<std::string> StartIntegrationLoops(base::LoopGroup& loops,
                                               std::shared_ptr<store::Store> st,
                                               const CoordinatorFlags& flags) {
  std::vector<std::string> started;
  // The prefix is recorded before its loop starts, so the returned list follows start order. The
  // period also serves as the first delay, which the test checks through ManualTicker.
  auto start = [&loops, &started](std::string prefix, base::Duration period,
                                  base::LoopPass pass) {
    started.push_back(prefix);
    loops.Start(std::move(prefix), period, period, std::move(pass));
  };
  std::shared_ptr<coord::TrackerSync> trackers = coord::NewTrackerSync(st);
  start("tracker sync", kTrackerPeriod,
        [trackers](const base::Context& ctx) { return trackers->Tick(ctx); });
  std::shared_ptr<coord::NotifySync> notifications = coord::NewNotifySync(st);
  start("notify sync", kNotifyPeriod,
        [notifications](const base::Context& ctx) {
          return notifications->Tick(ctx);
        });
  // Feedback triage runs only with a sandbox, and its "enabled" line is logged before its loop
  // starts.
  if (!flags.feedback_sandbox.empty()) {
    std::shared_ptr<coord::FeedbackTriage> triage =
        coord::NewFeedbackTriage(st, flags.feedback_sandbox, {3, 70}, 2);
    triage->LogEnabled();
    start("feedback triage", kTriagePeriod,
          [triage](const base::Context& ctx) { return triage->Tick(ctx); });
  }
  // A zero or negative interval starts no brief poll loop.
  if (flags.brief_poll_interval > base::Duration::zero()) {
    std::shared_ptr<coord::BriefPoll> poll =
        coord::NewBriefPoll(st, flags.brief_poll_dry_run);
    start("brief poll", flags.brief_poll_interval,
          [poll](const base::Context& ctx) { return poll->Tick(ctx); });
  }
  return started;
}

int Run(const std::vector<std::string>& args, base::TickSourceFactory ticks) {
  CoordinatorFlags flags;
  base::ParseResult parsed = ParseCoordinatorFlags(args, std::cerr, &flags);
  // A parse failure returns the parser's own exit code rather than 1.
  if (!parsed.ok()) return parsed.exit_code();
  if (auto ok = ValidateMultiTenantFlags(flags); !ok) {
    base::Log(ok.error().text());
    return 1;
  }

  // The installer templates are part of the program; a broken one stops
  // it before anything is served.
  if (auto ok = api::CheckInstallTemplates(); !ok) {
    base::Log(ok.error().text());
    return 1;
  }

  // Resolved once: after the file is replaced, /proc/self/exe no longer
  // names it.
  const std::string self_exe = SelfExecutable();
  auto coordinator = Prepare(flags, self_exe);
  if (!coordinator) {
    base::Log(coordinator.error().text());
    return 1;
  }
  // update_opts is always built, with an empty base_url without --update-url, but the server
  // receives it only when a channel is given.
  coordinator->update_opts = UpdateOptions(flags, self_exe, args);
  if (!flags.update_url.empty())
    coordinator->server->SetUpdateOptions(coordinator->update_opts);

  // This path never starts loops or serves: it returns 1 if the check fails and 0 after the
  // refresh. Without a channel the check reports "already up to date", as the test expects.
  if (flags.update_now) {
    // An applied update re-executes before this returns; the new build
    // runs this path again, finds itself current and refreshes.
    auto applied =
        selfupdate::CheckOnce(base::Context(), *coordinator->update_opts);
    if (!applied) {
      base::Logf("update: %v", applied.error());
      return 1;
    }
    if (!*applied) base::Log("update: already up to date");
    coordinator->server->RefreshServed(base::Context(), flags.update_url,
                                       coordinator->update_opts->logf);
    return 0;
  }

  StartLoops(*coordinator, std::move(ticks));
  StartIntegrationLoops(*coordinator->loops, coordinator->store, flags);
  base::Logf("kelvo-coordinator: db=%s addr=%s auth=%v", flags.db, flags.addr,
             flags.auth);
  // ListenAndServe blocks for as long as the listener works. Its return stops the loops, and even
  // an OK status is logged as "server stopped", so Run always ends with status 1 here.
  net::Server http(coordinator->server->Handler());
  base::Status served = http.ListenAndServe(flags.addr);
  coordinator->loops->Stop();
  base::Logf("serve: %v",
             served ? base::Error("server stopped") : served.error());
  return 1;
}

}  // namespace kelvo::coordinator
