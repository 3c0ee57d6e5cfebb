// Confinement of model-given paths to the agent's workspace.
//
// ResolvePath checks a requested path by its text and by the symbolic
// links that exist at the time. A link swapped in after that check must
// not lead out either, so the file tools then open, read directories and
// create only through a descriptor of the workspace's real root, with
// openat2(RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS): the kernel refuses any
// step out of the root while it resolves. On a kernel without openat2 the
// last part is opened with O_NOFOLLOW after the check (logged once).
//
// Thread-safe: no shared state beyond the once-only log line.
#ifndef KELVO_EXECUTOR_WORKSPACE_H_
#define KELVO_EXECUTOR_WORKSPACE_H_

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace kelvo::executor {

// The confinement every file tool applies first: the cleaned absolute path
// inside the workspace, or "path cannot be empty", "path %q is absolute",
// "resolve root: %w", "path %q escapes the workspace", "evaluate %q: %w",
// "path %q escapes the workspace via a symlink".
base::Result<std::string> ResolvePath(const std::string& root,
                                      const std::string& path);

// True when the cleaned `path` is `root` or lies below it ("..notes"
// inside the root is within).
bool Within(const std::string& root, const std::string& path);

// A requested path after ResolvePath: the workspace's real root, the
// cleaned absolute path and that path relative to the root ("." for the
// root itself).
struct WorkspacePath {
  std::string root;
  std::string abs;
  std::string rel;
};

base::Result<WorkspacePath> Confine(const std::string& workspace,
                                    const std::string& path);

// Owns one open descriptor.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Opens `p.rel` beneath `p.root` with open(2) `flags` and `mode`. Errors:
// "path %q escapes the workspace via a symlink" (`requested`) when the
// kernel finds the way leads out, else an "open <abs>: <errno text>" error
// (its errno in *errno_out when given).
base::Result<UniqueFd> OpenBeneath(const WorkspacePath& p,
                                   std::string_view requested, int flags,
                                   mode_t mode = 0, int* errno_out = nullptr);

// Creates the missing directories of `rel_dir` beneath the root, each
// with `mode`; errors as OpenBeneath's, or "mkdir <abs>: <errno text>".
base::Status MkdirBeneath(const WorkspacePath& p, std::string_view requested,
                          const std::string& rel_dir, mode_t mode);

// True for the symlink-escape error of OpenBeneath and MkdirBeneath, which
// callers pass on as it is rather than wrap.
bool IsEscape(const base::Error& err);

}  // namespace kelvo::executor

#endif  // KELVO_EXECUTOR_WORKSPACE_H_
