/*
 * Formats text in the manner of Go's fmt over an array of FmtArg. SprintfArgs copies literal text
 * and parses each directive into a Spec (flags, width, precision, verb). FormatOne then dispatches
 * on the argument's kind to the integer, float, string, bool or list formatter, and Pad fits the
 * result to the width. A verb that does not suit the argument, a missing argument, or extra
 * arguments produce Go's "%!" diagnostics, which show the value as %v would. The first %w given an
 * error argument also reports that error through cause.
 */
#include "base/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/gcc12_warnings.h"
#include "base/quote.h"

namespace kelvo::base {
namespace {

struct Spec {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  // -1 means no width or precision was given; 0 is a real precision.
  int width = -1;
  int prec = -1;
  char verb = 0;
};

// Pads to the verb's width, counting code points as Go does.
void Pad(std::string* out, std::string_view s, const Spec& sp, bool numeric) {
  // Width counts code points, not bytes, so a two-byte "é" fills one column.
  size_t n = RuneCount(s);
  if (sp.width < 0 || n >= static_cast<size_t>(sp.width)) {
    out->append(s);
    return;
  }
  size_t fill = sp.width - n;
  if (sp.minus) {
    out->append(s);
    out->append(fill, ' ');
  } else if (sp.zero) {
    // Zeros go after a sign for numbers.
    if (numeric && !s.empty() && (s[0] == '-' || s[0] == '+' || s[0] == ' ')) {
      out->push_back(s[0]);
      s.remove_prefix(1);
    }
    out->append(fill, '0');
    out->append(s);
  } else {
    out->append(fill, ' ');
    out->append(s);
  }
}

// Precision counts runes. Each step advances by the width DecodeRune reports, so "héllo" with
// precision 2 keeps "hé".
std::string TruncateRunes(std::string_view s, int prec) {
  if (prec < 0) return std::string(s);
  size_t i = 0;
  for (int k = 0; k < prec && i < s.size(); ++k) {
    size_t w;
    DecodeRune(s.substr(i), &w);
    i += w;
  }
  return std::string(s.substr(0, i));
}

std::string FormatUnsigned(uint64_t v, int base, bool upper) {
  // 72 bytes hold the 64 binary digits of the largest value; to_chars writes lowercase digits,
  // which 'X' and 'U' raise to uppercase.
  char buf[72];
  auto res = std::to_chars(buf, buf + sizeof buf, v, base);
  std::string s(buf, res.ptr);
  if (upper) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return s;
}

std::string FormatInteger(bool negative, uint64_t mag, const Spec& sp) {
  int base = 10;
  bool upper = false;
  std::string prefix;
  switch (sp.verb) {
    case 'x': base = 16; if (sp.sharp) prefix = "0x"; break;
    case 'X': base = 16; upper = true; if (sp.sharp) prefix = "0X"; break;
    case 'o': base = 8; if (sp.sharp) prefix = "0"; break;
    // 'O' always carries the "0o" prefix, with or without '#'.
    case 'O': base = 8; prefix = "0o"; break;
    case 'b': base = 2; if (sp.sharp) prefix = "0b"; break;
    default: break;
  }
  std::string digits = FormatUnsigned(mag, base, upper);
  if (sp.prec >= 0) {
    // As in Go, precision 0 prints nothing for a zero value, and a larger precision pads the
    // digits with leading zeros.
    if (sp.prec == 0 && mag == 0) digits.clear();
    if (digits.size() < static_cast<size_t>(sp.prec)) {
      digits.insert(0, sp.prec - digits.size(), '0');
    }
  }
  // The octal "0" prefix is dropped when the digits already start with 0, so %#o of 0 is "0", not
  // "00".
  if (prefix == "0" && !digits.empty() && digits[0] == '0') prefix.clear();
  // A minus sign wins over the '+' flag, which wins over the space flag.
  std::string sign = negative ? "-" : sp.plus ? "+" : sp.space ? " " : "";
  return sign + prefix + digits;
}

// Go's %v and %g with the shortest precision: the shortest round-trip
// digits, in exponent form when the exponent is below -4 or at least 6.
std::string FormatFloatShortest(double v, char verb) {
  char buf[64];
  // Shortest round-trip scientific form: 1500 gives "1.5e+03", so the digits are "15" and the
  // exponent is 3.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);  // like "1.2345e+06" or "5e-01"
  size_t e = sci.find('e');
  std::string mant = sci.substr(0, e);
  int exp = std::atoi(sci.c_str() + e + 1);
  bool neg = !mant.empty() && mant[0] == '-';
  if (neg) mant.erase(0, 1);
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits.push_back(c);
  }
  std::string out;
  // Traces: 1500 has exponent 3 with two digits, so zeros are appended ("1500"); 1.5 has exponent
  // 0, so "1.5"; 0.00012 has exponent -4, giving "0.00012"; 1234567 has exponent 6, giving
  // "1.234567e+06".
  if (exp < -4 || exp >= 6) {
    out = digits.substr(0, 1);
    KELVO_GCC12_STRING_REPLACE_BEGIN  // "." is a literal
    if (digits.size() > 1) out += "." + digits.substr(1);
    KELVO_GCC12_STRING_REPLACE_END
    char eb[16];
    // The exponent always has at least two digits, as in Go.
    std::snprintf(eb, sizeof eb, "%c%c%02d", verb == 'G' ? 'E' : 'e',
                  exp < 0 ? '-' : '+', std::abs(exp));
    out += eb;
  } else if (exp < 0) {
    out = "0." + std::string(-exp - 1, '0') + digits;
  } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
    out = digits + std::string(exp + 1 - digits.size(), '0');
  } else {
    out = digits.substr(0, exp + 1) + "." + digits.substr(exp + 1);
  }
  return (neg ? "-" : "") + out;
}

