// The HTTP client behind every outbound call (coordinator, model servers,
// update channel, connectors), on libcurl.
//
// One request API with four ways to take the answer: Do buffers it (up to
// a cap), Stream hands a successful body over in chunks, StreamLines in
// lines (server-sent events), DownloadToFile writes it to a file while
// hashing it. Every call takes a base::Context; its cancellation is noticed
// within a few milliseconds and its deadline bounds the call.
//
// The client sends only what the caller asks for, plus what HTTP needs:
//   - "User-Agent: kelvo/<version>" (a caller's User-Agent replaces it);
//   - no Accept, no form Content-Type, no "Expect: 100-continue", no
//     Accept-Encoding, Referer or cookies;
//   - a POST, PUT or PATCH without a body sends "Content-Length: 0"; a
//     streamed body of unknown length goes chunked.
// Only http and https URLs are accepted; TLS certificates are always
// verified. Proxies come from the usual environment variables, except for
// loopback addresses. Failures read like a Go client's and carry a
// NetworkError detail when the network failed (see client_errors.h).
//
//   net::Client client;
//   net::Request req("POST", base + "/tasks/" + id + "/complete");
//   req.headers = {{"Content-Type", "application/json"}};
//   req.body = json;
//   auto resp = client.Do(ctx, req);  // 60 s overall by default
//   if (!resp) return Fail("do %s %s: %w", "POST", path, resp.error());
//   if (resp->status != 204) ...
//
// Thread-safe: one Client serves any number of threads at once and reuses
// connections between their calls. Call GlobalInit() from main before any
// thread starts.
#ifndef KELVO_NET_CLIENT_H_
#define KELVO_NET_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/client_errors.h"

namespace kelvo::net {

// Initialises libcurl and the proxy exceptions once; later calls do
// nothing. Not safe to run while other threads exist the first time.
void GlobalInit();

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

// The first value of header `name` (any letter case), or "".
std::string_view HeaderValue(const Headers& headers, std::string_view name);

// Sets header `name` to `value`: every header of that name (any letter
// case) is removed and one is appended, so the value set is the one sent.
void SetHeader(Headers& headers, std::string_view name, std::string value);

// Supplies a streamed request body: fills at most `size` bytes at `buf`
// and returns how many it wrote; 0 ends the body.
using BodyReader = std::function<base::Result<size_t>(char* buf, size_t size)>;

// A BodyReader over a file, read from the start; the file stays open as
// long as the reader (or a copy of it) lives. Errors read like Go's os
// errors.
base::Result<BodyReader> FileBody(const std::string& path);

struct Request {
  Request() = default;
  Request(std::string method_, std::string url_)
      : method(std::move(method_)), url(std::move(url_)) {}

