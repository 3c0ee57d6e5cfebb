// Browser cookies: reading the Cookie header and writing Set-Cookie.
//
//   SetCookie(w, {.name = "kelvo_session", .value = token, .path = "/",
//                 .expires = expiry_unix, .http_only = true,
//                 .same_site = SameSite::kLax});
//   SetCookie(w, {.name = "kelvo_session", .path = "/", .max_age = -1,
//                 .http_only = true});              // clears it at once
//
// Thread-safe: pure functions.
#ifndef KELVO_NET_COOKIE_H_
#define KELVO_NET_COOKIE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "net/header_map.h"

namespace kelvo::net {

class ResponseWriter;

enum class SameSite { kDefault, kLax, kStrict, kNone };

struct Cookie {
  std::string name{};
  std::string value{};
  std::string path{};
  std::string domain{};
  // Unix seconds; unset leaves Expires out.
  std::optional<int64_t> expires{};
  // > 0 sends Max-Age=n; < 0 sends Max-Age=0 (delete now); 0 leaves it out.
  int64_t max_age = 0;
  bool http_only = false;
  bool secure = false;
  SameSite same_site = SameSite::kDefault;
};

// The Set-Cookie value, attributes in the order Path, Domain, Expires,
// Max-Age, HttpOnly, Secure, SameSite. Bytes a cookie value may not hold are
// dropped, and a value with a space or comma is quoted. "" when the name is
// not a valid token.
std::string FormatSetCookie(const Cookie& c);

// Adds a Set-Cookie header (nothing for an invalid name).
void SetCookie(ResponseWriter& w, const Cookie& c);

// Every well-formed (name, value) of the request's Cookie headers, in order;
// surrounding double quotes of a value are removed.
std::vector<std::pair<std::string, std::string>> ParseCookies(
    const HeaderMap& headers);

}  // namespace kelvo::net

#endif  // KELVO_NET_COOKIE_H_
