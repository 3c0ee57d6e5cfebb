// Serving stored content with the standard HTTP file semantics: Content-Length,
// Last-Modified, conditional requests on the modification time
// (If-Modified-Since answers 304, If-Unmodified-Since 412) and byte ranges
// (one range answers 206 with Content-Range; a range beyond the end 416; a
// request for several ranges gets the whole content with 200). HEAD gets
// the headers alone. The content is read in pieces, never held whole.
//
// Thread-safe as long as each call has its own ContentSource.
#ifndef KELVO_NET_FILE_RESPONSE_H_
#define KELVO_NET_FILE_RESPONSE_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/response.h"
#include "net/server_request.h"

namespace kelvo::net {

// Bytes to serve, read by position.
class ContentSource {
 public:
  virtual ~ContentSource() = default;
  virtual int64_t size() const = 0;
  // Reads up to `n` bytes at `offset`; 0 only past the end.
  virtual base::Result<size_t> ReadAt(int64_t offset, char* buf, size_t n) = 0;
};

// An open file; the descriptor stays the caller's.
class FileContent final : public ContentSource {
 public:
  FileContent(int fd, int64_t size) : fd_(fd), size_(size) {}
  int64_t size() const override { return size_; }
  base::Result<size_t> ReadAt(int64_t offset, char* buf, size_t n) override;

 private:
  int fd_;
  int64_t size_;
};

// Bytes in memory; the view must outlive the source.
class StringContent final : public ContentSource {
 public:
  explicit StringContent(std::string_view data) : data_(data) {}
  int64_t size() const override { return static_cast<int64_t>(data_.size()); }
  base::Result<size_t> ReadAt(int64_t offset, char* buf, size_t n) override;

 private:
  std::string_view data_;
};

// Answers `r` with `content`. `name` gives the Content-Type by its
// extension when the handler set none (else the first bytes decide);
// `modtime` is in Unix seconds, and a value <= 0 leaves Last-Modified and
// the conditional checks out.
void ServeContent(ResponseWriter& w, const ServerRequest& r,
                  std::string_view name, int64_t modtime,
                  ContentSource& content);

// Opens `path` and serves it as ServeContent does; a missing file or a
// directory answers 404, an unreadable one 403, other failures 500.
void ServeFile(ResponseWriter& w, const ServerRequest& r,
               const std::string& path);

// The media type for a file name's extension, or "" when unknown.
std::string_view TypeByExtension(std::string_view name);

}  // namespace kelvo::net

#endif  // KELVO_NET_FILE_RESPONSE_H_
