// The file tools: read_file, write_file, edit, list and grep.
#include <dirent.h>
#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>

#include "base/files.h"
#include "base/format.h"
#include "base/gcc12_warnings.h"
#include "base/json.h"
#include "base/text.h"
#include "executor/tools.h"
#include "executor/tools_internal.h"
#include "executor/workspace.h"

namespace kelvo::executor {
namespace {

using base::Fail;
using base::Result;

// Upper bound on the bytes of file content one read_file reply carries.
constexpr size_t kBodyCap = 65536;
// Lines returned by read_file when no positive limit is given.
constexpr int64_t kDefaultLimit = 600;
// Size above which edit refuses a file and grep skips it.
constexpr off_t kLargeFile = 64LL << 20;
// Grep stops collecting after this many matching lines.
constexpr size_t kMaxMatches = 200;

// `err` wrapped as "<what>: %w", except a symlink escape, which stands alone.
base::Error Wrap(std::string_view what, const base::Error& err) {
  if (IsEscape(err)) return err;
  return base::Errorf("%s: %w", what, err);
}

// Decodes the fields of one tool's arguments.
template <typename Fill>
base::Status Decode(std::string_view args, const char* type, Fill fill) {
  // Parses the JSON, lets `fill` pull typed fields through a reader named `type`, and turns any
  // field error the reader recorded into an argument error.
  auto json = DecodeArgs(args);
  if (!json) return base::Unexpected(json.error());
  base::JsonReader reader(*json, type);
  fill(reader);
  return ArgsError(reader.status());
}

// A git worktree's ".git" is the file git follows to its repository; its
// hooks and config run code when the runner's own git runs.
bool HasGitPart(const std::string& rel) {
  // Checks every path component, case-insensitively, so ".GIT" or "sub/.Git/config" are refused as
  // well.
  for (const std::string& part : base::Split(rel, "/")) {
    if (base::EqualFoldASCII(part, ".git")) return true;
  }
  return false;
}

// Opens a regular file for reading or writing. O_NONBLOCK keeps a FIFO
// from blocking the open; the type check then refuses it.
Result<UniqueFd> OpenRegular(const WorkspacePath& p, const std::string& path,
                             int flags, mode_t mode, const char* what,
                             struct stat* st) {
  int err = 0;
  // `err` receives the raw errno so an ENXIO from a FIFO can be told apart from other open
  // failures.
  auto fd = OpenBeneath(p, path, flags | O_NONBLOCK, mode, &err);
  if (!fd) {
    // A FIFO without a reader refuses a non-blocking open for writing.
    if (err == ENXIO) return Fail("%s is not a regular file", path);
    return base::Unexpected(Wrap(what, fd.error()));
  }
  // The type is checked on the opened descriptor, so it applies to the file actually opened rather
  // than to a second lookup of the path.
  if (fstat(fd->get(), st) != 0)
    return base::Unexpected(Wrap(what, base::PathError("stat", p.abs, errno)));
  if (!S_ISREG(st->st_mode)) return Fail("%s is not a regular file", path);
  return std::move(*fd);
}

// Reads at most `cap` bytes more than are there: the caller checks size.
Result<std::string> ReadAll(int fd, const std::string& abs) {
  // Reads until end of file, retrying reads interrupted by signals.
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Unexpected(base::PathError("read", abs, errno));
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

std::string ParentOfRel(const std::string& rel) {
  // "dir/sub/f.txt" gives "dir/sub"; a name with no slash gives ".".
  size_t slash = rel.rfind('/');
  return slash == std::string::npos ? "." : rel.substr(0, slash);
}

}  // namespace

Result<std::string> ReadFileTool(const std::string& workspace,
                                 std::string_view args) {
  std::string path;
  int64_t offset = 0, limit = 0;
  if (auto st = Decode(
          args, "readArgs",
          [&](base::JsonReader& r) {
            r.Get("path", &path).Get("offset", &offset).Get("limit", &limit);
          });
      !st) {
    return base::Unexpected(st.error());
  }
  // Confine resolves the path against the workspace and fails on one that leaves it.
  auto p = Confine(workspace, path);
  if (!p) return base::Unexpected(p.error());
  struct stat st;
  auto fd = OpenRegular(*p, path, O_RDONLY, 0, "read file", &st);
  if (!fd) return base::Unexpected(fd.error());

  int64_t start = offset < 1 ? 1 : offset;
  int64_t lim = limit < 1 ? kDefaultLimit : limit;
  // Clamps instead of computing start + lim - 1 when that sum would overflow int64_t.
  int64_t last = start > std::numeric_limits<int64_t>::max() - lim
                     ? std::numeric_limits<int64_t>::max()
                     : start + lim - 1;
  // Streamed: only the lines in range are kept, and of them only a byte
  // more than the cut, so a huge file costs no more memory than a small one.
  std::string body;
  auto keep = [&](const char* data, size_t n) {
    // Keeps the body to at most kBodyCap + 1 bytes; the extra byte is how the check after the loop
    // knows content was cut.
    size_t room = kBodyCap + 1 - std::min(body.size(), kBodyCap + 1);
    body.append(data, std::min(n, room));
  };
  int64_t line = 1;
  char buf[65536];
  while (true) {
    ssize_t n = read(fd->get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return Fail("read file: %w", base::PathError("read", p->abs, errno));
    if (n == 0) break;
    size_t pos = 0, size = static_cast<size_t>(n);
    while (pos < size) {
      const char* nl =
          static_cast<const char*>(std::memchr(buf + pos, '\n', size - pos));
      size_t end = nl ? static_cast<size_t>(nl - buf) : size;
      // A line split across reads is appended piece by piece: without a newline in the buffer the
      // line number stays put and the next read continues it.
      if (line >= start && line <= last) keep(buf + pos, end - pos);
      if (nl == nullptr) break;
      // Newlines are kept only between lines of the range, so the last selected line has none of
      // its own.
      if (line >= start && line < last) keep("\n", 1);
      ++line;
      pos = end + 1;
    }
  }
  // The counter has moved past every newline, so a file ending in "\n" counts its empty tail and
  // an empty file counts one line.
  int64_t total = line;
  // An offset past the end is reported as a normal reply, not an error.
  if (start > total) {
    return base::Sprintf("[file %s has %d lines; offset %d is past the end]",
                         path, total, start);
  }
  int64_t end = std::min(last, total);
  // Cutting to kBodyCap and adding a note tells the model to narrow the range.
  if (body.size() > kBodyCap) {
    body.resize(kBodyCap);
    body += "\n… [truncated at 64 KiB — narrow the range with a smaller limit]";
  }
  std::string out =
      base::Sprintf("[%s lines %d-%d of %d]\n", path, start, end, total) + body;
  // With 1000 lines and the default limit, end is 600, giving "400 more lines below" and
  // offset=601.
  if (end < total) {
    out += base::Sprintf(
        "\n[%d more lines below — call read_file with offset=%d to continue]",
        total - end, end + 1);
  }
  return out;
}

Result<std::string> WriteFileTool(const std::string& workspace,
                                  std::string_view args) {
  std::string path, content;
  if (auto st = Decode(args, "writeArgs",
                       [&](base::JsonReader& r) {
                         r.Get("path", &path).Get("content", &content);
                       });
      !st) {
    return base::Unexpected(st.error());
  }
  auto p = Confine(workspace, path);
  if (!p) return base::Unexpected(p.error());
  // Refuses writes into any .git component, whose hooks and config git would act on.
  if (HasGitPart(p->rel)) return Fail("path %q is inside .git", path);
  // Creates the missing parent directories, still beneath the workspace, before the file is
  // opened.
  if (auto made = MkdirBeneath(*p, path, ParentOfRel(p->rel), 0755); !made)
    return base::Unexpected(Wrap("create dirs", made.error()));
  struct stat st;
  // The file is opened without O_TRUNC and truncated only after OpenRegular has confirmed it is a
  // regular file.
  auto fd = OpenRegular(*p, path, O_WRONLY | O_CREAT, 0644, "write file", &st);
  if (!fd) return base::Unexpected(fd.error());
  if (ftruncate(fd->get(), 0) != 0)
    return Fail("write file: %w", base::PathError("truncate", p->abs, errno));
  if (auto w = base::WriteAll(fd->get(), content, p->abs); !w)
    return Fail("write file: %w", w.error());
  // The byte count reported is the length of the content written.
  return base::Sprintf("wrote %d bytes to %s", content.size(), path);
}

Result<std::string> EditTool(const std::string& workspace,
                             std::string_view args) {
  std::string path, old_text, new_text;
  if (auto st = Decode(
          args, "editArgs",
          [&](base::JsonReader& r) {
            r.Get("path", &path).Get("old", &old_text).Get("new", &new_text);
          });
      !st) {
    return base::Unexpected(st.error());
  }
  auto p = Confine(workspace, path);
  if (!p) return base::Unexpected(p.error());
  if (HasGitPart(p->rel)) return Fail("path %q is inside .git", path);
  std::string content;
  {
    struct stat st;
    auto fd = OpenRegular(*p, path, O_RDONLY, 0, "read file", &st);
    if (!fd) return base::Unexpected(fd.error());
    // The size is checked before reading and again after, since the file can grow between the stat
    // and the read.
    if (st.st_size > kLargeFile)
      return Fail("read file: %s is larger than 64 MiB", path);
    auto data = ReadAll(fd->get(), p->abs);
    if (!data) return Fail("read file: %w", data.error());
    content = std::move(*data);
    if (content.size() > static_cast<size_t>(kLargeFile))
      return Fail("read file: %s is larger than 64 MiB", path);
  }
  size_t count = 0, at = std::string::npos;
  // An empty old string replaces nothing and inserts new_text at position 0, allowed only when
  // that position is unique.
  if (old_text.empty()) {
    // As many empty matches as characters, plus one: only an empty file
    // has exactly one.
    count = 1;
    // Counts characters as UTF-8 lead bytes, skipping continuation bytes: "ab" gives 3 matches,
    // "é" (two bytes) gives 2, an empty file 1.
    for (unsigned char c : content) count += (c & 0xC0) != 0x80 ? 1 : 0;
    at = 0;
  } else {
    // Matches are counted without overlap: "aa" in "aaa" is found once, at 0, because the search
    // resumes at 2.
    for (size_t pos = content.find(old_text); pos != std::string::npos;
         pos = content.find(old_text, pos + old_text.size())) {
      if (count++ == 0) at = pos;
    }
  }
  // Zero or several matches leave the file untouched.
  if (count == 0) return Fail("old string not found in %s", path);
  if (count > 1) return Fail("old string is not unique in %s", path);
  content.replace(at, old_text.size(), new_text);

  struct stat st;
  // Writes back through the same open, truncate and write steps as write_file.
  auto fd = OpenRegular(*p, path, O_WRONLY | O_CREAT, 0644, "write file", &st);
  if (!fd) return base::Unexpected(fd.error());
  if (ftruncate(fd->get(), 0) != 0)
    return Fail("write file: %w", base::PathError("truncate", p->abs, errno));
  if (auto w = base::WriteAll(fd->get(), content, p->abs); !w)
    return Fail("write file: %w", w.error());
  return "edited " + path;
}

Result<std::string> ListTool(const std::string& workspace,
                             std::string_view args) {
  std::string path;
  if (auto st = Decode(args, "listArgs",
                       [&](base::JsonReader& r) { r.Get("path", &path); });
      !st) {
    return base::Unexpected(st.error());
  }
  KELVO_GCC12_STRING_REPLACE_BEGIN  // "." is a literal
  if (path.empty()) path = ".";
  KELVO_GCC12_STRING_REPLACE_END
  auto p = Confine(workspace, path);
  if (!p) return base::Unexpected(p.error());
  auto fd = OpenBeneath(*p, path, O_RDONLY | O_DIRECTORY);
  if (!fd) return base::Unexpected(Wrap("read dir", fd.error()));
  int dirfd = fd->get();
  // fdopendir takes over the descriptor, so it is released from the guard; dirfd stays usable for
  // fstatat while the stream is open.
  DIR* dir = fdopendir(fd->Release());
  if (dir == nullptr) {
    int err = errno;
    // On failure the stream never took the descriptor, so it is closed here.
    close(dirfd);
    return Fail("read dir: %w", base::PathError("fdopendir", p->abs, err));
  }
  std::vector<std::string> names;
  // Cleared so that readdir returning null with errno still 0 means the end, not an error.
  errno = 0;
  while (dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    // When the file system gives no type, fstatat without following links decides, so a link to a
    // directory is listed without a slash.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      is_dir = fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
               S_ISDIR(st.st_mode);
    }
    // Directories get a trailing "/"; an empty directory yields an empty reply.
    names.push_back(is_dir ? name + "/" : name);
  }
  int err = errno;
  closedir(dir);
  if (err != 0)
    return Fail("read dir: %w", base::PathError("readdirent", p->abs, err));
  // Sorted byte-wise so the listing is the same on every run.
  std::sort(names.begin(), names.end());
  return base::Join(names, "\n");
}

namespace {

// One grep over a tree: matches collected until the cap.
class Grep {
 public:
  explicit Grep(const RE2& re) : re_(re) {}

