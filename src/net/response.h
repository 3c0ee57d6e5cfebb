// Writing a reply: the ResponseWriter that every handler receives, and the
// common forms of answer (plain-text errors, text, JSON, redirects).
//
// A reply is buffered until the handler returns and then sent with its
// Content-Length in one write. A handler that streams (server-sent events,
// relayed bytes) calls Flush(): the headers go out at once and every later
// Flush() puts what was written since on the wire, as chunks unless the
// handler set Content-Length. A reply that outgrows the buffer is sent the
// same way. For HEAD requests the body is counted but never sent.
//
// Not thread-safe: a writer belongs to the thread that serves the request.
#ifndef KELVO_NET_RESPONSE_H_
#define KELVO_NET_RESPONSE_H_

#include <string>
#include <string_view>

#include "base/error.h"
#include "net/header_map.h"

namespace kelvo::net {

class ServerRequest;

// "http: request method or response status code does not allow body"
extern const base::Error ErrBodyNotAllowed;
// "http: wrote more than the declared Content-Length"
extern const base::Error ErrContentLength;

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The reply's headers; changes after the header was sent have no effect.
  virtual HeaderMap& header() = 0;
  // Sets the status. Only the first call counts; Write and Flush imply 200.
  virtual void WriteHeader(int status) = 0;
  // Adds body bytes. Fails when the client has gone (the request's context
  // is then cancelled too), when the status allows no body, or past a
  // declared Content-Length.
  virtual base::Status Write(std::string_view data) = 0;
  // Sends the header and everything written so far now.
  virtual base::Status Flush() = 0;

  // The status set so far, 200 when none was set.
  virtual int status() const = 0;
  virtual bool wrote_header() const = 0;
  // Body bytes the handler has written.
  virtual int64_t bytes_written() const = 0;
};

// The reason phrase of a status code ("Not Found"), "" for unknown codes.
std::string_view StatusText(int status);

// A plain-text error in the form HTTP clients of this system expect: the
// text and a line feed, "Content-Type: text/plain; charset=utf-8" and
// "X-Content-Type-Options: nosniff".
void WriteError(ResponseWriter& w, int status, std::string_view text);
// 404 "404 page not found".
void NotFound(ResponseWriter& w);

// `text` as is, with "Content-Type: text/plain; charset=utf-8".
void WriteText(ResponseWriter& w, int status, std::string_view text);
// An already encoded JSON value with "Content-Type: application/json".
void WriteJSONBody(ResponseWriter& w, int status, std::string_view encoded);
// 204 with no body.
void WriteNoContent(ResponseWriter& w);

// Sets Location and answers `status` (a 3xx); GET and HEAD requests also get
// a short HTML note pointing at the new address.
void Redirect(ResponseWriter& w, const ServerRequest& r,
              std::string_view location, int status);

// The media type of a body from its first bytes: HTML, PNG, gzip, plain
// text or, failing those, "application/octet-stream".
std::string_view DetectContentType(std::string_view data);

}  // namespace kelvo::net

#endif  // KELVO_NET_RESPONSE_H_
