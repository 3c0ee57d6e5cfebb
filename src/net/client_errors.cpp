#include "net/client_errors.h"

#include <algorithm>
#include <cctype>
#include <memory>

#include "base/format.h"
#include "base/gcc12_warnings.h"
#include "base/text.h"

namespace kelvo::net {

const base::Error ErrBodyTooLarge("http: response body too large");

bool IsNetworkError(const base::Error& err) { return base::As<NetworkError>(err) != nullptr; }

bool IsNetworkTimeout(const base::Error& err) {
  const NetworkError* detail = base::As<NetworkError>(err);
  return detail != nullptr && detail->timeout();
}

bool IsUnsentRequest(const base::Error& err) {
  const NetworkError* detail = base::As<NetworkError>(err);
  return detail != nullptr && detail->unsent();
}

std::string RedactURL(std::string_view url) {
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  size_t start = scheme_end + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view authority = url.substr(start, end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out += "***";
  out += url.substr(start + at);
  return out;
}

namespace {

// The authority of `url` (between "://" and the first of "/?#"), or false
// when there is no "://".
bool Authority(std::string_view url, size_t* start, size_t* end) {
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return false;
  *start = scheme_end + 3;
  *end = url.find_first_of("/?#", *start);
  if (*end == std::string_view::npos) *end = url.size();
  return true;
}

bool IsSchemeText(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '+' || c == '-' || c == '.';
  });
}

// A host name or "[v6]", then an optional ":port".
bool IsHostText(std::string_view s) {
  if (!s.empty() && s.front() == '[') {
    size_t close = s.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view v6 = s.substr(1, close - 1);
    std::string_view port = s.substr(close + 1);
    bool v6_ok = !v6.empty() && std::all_of(v6.begin(), v6.end(), [](unsigned char c) {
      return std::isxdigit(c) || c == ':' || c == '.' || c == '%';
    });
    return v6_ok && (port.empty() || (port[0] == ':' && std::all_of(port.begin() + 1, port.end(),
                                                                    [](unsigned char c) {
                                                                      return std::isdigit(c);
                                                                    })));
  }
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == '~' || c == '%' ||
           c == ':';
  });
}

}  // namespace

std::string StripUserinfo(std::string_view url) {
  size_t start = 0, end = 0;
  if (!Authority(url, &start, &end)) return std::string(url);
  size_t at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out += url.substr(start + at + 1);
  return out;
}

std::string OriginOf(std::string_view url) {
  size_t start = 0, end = 0;
  if (!Authority(url, &start, &end)) return "";
  std::string_view scheme = url.substr(0, start - 3);
  std::string_view host = url.substr(start, end - start);
  if (size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  if (!IsSchemeText(scheme) || !IsHostText(host)) return "";
  return std::string(scheme) + "://" + std::string(host);
}

std::string MethodOp(std::string_view method) {
  if (method.empty()) return "Get";
  KELVO_GCC12_STRING_REPLACE_BEGIN  // two distinct strings
  return std::string(method.substr(0, 1)) + base::ToLower(method.substr(1));
  KELVO_GCC12_STRING_REPLACE_END
}

base::Error RequestError(std::string_view method, std::string_view url,
                         const base::Error& cause) {
  return base::Errorf("%s %q: %w", MethodOp(method), RedactURL(url), cause);
}

base::Error NetworkFailure(std::string_view method, std::string_view url,
                           const base::Error& cause, bool timeout,
                           bool unsent, int64_t request_bytes) {
  return RequestError(method, url, cause)
      .WithDetail(std::make_shared<NetworkError>(timeout, unsent, request_bytes));
}

}  // namespace kelvo::net