// ok becomes false for a verb floats do not support, so the caller prints a bad-verb diagnostic
// instead.
std::string FormatFloat(double v, const Spec& sp, bool* ok) {
  *ok = true;
  std::string s;
  if (std::isnan(v)) {
    s = "NaN";
  } else if (std::isinf(v)) {
    s = v > 0 ? "+Inf" : "-Inf";
    // A positive infinity keeps its "+" unless only the space flag is set; the early return skips
    // the sign step below.
    if (v > 0 && !sp.plus) s = sp.space ? " Inf" : "+Inf";
    return s;
  } else {
    // %v formats floats as %g does.
    char verb = sp.verb == 'v' ? 'g' : sp.verb;
    switch (verb) {
      case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': break;
      default: *ok = false; return {};
    }
    // Without a precision %g uses the shortest form; any other case goes to C's snprintf with a
    // default precision of 6, via a built format such as "%#.3f".
    if ((verb == 'g' || verb == 'G') && sp.prec < 0) {
      s = FormatFloatShortest(v, verb);
    } else {
      char fmtbuf[16];
      std::snprintf(fmtbuf, sizeof fmtbuf, "%%%s.%d%c", sp.sharp ? "#" : "",
                    sp.prec < 0 ? 6 : sp.prec, verb);
      char buf[512];
      std::snprintf(buf, sizeof buf, fmtbuf, v);
      s = buf;
    }
  }
  // The '+' or space flag prefixes any result that does not start with '-', NaN included.
  if (!s.empty() && s[0] != '-') {
    KELVO_GCC12_STRING_REPLACE_BEGIN  // the signs are literals
    if (sp.plus) s.insert(0, "+");
    else if (sp.space) s.insert(0, " ");
    KELVO_GCC12_STRING_REPLACE_END
  }
  return s;
}

// Go's type names, used in the "%!" diagnostics.
const char* TypeName(const FmtArg& a) {
  switch (a.kind) {
    case FmtArg::Kind::kString: return "string";
    case FmtArg::Kind::kInt: return "int";
    case FmtArg::Kind::kUint: return "uint";
    case FmtArg::Kind::kFloat: return "float64";
    case FmtArg::Kind::kBool: return "bool";
    case FmtArg::Kind::kError: return "*errors.errorString";
    case FmtArg::Kind::kStrList: return "[]string";
  }
  return "?";
}

void FormatOne(std::string* out, const FmtArg& a, const Spec& sp);

// The value as a plain %v with no width or flags, for diagnostics.
std::string PlainValue(const FmtArg& a) {
  std::string s;
  Spec v;
  v.verb = 'v';
  FormatOne(&s, a, v);
  return s;
}

// Produces, for example, "%!d(string=hi)".
void BadVerb(std::string* out, const FmtArg& a, char verb) {
  *out += "%!";
  out->push_back(verb);
  *out += "(";
  *out += TypeName(a);
  *out += "=";
  *out += PlainValue(a);
  *out += ")";
}

void FormatString(std::string* out, std::string_view s, const Spec& sp,
                  const FmtArg& a) {
  switch (sp.verb) {
    case 's': case 'v': case 'w':
      Pad(out, TruncateRunes(s, sp.prec), sp, false);
      return;
    case 'q':
      Pad(out, Quote(TruncateRunes(s, sp.prec)), sp, false);
      return;
    // Hex encodes bytes, not runes, so precision limits bytes here: "hi" gives "6869".
    case 'x': case 'X': {
      std::string hex;
      std::string_view src = s;
      if (sp.prec >= 0 && static_cast<size_t>(sp.prec) < src.size()) {
        src = src.substr(0, sp.prec);
      }
      const char* digits = sp.verb == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
      for (unsigned char c : src) {
        hex.push_back(digits[c >> 4]);
        hex.push_back(digits[c & 15]);
      }
      Pad(out, hex, sp, false);
      return;
    }
    default:
      BadVerb(out, a, sp.verb);
  }
}

