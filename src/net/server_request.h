// One HTTP request as a server handler sees it (the client side has its own
// request record in client.h).
//
// The server fills a ServerRequest from the wire; tests can build one by hand
// (testkit.h). The body is read lazily, front to back, through body(): a
// handler that wants it whole calls ReadBody(), one that relays an upload
// of any size reads it piece by piece. Every body has a size limit (set by
// the server, then by the route); reading past it fails with
// ErrRequestBodyTooLarge, for chunked bodies as for bodies with a
// Content-Length.
//
// Middleware passes facts to later stages and handlers through values(), a
// bag keyed by type:
//   r.values().Set(Principal{...});
//   if (const Principal* p = r.values().Get<Principal>()) ...
//
// Not thread-safe: a request belongs to the thread that serves it.
#ifndef KELVO_NET_SERVER_REQUEST_H_
#define KELVO_NET_SERVER_REQUEST_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/header_map.h"
#include "net/urlencoded.h"

namespace kelvo::net {

// "http: request body too large": the body passed its limit.
extern const base::Error ErrRequestBodyTooLarge;

// Where a body's bytes come from: the connection, or a string in tests.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads up to `n` (> 0) bytes into `buf`; 0 means the body has ended.
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
};

// The body of one request, read once from front to back.
class Body {
 public:
  static constexpr int64_t kUnlimited = -1;

  // Reads up to `n` bytes; 0 once the body has ended. Fails with
  // ErrRequestBodyTooLarge as soon as more than limit() bytes arrive (at once
  // when the declared Content-Length is larger), and with the connection's
  // error when the client stalls past the read time-out or goes away.
  base::Result<size_t> Read(char* buf, size_t n);
  // The rest of the body, within the limit.
  base::Result<std::string> ReadAll();

  int64_t limit() const { return limit_; }
  void SetLimit(int64_t limit) { limit_ = limit; }
  // The declared Content-Length; -1 for a chunked body. 0 without a body.
  int64_t content_length() const { return content_length_; }
  int64_t bytes_read() const { return read_; }
  bool finished() const { return eof_; }

  // The source is borrowed and must outlive the body.
  void Reset(BodySource* source, int64_t content_length);
  // For bodies built by hand.
  void Reset(std::unique_ptr<BodySource> source, int64_t content_length);

 private:
  BodySource* source_ = nullptr;
  std::unique_ptr<BodySource> owned_;
  int64_t limit_ = kUnlimited;
  int64_t read_ = 0;
  int64_t content_length_ = 0;
  bool eof_ = true;
  bool exceeded_ = false;
};

// Values that middleware attaches for later stages, one per type.
class Values {
 public:
  template <typename T>
  void Set(T value) {
    auto p = std::make_shared<T>(std::move(value));
    for (auto& e : entries_) {
      if (e.type == typeid(T)) {
        e.value = std::move(p);
        return;
      }
    }
    entries_.push_back({typeid(T), std::move(p)});
  }
  // The value of type T, or nullptr.
  template <typename T>
  const T* Get() const {
    for (const auto& e : entries_) {
      if (e.type == typeid(T)) return static_cast<const T*>(e.value.get());
    }
    return nullptr;
  }

 private:
  struct Entry {
    std::type_index type;
    std::shared_ptr<void> value;
  };
  std::vector<Entry> entries_;
};

class ServerRequest {
 public:
  ServerRequest() = default;
  ServerRequest(const ServerRequest&) = delete;
  ServerRequest& operator=(const ServerRequest&) = delete;

  // Takes the request target as sent: origin form "/a/b?x=1" or absolute
  // form "http://host/a/b?x=1" (or "*"). Fails on a target that is neither,
  // or whose path holds a malformed escape.
  base::Status SetTarget(std::string_view target);

  const std::string& method() const { return method_; }
  // The raw target as sent.
  const std::string& target() const { return target_; }
  // The decoded path ("/files/a%20b" -> "/files/a b").
  const std::string& path() const { return path_; }
  // The path as sent, escapes kept.
  const std::string& raw_path() const { return raw_path_; }
  const std::string& raw_query() const { return raw_query_; }
  // The parsed query; QueryValue gives the first value of a key.
  const Query& query() const;
  std::string_view QueryValue(std::string_view key) const {
    return query().Get(key);
  }

  const HeaderMap& headers() const { return headers_; }
  HeaderMap& mutable_headers() { return headers_; }
  std::string_view Header(std::string_view name) const {
    return headers_.Get(name);
  }
  // The Host header (or the host of an absolute-form target).
  std::string_view host() const;
  // 11 for HTTP/1.1, 10 for HTTP/1.0.
  int version() const { return version_; }
  // "ip:port" of the peer ("[::1]:5000" for IPv6).
  const std::string& remote_addr() const { return remote_addr_; }

  // The decoded segment that the route's `{name}` matched, or "".
  std::string_view PathValue(std::string_view name) const;
  void SetPathValue(std::string name, std::string value);

  // The value of the first cookie named `name`.
  std::optional<std::string> Cookie(std::string_view name) const;

  Body& body() { return body_; }
  const Body& body() const { return body_; }
  // The whole body within its limit.
  base::Result<std::string> ReadBody() { return body_.ReadAll(); }

  // Ends when the client goes away, when the request has been answered, or
  // when the server stops while the handler streams.
  const base::Context& context() const { return ctx_; }
  void SetContext(base::Context ctx) { ctx_ = std::move(ctx); }

  Values& values() { return values_; }
  const Values& values() const { return values_; }

  void SetMethod(std::string method) { method_ = std::move(method); }
  void SetVersion(int version) { version_ = version; }
  void SetRemoteAddr(std::string addr) { remote_addr_ = std::move(addr); }

 private:
  std::string method_ = "GET";
  std::string target_ = "/";
  std::string path_ = "/";
  std::string raw_path_ = "/";
  std::string raw_query_;
  std::string target_host_;
  mutable std::optional<Query> query_;
  HeaderMap headers_;
  int version_ = 11;
  std::string remote_addr_;
  std::vector<std::pair<std::string, std::string>> path_values_;
  Body body_;
  base::Context ctx_;
  Values values_;
};

}  // namespace kelvo::net

#endif  // KELVO_NET_SERVER_REQUEST_H_
