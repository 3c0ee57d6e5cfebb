// File-system helpers with Go's os error texts and durable replacement.
//
// Errors read like Go's *os.PathError, "<op> <path>: <reason>" with the
// reason in lower case ("open /etc/kelvo/x.json: no such file or
// directory"), and wrap ErrNotExist, ErrExist or ErrPermission when the
// operating system's error is of that kind, so callers test Is(err,
// ErrNotExist) the way Go tests errors.Is(err, fs.ErrNotExist).
//
// Thread-safe: no shared state. Concurrent WriteFileAtomic calls on one path
// each leave a complete file (the last rename wins).
#ifndef KELVO_BASE_FILES_H_
#define KELVO_BASE_FILES_H_

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace kelvo::base {

extern const Error ErrNotExist;    // "file does not exist"
extern const Error ErrExist;       // "file already exists"
extern const Error ErrPermission;  // "permission denied"

// The operating system's error `errnum` as an Error with Go's lower-case
// text ("no such file or directory"), wrapping the matching sentinel above
// when there is one.
Error ErrnoError(int errnum);
// "<op> <path>: <reason>" around ErrnoError(errnum).
Error PathError(std::string_view op, std::string_view path, int errnum);

// Replaces `path` with `data` so that readers see either the old or the new
// file, never a part: writes a temporary file in the same directory, syncs
// it, sets exactly `mode` (the umask does not apply), renames it over
// `path` and syncs the directory. On failure the temporary file is removed
// and `path` is left as it was. Cost: two fsyncs.
Status WriteFileAtomic(const std::string& path, std::string_view data,
                       mode_t mode);

// Writes all of `data` to `fd`, through short writes and interrupts;
// `path` names the file in the error.
Status WriteAll(int fd, std::string_view data, const std::string& path);

// Go's os.WriteFile: creates or truncates `path` and writes `data`; a new
// file gets `mode` less the umask. Not atomic.
Status WriteFile(const std::string& path, std::string_view data, mode_t mode);

// The whole contents of `path`.
Result<std::string> ReadFile(const std::string& path);

// Go's os.MkdirAll: creates `path` and missing parents with `mode` (less
// the umask); an existing directory is fine.
Status MkdirAll(const std::string& path, mode_t mode);

// MkdirAll with 0700, then sets exactly 0700 on `path` itself (also when it
// already existed), for directories that hold secrets.
Status MkdirPrivate(const std::string& path);

// Creates `path` with exactly mode 0600 and writes `data`. With `exclusive`
// an existing file is an error wrapping ErrExist (O_EXCL); without it an
// existing file is truncated and set to 0600.
Status CreatePrivateFile(const std::string& path, std::string_view data,
                         bool exclusive = false);

// Flushes the directory entry changes of `dir` (after a create, rename or
// remove inside it) to stable storage.
Status FsyncDir(const std::string& dir);

}  // namespace kelvo::base

#endif  // KELVO_BASE_FILES_H_