  std::string method = "GET";
  std::string url;
  // Sent as given, in order. A name or value holding CR, LF or NUL is
  // refused before anything is sent.
  Headers headers;
  // The body, unless body_reader is set.
  std::string body;
  // A streamed body; it cannot be replayed, so a 307/308 redirect of such
  // a request is returned rather than followed.
  BodyReader body_reader;
  // body_reader's length when known (sent as Content-Length), else -1.
  int64_t body_length = -1;
  // When set, failures name this text wherever they would name the URL or
  // a redirect's target (set it to a form without the URL's secrets: its
  // origin, or the URL without query and user information). The cause
  // chain is kept: ErrCanceled, NetworkError and ErrBodyTooLarge stay
  // testable.
  std::optional<std::string> shown_url;
};

enum class Redirects {
  kNone,        // a 3xx answer is returned as it is
  kFollow,      // up to 10, as a browser: 301/302/303 turn into GET
  kSameOrigin,  // follow only to the same scheme, host and port; for calls
                // whose credentials sit in custom headers
  kSameOriginSameMethod,  // as kSameOrigin, and a redirect that would turn
                          // the method into a GET (301/302/303 on anything
                          // but GET or HEAD) is returned, not followed
};

struct Options {
  // The whole exchange: connecting, sending, redirects and the whole
  // answer. Zero: none (streams, and calls bounded only by the context).
  base::Duration timeout = std::chrono::seconds(60);
  // Connecting alone, TLS handshake included. Zero: none.
  base::Duration connect_timeout = std::chrono::seconds(30);
  // A transfer that moves fewer than low_speed_bytes a second for
  // low_speed_time (whole seconds) fails as stalled. Zero: off.
  int64_t low_speed_bytes = 0;
  base::Duration low_speed_time{0};
  Redirects redirects = Redirects::kFollow;
  // The most bytes of a body kept in memory (Do, and a non-success answer
  // of the streaming calls). Beyond it the call fails with ErrBodyTooLarge,
  // or, with truncate_body, ends with the head kept and `truncated` set.
  int64_t max_body_bytes = 64 << 20;
  bool truncate_body = false;
  // Once the answer's status line and headers have arrived, a failure
  // while its body arrives (the connection ends before the announced
  // length or breaks, the time-out or the context ends) does not fail the
  // call: the answer comes back with the part of the body that arrived and
  // Response::body_error set. For callers to whom the status is the
  // outcome: a request the service accepted must not read as failed.
  // Failures before the head (connecting, TLS, no answer), ErrBodyTooLarge
  // and the caller's own callback errors still fail. Do and Stream only;
  // StreamLines and DownloadToFile ignore it, a cut stream of lines or file
  // being no result.
  bool keep_partial_body = false;

  // For long answers that arrive bit by bit: no overall time-out, but a
  // bounded connect and a stall limit (less than 1 byte a second for
  // `stall`).
  static Options Streaming(base::Duration connect_timeout, base::Duration stall);
};

struct Response {
  int status = 0;
  Headers headers;
  // The URL that gave this answer, after redirects.
  std::string url;
  // The body (Do), or for the streaming calls the body of an answer that
  // was not streamed; empty otherwise.
  std::string body;
  bool truncated = false;
  // With Options::keep_partial_body: the failure that cut the body short,
  // as the call would have returned it. Unset when the body arrived whole.
  std::optional<base::Error> body_error;

  std::string_view Header(std::string_view name) const { return HeaderValue(headers, name); }
};

// Returned by a Stream or StreamLines callback to end the transfer early;
// the call then succeeds.
extern const base::Error ErrStop;

struct Download {
  Response response;
  // For a 200 answer: bytes written and their SHA-256 in lower-case hex.
  int64_t bytes = 0;
  std::string sha256;
};

class Client {
 public:
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and reads the whole answer, whatever its status.
  base::Result<Response> Do(const base::Context& ctx, const Request& req,
                            const Options& opts = {}) const;

  // As Do, but a 2xx body goes to on_data chunk by chunk as it arrives
  // (Response::body stays empty); other answers are buffered as in Do. An
  // error from on_data ends the call with that very error (ErrStop: with
  // success).
  base::Result<Response> Stream(const base::Context& ctx, const Request& req,
                                const Options& opts,
                                const std::function<base::Status(std::string_view)>& on_data) const;

  // As Stream, cut into lines (see line_splitter.h); a line longer than
  // max_line fails the call with ErrLineTooLong.
  base::Result<Response> StreamLines(
      const base::Context& ctx, const Request& req, const Options& opts, size_t max_line,
      const std::function<base::Status(std::string_view)>& on_line) const;

  // For a 200 answer creates `path` (and missing parent directories, 0755
  // before the umask), truncating an existing file (0666 before the umask),
  // and copies the body into it as it arrives, hashing it on the way. Any
  // other status leaves the file system alone and returns the answer with
  // its body as Do would. A failure part-way leaves the partial file.
  base::Result<Download> DownloadToFile(const base::Context& ctx, const Request& req,
                                        const Options& opts, const std::string& path) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvo::net

#endif  // KELVO_NET_CLIENT_H_
