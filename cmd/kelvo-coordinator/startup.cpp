#include "startup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <iostream>
#include <memory>
#include <utility>

#include "api/store_pool.h"
#include "api/tenant.h"
#include "base/files.h"
#include "base/format.h"
#include "base/log.h"
#include "coord/reactor.h"
#include "net/server.h"
#include "forge/connectors.h"
#include "notify/targets.h"
#include "store/secrets.h"
#include "tracker/connectors.h"

namespace kelvo::coordinator {
namespace {

constexpr int64_t kMaxAttempts = 2;
constexpr int64_t kMaxContinuations = 2;
constexpr std::chrono::seconds kReactorPeriod(1);

bool FileExists(const std::string& path) {
  struct stat sb;
  return ::stat(path.c_str(), &sb) == 0;
}

}  // namespace

std::string DirOf(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty() || dir == ".") return std::string(name);
  std::string out(dir);
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string SelfExecutable() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

std::string ResolveServedBinary(std::string_view flag_value,
                                std::string_view self_exe,
                                std::string_view name) {
  if (!flag_value.empty()) return std::string(flag_value);
  if (self_exe.empty()) return "";
  std::string candidate = JoinPath(DirOf(self_exe), name);
  return FileExists(candidate) ? candidate : "";
}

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
  base::Logf(
      "bootstrap admin token %s created; its secret is in %s (read it once, "
      "then delete "
      "the file)",
      token->id, path);
  return base::Ok();
}

base::Result<Coordinator> Prepare(const CoordinatorFlags& flags,
                                  const std::string& self_exe) {
  const base::Context ctx;
  const std::string db_dir = DirOf(flags.db);

  store::StoreOptions options;
  options.shared_syncs = flags.sync_commits;
  auto opened = store::Open(flags.db, nullptr, std::move(options));
  if (!opened) return base::Fail("open store: %v", opened.error());
  std::shared_ptr<store::Store> st = std::move(*opened);

  const std::string blobs =
      flags.blobs.empty() ? JoinPath(db_dir, "blobs") : flags.blobs;
  if (auto ok = st->SetBlobDir(blobs); !ok)
    return base::Fail("blob dir %q: %v", blobs, ok.error());
  base::Logf("file store: %s", blobs);

  const std::string key_path = JoinPath(db_dir, "secret.key");
  auto key = store::LoadOrCreateKey(key_path);
  if (!key) return base::Fail("secret key %q: %v", key_path, key.error());
  st->SetSecretKey(std::move(*key));
  if (auto ok = st->EncryptExistingSecrets(ctx); !ok) {
    return base::Fail("encrypt existing secrets: %v", ok.error());
  }
  base::Logf("secrets-at-rest: encrypted (key %s)", key_path);

  auto backfilled = st->BackfillLegacyDeliveries(ctx);
  if (!backfilled)
    return base::Fail("backfill legacy deliveries: %v", backfilled.error());
  if (*backfilled > 0)
    base::Logf("legacy deliveries: back-filled %d row(s)", *backfilled);

  auto server = api::NewServer(st);
  server->SetMaxAttempts(kMaxAttempts);
  server->SetBackups(JoinPath(db_dir, "backups"), flags.backup_keep);
  server->SetRunnerBinary(
      ResolveServedBinary(flags.runner_bin, self_exe, "kelvo-runner"));
  if (!self_exe.empty()) server->SetUpdateBinary(self_exe);
  server->SetWorkBinary(
      ResolveServedBinary(flags.work_bin, self_exe, "kelvo-work"));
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

  if (flags.auth) {
    if (auto ok = BootstrapAdmin(ctx, *st, db_dir); !ok)
      return base::Unexpected(ok.error());
  } else {
    base::Logf(
        "AUTH DISABLED — endpoints are ungated. Enable --auth before remote "
        "exposure.");
  }
  notify::RegisterTargets();
  forge::RegisterConnectors();
  tracker::RegisterConnectors();
  return Coordinator{std::move(st), std::move(server)};
}

void StartLoops(Coordinator& c, base::TickSourceFactory ticks) {
  c.loops = std::make_unique<base::LoopGroup>(std::move(ticks));
  std::shared_ptr<coord::Reactor> reactor =
      coord::NewReactor(c.store, {"can-execute"}, {"can-execute"}, kMaxAttempts,
                        kMaxContinuations, coord::DefaultReviewChain(), true);
  c.loops->Start(
      "reactor tick", kReactorPeriod, kReactorPeriod,
      [reactor](const base::Context& ctx) { return reactor->Tick(ctx); });
}

int Run(const std::vector<std::string>& args, base::TickSourceFactory ticks) {
  CoordinatorFlags flags;
  base::ParseResult parsed = ParseCoordinatorFlags(args, std::cerr, &flags);
  if (!parsed.ok()) return parsed.exit_code();
  if (auto ok = ValidateMultiTenantFlags(flags); !ok) {
    base::Log(ok.error().text());
    return 1;
  }

  auto coordinator = Prepare(flags, SelfExecutable());
  if (!coordinator) {
    base::Log(coordinator.error().text());
    return 1;
  }

  if (flags.update_now) {
    base::Log(
        "update: the update channel client is not built yet; nothing was "
        "checked");
    return 1;
  }

  StartLoops(*coordinator, std::move(ticks));
  base::Logf("kelvo-coordinator: db=%s addr=%s auth=%v", flags.db, flags.addr,
             flags.auth);
  net::Server http(coordinator->server->Handler());
  base::Status served = http.ListenAndServe(flags.addr);
  coordinator->loops->Stop();
  base::Logf("serve: %v",
             served ? base::Error("server stopped") : served.error());
  return 1;
}

}  // namespace kelvo::coordinator
