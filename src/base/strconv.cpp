/*
 * Reads integers, floats and booleans with the spellings Go's strconv accepts, returning Result
 * values whose errors name the Go function and quote the input. ParseInt strips the sign, picks
 * the base from the prefix and adds up digits with overflow checks. ParseFloat handles infinities
 * and NaN itself, then vets the whole text with IsFloatLiteral before it strips underscores and
 * hands the text to strtod. UnderscoreOK checks where underscores sit, and runs only when an
 * underscore was seen.
 */
#include "base/strconv.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

#include "base/format.h"

namespace kelvo::base {

const Error ErrNumSyntax("invalid syntax");
const Error ErrNumRange("value out of range");

namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Builds the NumError text with the untouched input, e.g. strconv.ParseInt: parsing "0x": invalid
// syntax.
std::unexpected<Error> NumError(std::string_view fn, std::string_view s, const Error& err) {
  return Fail("strconv.%s: parsing %q: %w", fn, s, err);
}

// Go's rule for "_" in number literals: only between digits, or between
// a base prefix and a digit.
bool UnderscoreOK(std::string_view s) {
  // saw holds the class of the previous byte. An underscore is accepted only right after '0' (a
  // digit or a base prefix), and the text must not end on one. "1__0" fails at the second '_',
  // "_1" fails because saw is still '^', and "0x_ff" passes because the prefix sets saw to '0'.
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    char c = s[i];
    if (IsDigit(c) || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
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

// The length of the common prefix of s and the lower-case `word`,
// ignoring case.
size_t PrefixLenIgnoreCase(std::string_view s, std::string_view word) {
  size_t n = 0;
  while (n < s.size() && n < word.size() && Lower(s[n]) == word[n]) n++;
  return n;
}

// Go's readFloat syntax check: true when all of s is one float literal.
bool IsFloatLiteral(std::string_view s) {
  size_t i = 0;
  bool underscores = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
  bool hex = false;
  // i + 2 < size demands a character after "0x", so a bare "0x" is scanned as decimal and rejected
  // by the trailing-text check.
  if (i + 2 < s.size() && s[i] == '0' && Lower(s[i + 1]) == 'x') {
    hex = true;
    i += 2;
  }
  bool saw_dot = false;
  bool saw_digits = false;
  for (; i < s.size(); i++) {
    char c = s[i];
    if (c == '_') {
      underscores = true;
    } else if (c == '.') {
      // A second dot stops the scan, and the trailing-text check then rejects inputs such as
      // "1.2.3".
      if (saw_dot) break;
      saw_dot = true;
    } else if (IsDigit(c) || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw_digits = true;
    } else {
      break;
    }
  }
  if (!saw_digits) return false;
  if (i < s.size() && Lower(s[i]) == (hex ? 'p' : 'e')) {
    i++;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
    // The exponent needs at least one digit, so "1e" fails here.
    if (i >= s.size() || !IsDigit(s[i])) return false;
    for (; i < s.size() && (IsDigit(s[i]) || s[i] == '_'); i++) {
      if (s[i] == '_') underscores = true;
    }
  } else if (hex) {
    return false;  // a hexadecimal mantissa needs an exponent
  }
  if (i != s.size()) return false;
  return !underscores || UnderscoreOK(s);
}

}  // namespace

Result<int64_t> ParseInt(std::string_view s0) {
  constexpr std::string_view kFn = "ParseInt";
  std::string_view s = s0;
  if (s.empty()) return NumError(kFn, s0, ErrNumSyntax);
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return NumError(kFn, s0, ErrNumSyntax);

  const std::string_view unsigned_text = s;
  uint64_t base = 10;
  // A "0b", "0o" or "0x" prefix counts only with at least one character after it (size >= 3);
  // otherwise the lone '0' means octal. So "0x" reads "x" in base 8 and fails as digit 33, and
  // "08" fails because 8 >= 8.
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }

  // Any n >= cutoff overflows when multiplied by base; for base 10 cutoff is 1844674407370955162.
  const uint64_t cutoff = UINT64_MAX / base + 1;
  bool underscores = false;
  bool range = false;
  uint64_t n = 0;
  for (char c : s) {
    uint64_t d = 0;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (IsDigit(c)) {
      d = static_cast<uint64_t>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<uint64_t>(Lower(c) - 'a' + 10);
    } else {
      return NumError(kFn, s0, ErrNumSyntax);
    }
    if (d >= base) return NumError(kFn, s0, ErrNumSyntax);
    if (n >= cutoff) {  // n * base overflows
      range = true;
      break;
    }
    n *= base;
    uint64_t n1 = n + d;
    if (n1 < n) {
      range = true;
      break;
    }
    n = n1;
  }
  // The underscore check runs on the text after the sign with the prefix kept, so "0x_ff" passes.
  // It is skipped once the value has overflowed, so the range error wins.
  if (!range && underscores && !UnderscoreOK(unsigned_text)) {
    return NumError(kFn, s0, ErrNumSyntax);
  }
  const uint64_t limit = uint64_t{1} << 63;
  // A positive value must stay below 2^63, and a negative one may equal it. For
  // "-9223372036854775808", n is 2^63, and its unsigned negation converts to INT64_MIN.
  if (range || (!neg && n >= limit) || (neg && n > limit)) {
    return NumError(kFn, s0, ErrNumRange);
  }
  return neg ? static_cast<int64_t>(-n) : static_cast<int64_t>(n);
}

Result<double> ParseFloat(std::string_view s) {
  constexpr std::string_view kFn = "ParseFloat";
  // Infinities and NaN, as Go spells them.
  {
    std::string_view rest = s;
    double sign = 1;
    bool signed_text = false;
    if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
      sign = rest[0] == '-' ? -1 : 1;
      signed_text = true;
      rest.remove_prefix(1);
    }
    size_t inf = PrefixLenIgnoreCase(rest, "infinity");
    // Only the whole words "inf" or "infinity" match in any case, so "infin" (common prefix 5)
    // falls through to the literal check and fails.
    if ((inf == 3 || inf == 8) && inf == rest.size()) return sign * HUGE_VAL;
    // NaN takes no sign, so "+nan" reaches IsFloatLiteral and is a syntax error.
    if (!signed_text && rest.size() == 3 && PrefixLenIgnoreCase(rest, "nan") == 3) {
      return std::nan("");
    }
  }
  if (!IsFloatLiteral(s)) return NumError(kFn, s, ErrNumSyntax);

  std::string clean;
  for (char c : s) {
    if (c != '_') clean += c;
  }
  // strtod sets errno only on failure, so errno is cleared first to tell a fresh ERANGE from an
  // old value.
  errno = 0;
  char* end = nullptr;
  double f = std::strtod(clean.c_str(), &end);
  if (end != clean.c_str() + clean.size()) return NumError(kFn, s, ErrNumSyntax);
  // Underflow rounds towards zero without an error, as in Go.
  if (errno == ERANGE && std::isinf(f)) return NumError(kFn, s, ErrNumRange);
  return f;
}

Result<bool> ParseBool(std::string_view s) {
  // Exactly these six spellings, case included, so "tRUE" and "yes" are syntax errors.
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") {
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    return false;
  }
  return NumError("ParseBool", s, ErrNumSyntax);
}

}  // namespace kelvo::base
