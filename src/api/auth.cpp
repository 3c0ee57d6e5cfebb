/*
 * Pulls a caller's credential out of the Authorization header or the session cookie, and turns the
 * route's role, the caller and any store error into an allow, 401 or 403 decision. FirstCookie
 * walks each Cookie header line, splits it on ";" and returns the first pair whose name matches
 * exactly and whose value passes the byte check. BearerToken prefers a "Bearer " header and falls
 * back to that cookie. DecideAccess checks in a fixed order, so a public route wins over a token
 * error and a token error wins over a missing caller. Nothing is shared between calls, and each
 * function reads only its arguments.
 */
#include "api/auth.h"

#include "api/role.h"
#include "base/text.h"

namespace kelvo::api {
namespace {

constexpr std::string_view kBearerPrefix = "Bearer ";

// Only printable ASCII from space through "~" is accepted, minus the double quote, semicolon and
// backslash, so a tab, a DEL byte or any byte of a UTF-8 sequence rejects the value.
bool ValidCookieValueByte(unsigned char b) {
  return 0x20 <= b && b < 0x7f && b != '"' && b != ';' && b != '\\';
}

// The cookie value with one pair of surrounding quotes removed, or nullopt
// when it holds a byte a cookie value may not carry.
std::optional<std::string_view> ParseCookieValue(std::string_view raw) {
  // Quotes are stripped only when both ends carry one and the value is longer than one byte, so a
  // lone "\"" stays as it is and then fails the byte check.
  if (raw.size() > 1 && raw.front() == '"' && raw.back() == '"') {
    raw = raw.substr(1, raw.size() - 2);
  }
  for (unsigned char b : raw) {
    if (!ValidCookieValueByte(b)) return std::nullopt;
  }
  return raw;
}

}  // namespace

std::optional<std::string> FirstCookie(const std::vector<std::string>& cookie_headers,
                                       std::string_view name) {
  for (const auto& line : cookie_headers) {
    // Each header line is trimmed and then split, and every piece is trimmed again, so "a=1 ;
    // kelvo_session=x" still yields the key "kelvo_session".
    for (const auto& part : base::Split(base::TrimSpace(line), ";")) {
      std::string_view pair = base::TrimSpace(part);
      if (pair.empty()) continue;
      // A pair without "=" keeps the whole pair as its key and an empty value, so a bare
      // "kelvo_session" matches and gives "".
      std::string_view key = pair, value;
      if (auto eq = pair.find('='); eq != std::string_view::npos) {
        key = pair.substr(0, eq);
        value = pair.substr(eq + 1);
      }
      if (key != name) continue;
      // A malformed value does not end the search: later pairs and later header lines are still
      // tried, which is how "a\b; kelvo_session=good" yields "good".
      if (auto parsed = ParseCookieValue(value)) return std::string(*parsed);
    }
  }
  return std::nullopt;
}

std::string BearerToken(std::string_view authorization,
                        const std::vector<std::string>& cookie_headers) {
  // The match is case-sensitive and needs the single space, so "bearer x" or a bare "Bearer" falls
  // through to the cookie, while "Bearer   " matches and returns "".
  if (authorization.starts_with(kBearerPrefix)) {
    return std::string(base::TrimSpace(authorization.substr(kBearerPrefix.size())));
  }
  if (auto cookie = FirstCookie(cookie_headers, kSessionCookie)) {
    return std::string(base::TrimSpace(*cookie));
  }
  return "";
}

AccessDecision DecideAccess(std::string_view route_role, const Principal* caller,
                            const base::Error* auth_error) {
  // The public check comes first, so a store error on a public route never refuses the request.
  if (route_role.empty()) return {true, 0, ""};
  if (auth_error != nullptr) return {false, 401, "unauthorized: " + auth_error->text()};
  if (caller == nullptr) return {false, 401, "unauthorized: bearer token required"};
  if (!RoleAtLeast(caller->role, route_role)) {
    return {false, 403, "forbidden: requires role " + std::string(route_role)};
  }
  return {true, 0, ""};
}

}  // namespace kelvo::api
