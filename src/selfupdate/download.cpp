/*
 * Downloads a file over HTTP into dest while hashing it with SHA-256, and keeps it only if the hex
 * digest matches want ignoring case; it is then made mode 0755, synced and closed, and every
 * failure unlinks whatever was written. The file is created on the first body chunk, or after the
 * response for an empty body, by unlinking dest and opening it exclusively without following
 * links. The same file also holds the package's process-wide HTTP client, a rename that syncs the
 * target's directory, lookup and hashing of the running executable, and a plain file copy.
 */
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "base/crypto.h"
#include "base/files.h"
#include "base/format.h"
#include "base/text.h"
#include "net/client.h"
#include "selfupdate/client.h"
#include "selfupdate/selfupdate.h"

namespace kelvo::selfupdate {
namespace {

// Bounds the whole download, through the context made from it.
constexpr std::chrono::minutes kDownloadTimeout(5);

// Closes the descriptor unless released.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes the descriptor already held before taking the new one.
  void Reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Hands ownership to the caller, so the destructor no longer closes it.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// For example "a/b" gives "a", "/b" gives "/" and "b" gives ".".
std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

const net::Client& Client() {
  // Allocated once and never deleted, so it is never destroyed during program exit; the local
  // static is initialised once even with concurrent callers.
  static const net::Client* client = new net::Client();
  return *client;
}

base::Status DownloadVerifyWithAuth(const base::Context& parent,
                                    const std::string& url,
                                    std::string_view want,
                                    const std::string& dest,
                                    std::string_view token) {
  // The form of the url used in the request's shown_url and in every message.
  const std::string shown = RedactURL(url);
  auto [ctx, cancel] = base::WithTimeout(parent, kDownloadTimeout);
  net::Request req("GET", url);
  req.shown_url = shown;
  if (!token.empty())
    req.headers.push_back({"Authorization", "Bearer " + std::string(token)});
  net::Options opts;
  opts.timeout = base::Duration(0);
  // A bearer token must not travel to another host a redirect names.
  opts.redirects =
      token.empty() ? net::Redirects::kFollow : net::Redirects::kSameOrigin;

  // A leftover of an earlier attempt (or a link planted in its place) is
  // removed, and the file is created afresh, so the download never writes
  // through a link into some other file.
  Fd file;
  base::Sha256Stream hash;
  auto create = [&]() -> base::Status {
    // A missing dest is fine; any other unlink failure stops the download.
    if (::unlink(dest.c_str()) != 0 && errno != ENOENT)
      return base::Unexpected(base::PathError("remove", dest, errno));
    int fd = ::open(dest.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return base::Unexpected(base::PathError("open", dest, errno));
    file.Reset(fd);
    return base::Ok();
  };
  auto remove = [&]() {
    // Closed through release so that Fd does not close the same descriptor again.
    if (file.get() >= 0) ::close(file.release());
    ::unlink(dest.c_str());
  };
  bool created = false;
  // The callback runs once per body chunk; a failed create or write returns its error from the
  // callback.
  auto resp = Client().Stream(ctx, req, opts,
                              [&](std::string_view chunk) -> base::Status {
                                if (!created) {
                                  if (auto ok = create(); !ok) return ok;
                                  created = true;
                                }
                                hash.Update(chunk);
                                return base::WriteAll(file.get(), chunk, dest);
                              });
  if (!resp) {
    if (created) remove();
    return base::Fail("download verify from %s: %w", shown, resp.error());
  }
  if (resp->status != 200) {
    if (created) remove();
    return base::Fail("download verify from %s: status %d", shown,
                      resp->status);
  }
  // An empty body still leaves a file at dest, checked against the digest of empty input.
  if (!created) {  // an empty body
    if (auto ok = create(); !ok)
      return base::Fail("download verify from %s: %w", shown, ok.error());
  }
  const std::string got = hash.FinalHex();
  // Compared without regard to case, so a digest given in upper-case hex still matches.
  if (!base::EqualFoldASCII(got, want)) {
    remove();
    return base::Fail("checksum mismatch for %s: got %s want %s", shown, got,
                      want);
  }
  // Made executable only after the checksum matched.
  if (::fchmod(file.get(), 0755) != 0) {
    base::Error err = base::PathError("chmod", dest, errno);
    remove();
    return base::Fail("download verify from %s: %w", shown, err);
  }
  if (::fsync(file.get()) != 0) {
    base::Error err = base::PathError("sync", dest, errno);
    remove();
    return base::Fail("download verify from %s: %w", shown, err);
  }
  // An EINTR from close is not treated as a failure; on any other error the descriptor is already
  // released, so only the name is unlinked.
  if (::close(file.release()) != 0 && errno != EINTR) {
    base::Error err = base::PathError("close", dest, errno);
    ::unlink(dest.c_str());
    return base::Fail("download verify from %s: %w", shown, err);
  }
  return base::Ok();
}

base::Status DownloadVerify(const base::Context& ctx, const std::string& url,
                            std::string_view want, const std::string& dest) {
  return DownloadVerifyWithAuth(ctx, url, want, dest, "");
}

base::Status ReplaceFile(const std::string& from, const std::string& to) {
  // The download was synced before it was closed; the rename is made
  // durable by syncing the directory that holds both names.
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return base::Unexpected(
        base::Errorf("rename %s %s: %w", from, to, base::ErrnoError(errno)));
  }
  // The new name is in place; a failed directory sync only weakens the
  // guarantee against a power cut, so it does not undo the update.
  (void)base::FsyncDir(DirOf(to));
  return base::Ok();
}

std::string ExecutablePath() {
  char buf[PATH_MAX];
  // readlink does not add a terminator, so the string is built from the returned length n.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  // An empty path means the lookup failed; SelfSHA256 turns it into an error.
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

base::Result<SelfDigest> SelfSHA256(const std::string& exe_path) {
  // An empty exe_path means hashing the running executable.
  std::string path = exe_path.empty() ? ExecutablePath() : exe_path;
  if (path.empty())
    return base::Fail("self sha256: %w",
                      base::Error("cannot find executable path"));
  auto sum = base::Sha256File(path);
  if (!sum) return base::Fail("self sha256: %w", sum.error());
  return SelfDigest{*sum, path};
}

base::Status CopyFile(const std::string& src, const std::string& dst) {
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0)
    return base::Unexpected(base::PathError("open", src, errno));
  // O_TRUNC overwrites an existing dst; the 0755 mode applies only when the file is created.
  Fd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755));
  if (out.get() < 0)
    return base::Unexpected(base::PathError("open", dst, errno));
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Unexpected(base::PathError("read", src, errno));
    }
    // A read of 0 is end of file.
    if (n == 0) break;
    if (auto ok = base::WriteAll(out.get(),
                           std::string_view(buf, static_cast<size_t>(n)), dst);
        !ok)
      return ok;
  }
  // The output is closed explicitly so a close error is reported; the input is closed by its Fd on
  // return.
  if (::close(out.release()) != 0)
    return base::Unexpected(base::PathError("close", dst, errno));
  return base::Ok();
}

}  // namespace kelvo::selfupdate
