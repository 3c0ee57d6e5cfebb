/*
 * Serves a block of bytes as an HTTP response, with date conditions, one byte range and output
 * written in pieces. ServeFile opens and stats a path and hands a FileContent to ServeContent.
 * ServeContent picks the status and headers from the request's conditions and Range header. It
 * then copies the chosen span to the writer through ContentSource::ReadAt, 32 KiB at a time.
 * ParseRange turns a Range header into spans clamped to the content; the Content-Type comes from
 * the extension or a sniff of the first bytes.
 */
#include "net/file_response.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "base/format.h"
#include "net/http_date.h"

namespace kelvo::net {
namespace {

struct ByteRange {
  int64_t start;
  int64_t length;
};

// Parses a Range header against a content of `size` bytes. nullopt for a
// malformed header; an empty list when no range overlaps the content.
std::optional<std::vector<ByteRange>> ParseRange(std::string_view spec,
                                                 int64_t size) {
  // Only the bytes unit is accepted, and any other unit counts as malformed.
  if (!spec.starts_with("bytes=")) return std::nullopt;
  spec.remove_prefix(6);
  std::vector<ByteRange> out;
  bool any_overlap = false;
  auto parse_num = [](std::string_view s) -> std::optional<int64_t> {
    // At most 18 digits are allowed, so v * 10 cannot overflow int64_t. Longer numbers count as
    // malformed.
    if (s.empty() || s.size() > 18) return std::nullopt;
    int64_t v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    return v;
  };
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
      s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
      s.remove_suffix(1);
    return s;
  };
  while (true) {
    size_t comma = spec.find(',');
    // Empty items, as in "bytes=0-1,,5-", are skipped.
    std::string_view item = trim(spec.substr(0, comma));
    if (!item.empty()) {
      size_t dash = item.find('-');
      if (dash == std::string_view::npos) return std::nullopt;
      std::string_view a = trim(item.substr(0, dash)),
                       b = trim(item.substr(dash + 1));
      ByteRange r{};
      // A suffix range "-N" takes the last N bytes; for example, "-500" on 300 bytes gives {0,
      // 300}. "-0" gives a zero-length range, which does not count as overlap.
      if (a.empty()) {
        auto n = parse_num(b);
        if (!n) return std::nullopt;
        int64_t suffix = std::min(*n, size);
        r = {size - suffix, suffix};
      } else {
        auto start = parse_num(a);
        if (!start) return std::nullopt;
        // A start at or past the end is skipped instead of being treated as malformed.
        if (*start >= size) {
          // Does not overlap; other ranges may.
          if (comma == std::string_view::npos) break;
          spec.remove_prefix(comma + 1);
          continue;
        }
        int64_t end = size - 1;
        if (!b.empty()) {
          auto e = parse_num(b);
          if (!e || *e < *start) return std::nullopt;
          // An end past the last byte is clamped; for example, "100-999" on 300 bytes gives {100,
          // 200}.
          end = std::min(*e, size - 1);
        }
        r = {*start, end - *start + 1};
      }
      if (r.length > 0) any_overlap = true;
      if (r.length > 0 || size == 0) out.push_back(r);
    }
    if (comma == std::string_view::npos) break;
    spec.remove_prefix(comma + 1);
  }
  // Without any overlap the result is an empty list, which ServeContent answers with 416;
  // "bytes=500-" on 300 bytes is one such case.
  if (!any_overlap) out.clear();
  return out;
}

// A 304 carries no body, so headers that would describe one are removed first.
void NotModified(ResponseWriter& w) {
  HeaderMap& h = w.header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  w.WriteHeader(304);
}

void RangeError(ResponseWriter& w, int64_t size, std::string_view text) {
  w.header().Set("Content-Range", "bytes */" + std::to_string(size));
  WriteError(w, 416, text);
}

}  // namespace

// pread leaves the file position alone, so reads at any offset need no seek. An interrupted read
// is retried.
base::Result<size_t> FileContent::ReadAt(int64_t offset, char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::pread(fd_, buf, n, offset);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return base::Fail("read: %s", std::strerror(errno));
  }
}

base::Result<size_t> StringContent::ReadAt(int64_t offset, char* buf,
                                           size_t n) {
  // Offsets outside the data read 0 bytes instead of failing.
  if (offset < 0 || offset >= size()) return 0;
  size_t got = std::min(n, data_.size() - static_cast<size_t>(offset));
  std::memcpy(buf, data_.data() + offset, got);
  return got;
}

// Only the text after the last dot counts; for example, "a.tar.gz" gives application/gzip. A slash
// after that dot, as in "dir.d/file", means there is no extension.
std::string_view TypeByExtension(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos ||
      name.find('/', dot) != std::string_view::npos)
    return "";
  std::string_view ext = name.substr(dot);
  struct Entry {
    std::string_view ext, type;
  };
  static constexpr Entry kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".pdf", "application/pdf"},
      {".wasm", "application/wasm"},
      {".gz", "application/gzip"},
  };
  for (const auto& e : kTypes) {
    if (EqualFold(e.ext, ext)) return e.type;
  }
  return "";
}

