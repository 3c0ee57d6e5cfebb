// How the HTTP client's failures read and how callers tell them apart.
//
// A failed exchange reads the way a Go HTTP client's does, since failure
// reasons travel to the coordinator and are matched there by text:
//   Post "http://h:7000/x": dial tcp 10.0.0.5:7000: connect: connection refused
//   Get "http://h/x": context deadline exceeded (Client.Timeout exceeded while awaiting headers)
//   Get "http://nohost/x": dial tcp: lookup nohost: no such host
//   Post "http://h/x": read tcp 10.0.0.1:50812->10.0.0.5:80: read: connection reset by peer
//   Get "http://h/x": context canceled
// The method is written as Go writes it ("Post", "Get", "Delete"), the URL
// with any password shown as "***".
//
// Callers need not parse those texts: a failure of the exchange itself
// (nothing or not all of the answer arrived) carries a NetworkError detail,
// and the context's sentinels stay testable:
//   if (net::IsNetworkError(err)) ...          // try the next endpoint
//   if (base::Is(err, base::ErrCanceled)) ...  // the caller gave up
//
// Thread-safe: pure functions and immutable values.
#ifndef KELVO_NET_CLIENT_ERRORS_H_
#define KELVO_NET_CLIENT_ERRORS_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kelvo::net {

// The detail carried by a failure of the network exchange: connection
// refused or reset, name resolution, TLS, a time-out (the client's own, the
// caller's deadline, a stalled transfer), an answer cut short. A caller's
// cancellation, a refused URL and a caller's own callback errors are not
// network failures.
class NetworkError : public base::ErrorDetail {
 public:
  // `unsent`: the call failed making a connection (see unsent());
  // `request_bytes`: how many bytes of the request were written on any of
  // its connections.
  explicit NetworkError(bool timeout, bool unsent = false,
                        int64_t request_bytes = 0)
      : timeout_(timeout), unsent_(unsent), request_bytes_(request_bytes) {}
  bool timeout() const { return timeout_; }
  // Bytes of the request written to a server over the whole call: every
  // hop of a redirect, and every connection libcurl tried on its own (a
  // reused keep-alive connection that turned out dead is retried on a
  // fresh one without a word).
  int64_t request_bytes() const { return request_bytes_; }
  // The request never left: the host did not resolve, or the connection
  // was refused, unreachable or not made in time, and no byte of the
  // request was written on any connection of the call. A refused fresh
  // connection after a dead keep-alive one that carried the request is not
  // unsent: the server may have acted on it.
  bool unsent() const { return unsent_ && request_bytes_ == 0; }

 private:
  bool timeout_;
  bool unsent_;
  int64_t request_bytes_;
};

// True when `err` or a cause it wraps carries a NetworkError.
bool IsNetworkError(const base::Error& err);
// True when it carries a NetworkError that was a time-out.
bool IsNetworkTimeout(const base::Error& err);
// True when it carries a NetworkError whose request never left (see
// NetworkError::unsent): only then may a call that must not act twice be
// sent again.
bool IsUnsentRequest(const base::Error& err);

// "http: response body too large": a reply larger than the caller's cap.
extern const base::Error ErrBodyTooLarge;

// `url` with the password of its user information replaced by "***"
// ("https://bot:***@host/x"); anything else, malformed text included, is
// kept as it is.
std::string RedactURL(std::string_view url);

// `url` without its user information ("https://bot:tok@h/x" ->
// "https://h/x"); text without "://" is kept as it is.
std::string StripUserinfo(std::string_view url);

// "scheme://host[:port]" of `url`, without user information, path, query
// or fragment; "" when the text has no readable scheme and host.
std::string OriginOf(std::string_view url);

// Go's name of a request's operation: "Get", "Post", "Delete".
std::string MethodOp(std::string_view method);

// `Op "url": cause`, the form of every failed exchange, with the cause kept
// for Is() and the URL redacted.
base::Error RequestError(std::string_view method, std::string_view url,
                         const base::Error& cause);

// A RequestError that also carries a NetworkError.
base::Error NetworkFailure(std::string_view method, std::string_view url,
                           const base::Error& cause, bool timeout,
                           bool unsent = false, int64_t request_bytes = 0);

}  // namespace kelvo::net

#endif  // KELVO_NET_CLIENT_ERRORS_H_
