// The update-channel client: every program keeps itself current from a
// channel, a base address B that publishes a manifest at B + "/manifest"
// ({"version":..., "sha256":..., "url":...}) and a binary at the manifest's
// url, else at B + "/binary".
//
// CheckOnce fetches the manifest, installs only a build newer than the
// local one (any build with a build number when forced) whose SHA-256
// differs from the running file's, downloads it beside the running file
// (P + ".new"), keeps it only when its digest matches, copies the old file
// to P + ".bak", renames the new one over P and, unless told not to,
// re-executes P with the arguments the process started with.
//
//   selfupdate::Options opts;
//   opts.base_url = flags.update_url;
//   opts.local_version = version::Num().value_or(0);
//   opts.exe_path = self_exe;     // resolved once, at start
//   opts.args = args;
//   opts.logf = [](std::string_view line) { base::Log(line); };
//   auto applied = selfupdate::CheckOnce(ctx, opts);
//
// Updates of one process are serialised: a process-wide lock is held from
// the hash of the running file to the re-exec, so a second attempt waits
// and then finds itself current.
//
// Thread-safe. Cost per check: one hash of the running file, one manifest
// fetch; an install adds one download, one copy and one rename.
#ifndef KELVO_SELFUPDATE_SELFUPDATE_H_
#define KELVO_SELFUPDATE_SELFUPDATE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/loop.h"

namespace kelvo::selfupdate {

// "update channel not published by this server": the manifest address
// answered 404. Wrapped, never rewritten.
extern const base::Error ErrNotPublished;

// The first check of Run comes this long after its start.
inline constexpr std::chrono::seconds kFirstCheckDelay(30);

struct Manifest {
  std::string version;  // "0.1.0+<build>.<commit>"; only the build is compared
  std::string sha256;   // hex, any letter case; required
  std::string url;      // where the binary is; "" for B + "/binary"
};

// Receives one finished progress line.
using LogFunc = std::function<void(std::string_view line)>;
// Replaces the process image with `path` run with `argv` (argv[0] first)
// and the current environment; returns only on failure, with its error.
using ExecFunc = std::function<base::Error(
    const std::string& path, const std::vector<std::string>& argv)>;
// Ends the process with the status.
using ExitFunc = std::function<void(int status)>;

struct Options {
  // The channel's base address; empty disables every operation.
  std::string base_url;
  // Period of Run; 0 or less disables the loop.
  base::Duration interval{0};
  // The running program's build number.
  int64_t local_version = 0;
  // Progress lines; none are written when empty.
  LogFunc logf;
  // Report availability but never install.
  bool frozen = false;
  // Install the channel's build even when it is not newer (the digest must
  // still differ and match).
  bool force = false;
  // After installing, do not re-execute.
  bool no_exec = false;

  // The running program's path, resolved once at start: after an outside
  // replacement /proc/self/exe no longer names the file. Empty: asked of
  // the system at each check.
  std::string exe_path;
  // The arguments the process started with, args[0] the program name; the
  // re-exec passes exe_path followed by args[1...].
  std::vector<std::string> args;
  // Empty: flush standard output, mark every descriptor above 2
  // close-on-exec and execve.
  ExecFunc exec;
  // Empty: _exit.
  ExitFunc exit;
};

// One update attempt; true when a build was installed (a re-exec does not
// return). Errors: hashing the running file, fetching the manifest,
// "update: manifest has no sha256", the download's error, and
// "update: replace binary: <cause>".
base::Result<bool> CheckOnce(const base::Context& ctx, const Options& opts);

// CheckOnce 30 s after the start and then every interval, until `ctx`
// ends; errors are logged "self-update: <error>" through opts.logf. Returns
// at once without a base address or with a non-positive interval. `ticks`
// supplies the waits (real tickers when empty).
void Run(const base::Context& ctx, const Options& opts,
         const base::TickSourceFactory& ticks = {});

struct StatusReport {
  std::string status;  // "unconfigured", "available", "up-to-date"
  std::optional<base::Error> error;  // why "up-to-date" is only a guess
};
// Whether an update is available, without downloading; ignores `frozen`.
// A failed hash or manifest fetch, or a manifest without sha256, reports
// "up-to-date" with the error.
StatusReport CheckStatus(const base::Context& ctx, const Options& opts);

// GET <base>/manifest (20 s for the whole exchange, no credentials). A
// 404 wraps ErrNotPublished. Errors: "fetch manifest from <url>: ...".
base::Result<Manifest> FetchManifest(const base::Context& ctx,
                                     std::string_view base_url);

// Downloads `url` into `dest` while hashing it, within 5 minutes. A
// leftover `dest` is removed and the file created afresh (never through a
// link); it is kept, synced and made executable (0755) only when its
// SHA-256 equals `want` (letter case ignored), and removed otherwise.
// With a token, "Authorization: Bearer <token>" is sent and redirects are
// followed only within the address's origin.
base::Status DownloadVerifyWithAuth(const base::Context& ctx,
                                    const std::string& url,
                                    std::string_view want,
                                    const std::string& dest,
                                    std::string_view token);
base::Status DownloadVerify(const base::Context& ctx, const std::string& url,
                            std::string_view want, const std::string& dest);

// Renames `from` over `to` after syncing `from`, then syncs the directory,
// so a power cut leaves either the old or the whole new file.
base::Status ReplaceFile(const std::string& from, const std::string& to);

// The running program's path as /proc/self/exe gives it; "" when the
// system reports none.
std::string ExecutablePath();

struct SelfDigest {
  std::string sha256;  // lower-case hex
  std::string path;
};
// The digest of `exe_path`, or of the running program's file when it is
// empty. Errors: "self sha256: <cause>".
base::Result<SelfDigest> SelfSHA256(const std::string& exe_path = "");

// The address as shown in messages: user information becomes "REDACTED";
// an address that does not parse is "REDACTED" whole.
std::string RedactURL(std::string_view url);

// Copies `src` over `dst` (created 0755 or truncated); the error of
// closing `dst` is returned. A failure may leave a partial `dst`.
base::Status CopyFile(const std::string& src, const std::string& dst);

// The channel's base address without trailing "/".
std::string TrimBase(std::string_view base_url);

}  // namespace kelvo::selfupdate

#endif  // KELVO_SELFUPDATE_SELFUPDATE_H_
