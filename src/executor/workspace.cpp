/*
 * Confines tool paths to a workspace root in two stages. Confine works on text and realpath: it
 * cleans the path, checks it lexically, then resolves the deepest existing prefix and requires the
 * result to stay under the real root. It returns a WorkspacePath holding that root, the absolute
 * path and the relative path. OpenBeneath and MkdirBeneath then open relative to the root through
 * openat2 with RESOLVE_BENEATH, so a link swapped in after the check fails with EXDEV, which
 * becomes an escape error that IsEscape recognises. If the kernel lacks openat2 they switch, with
 * one log line, to openat with O_NOFOLLOW.
 */
#include "executor/workspace.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "base/log.h"
#include "base/text.h"

namespace kelvo::executor {
namespace {

using base::Fail;

// Lexical cleaning: "." parts removed, ".." folded, separators single, no
// trailing separator; "" becomes ".".
std::string Clean(std::string_view path) {
  bool absolute = !path.empty() && path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  // i runs up to path.size() so the part after the last slash is read; after a trailing slash that
  // part is empty and skipped.
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(i, slash - i);
    i = slash + 1;
    if (part.empty() || part == ".") continue;
    // ".." drops the previous part. With nothing to drop, it is kept on a relative path and
    // discarded on an absolute one: "a/../../x" gives "../x", and "/.." gives "/".
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = absolute ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  // Only a relative path can clean to empty; an absolute one keeps its leading "/".
  return out.empty() ? "." : out;
}

std::string Join(std::string_view a, std::string_view b) {
  return Clean(std::string(a) + "/" + std::string(b));
}

std::string Dir(const std::string& path) {
  size_t slash = path.rfind('/');
  // Dir(".") is "." and Dir("/") is "/", so both return their input, which is what ends Confine's
  // climb.
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The symbolic links of `path` resolved, or the errno of the failure.
base::Result<std::string> EvalSymlinks(const std::string& path, int* err) {
  // realpath needs every part to exist; errno is copied to *err so Confine can tell ENOENT from
  // other failures.
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) {
    *err = errno;
    return base::Unexpected(base::PathError("lstat", path, errno));
  }
  std::string out(real);
  std::free(real);
  return out;
}

std::string Abs(const std::string& path, int* err) {
  // A relative workspace is joined to the current directory; if getcwd fails, "" is returned with
  // *err set.
  if (!path.empty() && path[0] == '/') return Clean(path);
  char buf[PATH_MAX];
  if (getcwd(buf, sizeof buf) == nullptr) {
    *err = errno;
    return "";
  }
  return Join(buf, path);
}

// The path of `path` below `root` ("." for the root); both cleaned and
// `path` within `root`.
std::string RelBelow(const std::string& root, const std::string& path) {
  // For root "/ws" and path "/ws/a/b" this gives "a/b"; root "/" only needs the leading slash
  // removed.
  if (path == root) return ".";
  if (root == "/") return path.substr(1);
  return path.substr(root.size() + 1);
}

// Set once the kernel has answered openat2 with ENOSYS, so later opens go straight to openat and
// the log line appears only once.
std::atomic<bool> logged_no_openat2{false};

// Escape errors carry this marker, so IsEscape does not depend on their message text.
class EscapeDetail : public base::ErrorDetail {};

}  // namespace

bool Within(const std::string& root_in, const std::string& path_in) {
  std::string root = Clean(root_in), path = Clean(path_in);
  if (root == path) return true;
  // Clean never returns an empty string, so indexing [0] is valid.
  bool root_abs = root[0] == '/', path_abs = path[0] == '/';
  if (root_abs != path_abs) return false;
  if (root == "/") return true;
  // A "." root holds every relative path that does not climb out with "..".
  if (root == ".") return path != ".." && !base::HasPrefix(path, "../");
  // The separator is part of the prefix, so "/ab" is not within "/a".
  return base::HasPrefix(path, root + "/");
}

base::Result<WorkspacePath> Confine(const std::string& workspace,
                                    const std::string& p) {
  if (p.empty()) return Fail("path cannot be empty");
  if (p[0] == '/') return Fail("path %q is absolute", p);
  int err = 0;
  std::string abs_root = Abs(workspace, &err);
  if (err != 0) return Fail("resolve root: %w", base::ErrnoError(err));
  std::string real_root = abs_root;
  // If the root cannot be resolved, it is kept as written; the probe below then resolves an
  // ancestor outside it and reports an escape.
  if (auto r = EvalSymlinks(abs_root, &err)) real_root = *r;

  std::string full = Join(real_root, p);
  // "a/../../x" cleans to a path above the root and fails here, before any file system access.
  if (!Within(real_root, full)) return Fail("path %q escapes the workspace", p);

  std::string probe = full;
  std::string resolved;
  // The probe climbs from the full path to its nearest existing ancestor and resolves that. For
  // "link/new/f" the climb stops at link, which resolves outside the workspace. Any error other
  // than ENOENT, such as ENOTDIR below a regular file, stops it at once.
  while (true) {
    err = 0;
    auto r = EvalSymlinks(probe, &err);
    if (r) {
      resolved = *r;
      break;
    }
    if (err != ENOENT) return Fail("evaluate %q: %w", probe, r.error());
    std::string parent = Dir(probe);
    // A probe that is its own parent ends the climb with nothing resolved, which counts as an
    // escape below.
    if (parent == probe) break;
    probe = parent;
  }
  if (resolved.empty() || !Within(real_root, resolved))
    return Fail("path %q escapes the workspace via a symlink", p);
  // full is returned unresolved, so a symlink inside the workspace stays in abs and rel; the opens
  // below resolve it again, under RESOLVE_BENEATH where the kernel provides openat2.
  return WorkspacePath{real_root, full, RelBelow(real_root, full)};
}

base::Result<std::string> ResolvePath(const std::string& root,
                                      const std::string& path) {
  auto p = Confine(root, path);
  if (!p) return base::Unexpected(p.error());
  return p->abs;
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Moving into itself does nothing; otherwise the held descriptor is closed before the other's is
  // taken.
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.Release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) close(fd_);
}

