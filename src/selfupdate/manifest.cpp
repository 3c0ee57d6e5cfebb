#include <cctype>
#include <chrono>
#include <string>

#include "base/format.h"
#include "base/json.h"
#include "net/client.h"
#include "selfupdate/client.h"
#include "selfupdate/selfupdate.h"

namespace kelvo::selfupdate {
namespace {

constexpr std::chrono::seconds kManifestTimeout(20);

bool ValidScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0])))
    return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' &&
        c != '.')
      return false;
  }
  return true;
}

bool ValidPort(std::string_view hostport) {
  // "host", "host:123", "[v6]", "[v6]:123"; an empty port is allowed.
  size_t colon = hostport.rfind(':');
  size_t bracket = hostport.rfind(']');
  if (colon == std::string_view::npos ||
      (bracket != std::string_view::npos && colon < bracket))
    return true;
  for (char c : hostport.substr(colon + 1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

const base::Error ErrNotPublished(
    "update channel not published by this server");

std::string TrimBase(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return std::string(base_url);
}

std::string RedactURL(std::string_view url) {
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == ' ')
      return "REDACTED";
  }
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) {
    // No authority part, so no user information to hide; a colon before
    // any slash must follow a valid scheme.
    size_t colon = url.find(':');
    size_t slash = url.find('/');
    if (colon != std::string_view::npos &&
        (slash == std::string_view::npos || colon < slash) &&
        !ValidScheme(url.substr(0, colon)))
      return "REDACTED";
    return std::string(url);
  }
  if (!ValidScheme(url.substr(0, sep))) return "REDACTED";
  std::string_view rest = url.substr(sep + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? "" : rest.substr(end);
  size_t at = authority.rfind('@');
  std::string_view hostport =
      at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (!ValidPort(hostport)) return "REDACTED";
  std::string out(url.substr(0, sep + 3));
  if (at != std::string_view::npos) out += "REDACTED@";
  out += hostport;
  out += tail;
  return out;
}

base::Result<Manifest> FetchManifest(const base::Context& ctx,
                                     std::string_view base_url) {
  const std::string url = TrimBase(base_url) + "/manifest";
  const std::string shown = RedactURL(url);
  net::Request req("GET", url);
  req.shown_url = shown;
  net::Options opts;
  opts.timeout = kManifestTimeout;
  opts.max_body_bytes = 1 << 20;
  auto resp = Client().Do(ctx, req, opts);
  if (!resp)
    return base::Fail("fetch manifest from %s: %w", shown, resp.error());
  if (resp->status == 404)
    return base::Fail("fetch manifest from %s: %w", shown, ErrNotPublished);
  if (resp->status != 200)
    return base::Fail("fetch manifest from %s: status %d", shown, resp->status);
  auto json = base::ParseJson(resp->body);
  if (!json)
    return base::Fail("fetch manifest from %s: %w", shown, json.error());
  Manifest m;
  for (auto [key, field] :
       {std::pair<const char*, std::string*>{"version", &m.version},
        {"sha256", &m.sha256},
        {"url", &m.url}}) {
    if (auto ok = base::GetString(*json, key, field, "Manifest"); !ok)
      return base::Fail("fetch manifest from %s: %w", shown, ok.error());
  }
  if (!json->is_object() && !json->is_null()) {
    return base::Fail("fetch manifest from %s: %s", shown,
                      "json: cannot unmarshal " +
                          std::string(json->type_name()) +
                          " into Go value of type selfupdate.Manifest");
  }
  return m;
}

}  // namespace kelvo::selfupdate
