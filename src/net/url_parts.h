// The pieces of a request URL the client checks and compares. Internal to
// the client; parsing is libcurl's, so what is checked is what is sent.
//
// Thread-safe: pure functions.
#ifndef KELVO_NET_URL_PARTS_H_
#define KELVO_NET_URL_PARTS_H_

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kelvo::net {

struct UrlParts {
  std::string scheme;  // lower case: "http" or "https"
  std::string host;    // as in the URL, lower case, without IPv6 brackets
  std::string port;    // the explicit port, else the scheme's
  std::string address; // "host:port", "[v6]:port"
};

// Checks a URL the client is asked to fetch. Errors read like Go's:
//   parse "http://[::1": <reason>
//   Get "ftp://h/x": unsupported protocol scheme "ftp"
//   Get "http:///x": http: no Host in request URL
// With `shown`, the errors name it in place of the URL.
base::Result<UrlParts> ParseRequestURL(std::string_view method, const std::string& url,
                                       const std::optional<std::string>& shown = std::nullopt);

// `ref` (a Location header) resolved against `base`; the error is the
// parser's reason.
base::Result<std::string> ResolveReference(const std::string& base, const std::string& ref);

// Go's rule for keeping credentials on a redirect: `sub` is `parent` or a
// subdomain of it.
bool IsDomainOrSubdomain(std::string_view sub, std::string_view parent);

}  // namespace kelvo::net

#endif  // KELVO_NET_URL_PARTS_H_
