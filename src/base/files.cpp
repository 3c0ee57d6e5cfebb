/*
 * POSIX file helpers that report failures as Error values. ErrnoError turns errno into a
 * lower-case reason wrapped around one of three sentinels, and PathError prefixes it with the
 * operation and path; every other function reports through these two. WriteFileAtomic chains
 * SplitPath, a mkostemp temporary beside the target, WriteAll, fsync, fchmod, rename and FsyncDir.
 * The other functions are short open/write/read or mkdir sequences that close any descriptor they
 * opened before returning.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"

namespace kelvo::base {

const Error ErrNotExist("file does not exist");
const Error ErrExist("file already exists");
const Error ErrPermission("permission denied");

namespace {

struct PathParts {
  std::string dir, base;
};

// Splits "a/b/c" into "a/b" and "c"; a bare name lives in ".".
PathParts SplitPath(const std::string& path) {
  // Trailing slashes are dropped first, keeping a lone "/". So "a/b/" splits into "a" and "b",
  // "/x" into "/" and "x", and "" into "." and "".
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  size_t slash = end == 0 ? std::string::npos : path.rfind('/', end - 1);
  if (slash == std::string::npos) return {std::string("."), path.substr(0, end)};
  return {slash == 0 ? std::string("/") : path.substr(0, slash),
          path.substr(slash + 1, end - slash - 1)};
}

bool IsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  // A write may take fewer bytes than asked. The loop resumes after the written prefix and retries
  // an interrupted call.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected(PathError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Error ErrnoError(int errnum) {
  char buf[256];
  std::string text = ::strerror_r(errnum, buf, sizeof buf);
  // Only the first letter is lowered, turning the C library's capitalised message into the
  // lower-case form used in error texts.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] += 'a' - 'A';
  // The wrapped error keeps the system's text, and Is finds the sentinel as its cause. ENOTEMPTY
  // counts as ErrExist too.
  switch (errnum) {
    case ENOENT:
      return Error::Wrapped(std::move(text), ErrNotExist);
    case EEXIST:
    case ENOTEMPTY:
      return Error::Wrapped(std::move(text), ErrExist);
    case EACCES:
    case EPERM:
      return Error::Wrapped(std::move(text), ErrPermission);
    default:
      return Error(std::move(text));
  }
}

Error PathError(std::string_view op, std::string_view path, int errnum) {
  return Errorf("%s %s: %w", op, path, ErrnoError(errnum));
}

Status FsyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Unexpected(PathError("open", dir, errno));
  int rc = ::fsync(fd);
  // errno is saved before close, which may overwrite it.
  int err = errno;
  ::close(fd);
  // Some file systems cannot sync a directory; there is nothing more to do.
  if (rc != 0 && err != EINVAL && err != ENOTSUP) {
    return Unexpected(PathError("sync", dir, err));
  }
  return Ok();
}

Status WriteFileAtomic(const std::string& path, std::string_view data,
                       mode_t mode) {
  auto [dir, base] = SplitPath(path);
  // The temporary file is a dot-file in the same directory, ending in the six X's that mkostemp
  // replaces: "/etc/kelvo/x.json" gives "/etc/kelvo/.x.json.tmp-XXXXXX". When dir is "/" the
  // prefix is empty, so the path does not start with "//".
  std::string tmp = (dir == "/" ? "" : dir) + "/." + base + ".tmp-XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) {
    // The error names the template with its X's replaced by "*", as the files test expects.
    return Unexpected(PathError("createtemp",
                                tmp.substr(0, tmp.size() - 6) + "*", errno));
  }
  // Cleanup for every later failure: it closes the descriptor if it is still open and removes the
  // temporary file, so the target is untouched.
  auto fail = [&](Error err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return Unexpected(std::move(err));
  };
  if (auto s = WriteAll(fd, data, tmp); !s) return fail(s.error());
  if (::fsync(fd) != 0) return fail(PathError("sync", tmp, errno));
  // fchmod sets the requested mode exactly, with no umask applied.
  if (::fchmod(fd, mode) != 0) return fail(PathError("chmod", tmp, errno));
  int rc = ::close(fd);
  // fd is cleared before the check so that fail does not close it a second time.
  fd = -1;
  if (rc != 0) return fail(PathError("close", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return fail(Errorf("rename %s %s: %w", tmp, path, ErrnoError(errno)));
  }
  // Once the rename has succeeded, the new file is in place even if the directory sync then fails.
  return FsyncDir(dir);
}

Status WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Unexpected(PathError("open", path, errno));
  Status s = WriteAll(fd, data, path);
  // A close error is reported only when the writes succeeded, so a write error is never masked.
  if (::close(fd) != 0 && s) return Unexpected(PathError("close", path, errno));
  return s;
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Unexpected(PathError("open", path, errno));
  std::string out;
  struct stat st;
  // The size is only a reservation hint. Reading continues to end of file, so a file that grows,
  // or that reports size 0, is still read whole.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[64 * 1024];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Unexpected(PathError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Status MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  // An existing path ends the recursion: a directory succeeds and anything else fails as ENOTDIR.
  // So for "file/sub" the error names "file".
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Unexpected(PathError("mkdir", path, ENOTDIR));
  }
  std::string dir = SplitPath(path).dir;
  // Parents are created before the path itself. "." and "/" are never created.
  if (dir != path && dir != "." && dir != "/") {
    if (auto s = MkdirAll(dir, mode); !s) return s;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Made meanwhile by someone else, or "path/." and the like.
    if (IsDir(path)) return Ok();
    return Unexpected(PathError("mkdir", path, err));
  }
  return Ok();
}

Status MkdirPrivate(const std::string& path) {
  if (auto s = MkdirAll(path, 0700); !s) return s;
  // MkdirAll leaves an existing directory's mode alone, and the umask can narrow a new one, so
  // 0700 is set explicitly.
  if (::chmod(path.c_str(), 0700) != 0) {
    return Unexpected(PathError("chmod", path, errno));
  }
  return Ok();
}

Status CreatePrivateFile(const std::string& path, std::string_view data,
                         bool exclusive) {
  // With exclusive, open fails with EEXIST on an existing file, which ErrnoError wraps in
  // ErrExist. A file that exists is then never unlinked, because fail is defined only after open
  // succeeds.
  int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (exclusive ? O_EXCL : 0);
  int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) return Unexpected(PathError("open", path, errno));
  auto fail = [&](Error err) {
    ::close(fd);
    // A half-written file we created ourselves must not block a retry.
    if (exclusive) ::unlink(path.c_str());
    return Unexpected(std::move(err));
  };
  // This fixes the mode of a file that already existed and undoes any umask narrowing of a new
  // one.
  if (::fchmod(fd, 0600) != 0) return fail(PathError("chmod", path, errno));
  if (auto s = WriteAll(fd, data, path); !s) return fail(s.error());
  if (::fsync(fd) != 0) return fail(PathError("sync", path, errno));
  if (::close(fd) != 0) {
    int err = errno;
    // fail is not used here because the descriptor has already been closed.
    if (exclusive) ::unlink(path.c_str());
    return Unexpected(PathError("close", path, err));
  }
  return Ok();
}

}  // namespace kelvo::base
