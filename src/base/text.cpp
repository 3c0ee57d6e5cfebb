/*
 * Provides Go-style string helpers and number parsing over UTF-8 text: whitespace in the set of
 * Go's unicode.IsSpace, trimming, splitting, cutting, ASCII case mapping, and padding or
 * truncating by code points. Text is walked with DecodeRune from the front and DecodeLastRune from
 * the back, so each invalid byte counts as one kRuneError. ParseInt and Atoi go through
 * ParseIntAs, which strips the sign, calls ParseUintAs with the full input for messages and then
 * applies the signed limit. ParseFloat validates the literal with IsFloatSyntax and converts under
 * a C locale.
 */
#include "base/text.h"

#include <locale.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/format.h"
#include "base/quote.h"

namespace kelvo::base {

const Error ErrSyntax("invalid syntax");
const Error ErrRange("value out of range");

namespace {

char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

// Go's utf8.DecodeLastRuneInString for non-empty `s`.
char32_t DecodeLastRune(std::string_view s, size_t* width) {
  size_t end = s.size();
  if (static_cast<unsigned char>(s[end - 1]) < 0x80) {
    *width = 1;
    return static_cast<unsigned char>(s[end - 1]);
  }
  // Backs up over at most four bytes, the longest UTF-8 sequence, and stops at the first byte that
  // is not a continuation byte.
  size_t lim = end >= 4 ? end - 4 : 0;
  size_t start = end - 1;
  while (start > lim && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  size_t w = 0;
  char32_t r = DecodeRune(s.substr(start), &w);
  // If the sequence decoded from start does not end at the last byte, that byte is stray. For
  // "a\x80", start reaches 'a', which decodes with width 1, so 1 != 2 and the result is kRuneError
  // with width 1.
  if (start + w != end) {
    *width = 1;
    return kRuneError;
  }
  *width = w;
  return r;
}

// Invalid bytes of the cutset become kRuneError, so a trim with such a cutset also strips invalid
// bytes from s.
std::vector<char32_t> Runes(std::string_view s) {
  std::vector<char32_t> out;
  for (size_t i = 0, w = 0; i < s.size(); i += w) out.push_back(DecodeRune(s.substr(i), &w));
  return out;
}

bool Contains(const std::vector<char32_t>& set, char32_t r) {
  for (char32_t c : set) {
    if (c == r) return true;
  }
  return false;
}

Error NumError(std::string_view fn, std::string_view s, const Error& cause) {
  return Errorf("strconv.%s: parsing %s: %w", fn, Quote(s), cause);
}

// Go's rule: underscores only between digits, or between a base prefix and
// a digit.
bool UnderscoreOK(std::string_view s) {
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (LowerASCII(s[1]) == 'b' || LowerASCII(s[1]) == 'o' || LowerASCII(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = LowerASCII(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = LowerASCII(s[i]);
    if ((c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// ParseUint's work, reporting errors under the name `fn` with input `s0`.
Result<uint64_t> ParseUintAs(std::string_view fn, std::string_view s0,
                             std::string_view s, int base, int bits) {
  // s0 is the whole input, sign included, and is used only in messages; s is the part to read.
  if (s.empty()) return Unexpected(NumError(fn, s0, ErrSyntax));
  // Underscores are allowed only when the base comes from the prefix. With an explicit base, '_'
  // falls to the syntax error.
  bool base0 = base == 0;
  std::string_view orig = s;
  if (base == 0) {
    base = 10;
    if (s[0] == '0') {
      // A prefix letter counts only with at least one character after it, so "0x" alone reads "x"
      // in base 8 and fails.
      char p = s.size() >= 3 ? LowerASCII(s[1]) : 0;
      if (p == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (p == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (p == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        base = 8;
        s.remove_prefix(1);
      }
    }
  } else if (base < 2 || base > 36) {
    return Fail("strconv.%s: parsing %s: invalid base %d", fn, Quote(s0), base);
  }
  if (bits == 0) {
    bits = 64;
  } else if (bits < 0 || bits > 64) {
    return Fail("strconv.%s: parsing %s: invalid bit size %d", fn, Quote(s0), bits);
  }
  // The unsigned limit for the bit size, e.g. 255 for 8 bits.
  uint64_t max_val = bits == 64 ? std::numeric_limits<uint64_t>::max()
                                 : (uint64_t{1} << bits) - 1;
  uint64_t cutoff = std::numeric_limits<uint64_t>::max() / base + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    int d;
    char l = LowerASCII(c);
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (l >= 'a' && l <= 'z') {
      d = l - 'a' + 10;
    } else {
      return Unexpected(NumError(fn, s0, ErrSyntax));
    }
    if (d >= base) return Unexpected(NumError(fn, s0, ErrSyntax));
    // n >= cutoff means n * base would wrap, and n1 < n catches a wrapping add. With 8 bits, "256"
    // reaches n = 25, then 250 + 6 = 256 > 255, a range error returned at once.
    if (n >= cutoff) return Unexpected(NumError(fn, s0, ErrRange));
    n *= base;
    uint64_t n1 = n + d;
    if (n1 < n || n1 > max_val) return Unexpected(NumError(fn, s0, ErrRange));
    n = n1;
  }
  // orig still holds the prefix, which UnderscoreOK needs in order to allow "0x_ff".
  if (underscores && !UnderscoreOK(orig)) return Unexpected(NumError(fn, s0, ErrSyntax));
  return n;
}

size_t PrefixLenIgnoreCase(std::string_view s, std::string_view prefix) {
  size_t n = 0;
  while (n < s.size() && n < prefix.size() && LowerASCII(s[n]) == prefix[n]) ++n;
  return n;
}

// Whether `s` is a whole Go float literal (strconv's readFloat grammar).
bool IsFloatSyntax(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  bool hex = false;
  // Hexadecimal only with at least one character after "0x"; a bare "0x" is then rejected as
  // trailing text.
  if (i + 2 < s.size() && s[i] == '0' && LowerASCII(s[i + 1]) == 'x') {
    hex = true;
    i += 2;
  }
  bool underscores = false, sawdot = false, sawdigits = false;
  for (; i < s.size(); ++i) {
    char c = LowerASCII(s[i]);
    if (c == '_') {
      underscores = true;
    } else if (c == '.') {
      if (sawdot) break;
      sawdot = true;
    } else if ((c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f')) {
      sawdigits = true;
    } else {
      break;
    }
  }
  if (!sawdigits) return false;
  if (i < s.size() && LowerASCII(s[i]) == (hex ? 'p' : 'e')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    // The exponent needs at least one digit after its optional sign.
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    for (; i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '_'); ++i) {
      if (s[i] == '_') underscores = true;
    }
  } else if (hex) {
    return false;  // a hexadecimal float needs its exponent
  }
  if (i != s.size()) return false;
  return !underscores || UnderscoreOK(s);
}

}  // namespace

// Created on the first call and reused; a static local is initialized once, even with concurrent
// callers.
locale_t CLocale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  // Invalid bytes decode as kRuneError, which is not a space, so they end the trim on either side.
  size_t w = 0;
  while (!s.empty() && IsSpace(DecodeRune(s, &w))) s.remove_prefix(w);
  while (!s.empty() && IsSpace(DecodeLastRune(s, &w))) s.remove_suffix(w);
  return s;
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  // start is npos between fields and the first byte of the current field inside one. "  a b "
  // gives ["a", "b"], and empty or all-space input gives no fields.
  size_t start = std::string_view::npos;
  size_t i = 0, w = 0;
  for (; i < s.size(); i += w) {
    bool space = IsSpace(DecodeRune(s.substr(i), &w));
    if (space && start != std::string_view::npos) {
      out.emplace_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
  }
  if (start != std::string_view::npos) out.emplace_back(s.substr(start));
  return out;
}

std::vector<std::string> SplitN(std::string_view s, std::string_view sep, int n) {
  std::vector<std::string> out;
  // n < 0 splits without limit, and n > 0 yields at most n pieces with the rest of s in the last.
  // SplitN("a,b,c", ",", 2) gives ["a", "b,c"], and n == 0 gives none.
  if (n == 0) return out;
  // An empty sep splits after each UTF-8 sequence, an invalid byte standing alone, and empty s
  // yields no pieces. A non-empty sep always yields at least one piece, [""] for empty s.
  if (sep.empty()) {
    size_t w = 0;
    while (!s.empty() && (n < 0 || static_cast<int>(out.size()) < n - 1)) {
      DecodeRune(s, &w);
      out.emplace_back(s.substr(0, w));
      s.remove_prefix(w);
    }
    if (!s.empty()) out.emplace_back(s);
    return out;
  }
  while (n < 0 || static_cast<int>(out.size()) < n - 1) {
    size_t at = s.find(sep);
    if (at == std::string_view::npos) break;
    out.emplace_back(s.substr(0, at));
    s.remove_prefix(at + sep.size());
  }
  out.emplace_back(s);
  return out;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  return SplitN(s, sep, -1);
}

bool Cut(std::string_view s, std::string_view sep, std::string_view* before,
         std::string_view* after) {
  size_t at = s.find(sep);
  if (at == std::string_view::npos) {
    *before = s;
    *after = {};
    return false;
  }
  *before = s.substr(0, at);
  *after = s.substr(at + sep.size());
  return true;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

bool HasPrefix(std::string_view s, std::string_view prefix) {
  return s.starts_with(prefix);
}
bool HasSuffix(std::string_view s, std::string_view suffix) {
  return s.ends_with(suffix);
}
std::string_view TrimPrefix(std::string_view s, std::string_view prefix) {
  if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return s;
}
std::string_view TrimSuffix(std::string_view s, std::string_view suffix) {
  if (s.ends_with(suffix)) s.remove_suffix(suffix.size());
  return s;
}

std::string_view TrimLeft(std::string_view s, std::string_view cutset) {
  // The cutset is decoded again on each call and matched code point by code point.
  std::vector<char32_t> set = Runes(cutset);
  size_t w = 0;
  while (!s.empty() && Contains(set, DecodeRune(s, &w))) s.remove_prefix(w);
  return s;
}
std::string_view TrimRight(std::string_view s, std::string_view cutset) {
  std::vector<char32_t> set = Runes(cutset);
  size_t w = 0;
  while (!s.empty() && Contains(set, DecodeLastRune(s, &w))) s.remove_suffix(w);
  return s;
}
std::string_view Trim(std::string_view s, std::string_view cutset) {
  // The right trim runs on the view the left trim already shortened.
  return TrimRight(TrimLeft(s, cutset), cutset);
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  // Only ASCII letters change; bytes of 0x80 and above, and so every UTF-8 sequence, pass through.
  for (char& c : out) c = LowerASCII(c);
  return out;
}
std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c -= 'a' - 'A';
  }
  return out;
}
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  // Lengths must match byte for byte, since only ASCII letters fold.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  }
  return true;
}

std::string PadRight(std::string_view s, size_t width) {
  std::string out(s);
  // Width counts code points, so "é" (two bytes) padded to 3 gets two spaces; longer text is never
  // cut.
  size_t n = RuneCount(s);
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string TruncateRunes(std::string_view s, size_t n) {
  size_t i = 0, w = 0;
  // Keeps whole UTF-8 sequences: n = 0 gives "", and an invalid byte counts as one code point.
  for (size_t k = 0; k < n && i < s.size(); ++k) {
    DecodeRune(s.substr(i), &w);
    i += w;
  }
  return std::string(s.substr(0, i));
}

Result<uint64_t> ParseUint(std::string_view s, int base, int bits) {
  return ParseUintAs("ParseUint", s, s, base, bits);
}

namespace {
Result<int64_t> ParseIntAs(std::string_view fn, std::string_view s, int base,
                           int bits) {
  if (s.empty()) return Unexpected(NumError(fn, s, ErrSyntax));
  std::string_view digits = s;
  bool neg = false;
  if (s[0] == '+') {
    digits.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    digits.remove_prefix(1);
  }
  // Errors from the unsigned pass already carry fn and the signed input. An invalid bit size is
  // reported there, so the shift below only sees 1 to 64 once 0 becomes 64.
  auto un = ParseUintAs(fn, s, digits, base, bits);
  if (!un) return Unexpected(un.error());
  if (bits == 0) bits = 64;
  // cutoff is 2^(bits-1): with 8 bits, "127" and "-128" fit but "128" does not. The unsigned pass
  // has already rejected anything above 2^bits - 1.
  uint64_t cutoff = uint64_t{1} << (bits - 1);
  if ((!neg && *un >= cutoff) || (neg && *un > cutoff)) {
    return Unexpected(NumError(fn, s, ErrRange));
  }
  // 0 - *un wraps in uint64, and the conversion yields the negative value, INT64_MIN for 2^63.
  return neg ? static_cast<int64_t>(0 - *un) : static_cast<int64_t>(*un);
}
}  // namespace

Result<int64_t> ParseInt(std::string_view s, int base, int bits) {
  return ParseIntAs("ParseInt", s, base, bits);
}

// Base 10 and 64 bits, so "0x10" and "1_000" are syntax errors.
Result<int64_t> Atoi(std::string_view s) { return ParseIntAs("Atoi", s, 10, 0); }

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return Unexpected(NumError("ParseBool", s, ErrSyntax));
}

Result<double> ParseFloat(std::string_view s, int bits) {
  constexpr std::string_view kFn = "ParseFloat";
  // Infinity and NaN, as Go spells them.
  {
    std::string_view rest = s;
    double sign = 1;
    bool has_sign = false;
    if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
      sign = rest[0] == '-' ? -1 : 1;
      has_sign = true;
      rest.remove_prefix(1);
    }
    size_t inf = PrefixLenIgnoreCase(rest, "infinity");
    // Only the whole words "inf" or "infinity" match, in any case and with an optional sign.
    if ((inf == 3 || inf == 8) && inf == rest.size()) {
      return sign * std::numeric_limits<double>::infinity();
    }
    // NaN takes no sign; "+nan" goes on to the syntax check and fails.
    if (!has_sign && PrefixLenIgnoreCase(rest, "nan") == 3 && rest.size() == 3) {
      return std::numeric_limits<double>::quiet_NaN();
    }
  }
  if (!IsFloatSyntax(s)) return Unexpected(NumError(kFn, s, ErrSyntax));
  std::string clean;
  for (char c : s) {
    if (c != '_') clean += c;
  }
  double value;
  // With 32 bits the text is rounded to float and widened to double, so values beyond the float
  // range become infinity there.
  if (bits == 32) {
    // The C locale keeps '.' as the decimal point whatever the process locale is.
    value = strtof_l(clean.c_str(), nullptr, CLocale());
  } else {
    value = strtod_l(clean.c_str(), nullptr, CLocale());
  }
  // Spelled-out infinities returned earlier, so an infinite value here means overflow; an
  // underflow to zero or a subnormal is no error.
  if (std::isinf(value)) return Unexpected(NumError(kFn, s, ErrRange));
  return value;
}

}  // namespace kelvo::base
