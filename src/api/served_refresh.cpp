/*
 * Brings the binaries a coordinator serves up to the builds published on an update channel.
 * `RefreshServedBinary` handles one file: it compares the file's cached build with the manifest's,
 * then downloads, verifies and swaps the file in. `Server::RefreshServed` runs it once for each of
 * its three binaries. `ServedRefreshLoop` repeats that pass on a ticker.
 */
#include "api/served_refresh.h"

#include <unistd.h>

#include "api/distribution.h"
#include "api/server.h"
#include "base/format.h"
#include "base/log.h"
#include "version/version.h"

namespace kelvo::api {
namespace {

template <typename... Args>
void Logf(const selfupdate::LogFunc& logf, std::string_view format,
          const Args&... args) {
  // An empty logger drops the line, so callers need not supply one.
  if (logf) logf(base::Sprintf(format, args...));
}

}  // namespace

base::Result<bool> RefreshServedBinary(const base::Context& ctx,
                                       Distribution& dist,
                                       const std::string& channel,
                                       const std::string& path,
                                       const std::string& name,
                                       const selfupdate::LogFunc& logf) {
  // The manifest is fetched before the builds are compared, and one without a digest is an error
  // even when no update would follow. A manifest version with no build number parses to 0 and is
  // never installed, even over an unreadable local file, which also counts as 0. Local 3 and
  // published 9 downloads; local 9 and published 9 returns false.
  if (channel.empty() || path.empty()) return false;
  const int64_t local = version::ParseBuildNum(dist.BinaryVersion(path));
  auto m = selfupdate::FetchManifest(ctx, channel);
  if (!m) return base::Unexpected(m.error());
  if (m->sha256.empty()) return base::Fail("manifest has no sha256");
  const int64_t published = version::ParseBuildNum(m->version);
  if (published == 0 || published <= local) return false;
  // Without a URL in the manifest, the binary is fetched from the trimmed channel plus "/binary".
  const std::string url =
      m->url.empty() ? selfupdate::TrimBase(channel) + "/binary" : m->url;
  // The download lands beside the file and is verified against the manifest digest before anything
  // replaces the served file.
  const std::string fresh = path + ".new";
  if (auto ok = selfupdate::DownloadVerify(ctx, url, m->sha256, fresh); !ok)
    return base::Unexpected(ok.error());
  // A failed backup is only logged. A served file that does not exist yet cannot be backed up but
  // is still installed.
  if (auto ok = selfupdate::CopyFile(path, path + ".bak"); !ok)
    Logf(logf, "self-update: %s backup failed (continuing): %v", name,
         ok.error());
  if (auto ok = selfupdate::ReplaceFile(fresh, path); !ok) {
    ::unlink(fresh.c_str());
    return base::Fail("replace %s: %w", name, ok.error());
  }
  Logf(logf, "self-update: refreshed served %s → %s (was build %d)", name,
       m->version, local);
  return true;
}

void Server::RefreshServed(const base::Context& ctx,
                           const std::string& base_url,
                           const selfupdate::LogFunc& logf) const {
  if (base_url.empty()) return;
  const std::string base = selfupdate::TrimBase(base_url);
  struct Row {
    const std::string& path;
    const char* name;
    const char* suffix;
    const char* failure_name;
  };
  const Row rows[] = {
      {runner_bin_, "kelvo-runner", "/runner", "kelvo-runner"},
      {work_bin_, "kelvo-work", "/work", "kelvo-work"},
      {cli_bin_, "kelvo", "/cli", "kelvo CLI"},
  };
  for (const Row& row : rows) {
    auto done = RefreshServedBinary(ctx, distribution(), base + row.suffix,
                                    row.path, row.name, logf);
    if (!done)
      Logf(logf, "self-update: refresh served %s: %v", row.failure_name,
           done.error());
  }
}

base::LoopPass ServedRefreshPass(const Server& server, std::string base_url) {
  // The pass keeps a reference to `server`, which must outlive the loop, and its own copy of the
  // address.
  return [&server, base_url = std::move(base_url)](
             const base::Context& ctx) -> base::Status {
    server.RefreshServed(ctx, base_url,
                         [](std::string_view line) { base::Log(line); });
    return base::Ok();
  };
}

void ServedRefreshLoop(const base::Context& ctx, const std::string& base_url,
                       base::Duration interval, const Server& server,
                       const base::TickSourceFactory& ticks) {
  // Returns before asking `ticks` for a source, so no pass is ever made in these cases.
  if (base_url.empty() || interval <= base::Duration(0)) return;
  auto source =
      (ticks ? ticks : base::RealTicks())(kFirstRefreshDelay, interval);
  base::RunLoop(ctx, *source, ServedRefreshPass(server, base_url),
                "served refresh");
}

}  // namespace kelvo::api
