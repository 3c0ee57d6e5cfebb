/*
 * Percent-encoding helpers built on one decoder and one byte escaper. Path and query unescaping
 * share Unescape and differ only on "+". The three escapers share IsUnreserved and AppendEscaped
 * but each keeps its own extra characters, and EncodeSortedQuery uses QueryEscape. ParseQuery
 * decodes with QueryUnescape into the ordered Query multimap.
 */
#include "net/urlencoded.h"

#include <algorithm>

#include "base/format.h"

namespace kelvo::net {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

base::Result<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // A "%" near the end has no digits to read and counts as bad, so "/a%2" fails.
      int hi = i + 1 < s.size() ? HexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        // substr stops at the end of the input, so the error quotes at most three bytes: "%2"
        // here.
        std::string_view bad = s.substr(i, 3);
        return base::Fail("invalid URL escape %q", bad);
      }
      // "%2F" gives 2*16+15 = 47, a "/", so a decoded path can hold new slashes.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool IsUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '~';
}

void AppendEscaped(std::string& out, unsigned char c) {
  // Upper-case digits: byte 0xE9 gives "%E9", high nibble first.
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

}  // namespace

base::Result<std::string> PathUnescape(std::string_view s) {
  return Unescape(s, false);
}
base::Result<std::string> QueryUnescape(std::string_view s) {
  return Unescape(s, true);
}

// Keeps "/" and the sub-delimiters listed; "?" and "%" are escaped, so "a b/c" becomes "a%20b/c"
// and input that is already escaped gets escaped again ("%" becomes "%25").
std::string EscapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    bool keep = IsUnreserved(c) || c == '/' || c == '$' || c == '&' ||
                c == '+' || c == ',' || c == ':' || c == ';' || c == '=' ||
                c == '@';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

// A space becomes "+" and every other byte outside the unreserved set is escaped.
std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (IsUnreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

// Unlike EscapePath, "/", "," and ";" are escaped here.
std::string PathEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    bool keep = IsUnreserved(c) || c == '$' || c == '&' || c == '+' ||
                c == ':' || c == '=' || c == '@';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

std::string EncodeSortedQuery(
    std::vector<std::pair<std::string, std::string>> pairs) {
  // Compares keys only, byte by byte; stable_sort keeps equal keys in their given order.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out.push_back('&');
    out += QueryEscape(k);
    out.push_back('=');
    out += QueryEscape(v);
  }
  return out;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  // Taken from the raw input, so "/a/b/.." ends without a slash while "/a/b/../" keeps one.
  const bool trailing_slash = path.back() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg.empty() || seg == ".") {
      // dropped
    } else if (seg == "..") {
      // ".." above the root is dropped: "/a/../../b" gives "/b".
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(seg);
    }
    // j+1 can pass the end, which ends the loop.
    i = j + 1;
  }
  std::string out;
  for (auto seg : parts) {
    out.push_back('/');
    out.append(seg);
  }
  // Returning before the trailing slash is added keeps "/" and "//" from becoming "//".
  if (out.empty()) return "/";
  if (trailing_slash) out.push_back('/');
  return out;
}

// A linear scan for the first match; an absent key and an empty value both give "", so use Has to
// tell them apart. The view points into pairs_, and Add can invalidate it.
std::string_view Query::Get(std::string_view key) const {
  for (const auto& [k, v] : pairs_) {
    if (k == key) return v;
  }
  return {};
}

bool Query::Has(std::string_view key) const {
  return std::any_of(pairs_.begin(), pairs_.end(),
                     [&](const Pair& p) { return p.first == key; });
}

std::vector<std::string_view> Query::Values(std::string_view key) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : pairs_) {
    if (k == key) out.emplace_back(v);
  }
  return out;
}

void Query::Add(std::string key, std::string value) {
  // Appends, so repeated keys keep every value in arrival order.
  pairs_.emplace_back(std::move(key), std::move(value));
}

Query ParseQuery(std::string_view raw) {
  Query q;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view item = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view()
                                        : raw.substr(amp + 1);
    // Empty items, as in "a=1&&b=2", are skipped.
    if (item.empty()) continue;
    size_t eq = item.find('=');
    std::string_view key = item.substr(0, eq);
    // An item without "=" gets an empty value, so "novalue" is still present.
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
    // The check runs on the raw key, before decoding; a ";" in the value is kept.
    if (key.find(';') != std::string_view::npos) continue;
    auto k = QueryUnescape(key);
    auto v = QueryUnescape(value);
    // A pair whose key or value fails to decode is dropped whole.
    if (!k || !v) continue;
    q.Add(std::move(*k), std::move(*v));
  }
  return q;
}

}  // namespace kelvo::net
