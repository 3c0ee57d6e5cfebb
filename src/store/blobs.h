// The content-addressed blob directory: a flat directory of files, each
// named by the 64 lower-case hexadecimal digits of the SHA-256 of its
// content, so identical content is stored once. An upload streams into a
// temporary file ".upload-<random>" in the same directory, hashed on the
// way, synced, and renamed to its digest's name; a half-written upload
// never carries a blob's name, and a failed one leaves no temporary file.
//
// Plain file I/O, no database: the store calls these without holding its
// connection. Thread-safe: concurrent uploads of the same content each
// write their own temporary file and the last rename wins (same bytes); a
// reader that opened a blob before it was replaced keeps its copy. Staging
// and committing are apart so that the store can order the rename, which
// gives the bytes their blob name, against its removal of unnamed blobs.
#ifndef KELVO_STORE_BLOBS_H_
#define KELVO_STORE_BLOBS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace kelvo::store {

// Where an upload's bytes come from, read front to back: fills up to `n`
// (> 0) bytes of `buf` and returns how many; 0 means the content has
// ended. An error ends the upload. An HTTP body reader fits as is:
//   [&](char* b, size_t n) { return req.body().Read(b, n); }
using ContentReader = std::function<base::Result<size_t>(char* buf, size_t n)>;

// A ContentReader over bytes in memory; the view must outlive the reader.
ContentReader StringContentReader(std::string_view data);

// An open blob for reading, owning its descriptor (closed on destruction).
// Movable; used by one thread.
class BlobReader {
 public:
  BlobReader() = default;
  explicit BlobReader(int fd) : fd_(fd) {}
  BlobReader(BlobReader&& other) noexcept;
  BlobReader& operator=(BlobReader&& other) noexcept;
  ~BlobReader();

  // Reads up to `n` bytes; 0 at the end. Error: "read blob: <reason>".
  base::Result<size_t> Read(char* buf, size_t n);
  // The descriptor, for serving by position; stays owned by the reader.
  int fd() const { return fd_; }
  void Close();

 private:
  int fd_ = -1;
};

// True when `sha256` is exactly 64 lower-case hexadecimal digits: the only
// names a path in the blob directory is ever built from.
bool IsBlobName(std::string_view sha256);

// The directory joined with the digest. The caller checks IsBlobName first.
std::string blobPath(std::string_view dir, std::string_view sha256);

struct StoredBlob {
  std::string sha256;  // lower-case hex digest of the content
  int64_t size = 0;    // bytes copied
};

// An upload whose content is written, synced and hashed under its
// temporary name, not yet a blob: Commit moves it to its digest's name.
// Destroyed uncommitted, it removes the temporary file. Movable; used by
// one thread.
class StagedBlob {
 public:
  StagedBlob(StagedBlob&& other) noexcept;
  StagedBlob& operator=(StagedBlob&&) = delete;
  ~StagedBlob();

  const StoredBlob& blob() const { return blob_; }
  // Renames the file to its blob name (replacing a blob of that name,
  // which holds the same bytes) and syncs the directory. Called once.
  //   store blob: rename <tmp> <blob>: <reason>   (or the directory sync)
  base::Status Commit();

 private:
  friend base::Result<StagedBlob> StageBlob(const std::string& dir, const ContentReader& content);
  StagedBlob(std::string dir, std::string tmp_path, StoredBlob blob)
      : dir_(std::move(dir)), tmp_path_(std::move(tmp_path)), blob_(std::move(blob)) {}

  std::string dir_;
  std::string tmp_path_;  // empty once committed
  StoredBlob blob_;
};

// Streams the whole content into a temporary file of the blob directory
// `dir` (which must exist). Memory use is one buffer, whatever the size.
// Every failure removes the temporary file:
//   temp blob: open <dir>/.upload-<suffix>: <reason>
//   write blob: <reader's error, or the write, sync or close failure>
base::Result<StagedBlob> StageBlob(const std::string& dir, const ContentReader& content);

// Removes the blob named `sha256` from `dir`; a blob that is not there is
// no error. A name that is not a digest is refused before any path is
// built. Errors: "remove <path>: <reason>", "invalid blob name %q".
base::Status RemoveBlob(std::string_view dir, std::string_view sha256);

// Opens the blob named `sha256` in `dir` for reading. A name that is not a
// digest is refused before any path is built. Errors (no prefix):
//   open <path>: no such file or directory
//   invalid blob name "../x"
base::Result<BlobReader> OpenBlob(std::string_view dir,
                                  std::string_view sha256);

}  // namespace kelvo::store

#endif  // KELVO_STORE_BLOBS_H_
