#include "selfupdate/selfupdate.h"

#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "base/files.h"
#include "base/format.h"
#include "base/text.h"
#include "version/version.h"

extern char** environ;

namespace kelvo::selfupdate {
namespace {

// One update of this process at a time, from the hash of the running file
// to the re-exec: the periodic loop and an operator's check would
// otherwise share P.new and could run a half-written file.
std::mutex& UpdateMutex() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}

template <typename... Args>
void Logf(const Options& opts, std::string_view format, const Args&... args) {
  if (opts.logf) opts.logf(base::Sprintf(format, args...));
}

base::Error RealExec(const std::string& path,
                     const std::vector<std::string>& argv) {
  // Log lines are written whole and unbuffered; standard output may hold
  // some. Nothing but 0-2 may pass to the new image: the database and its
  // locks, the listener and client sockets belong to this one.
  std::fflush(nullptr);
  ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  ::execve(path.c_str(), cargv.data(), environ);
  return base::PathError("fork/exec", path, errno);
}

}  // namespace

base::Result<bool> CheckOnce(const base::Context& ctx, const Options& opts) {
  if (opts.base_url.empty()) return false;
  std::lock_guard lock(UpdateMutex());
  auto self = SelfSHA256(opts.exe_path);
  if (!self) return base::Unexpected(self.error());
  auto m = FetchManifest(ctx, opts.base_url);
  if (!m) return base::Unexpected(m.error());
  if (m->sha256.empty()) return base::Fail("update: manifest has no sha256");
  const int64_t channel = version::ParseBuildNum(m->version);
  if (channel == 0) {
    Logf(opts,
         "self-update: channel reports no comparable version (%q); skipping",
         m->version);
    return false;
  }
  if (!(channel > opts.local_version || opts.force)) return false;
  if (base::EqualFoldASCII(m->sha256, self->sha256)) return false;
  if (opts.frozen) {
    Logf(opts,
         "self-update: build %d vs running %d (%s) available but WITHHELD — "
         "updates are frozen",
         channel, opts.local_version, m->version);
    return false;
  }
  const std::string url =
      m->url.empty() ? TrimBase(opts.base_url) + "/binary" : m->url;
  if (opts.force && channel <= opts.local_version) {
    Logf(opts,
         "self-update: ⚠ FORCED DOWNGRADE — replacing running build %d with "
         "older/equal build %d (%s) by explicit operator request; sha256 "
         "integrity check still enforced",
         opts.local_version, channel, m->version);
  } else {
    Logf(opts, "self-update: newer build %d > %d (%s); downloading", channel,
         opts.local_version, m->version);
  }
  const std::string& path = self->path;
  const std::string fresh = path + ".new";
  if (auto ok = DownloadVerify(ctx, url, m->sha256, fresh); !ok)
    return base::Unexpected(ok.error());
  if (auto ok = CopyFile(path, path + ".bak"); !ok)
    Logf(opts, "self-update: backup failed (continuing): %v", ok.error());
  if (auto ok = ReplaceFile(fresh, path); !ok) {
    ::unlink(fresh.c_str());
    return base::Fail("update: replace binary: %w", ok.error());
  }
  if (opts.no_exec) {
    Logf(opts,
         "self-update: installed %s; not re-exec'ing (the next invocation runs "
         "it)",
         m->version);
    return true;
  }
  Logf(opts, "self-update: installed %s; re-exec", m->version);
  std::vector<std::string> argv{path};
  if (opts.args.size() > 1)
    argv.insert(argv.end(), opts.args.begin() + 1, opts.args.end());
  base::Error failed = opts.exec ? opts.exec(path, argv) : RealExec(path, argv);
  Logf(opts, "self-update: re-exec failed (%v); exiting for supervisor restart",
       failed);
  if (opts.exit) {
    opts.exit(0);
  } else {
    std::fflush(nullptr);
    ::_exit(0);
  }
  return true;
}

void Run(const base::Context& ctx, const Options& opts,
         const base::TickSourceFactory& ticks) {
  if (opts.base_url.empty() || opts.interval <= base::Duration(0)) return;
  auto source =
      (ticks ? ticks : base::RealTicks())(kFirstCheckDelay, opts.interval);
  base::RunLoop(
      ctx, *source,
      [&opts](const base::Context& pass_ctx) -> base::Status {
        auto applied = CheckOnce(pass_ctx, opts);
        if (!applied && !pass_ctx.Done())
          Logf(opts, "self-update: %v", applied.error());
        return base::Ok();
      },
      "self-update");
}

StatusReport CheckStatus(const base::Context& ctx, const Options& opts) {
  if (opts.base_url.empty()) return {"unconfigured", std::nullopt};
  auto self = SelfSHA256(opts.exe_path);
  if (!self) return {"up-to-date", self.error()};
  auto m = FetchManifest(ctx, opts.base_url);
  if (!m) return {"up-to-date", m.error()};
  if (m->sha256.empty())
    return {"up-to-date", base::Error("update: manifest has no sha256")};
  const int64_t channel = version::ParseBuildNum(m->version);
  if (channel != 0 && (channel > opts.local_version || opts.force) &&
      !base::EqualFoldASCII(m->sha256, self->sha256))
    return {"available", std::nullopt};
  return {"up-to-date", std::nullopt};
}

}  // namespace kelvo::selfupdate
