/*
 * Implements `kelvo file`: CmdFile dispatches on the first word to fileAdd, fileGet or fileLs and
 * passes them the remaining words. fileAdd finds the path and hands it to uploadOrRefFile, which
 * stats it, picks the stored name and the optional fast-path source, then uploads it. fileGet
 * fetches the metadata first, refuses direct files, opens the destination, and only then streams
 * the download into an OutFile, which closes the descriptor on every way out. fileLs prints the
 * files of one task as a table. pathBase both names uploads and picks the default download name.
 */
#include "cli/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/files.h"
#include "base/format.h"
#include "base/host.h"
#include "base/tabwriter.h"
#include "base/text.h"
#include "cli/common.h"

namespace kelvo::cli {
namespace {

// These texts are returned verbatim through "%s", so the tests match them word for word.
constexpr std::string_view kFileUsage = "usage: kelvo file <add|get|ls> ...";
constexpr std::string_view kAddUsage =
    "usage: kelvo file add <path> [--task id] [--name dest] [--kind "
    "input|training] [--fast]";
constexpr std::string_view kGetUsage = "usage: kelvo file get <id> [dest]";
constexpr std::string_view kLsUsage = "usage: kelvo file ls --task <id>";

// "<host>:<absolute path>", "" when the absolute path cannot be formed; a
// host name that cannot be read leaves the part before ":" empty.
std::string fastSource(const std::string& path) {
  // The error_code overload reports failure in ec instead of throwing, which turns it into an
  // empty source.
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) return "";
  auto host = base::Hostname();
  // lexically_normal resolves "." and ".." as text, without looking at the disk: "./sub/../a.bin"
  // becomes "<cwd>/a.bin".
  return (host ? *host : std::string()) + ":" + abs.lexically_normal().string();
}

// An open destination file that is closed on every way out.
class OutFile {
 public:
  // Takes ownership of fd, which must already be open.
  OutFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~OutFile() {
    // Skipped after Close(), which sets fd_ to -1, so the descriptor is never closed twice.
    if (fd_ >= 0) ::close(fd_);
  }
  OutFile(const OutFile&) = delete;
  OutFile& operator=(const OutFile&) = delete;