  bool Full() const { return matches_.size() >= kMaxMatches; }
  std::vector<std::string>& matches() { return matches_; }

  // Searches the open regular file `fd`, shown as `rel`.
  void File(int fd, const std::string& rel) {
    struct stat st;
    // Skips anything that is not a regular file or exceeds the size cap at open time.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kLargeFile)
      return;
    // `pending` holds the unfinished line from earlier reads; complete lines are tested and erased
    // from it.
    std::string pending;
    int64_t line = 0;
    char buf[65536];
    while (!Full()) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return;  // unreadable: skipped, matches so far kept
      if (n == 0) break;
      pending.append(buf, static_cast<size_t>(n));
      // Only a line with no newline can push `pending` past the cap; the file is then abandoned,
      // keeping its earlier matches.
      if (pending.size() > static_cast<size_t>(kLargeFile)) return;
      size_t pos = 0;
      for (size_t nl;
           !Full() && (nl = pending.find('\n', pos)) != std::string::npos;
           pos = nl + 1) {
        Test(rel, ++line, std::string_view(pending).substr(pos, nl - pos));
      }
      pending.erase(0, pos);
    }
    // Whatever follows the last newline is tested as one more line, even when it is empty.
    if (!Full()) Test(rel, ++line, pending);
  }

  // Walks the open directory `fd`, shown as `rel`, in lexical order.
  void Walk(int fd, const std::string& rel) {
    // fdopendir takes ownership of what it is given and closedir closes it, so it gets a duplicate
    // and `fd` stays open for fstatat and openat below.
    int own = dup(fd);
    if (own < 0) return;
    DIR* dir = fdopendir(own);
    if (dir == nullptr) {
      close(own);
      return;
    }
    std::vector<std::string> names;
    while (dirent* e = readdir(dir)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(std::move(name));
    }
    closedir(dir);
    // Names are sorted before visiting, so matches come out in a fixed order.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      if (Full()) return;
      std::string child = rel == "." ? name : rel + "/" + name;
      struct stat st;
      if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      // Each step opens one name with O_NOFOLLOW: no link is followed, so
      // the walk stays under the directory it started from.
      if (S_ISDIR(st.st_mode)) {
        // .git directories are never searched.
        if (name == ".git") continue;
        UniqueFd sub(openat(fd, name.c_str(),
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (sub.get() >= 0) Walk(sub.get(), child);
      } else if (S_ISREG(st.st_mode) && st.st_size <= kLargeFile) {
        UniqueFd file(openat(fd, name.c_str(),
                             O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (file.get() >= 0) File(file.get(), child);
      }
    }
  }

 private:
  void Test(const std::string& rel, int64_t line, std::string_view text) {
    // PartialMatch succeeds when the pattern matches anywhere in the line.
    if (RE2::PartialMatch(text, re_))
      matches_.push_back(base::Sprintf("%s:%d: %s", rel, line, text));
  }

  const RE2& re_;
  std::vector<std::string> matches_;
};

}  // namespace

Result<std::string> GrepTool(const std::string& workspace,
                             std::string_view args) {
  std::string pattern, path;
  if (auto st = Decode(args, "grepArgs",
                       [&](base::JsonReader& r) {
                         r.Get("pattern", &pattern).Get("path", &path);
                       });
      !st) {
    return base::Unexpected(st.error());
  }
  KELVO_GCC12_STRING_REPLACE_BEGIN  // "." is a literal
  if (path.empty()) path = ".";
  KELVO_GCC12_STRING_REPLACE_END
  auto p = Confine(workspace, path);
  if (!p) return base::Unexpected(p.error());
  RE2::Options options;
  // Pattern errors are returned to the caller instead of being logged by RE2.
  options.set_log_errors(false);
  RE2 re(pattern, options);
  if (!re.ok()) return Fail("invalid pattern: %w", base::Error(re.error()));

  Grep grep(re);
  // The start is looked at, not followed: a link there is not searched.
  auto start = OpenBeneath(*p, path, O_PATH | O_NOFOLLOW);
  if (!start) {
    if (IsEscape(start.error())) return base::Unexpected(start.error());
  } else {
    struct stat st;
    // With no slash, rfind gives npos and npos + 1 wraps to 0, so the whole rel is the base name.
    std::string base_name = p->rel.substr(p->rel.rfind('/') + 1);
    if (fstat(start->get(), &st) == 0) {
      // A start named .git is not walked, matching the rule inside Walk.
      if (S_ISDIR(st.st_mode) && base_name != ".git") {
        auto dir = OpenBeneath(*p, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        if (dir) grep.Walk(dir->get(), p->rel);
      } else if (S_ISREG(st.st_mode)) {
        auto file = OpenBeneath(*p, path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
        if (file) grep.File(file->get(), p->rel);
      }
    }
  }
  // A search with no matches says so instead of returning an empty string.
  if (grep.matches().empty()) return std::string("no matches");
  return base::Join(grep.matches(), "\n");
}

}  // namespace kelvo::executor