void FormatOne(std::string* out, const FmtArg& a, const Spec& sp) {
  switch (a.kind) {
    case FmtArg::Kind::kString:
      FormatString(out, a.str, sp, a);
      return;
    case FmtArg::Kind::kError:
      FormatString(out, a.err->text(), sp, a);
      return;
    case FmtArg::Kind::kBool:
      if (sp.verb == 't' || sp.verb == 'v') {
        Pad(out, a.b ? "true" : "false", sp, false);
      } else {
        BadVerb(out, a, sp.verb);
      }
      return;
    case FmtArg::Kind::kInt:
    case FmtArg::Kind::kUint: {
      bool neg = a.kind == FmtArg::Kind::kInt && a.i < 0;
      // Negating i + 1 before adding 1 keeps the magnitude of the most negative int64 from
      // overflowing.
      uint64_t mag = a.kind == FmtArg::Kind::kUint ? a.u
                     : neg ? static_cast<uint64_t>(-(a.i + 1)) + 1
                           : static_cast<uint64_t>(a.i);
      switch (sp.verb) {
        case 'd': case 'v': case 'x': case 'X': case 'o': case 'O': case 'b': {
          Spec s2 = sp;
          if (s2.verb == 'v') s2.verb = 'd';
          // The caller's Spec, not s2, sets the width; with a precision given, Pad treats the text
          // as non-numeric.
          Pad(out, FormatInteger(neg, mag, s2), sp, sp.prec < 0);
          return;
        }
        case 'c': {
          std::string s;
          // A negative value has no code point and prints the replacement rune.
          AppendRune(&s, neg ? kRuneError : static_cast<char32_t>(mag));
          Pad(out, s, sp, false);
          return;
        }
        case 'q':
          Pad(out, QuoteRune(neg ? kRuneError : static_cast<char32_t>(mag)), sp, false);
          return;
        case 'U': {
          std::string s = "U+" + FormatUnsigned(mag, 16, true);
          // %U shows at least four hex digits: 65 gives "U+0041".
          if (s.size() < 6) s.insert(2, 6 - s.size(), '0');
          Pad(out, s, sp, false);
          return;
        }
        default:
          BadVerb(out, a, sp.verb);
          return;
      }
    }
    case FmtArg::Kind::kFloat: {
      bool ok;
      std::string s = FormatFloat(a.f, sp, &ok);
      if (!ok) {
        BadVerb(out, a, sp.verb);
      } else {
        // Floats pad as numbers, so zeros go after the sign.
        Pad(out, s, sp, true);
      }
      return;
    }
    case FmtArg::Kind::kStrList: {
      std::string s = "[";
      Spec inner = sp;
      // Each element is formatted with the list's verb and precision but no width; the width
      // applies to the bracketed list as a whole, e.g. %q gives ["a" "b"].
      inner.width = -1;
      for (size_t i = 0; i < a.list->size(); ++i) {
        if (i) s.push_back(' ');
        FmtArg el((*a.list)[i]);
        FormatOne(&s, el, inner);
      }
      s.push_back(']');
      Pad(out, s, sp, false);
      return;
    }
  }
}

}  // namespace

std::string SprintfArgs(std::string_view format, const FmtArg* args,
                        size_t nargs, const Error** cause) {
  std::string out;
  out.reserve(format.size() + 16 * nargs);
  size_t argi = 0;
  size_t i = 0;
  while (i < format.size()) {
    char c = format[i];
    if (c != '%') {
      // Copies a whole run of literal text up to the next '%' at once.
      size_t next = format.find('%', i);
      if (next == std::string_view::npos) next = format.size();
      out.append(format.substr(i, next - i));
      i = next;
      continue;
    }
    ++i;
    Spec sp;
    for (; i < format.size(); ++i) {
      char f = format[i];
      if (f == '-') sp.minus = true;
      else if (f == '+') sp.plus = true;
      else if (f == '#') sp.sharp = true;
      else if (f == ' ') sp.space = true;
      else if (f == '0') sp.zero = !sp.minus;
      else break;
    }
    if (sp.minus) sp.zero = false;
    auto read_num = [&](int* dst) {
      int n = 0;
      bool any = false;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        n = n * 10 + (format[i] - '0');
        // Width and precision are capped at 1000000.
        if (n > 1000000) n = 1000000;
        ++i;
        any = true;
      }
      if (any) *dst = n;
      return any;
    };
    read_num(&sp.width);
    if (i < format.size() && format[i] == '.') {
      ++i;
      // A '.' with no digits after it means precision 0.
      sp.prec = 0;
      read_num(&sp.prec);
    }
    // A format that ends after '%' or its flags has no verb.
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    sp.verb = format[i++];
    // "%%" prints one '%' and uses no argument.
    if (sp.verb == '%') {
      out.push_back('%');
      continue;
    }
    if (argi >= nargs) {
      out += "%!";
      out.push_back(sp.verb);
      out += "(MISSING)";
      continue;
    }
    const FmtArg& a = args[argi++];
    // Only the first %w error is reported, and only when the caller passed somewhere to put it.
    if (sp.verb == 'w' && a.kind == FmtArg::Kind::kError && cause != nullptr &&
        *cause == nullptr) {
      *cause = a.err;
    }
    FormatOne(&out, a, sp);
  }
  // Leftover arguments are listed as, for example, "%!(EXTRA int=1, string=x)".
  if (argi < nargs) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < nargs; ++k) {
      if (k > argi) out += ", ";
      out += TypeName(args[k]);
      out += "=";
      out += PlainValue(args[k]);
    }
    out += ")";
  }
  return out;
}

}  // namespace kelvo::base