  base::Status Write(std::string_view data) {
    while (!data.empty()) {
      // write may store fewer bytes than asked; the loop drops what was written and retries the
      // rest, and retries outright on EINTR.
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Unexpected(base::PathError("write", path_, errno));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return base::Ok();
  }

  // A failed close can mean the bytes never reached the disk, so it fails
  // the command rather than reporting a file that is not there.
  base::Status Close() {
    // fd_ is cleared before closing, so the destructor will not close it again even if close
    // fails.
    int fd = fd_;
    fd_ = -1;
    // EINTR from close is not reported as a failure, and the descriptor is not closed again.
    if (::close(fd) != 0 && errno != EINTR) {
      return base::Unexpected(base::PathError("close", path_, errno));
    }
    return base::Ok();
  }

 private:
  std::string path_;
  int fd_;
};

base::Status fileAdd(const base::Context& ctx, apiclient::Client& client,
                     const Args& args) {
  // A path given before the flags comes back in lead.value, and only the words after it are parsed
  // as flags.
  Leading lead = TakeLeading(args);
  auto fs = NewFlagSet("file add");
  std::string* task = fs->String("task", "", "attach to this task id");
  std::string* name =
      fs->String("name", "", "logical dest name (default: basename)");
  std::string* kind =
      fs->String("kind", "input", "file kind: input|training|output");
  bool* fast = fs->Bool(
      "fast", false,
      "also record the source for a direct rsync fast-path to the endpoint");
  if (auto st = ParseFlags(*fs, lead.rest); !st) return FinishOutput(st);
  std::string path = lead.value;
  // With flags first, the path is the first word the flags leave; any later words are ignored.
  if (path.empty() && fs->NArg() > 0) path = fs->Arg(0);
  if (path.empty()) return base::Fail("%s", kAddUsage);

  // The kind is not checked here: any string, such as "whatever", is sent as given.
  auto file = uploadOrRefFile(ctx, client, path, *name, *kind, *task, *fast);
  if (!file) return base::Unexpected(file.error());
  Out() << base::Sprintf("%s\t%s\t%s\t%d bytes\n", file->id, file->name,
                         file->mode, file->size);
  return FinishOutput();
}

base::Status fileGet(const base::Context& ctx, apiclient::Client& client,
                     const Args& args) {
  // An empty id is refused as well, before any request.
  if (args.empty() || args[0].empty()) return base::Fail("%s", kGetUsage);
  const std::string& id = args[0];
  auto meta = client.GetFileMeta(ctx, id);
  if (!meta) return base::Unexpected(meta.error());
  // A direct file is stored only at its source, so it is refused before any local file is created.
  if (meta->mode == record::kFileModeDirect) {
    return base::Fail("file %s is direct (at %s); fetch it from there", id,
                      meta->src);
  }

  std::string dest = args.size() > 1 ? args[1] : "";
  // O_CLOEXEC keeps the descriptor from leaking into child processes.
  int flags = O_RDWR | O_CREAT | O_CLOEXEC;
  if (dest.empty()) {
    // The uploader chose this name: it may neither climb out of the working
    // directory nor replace, or write through, anything already there.
    dest = pathBase(meta->name);
    // pathBase turns "" into "." and "a/.." into "..", so all of these are refused here.
    if (dest == "." || dest == ".." || dest == "/") {
      return base::Fail(
          "file get: stored name %q has no usable last element; give a "
          "destination",
          meta->name);
    }
    // With O_CREAT, O_EXCL fails on any existing entry, a symlink included even when it dangles,
    // so nothing is replaced or written through.
    flags |= O_EXCL;
  } else {
    // A destination the user named is replaced, not appended to.
    flags |= O_TRUNC;
  }
  // 0666 is further limited by the process umask.
  int fd = ::open(dest.c_str(), flags, 0666);
  if (fd < 0) {
    // EEXIST gets its own message only for the default name, since a named destination has no
    // O_EXCL.
    if (errno == EEXIST && (flags & O_EXCL) != 0) {
      return base::Fail(
          "file get: %s already exists; give a destination to replace it",
          dest);
    }
    return base::Unexpected(base::PathError("open", dest, errno));
  }
  // From here on, every return closes the descriptor through OutFile.
  OutFile out(dest, fd);
  // Each chunk is written as it arrives, and a failed write is returned from the callback.
  auto got = client.DownloadFile(
      ctx, id, [&out](std::string_view chunk) { return out.Write(chunk); });
  // A failed download leaves the created file with whatever bytes were written: a 500 before any
  // body leaves it empty.
  if (!got) return base::Unexpected(got.error());
  // The close result is checked before success is printed.
  if (auto st = out.Close(); !st) return st;
  // The size reported comes from the metadata, not from the bytes counted during the download.
  Out() << base::Sprintf("wrote %s (%d bytes)\n", dest, meta->size);
  return FinishOutput();
}

base::Status fileLs(const base::Context& ctx, apiclient::Client& client,
                    const Args& args) {
  auto fs = NewFlagSet("file ls");
  std::string* task =
      fs->String("task", "", "list files attached to this task id");
  if (auto st = ParseFlags(*fs, args); !st) return FinishOutput(st);
  if (task->empty()) return base::Fail("%s", kLsUsage);
  auto files = client.ListTaskFiles(ctx, *task);
  if (!files) return base::Unexpected(files.error());
  // The header is printed even when the task has no files.
  base::TabWriter tw(&Out());
  tw.Write("ID\tNAME\tKIND\tMODE\tSIZE\n");
  for (const record::File& f : *files) {
    // CleanCell keeps stored tabs, newlines and escape bytes from breaking the table.
    tw.Printf("%s\t%s\t%s\t%s\t%d\n", CleanCell(f.id), CleanCell(f.name),
              CleanCell(f.kind), CleanCell(f.mode), f.size);
  }
  tw.Flush();
  return FinishOutput();
}

}  // namespace

std::string pathBase(std::string_view path) {
  // Trailing slashes are stripped but never the last character, so "///" ends as "/" and is
  // returned as is.
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  if (size_t slash = path.rfind('/'); slash != std::string_view::npos) {
    // "a/b/" becomes "a/b" and then "b"; a path with no slash is returned whole.
    path.remove_prefix(slash + 1);
  }
  return std::string(path);
}

base::Result<record::File> uploadOrRefFile(
    const base::Context& ctx, const apiclient::Client& client,
    const std::string& path, std::string_view name, std::string_view kind,
    std::string_view task_id, bool fast) {
  struct stat st {};
  // stat follows symlinks, so a link to a file is uploaded as that file.
  if (::stat(path.c_str(), &st) != 0) {
    return base::Unexpected(base::PathError("stat", path, errno));
  }
  if (S_ISDIR(st.st_mode)) {
    return base::Fail("%s is a directory (single files only for now)", path);
  }
  // An empty name means the path's last element: "sub/b.txt" is stored as "b.txt".
  std::string stored = name.empty() ? pathBase(path) : std::string(name);
  std::string source = fast ? fastSource(path) : "";
  // The local path is passed on, and the client sends the file's contents; the source is "" unless
  // --fast was given.
  return client.UploadInlineFile(ctx, task_id, stored, kind, path, source);
}

base::Status CmdFile(const base::Context& ctx, apiclient::Client& client,
                     const Args& args) {
  if (args.empty()) return base::Fail("%s", kFileUsage);
  // Only the words after the subcommand are passed on.
  Args rest(args.begin() + 1, args.end());
  if (args[0] == "add") return fileAdd(ctx, client, rest);
  if (args[0] == "get") return fileGet(ctx, client, rest);
  if (args[0] == "ls") return fileLs(ctx, client, rest);
  return base::Fail("unknown file subcommand %q (want add|get|ls)", args[0]);
}

}  // namespace kelvo::cli