namespace {

// openat2 beneath `dirfd`; -1 with errno on failure.
int OpenAt2(int dirfd, const std::string& rel, int flags, mode_t mode) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  // mode is set only with O_CREAT, since openat2 rejects a nonzero mode without it.
  if (flags & O_CREAT) how.mode = mode;
  // RESOLVE_BENEATH makes any step above dirfd, whether by ".." or by a symlink leading out, fail
  // with EXDEV; magic links such as those in /proc are refused too.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  while (true) {
    long fd = syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // EAGAIN: a rename raced with the lookup; the kernel asks to retry.
    if (errno != EINTR && errno != EAGAIN) return -1;
  }
}

// Opens `rel` beneath the root directory `root`.
int OpenRel(const std::string& root, const std::string& rel, int flags,
            mode_t mode) {
  // O_PATH opens the root only as an anchor for the lookups below.
  int rootfd = open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (rootfd < 0) return -1;
  int fd = -1;
  if (!logged_no_openat2.load()) {
    fd = OpenAt2(rootfd, rel, flags, mode);
    if (fd < 0 && errno == ENOSYS) {
      // exchange lets exactly one thread log, even if several see ENOSYS together.
      if (!logged_no_openat2.exchange(true)) {
        base::Logf(
            "executor: kernel lacks openat2; file tools check paths and "
            "open the last part without following links");
      }
    } else {
      // close may change errno, so the open's errno is saved and restored for the caller.
      int saved = errno;
      close(rootfd);
      errno = saved;
      return fd;
    }
  }
  // O_NOFOLLOW only refuses a symlink as the last part; symlinks earlier in rel are followed as
  // usual.
  fd = openat(rootfd, rel.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  int saved = errno;
  close(rootfd);
  errno = saved;
  return fd;
}

base::Error OpenError(const WorkspacePath& p, std::string_view requested,
                      const char* op, const std::string& abs, int err) {
  // EXDEV is what RESOLVE_BENEATH returns on a way out; the message names the path the model asked
  // for.
  if (err == EXDEV) {
    return base::Errorf("path %q escapes the workspace via a symlink",
                        requested)
        .WithDetail(std::make_shared<EscapeDetail>());
  }
  (void)p;
  return base::PathError(op, abs, err);
}

}  // namespace

base::Result<UniqueFd> OpenBeneath(const WorkspacePath& p,
                                   std::string_view requested, int flags,
                                   mode_t mode, int* errno_out) {
  int fd = OpenRel(p.root, p.rel, flags, mode);
  // errno_out gets the raw errno for callers that need it beyond the error text.
  if (fd < 0 && errno_out != nullptr) *errno_out = errno;
  if (fd < 0)
    return base::Unexpected(OpenError(p, requested, "open", p.abs, errno));
  return UniqueFd(fd);
}

base::Status MkdirBeneath(const WorkspacePath& p, std::string_view requested,
                          const std::string& rel_dir, mode_t mode) {
  // "." is the root itself, which needs no creation.
  if (rel_dir == ".") return base::Ok();
  std::vector<std::string> parts = base::Split(rel_dir, "/");
  std::string parent = ".";
  for (const std::string& part : parts) {
    std::string here = parent == "." ? part : parent + "/" + part;
    std::string abs = Join(p.root, here);
    // Each part is made under a parent opened beneath the root, so a parent swapped for a link out
    // fails to open instead of receiving the new directory.
    int dirfd = OpenRel(p.root, parent, O_PATH | O_DIRECTORY, 0);
    if (dirfd < 0)
      return base::Unexpected(
          OpenError(p, requested, "mkdir", Join(p.root, parent), errno));
    int rc = mkdirat(dirfd, part.c_str(), mode);
    int err = errno;
    close(dirfd);
    // EEXIST is accepted so existing parents are reused; whether they are directories is checked
    // by the next open with O_DIRECTORY.
    if (rc != 0 && err != EEXIST)
      return base::Unexpected(base::PathError("mkdir", abs, err));
    parent = here;
  }
  // The last one must be a directory reached without leaving the root.
  int fd = OpenRel(p.root, parent, O_PATH | O_DIRECTORY, 0);
  if (fd < 0)
    return base::Unexpected(
        OpenError(p, requested, "mkdir", Join(p.root, parent), errno));
  close(fd);
  return base::Ok();
}

bool IsEscape(const base::Error& err) {
  // Recognition goes by the attached EscapeDetail, not by the message.
  return base::As<EscapeDetail>(err) != nullptr;
}

}  // namespace kelvo::executor
