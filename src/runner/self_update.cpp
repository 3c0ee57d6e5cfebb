// The runner's own update: a headless runner keeps itself at the runner
// build its coordinator serves, and exits for its service manager to
// start the new binary.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "base/files.h"
#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "runner/binary_swap.h"
#include "runner/runner.h"
#include "selfupdate/selfupdate.h"
#include "version/version.h"

namespace kelvo::runner {
namespace {

constexpr base::Duration kFirstCheck = std::chrono::seconds(30);

bool IsHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
               (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// Dotted decimal IPv4 with four parts of at most three digits each.
bool IsLoopbackIPv4(std::string_view host) {
  std::vector<std::string> parts = base::Split(host, ".");
  if (parts.size() != 4) return false;
  for (const auto& p : parts) {
    if (p.empty() || p.size() > 3) return false;
    for (char c : p) {
      if (c < '0' || c > '9') return false;
    }
    if (std::stoi(p) > 255) return false;
  }
  return parts[0] == "127";
}

int64_t LocalBuild(const std::optional<std::string>& text) {
  std::string_view b = text ? std::string_view(*text) : version::Build;
  auto n = base::ParseInt(b, 10, 64);
  return n ? *n : 0;
}

}  // namespace

std::string ResolvedExecutable() { return selfupdate::ExecutablePath(); }

bool IsPlainRemoteHTTP(std::string_view url) {
  if (!base::HasPrefix(base::ToLower(url.substr(0, 7)), "http://")) {
    return false;
  }
  std::string_view rest = url.substr(7);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) {
    rest = rest.substr(at + 1);
  }
  std::string host;
  if (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    host = std::string(rest.substr(1, close == std::string_view::npos
                                          ? std::string_view::npos
                                          : close - 1));
  } else {
    host = std::string(rest.substr(0, rest.find(':')));
  }
  host = base::ToLower(host);
  if (host == "localhost" || host == "::1" || IsLoopbackIPv4(host)) {
    return false;
  }
  return true;
}

void Runner::selfUpdateLoop(const base::Context& ctx) {
  if (cfg_.update_check_interval_sec <= 0) return;
  sleep(ctx, kFirstCheck);
  if (ctx.Err()) return;
  const base::Duration period =
      std::chrono::seconds(cfg_.update_check_interval_sec);
  // The ticker starts after the first wait: checks at 30 s, then 30 s plus
  // one interval, plus two, ...
  auto ticks = pacer_.ticks(period, period);
  checkSelfUpdate(ctx);
  while (ticks->Next(ctx)) {
    checkSelfUpdate(ctx);
    ticks->PassEnded();
  }
}

void Runner::checkSelfUpdate(const base::Context& ctx) {
  const std::string& exe = self_update_.exe_path;
  if (exe.empty()) {
    base::Logf("self-update: locate executable: %v",
               base::Error("the system names no executable for this process"));
    return;
  }
  if (IsPlainRemoteHTTP(client_.base())) {
    base::Logf(
        "self-update: coordinator %s is plain http: the digest and the binary "
        "come through the same unauthenticated channel",
        selfupdate::RedactURL(client_.base()));
  }
  auto info = client_.RunnerVersion(ctx);
  if (!info) {
    base::Logf("self-update: fetch coordinator version: %v", info.error());
    return;
  }
  if (info->sha256.empty()) {
    base::Logf(
        "self-update: refusing update — coordinator advertised no sha256 for "
        "%s",
        info->version);
    return;
  }
  if (!IsHex64(info->sha256)) {
    base::Logf(
        "self-update: refusing update — coordinator advertised a malformed "
        "sha256 %q for %s",
        info->sha256, info->version);
    return;
  }
  const int64_t remote = version::ParseBuildNum(info->version);
  if (remote <= 0) return;
  const int64_t local = LocalBuild(self_update_.local_build);
  if (remote <= local) return;
  // The exit for the restart would drop the reports still kept for a
  // coordinator that did not answer: the finished work would be redone.
  if (const size_t kept = pendingReports(); kept > 0) {
    base::Logf(
        "self-update: newer build %d waits: %d report(s) or ledger row(s) "
        "not yet delivered",
        remote, kept);
    return;
  }
  base::Logf("self-update: newer build %d > %d (%s); updating", remote, local,
             info->version);
  if (auto st = downloadAndInstall(ctx, client_.base() + "/runner/binary", exe,
                                   info->sha256, exe + ".new", client_.token(),
                                   base::TrimSpace(info->version));
      !st) {
    base::Logf("self-update: install failed: %v; keeping current binary",
               st.error());
    return;
  }
  base::Log("self-update: replaced binary; exiting for systemd restart");
  if (self_update_.exit) {
    self_update_.exit(0);
    return;
  }
  // The log writes straight to its descriptor; only stdio buffers remain.
  // _exit, not exit: static destructors must not run while the main loop
  // and the heartbeat still do.
  std::fflush(nullptr);
  ::_exit(0);
}

base::Status Runner::downloadAndInstall(const base::Context& ctx,
                                        const std::string& url,
                                        const std::string& exe_path,
                                        std::string_view sha256,
                                        const std::string& tmp_path,
                                        std::string_view token,
                                        std::string_view want_version) {
  if (auto st =
          selfupdate::DownloadVerifyWithAuth(ctx, url, sha256, tmp_path, token);
      !st) {
    return base::Fail("download/verify: %w", st.error());
  }
  auto fail = [&](base::Error err) {
    ::unlink(tmp_path.c_str());
    return base::Unexpected(std::move(err));
  };

  // A binary for another machine, or a broken build, must not replace the
  // runner: the service manager would restart a program that cannot start.
  auto printed = RunVersion(ctx, tmp_path, self_update_.smoke_timeout);
  if (!printed) {
    return fail(base::Errorf("smoke test: %s --version: %v", tmp_path,
                             printed.error()));
  }
  if (*printed != want_version) {
    return fail(base::Errorf("smoke test: %s --version printed %q, want %q",
                             tmp_path, *printed, want_version));
  }

  // Keep the running file as <exe>.bak (whole, same mode) before the switch.
  if (auto b = KeepBackup(exe_path); !b) {
    return fail(base::Errorf("backup: %w", b.error()));
  }
  if (auto r = selfupdate::ReplaceFile(tmp_path, exe_path); !r) {
    return fail(base::Errorf("replace binary: %w", r.error()));
  }
  return base::Ok();
}

}  // namespace kelvo::runner