void ServeContent(ResponseWriter& w, const ServerRequest& r,
                  std::string_view name, int64_t modtime,
                  ContentSource& content) {
  const int64_t size = content.size();
  const bool get_or_head = r.method() == "GET" || r.method() == "HEAD";
  const bool dated = modtime > 0;

  // If-Unmodified-Since is checked first, so a failing one gives 412 before any other header is
  // decided.
  if (dated) {
    if (auto ius = ParseHTTPDate(r.Header("If-Unmodified-Since"));
        ius && modtime > *ius) {
      w.WriteHeader(412);
      return;
    }
    // When If-None-Match is present, the If-Modified-Since date check is skipped. The check also
    // applies only to GET and HEAD.
    if (get_or_head && !r.headers().Has("If-None-Match")) {
      if (auto ims = ParseHTTPDate(r.Header("If-Modified-Since"));
          ims && modtime <= *ims) {
        w.header().Set("Last-Modified", FormatHTTPDate(modtime));
        NotModified(w);
        return;
      }
    }
  }

  HeaderMap& h = w.header();
  // A Content-Type the handler already set wins. Otherwise the extension decides, and failing
  // that, up to the first 512 bytes.
  if (!h.Has("Content-Type")) {
    std::string_view type = TypeByExtension(name);
    if (type.empty()) {
      char head[512];
      auto got = content.ReadAt(0, head, std::min<int64_t>(size, sizeof head));
      // A failed read here ends the response with 500, before any header has been sent.
      if (!got) {
        WriteError(w, 500, "seeker can't seek");
        return;
      }
      type = DetectContentType(std::string_view(head, *got));
    }
    h.Set("Content-Type", type);
  }
  if (dated) h.Set("Last-Modified", FormatHTTPDate(modtime));
  h.Set("Accept-Ranges", "bytes");

  int status = 200;
  int64_t start = 0, length = size;
  std::string_view range = r.Header("Range");
  // Ranges apply only to GET and HEAD, so other methods get the whole content.
  if (!range.empty() && get_or_head) {
    // If-Range names the version the client holds; a range of another
    // version would mix two files.
    std::string_view if_range = r.Header("If-Range");
    bool use_range = if_range.empty();
    // Only a date equal to modtime allows the range. Any other If-Range value, or any If-Range
    // without a modtime, means the whole content with 200.
    if (!use_range && dated) {
      auto t = ParseHTTPDate(if_range);
      use_range = t && *t == modtime;
    }
    if (use_range) {
      auto ranges = ParseRange(range, size);
      if (!ranges) {
        RangeError(w, size, "invalid range");
        return;
      }
      if (ranges->empty()) {
        RangeError(w, size, "invalid range: failed to overlap");
        return;
      }
      // Several overlapping ranges fall through, so the answer is 200 with the whole content.
      if (ranges->size() == 1) {
        const ByteRange& br = ranges->front();
        start = br.start;
        length = br.length;
        status = 206;
        // For example, {100, 200} of 300 bytes gives "bytes 100-299/300".
        h.Set("Content-Range", "bytes " + std::to_string(start) + "-" +
                                   std::to_string(start + length - 1) + "/" +
                                   std::to_string(size));
      }
    }
  }
  // Content-Length is the span's length, and HEAD gets it too.
  h.Set("Content-Length", std::to_string(length));
  w.WriteHeader(status);
  if (r.method() == "HEAD") return;

  std::vector<char> buf(32 << 10);
  int64_t offset = start, left = length;
  // Each read asks for no more than what is left of the span.
  while (left > 0) {
    auto got = content.ReadAt(offset, buf.data(),
                              static_cast<size_t>(std::min<int64_t>(
                                  left, static_cast<int64_t>(buf.size()))));
    // The headers have already promised the full length, so a failed or empty read can only end
    // the body early.
    if (!got || *got == 0) return;  // a short body; the connection closes
    if (!w.Write(std::string_view(buf.data(), *got))) return;
    offset += static_cast<int64_t>(*got);
    left -= static_cast<int64_t>(*got);
  }
}

// Size and modification time come from fstat on the same descriptor that is read. The descriptor
// is closed on every path once open succeeds.
void ServeFile(ResponseWriter& w, const ServerRequest& r,
               const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT || err == ENOTDIR) {
      NotFound(w);
    } else if (err == EACCES || err == EPERM) {
      WriteError(w, 403, "403 Forbidden");
    } else {
      WriteError(w, 500, "500 Internal Server Error");
    }
    return;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    WriteError(w, 500, "500 Internal Server Error");
    return;
  }
  // A directory is answered like a missing file.
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    NotFound(w);
    return;
  }
  FileContent content(fd, static_cast<int64_t>(st.st_size));
  ServeContent(w, r, path, static_cast<int64_t>(st.st_mtime), content);
  ::close(fd);
}

}  // namespace kelvo::net
