/*
 * Implements the request pieces a handler reads. Body enforces its size limit while pulling bytes
 * from a BodySource. ServerRequest splits the target into path and query, decodes the path, parses
 * the query lazily on first use, and looks up path values and cookies. Body::Reset must be called
 * for each new request: it clears the counters and falls back to an empty source when none is
 * given.
 */
#include "net/server_request.h"

#include <algorithm>

#include "base/format.h"
#include "net/cookie.h"

namespace kelvo::net {

const base::Error ErrRequestBodyTooLarge("http: request body too large");

namespace {

// A body with no bytes: requests without one read as empty.
class EmptySource final : public BodySource {
 public:
  base::Result<size_t> Read(char*, size_t) override { return 0; }
};

bool StartsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() &&
         EqualFold(s.substr(0, prefix.size()), prefix);
}

}  // namespace

// Once the limit has been passed, every later call fails again, so a handler that retries cannot
// read on past it.
base::Result<size_t> Body::Read(char* buf, size_t n) {
  if (exceeded_) return base::Unexpected(ErrRequestBodyTooLarge);
  if (eof_ || n == 0) return 0;
  size_t want = n;
  if (limit_ >= 0) {
    // A declared length over the limit fails before any byte is read. With limit 10 and
    // Content-Length 11, the first Read returns ErrRequestBodyTooLarge without touching the
    // source. Chunked bodies carry -1 here, so they never trip this check and are caught by the
    // count below.
    if (content_length_ > limit_) {
      exceeded_ = true;
      return base::Unexpected(ErrRequestBodyTooLarge);
    }
    // One byte past the limit tells a body that is too long from one that
    // ends exactly at it.
    uint64_t room = static_cast<uint64_t>(limit_ - read_) + 1;
    // With limit 10 and 7 bytes already read, room is 4. If the source returns all 4, read_
    // becomes 11, which is over 10, and the body fails below.
    want = static_cast<size_t>(std::min<uint64_t>(want, room));
  }
  auto got = source_->Read(buf, want);
  if (!got) return got;
  // A zero-byte read from the source marks the end; later calls return 0 without reading again.
  if (*got == 0) {
    eof_ = true;
    return 0;
  }
  read_ += static_cast<int64_t>(*got);
  if (limit_ >= 0 && read_ > limit_) {
    exceeded_ = true;
    return base::Unexpected(ErrRequestBodyTooLarge);
  }
  return got;
}

base::Result<std::string> Body::ReadAll() {
  std::string out;
  // Reserves only when the declared length fits the limit, and never more than 1 << 24 bytes, so a
  // large claimed Content-Length cannot force a big allocation up front.
  if (content_length_ > 0 && (limit_ < 0 || content_length_ <= limit_)) {
    out.reserve(
        static_cast<size_t>(std::min<int64_t>(content_length_, 1 << 24)));
  }
  char buf[16384];
  for (;;) {
    auto got = Read(buf, sizeof buf);
    if (!got) return base::Unexpected(got.error());
    if (*got == 0) return out;
    out.append(buf, *got);
  }
}

void Body::Reset(BodySource* source, int64_t content_length) {
  // One function-local instance is shared by every Body without a source; it holds no state, since
  // its Read always returns 0.
  static EmptySource empty;
  owned_.reset();
  source_ = source ? source : &empty;
  content_length_ = content_length;
  read_ = 0;
  exceeded_ = false;
  // A body with no source or a declared length of 0 reads as finished at once; a chunked body (-1)
  // does not.
  eof_ = source == nullptr || content_length == 0;
}

void Body::Reset(std::unique_ptr<BodySource> source, int64_t content_length) {
  // The borrowing overload runs first because it resets owned_; taking ownership afterwards keeps
  // the source alive for as long as the body holds it.
  Reset(source.get(), content_length);
  owned_ = std::move(source);
}

base::Status ServerRequest::SetTarget(std::string_view target) {
  std::string_view rest = target;
  std::string host;
  if (target == "*") {
    rest = "*";
  } else if (StartsWithFold(target, "http://") ||
             StartsWithFold(target, "https://")) {
    rest.remove_prefix(rest.find("//") + 2);
    size_t end = rest.find_first_of("/?");
    host.assign(rest.substr(0, end));
    rest =
        end == std::string_view::npos ? std::string_view() : rest.substr(end);
  } else if (target.empty() || target.front() != '/') {
    return base::Fail("invalid request target %q", target);
  }
  size_t q = rest.find('?');
  std::string_view raw_path = rest.substr(0, q);
  if (raw_path.empty()) raw_path = "/";
  // Decodes before any member is assigned, so a malformed escape leaves the previous target
  // untouched.
  auto path = PathUnescape(raw_path);
  if (!path) return base::Unexpected(path.error());
  target_.assign(target);
  raw_path_.assign(raw_path);
  path_ = std::move(*path);
  raw_query_.assign(q == std::string_view::npos ? std::string_view()
                                                : rest.substr(q + 1));
  target_host_ = std::move(host);
  // Drops any query parsed for the previous target; query() reparses raw_query_ on its next use.
  query_.reset();
  return base::Ok();
}

const Query& ServerRequest::query() const {
  // Parsed on the first call and cached in the mutable query_.
  if (!query_) query_ = ParseQuery(raw_query_);
  return *query_;
}

std::string_view ServerRequest::host() const {
  // The host of an absolute-form target wins over the Host header.
  if (!target_host_.empty()) return target_host_;
  return headers_.Get("Host");
}

std::string_view ServerRequest::PathValue(std::string_view name) const {
  // SetPathValue replaces an existing name, so at most one entry can match.
  for (const auto& [k, v] : path_values_) {
    if (k == name) return v;
  }
  return {};
}

void ServerRequest::SetPathValue(std::string name, std::string value) {
  for (auto& [k, v] : path_values_) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  path_values_.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string> ServerRequest::Cookie(std::string_view name) const {
  // Parses the cookie headers again on every call, and returns the first cookie whose name matches
  // exactly.
  for (auto& c : ParseCookies(headers_)) {
    if (c.first == name) return std::move(c.second);
  }
  return std::nullopt;
}

}  // namespace kelvo::net
