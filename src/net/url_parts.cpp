/*
 * Parses URLs with libcurl's URL API and maps its failures onto Go-style errors. ParseRequestURL
 * checks the scheme and host and derives the port and address, ResolveReference sets a second URL
 * onto an already parsed base, and IsDomainOrSubdomain compares host names on label boundaries.
 * Each handle is owned by a unique_ptr, so it is released on every return.
 */
#include "net/url_parts.h"

#include <curl/curl.h>

#include <memory>

#include "base/format.h"
#include "base/text.h"
#include "net/client_errors.h"

namespace kelvo::net {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// libcurl's message with its first letter lowered, to match the lower-case error style.
std::string Reason(CURLUcode rc) {
  std::string text = curl_url_strerror(rc);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(text[0]));
  return text;
}

// Returns "" on any failure, so a missing part and a failed lookup look the same; the copy libcurl
// hands over is released with curl_free.
std::string Part(CURLU* u, CURLUPart what, unsigned flags) {
  char* value = nullptr;
  if (curl_url_get(u, what, &value, flags) != CURLUE_OK || value == nullptr) return "";
  std::string out = value;
  curl_free(value);
  return out;
}

}  // namespace

base::Result<UrlParts> ParseRequestURL(std::string_view method, const std::string& url,
                                       const std::optional<std::string>& shown) {
  const std::string_view named = shown ? std::string_view(*shown) : std::string_view(url);
  auto fail = [&](const base::Error& cause) {
    return base::Unexpected(RequestError(method, named, cause));
  };
  // With no "://" the error names an empty scheme, so "h/x" reads: unsupported protocol scheme "".
  if (url.find("://") == std::string::npos) {
    return fail(base::Errorf("unsupported protocol scheme %q", ""));
  }
  UrlHandle u(curl_url());
  // CURLU_NON_SUPPORT_SCHEME lets any scheme parse, so "ftp" reaches the scheme check below and
  // gets the Go text rather than a parse failure.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    if (rc == CURLUE_NO_HOST) return fail(base::Error("http: no Host in request URL"));
    // Other parse failures are not wrapped with the method; they name the URL through RedactURL.
    return base::Unexpected(base::Errorf("parse %q: %s", RedactURL(named), Reason(rc)));
  }
  UrlParts parts;
  parts.scheme = base::ToLower(Part(u.get(), CURLUPART_SCHEME, 0));
  if (parts.scheme != "http" && parts.scheme != "https") {
    return fail(base::Errorf("unsupported protocol scheme %q", parts.scheme));
  }
  std::string host = base::ToLower(Part(u.get(), CURLUPART_HOST, 0));
  if (host.empty()) return fail(base::Error("http: no Host in request URL"));
  parts.port = Part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  // The address is built before the brackets are stripped, so "[::1]:8080" keeps them while host
  // becomes "::1".
  parts.address = host + ":" + parts.port;
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  parts.host = host;
  return parts;
}

base::Result<std::string> ResolveReference(const std::string& base, const std::string& ref) {
  UrlHandle u(curl_url());
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc == CURLUE_OK) {
    // A second URL set on the same handle is resolved relative to the first.
    rc = curl_url_set(u.get(), CURLUPART_URL, ref.c_str(), CURLU_NON_SUPPORT_SCHEME);
  }
  if (rc != CURLUE_OK) return base::Unexpected(base::Error(Reason(rc)));
  return Part(u.get(), CURLUPART_URL, 0);
}

bool IsDomainOrSubdomain(std::string_view sub, std::string_view parent) {
  if (sub == parent) return true;
  // The byte before the suffix must be a dot: "a.b.com" is under "b.com", but "ab.com" is not.
  return sub.size() > parent.size() && base::HasSuffix(sub, parent) &&
         sub[sub.size() - parent.size() - 1] == '.';
}

}  // namespace kelvo::net
