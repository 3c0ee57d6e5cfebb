/*
 * Implements the blob directory's file I/O. StageBlob streams a ContentReader through one buffer
 * into an exclusively created temporary file, hashing and counting the bytes as it writes, then
 * syncs and closes the file. During staging a TempBlob owns that file, so every early return
 * closes and removes it. On success its path passes to a StagedBlob: Commit renames the file to
 * its digest and syncs the directory, and the destructor removes it if it was never committed.
 * Reading and removal build paths only from names IsBlobName accepts, and BlobReader owns the
 * descriptor OpenBlob returns.
 */
#include "store/blobs.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <utility>

#include "base/crypto.h"
#include "base/files.h"
#include "base/format.h"

namespace kelvo::store {

namespace {

// 65536 bytes: the only buffer an upload uses, whatever its size.
constexpr size_t kCopyBuffer = 64 << 10;

// The temporary file of one upload while it is written: closed and
// removed at destruction unless handed on to a StagedBlob.
class TempBlob {
 public:
  TempBlob(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  // Runs on every return from StageBlob; fd_ is -1 after Close and path_ is empty after Release,
  // so a handed-on file is neither closed twice nor removed.
  ~TempBlob() {
    if (fd_ >= 0) close(fd_);
    if (!path_.empty())
      unlink(path_.c_str());  // failure ignored: nothing else to do
  }
  TempBlob(const TempBlob&) = delete;
  TempBlob& operator=(const TempBlob&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  base::Status Close() {
    // fd_ becomes -1 before the result is checked, so the destructor does not repeat even a failed
    // close.
    int rc = close(std::exchange(fd_, -1));
    if (rc != 0)
      return base::Unexpected(base::PathError("close", path_, errno));
    return base::Ok();
  }
  // Someone else owns the file now; there is nothing left to remove.
  void Release() { path_.clear(); }

 private:
  int fd_;
  std::string path_;
};

base::Result<std::unique_ptr<TempBlob>> CreateTemp(const std::string& dir) {
  auto suffix = base::RandomHexID();
  if (!suffix) return base::Unexpected(suffix.error());
  std::string path =
      (std::filesystem::path(dir) / (".upload-" + *suffix)).string();
  // O_EXCL makes a clash with an existing name fail instead of sharing a file; 0600 keeps the
  // upload owner-only.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return base::Unexpected(base::PathError("open", path, errno));
  return std::make_unique<TempBlob>(fd, std::move(path));
}

}  // namespace

ContentReader StringContentReader(std::string_view data) {
  // The position persists across calls, and each call copies min(n, remaining): 10 bytes read 4 at
  // a time give 4, 4, 2, then 0 to end.
  return [data, pos = size_t{0}](char* buf,
                                 size_t n) mutable -> base::Result<size_t> {
    size_t k = std::min(n, data.size() - pos);
    std::memcpy(buf, data.data() + pos, k);
    pos += k;
    return k;
  };
}

BlobReader::BlobReader(BlobReader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

BlobReader& BlobReader::operator=(BlobReader&& other) noexcept {
  if (this != &other) {
    // Closes the descriptor held so far before taking the other's; the self check keeps a
    // self-move from closing its own.
    Close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

BlobReader::~BlobReader() { Close(); }

void BlobReader::Close() {
  if (fd_ >= 0) close(std::exchange(fd_, -1));
}

base::Result<size_t> BlobReader::Read(char* buf, size_t n) {
  if (fd_ < 0) return base::Fail("read blob: file already closed");
  // A read interrupted by a signal is retried; any other failure is returned.
  for (;;) {
    ssize_t r = read(fd_, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR)
      return base::Fail("read blob: %v", base::ErrnoError(errno));
  }
}

bool IsBlobName(std::string_view sha256) {
  return sha256.size() == 64 &&
         std::all_of(sha256.begin(), sha256.end(), [](char c) {
           // Upper-case digits are refused too, so one content has one name and no separator or
           // dot can reach a path.
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string blobPath(std::string_view dir, std::string_view sha256) {
  return (std::filesystem::path(dir) / sha256).string();
}

StagedBlob::StagedBlob(StagedBlob&& other) noexcept
    : dir_(std::move(other.dir_)),
      tmp_path_(std::exchange(other.tmp_path_, std::string())),
      blob_(std::move(other.blob_)) {}

StagedBlob::~StagedBlob() {
  if (!tmp_path_.empty()) unlink(tmp_path_.c_str());  // failure ignored: nothing else to do
}

base::Status StagedBlob::Commit() {
  const std::string path = blobPath(dir_, blob_.sha256);
  // rename replaces any file of that name in one step; on failure tmp_path_ is kept, so the
  // destructor removes the temporary file.
  if (rename(tmp_path_.c_str(), path.c_str()) != 0) {
    const int err = errno;
    return base::Fail("store blob: %w",
                      base::Errorf("rename %s %s: %w", tmp_path_, path, base::ErrnoError(err)));
  }
  // Cleared as soon as the name moves, so a failed directory sync leaves the destructor nothing to
  // remove.
  tmp_path_.clear();
  if (auto st = base::FsyncDir(dir_); !st) return base::Fail("store blob: %w", st.error());
  return base::Ok();
}

base::Result<StagedBlob> StageBlob(const std::string& dir, const ContentReader& content) {
  auto temp = CreateTemp(dir);
  if (!temp) return base::Fail("temp blob: %w", temp.error());
  // Any return before Release destroys the TempBlob, which closes and removes the file.
  TempBlob& tmp = **temp;

  base::Sha256Stream digest;
  int64_t size = 0;
  std::unique_ptr<char[]> buf(new char[kCopyBuffer]);
  for (;;) {
    auto n = content(buf.get(), kCopyBuffer);
    if (!n) return base::Fail("write blob: %w", n.error());
    if (*n == 0) break;
    // The count is clamped to the buffer size, so a reader that reports more than it was asked for
    // never makes the view run past buf.
    const std::string_view got(buf.get(), std::min(*n, kCopyBuffer));
    if (auto st = base::WriteAll(tmp.fd(), got, tmp.path()); !st) {
      return base::Fail("write blob: %w", st.error());
    }
    digest.Update(got);
    // size counts exactly the bytes written and hashed.
    size += static_cast<int64_t>(got.size());
  }
  // Synced before the rename, so a crash never leaves a blob's name on
  // bytes that did not reach the disk.
  if (fsync(tmp.fd()) != 0) {
    return base::Fail("write blob: %w",
                      base::PathError("sync", tmp.path(), errno));
  }
  // Closed before the hand-off: the staged blob holds only the path, not the descriptor.
  if (auto st = tmp.Close(); !st)
    return base::Fail("write blob: %w", st.error());

  // From here the staged blob owns the temporary file.
  std::string tmp_path = tmp.path();
  // From here the TempBlob's destructor, run on return, neither closes nor removes anything.
  tmp.Release();
  return StagedBlob(dir, std::move(tmp_path), StoredBlob{digest.FinalHex(), size});
}

base::Status RemoveBlob(std::string_view dir, std::string_view sha256) {
  if (!IsBlobName(sha256)) return base::Fail("invalid blob name %q", sha256);
  const std::string path = blobPath(dir, sha256);
  // ENOENT is not an error, so removing a missing blob succeeds.
  if (unlink(path.c_str()) != 0 && errno != ENOENT)
    return base::Unexpected(base::PathError("remove", path, errno));
  return base::Ok();
}

base::Result<BlobReader> OpenBlob(std::string_view dir,
                                  std::string_view sha256) {
  if (!IsBlobName(sha256)) return base::Fail("invalid blob name %q", sha256);
  const std::string path = blobPath(dir, sha256);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Unexpected(base::PathError("open", path, errno));
  // The reader takes the descriptor and closes it when destroyed.
  return BlobReader(fd);
}

}  // namespace kelvo::store
