/*
 * Builds Set-Cookie header values and parses Cookie request headers. FormatSetCookie checks the
 * name is a token, strips disallowed bytes from the value and path, and appends the set
 * attributes. ParseCookies splits every Cookie header on semicolons and keeps only pairs whose
 * name is a token and whose value holds only allowed bytes.
 */
#include "net/cookie.h"

#include <string_view>

#include "net/http_date.h"
#include "net/response.h"

namespace kelvo::net {
namespace {

bool IsTokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  // These are the HTTP token separators; together with the range check, a name may hold only
  // printable ASCII other than these.
  switch (c) {
    case '(':
    case ')':
    case '<':
    case '>':
    case '@':
    case ',':
    case ';':
    case ':':
    case '\\':
    case '"':
    case '/':
    case '[':
    case ']':
    case '?':
    case '=':
    case '{':
    case '}':
      return false;
    default:
      return true;
  }
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

bool ValidValueByte(unsigned char c) {
  // Space and comma are allowed here and then quoted by SanitizeValue; double quote, semicolon,
  // backslash and control bytes are refused.
  return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\';
}

std::string SanitizeValue(std::string_view v) {
  std::string out;
  bool quote = false;
  for (unsigned char c : v) {
    if (!ValidValueByte(c)) continue;
    // For example, x y becomes "x y", since the quotes let a space or comma survive.
    if (c == ' ' || c == ',') quote = true;
    out.push_back(static_cast<char>(c));
  }
  if (quote) return "\"" + out + "\"";
  return out;
}

std::string SanitizePath(std::string_view v) {
  std::string out;
  for (unsigned char c : v) {
    // Only semicolons and non-printable bytes are dropped, so "/p;x" becomes "/px".
    if (c >= 0x20 && c < 0x7f && c != ';') out.push_back(static_cast<char>(c));
  }
  return out;
}

bool ValidDomain(std::string_view d) {
  // An invalid domain drops the Domain attribute, not the cookie.
  if (d.empty() || d.size() > 255) return false;
  for (unsigned char c : d) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

std::string FormatSetCookie(const Cookie& c) {
  if (!IsToken(c.name)) return "";
  std::string out = c.name;
  out += '=';
  out += SanitizeValue(c.value);
  if (!c.path.empty()) out += "; Path=" + SanitizePath(c.path);
  if (ValidDomain(c.domain)) {
    std::string_view d = c.domain;
    // A leading dot is removed, so ".example.com" is sent as "example.com".
    if (d.front() == '.') d.remove_prefix(1);
    out += "; Domain=";
    out += d;
  }
  // Dates before 1601 mean nothing to browsers.
  if (c.expires && *c.expires >= -11644473600LL) {
    out += "; Expires=" + FormatHTTPDate(*c.expires);
  }
  if (c.max_age > 0) {
    out += "; Max-Age=" + std::to_string(c.max_age);
  } else if (c.max_age < 0) {
    out += "; Max-Age=0";
  }
  if (c.http_only) out += "; HttpOnly";
  if (c.secure) out += "; Secure";
  switch (c.same_site) {
    case SameSite::kDefault:
      break;
    case SameSite::kLax:
      out += "; SameSite=Lax";
      break;
    case SameSite::kStrict:
      out += "; SameSite=Strict";
      break;
    case SameSite::kNone:
      out += "; SameSite=None";
      break;
  }
  return out;
}

void SetCookie(ResponseWriter& w, const Cookie& c) {
  std::string v = FormatSetCookie(c);
  if (!v.empty()) w.header().Add("Set-Cookie", v);
}

std::vector<std::pair<std::string, std::string>> ParseCookies(
    const HeaderMap& headers) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [k, line] : headers) {
    if (!EqualFold(k, "Cookie")) continue;
    std::string_view rest = line;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = Trim(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view()
                                            : rest.substr(semi + 1);
      // Empty parts from stray or trailing semicolons are skipped.
      if (part.empty()) continue;
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      // The part was trimmed as a whole, so in "kelvo_session= klv_x " the space after = stays in
      // the value while the trailing one is gone.
      std::string_view name = Trim(part.substr(0, eq));
      std::string_view value = part.substr(eq + 1);
      if (!IsToken(name)) continue;
      // Quotes are removed only as a matched pair; d=x"y keeps its quote and is then refused by
      // the byte check.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      bool ok = true;
      for (unsigned char c : value) ok = ok && ValidValueByte(c);
      if (!ok) continue;
      out.emplace_back(std::string(name), std::string(value));
    }
  }
  return out;
}

}  // namespace kelvo::net
