// Encoding and decoding with Go's encoding/json bytes and error texts.
#include "base/json.h"

#include <cmath>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <utility>

#include "base/crypto.h"
#include "base/format.h"
#include "base/quote.h"
#include "base/text.h"

namespace kelvo::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// ---- Encoding -------------------------------------------------------------

// Go's encoding/json float64 form: shortest round-trip digits, plain
// notation for 1e-6 <= |f| < 1e21, else exponent form with e-7 not e-07.
void AppendFloat(std::string* out, double f) {
  // NaN and infinities have no JSON form, so they are written as null and the output stays
  // parseable.
  if (!std::isfinite(f)) {
    *out += "null";
    return;
  }
  double abs = std::fabs(f);
  // Zero stays in fixed form. For example, 1e21 and 5e-7 take scientific form, while 123.5 and
  // 0.000001 stay fixed.
  bool exp = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  char buf[64];
  // With no precision argument, to_chars gives the shortest digits that read back to the same
  // double, so 0.1 prints as 0.1.
  auto res = std::to_chars(buf, buf + sizeof buf, f,
                           exp ? std::chars_format::scientific
                               : std::chars_format::fixed);
  size_t n = static_cast<size_t>(res.ptr - buf);
  // to_chars pads the exponent to two digits, so 5e-7 comes out as "5e-07"; shifting the last
  // digit over the '0' yields "5e-7". Positive and three-digit exponents are left as they are.
  if (exp && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' &&
      buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out->append(buf, n);
}

// Writes s as a quoted JSON string. ASCII is escaped byte by byte, while multibyte text is decoded
// rune by rune so that invalid bytes can be replaced and U+2028/U+2029 escaped.
void AppendString(std::string* out, std::string_view s) {
  *out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '\\': *out += "\\\\"; break;
        case '"': *out += "\\\""; break;
        case '\b': *out += "\\b"; break;
        case '\f': *out += "\\f"; break;
        case '\n': *out += "\\n"; break;
        case '\r': *out += "\\r"; break;
        case '\t': *out += "\\t"; break;
        default:
          if (b < 0x20 || b == '<' || b == '>' || b == '&') {
            *out += "\\u00";
            *out += kHex[b >> 4];
            *out += kHex[b & 0xF];
          } else {
            *out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    size_t width = 0;
    char32_t r = DecodeRune(s.substr(i), &width);
    if (r == kRuneError && width == 1) {
      *out += "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      *out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out->append(s.substr(i, width));
    }
    i += width;
  }
  *out += '"';
}

// Writes one value tree into out by recursing on nesting depth. Pretty mode puts a newline, the
// prefix and one indent per level before each member and each closing bracket.
template <typename J>
class Encoder {
 public:
  Encoder(std::string_view prefix, std::string_view indent, bool pretty)
      : prefix_(prefix), indent_(indent), pretty_(pretty) {}

  void Write(const J& v, size_t depth) {
    using nlohmann::detail::value_t;
    switch (v.type()) {
      // Members are written in the object's own iteration order; the encoder never sorts keys
      // itself.
      case value_t::object: {
        if (v.empty()) {
          out += "{}";
          return;
        }
        out += '{';
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
          if (!first) out += ',';
          first = false;
          // The newline goes before each member at one level deeper, and before the closing
          // bracket at this level, so pretty output has no trailing newline.
          Newline(depth + 1);
          AppendString(&out, it.key());
          out += pretty_ ? ": " : ":";
          Write(it.value(), depth + 1);
        }
        Newline(depth);
        out += '}';
        return;
      }
      case value_t::array: {
        if (v.empty()) {
          out += "[]";
          return;
        }
        out += '[';
        bool first = true;
        for (const auto& item : v) {
          if (!first) out += ',';
          first = false;
          Newline(depth + 1);
          Write(item, depth + 1);
        }
        Newline(depth);
        out += ']';
        return;
      }
      case value_t::string:
        AppendString(&out, v.template get_ref<const typename J::string_t&>());
        return;
      case value_t::boolean:
        out += v.template get<bool>() ? "true" : "false";
        return;
      case value_t::number_integer:
        out += std::to_string(v.template get<int64_t>());
        return;
      case value_t::number_unsigned:
        out += std::to_string(v.template get<uint64_t>());
        return;
      case value_t::number_float:
        AppendFloat(&out, v.template get<double>());
        return;
      case value_t::binary: {
        // Binary values have no JSON form, so their bytes are written as a base64 string.
        const auto& bin = v.get_binary();
        AppendString(&out, Base64Encode(std::string_view(
                               reinterpret_cast<const char*>(bin.data()), bin.size())));
        return;
      }
      case value_t::null:
      case value_t::discarded:
      default:
        out += "null";
        return;
    }
  }

  std::string out;

 private:
  // For example, at depth 2 with prefix "> " and indent "  " this appends "\n" then "> " then two
  // indents: the prefix once, then one indent per level.
  void Newline(size_t depth) {
    if (!pretty_) return;
    out += '\n';
    out += prefix_;
    for (size_t i = 0; i < depth; ++i) out += indent_;
  }

  // These are views into the caller's strings and must outlive the Encoder, which Encode ensures
  // by using it only within one call.
  std::string_view prefix_, indent_;
  bool pretty_;
};

template <typename J>
std::string Encode(const J& v, std::string_view prefix, std::string_view indent,
                   bool pretty) {
  Encoder<J> enc(prefix, indent, pretty);
  enc.Write(v, 0);
  return std::move(enc.out);
}

// ---- Decoding -------------------------------------------------------------

const Error kErrEOF("EOF");

// Used for input that ends inside a value; Run returns plain "EOF" only when the input holds
// nothing but whitespace.
Error UnexpectedEOF() { return Error("unexpected EOF"); }

// Builds texts like "invalid character <c> looking for beginning of value", with c rendered by
// QuoteRune.
Error BadChar(char c, std::string_view context) {
  return Errorf("invalid character %s %s",
                QuoteRune(static_cast<unsigned char>(c)), context);
}

bool IsJsonSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Parses one JSON value without recursion. Open containers live in stack_ and the Want state says
// which token may come next, so nesting is bounded by kJsonMaxDepth rather than by the call stack.
template <typename J>
class Decoder {
 public:
  explicit Decoder(std::string_view text) : s_(text) {}

  // Returns the first value in s_ and, when consumed is not null, the offset just past it. Text
  // after the value is neither read nor checked.
  Result<J> Run(size_t* consumed) {
    SkipSpace();
    if (pos_ == s_.size()) return Unexpected(kErrEOF);
    enum class Want { kValue, kValueOrEnd, kKey, kKeyOrEnd, kColon, kObjNext, kArrNext };
    Want want = Want::kValue;
    std::optional<J> done;
    // Each pass reads one token. A finished scalar or a closed container then drops to the attach
    // step at the bottom.
    while (!done) {
      SkipSpace();
      if (pos_ == s_.size()) return Unexpected(UnexpectedEOF());
      char c = s_[pos_];
      std::optional<J> scalar;
      bool closed = false;
      switch (want) {
        case Want::kValueOrEnd:
          // kValueOrEnd is wanted only right after '[', so "[]" closes while "[1,]" fails, because
          // a comma asks for kValue.
          if (c == ']') {
            ++pos_;
            closed = true;
            break;
          }
          [[fallthrough]];
        case Want::kValue:
          if (c == '{' || c == '[') {
            // The depth check comes before the push, so at most kJsonMaxDepth containers are ever
            // open; the error names the bracket that would exceed the limit.
            if (stack_.size() >= kJsonMaxDepth) {
              return Unexpected(BadChar(c, "exceeded max depth"));
            }
            ++pos_;
            stack_.push_back(Frame{c == '{' ? J::object() : J::array(), {}});
            want = c == '{' ? Want::kKeyOrEnd : Want::kValueOrEnd;
            continue;
          }
          if (auto v = Scalar(); !v) {
            return Unexpected(v.error());
          } else {
            scalar = std::move(*v);
          }
          break;
        case Want::kKeyOrEnd:
          // kKeyOrEnd follows only '{', so "{}" is accepted but a comma right before '}' is not.
          if (c == '}') {
            ++pos_;
            closed = true;
            break;
          }
          [[fallthrough]];
        case Want::kKey:
          if (c != '"') {
            return Unexpected(BadChar(c, "looking for beginning of object key string"));
          }
          if (auto k = String(); !k) {
            return Unexpected(k.error());
          } else {
            stack_.back().key = std::move(*k);
          }
          want = Want::kColon;
          continue;
        case Want::kColon:
          if (c != ':') return Unexpected(BadChar(c, "after object key"));
          ++pos_;
          want = Want::kValue;
          continue;
        case Want::kObjNext:
        case Want::kArrNext: {
          bool obj = want == Want::kObjNext;
          if (c == ',') {
            ++pos_;
            want = obj ? Want::kKey : Want::kValue;
            continue;
          }
          if (c == (obj ? '}' : ']')) {
            ++pos_;
            closed = true;
            break;
          }
          return Unexpected(BadChar(
              c, obj ? "after object key:value pair" : "after array element"));
        }
      }
      J value;
      if (closed) {
        value = std::move(stack_.back().value);
        stack_.pop_back();
      } else {
        value = std::move(*scalar);
      }
      // The top-level value is done and the loop stops at once. Trailing whitespace is not
      // skipped, so *consumed points just past the value's last byte.
      if (stack_.empty()) {
        done = std::move(value);
        break;
      }
      Frame& top = stack_.back();
      if (top.value.is_object()) {
        // A repeated key overwrites the earlier value, so the last one wins.
        top.value[std::move(top.key)] = std::move(value);
        want = Want::kObjNext;
      } else {
        top.value.push_back(std::move(value));
        want = Want::kArrNext;
      }
    }
    if (consumed != nullptr) *consumed = pos_;
    return std::move(*done);
  }

 private:
  // Holds a container being built. key holds the object key whose value is being parsed and is
  // unused for arrays.
  struct Frame {
    J value;
    std::string key;
  };

  void SkipSpace() {
    while (pos_ < s_.size() && IsJsonSpace(s_[pos_])) ++pos_;
  }

  // pos_ is at the value's first byte, which selects the parser; a byte that starts no value is a
  // syntax error.
  Result<J> Scalar() {
    char c = s_[pos_];
    if (c == '"') {
      auto str = String();
      if (!str) return Unexpected(str.error());
      return J(std::move(*str));
    }
    if (c == '-' || (c >= '0' && c <= '9')) return Number();
    if (c == 't') return Literal("true", J(true));
    if (c == 'f') return Literal("false", J(false));
    if (c == 'n') return Literal("null", J(nullptr));
    return Unexpected(BadChar(c, "looking for beginning of value"));
  }

  // Scalar already matched word[0], so the check starts at 1. For example, "nul" at the end of
  // input fails with unexpected EOF, and "nulx" fails with invalid character x in literal null.
  Result<J> Literal(std::string_view word, J value) {
    for (size_t i = 1; i < word.size(); ++i) {
      if (pos_ + i >= s_.size()) return Unexpected(UnexpectedEOF());
      if (s_[pos_ + i] != word[i]) {
        return Unexpected(BadChar(
            s_[pos_ + i], Sprintf("in literal %s (expecting %s)", word,
                                  QuoteRune(static_cast<unsigned char>(word[i])))));
      }
    }
    pos_ += word.size();
    return value;
  }

  // Checks the number grammar by hand, then converts: integers try int64, then uint64, then
  // double. For example, 9223372036854775808 becomes a uint64, while 18446744073709551616
  // overflows both and becomes a double.
  Result<J> Number() {
    size_t start = pos_;
    auto digit = [&](size_t i) { return i < s_.size() && s_[i] >= '0' && s_[i] <= '9'; };
    size_t i = pos_;
    if (s_[i] == '-') {
      ++i;
      if (i == s_.size()) return Unexpected(UnexpectedEOF());
      if (!digit(i)) return Unexpected(BadChar(s_[i], "in numeric literal"));
    }
    // A leading zero ends the integer part, so "012" reads only the 0 and leaves "12" unread.
    if (s_[i] == '0') {
      ++i;
    } else {
      while (digit(i)) ++i;
    }
    bool is_float = false;
    if (i < s_.size() && s_[i] == '.') {
      is_float = true;
      ++i;
      if (i == s_.size()) return Unexpected(UnexpectedEOF());
      if (!digit(i)) {
        return Unexpected(BadChar(s_[i], "after decimal point in numeric literal"));
      }
      while (digit(i)) ++i;
    }
    if (i < s_.size() && (s_[i] == 'e' || s_[i] == 'E')) {
      is_float = true;
      ++i;
      if (i < s_.size() && (s_[i] == '+' || s_[i] == '-')) ++i;
      if (i == s_.size()) return Unexpected(UnexpectedEOF());
      if (!digit(i)) {
        return Unexpected(BadChar(s_[i], "in exponent of numeric literal"));
      }
      while (digit(i)) ++i;
    }
    pos_ = i;
    std::string_view lit = s_.substr(start, i - start);
    if (!is_float) {
      int64_t n = 0;
      auto r = std::from_chars(lit.data(), lit.data() + lit.size(), n);
      if (r.ec == std::errc() && r.ptr == lit.data() + lit.size()) return J(n);
      uint64_t u = 0;
      r = std::from_chars(lit.data(), lit.data() + lit.size(), u);
      if (r.ec == std::errc() && r.ptr == lit.data() + lit.size()) return J(u);
    }
    std::string copy(lit);
    // strtod_l takes its locale from CLocale() rather than the process locale, so a setlocale call
    // elsewhere does not change how the text is read.
    double f = strtod_l(copy.c_str(), nullptr, CLocale());
    // Only overflow to infinity is an error, as with 1e400; underflow such as 1e-400 quietly reads
    // as 0.
    if (std::isinf(f)) {
      return Fail("json: cannot unmarshal number %s into Go value of type float64",
                  lit);
    }
    return J(f);
  }

  // Reads four hex digits after "\u" at pos_; -1 when malformed (error set).
  int32_t Hex4(std::optional<Error>* err) {
    int32_t r = 0;
    for (int k = 0; k < 4; ++k) {
      if (pos_ == s_.size()) {
        *err = UnexpectedEOF();
        return -1;
      }
      int h = HexValue(s_[pos_]);
      if (h < 0) {
        *err = BadChar(s_[pos_], "in \\u hexadecimal character escape");
        return -1;
      }
      r = r << 4 | h;
      ++pos_;
    }
    return r;
  }

  // Requires pos_ at the opening quote and leaves it after the closing one. Raw control bytes are
  // errors, and invalid UTF-8 bytes become U+FFFD one byte at a time.
  Result<std::string> String() {
    ++pos_;  // opening quote
    std::string out;
    while (true) {
      if (pos_ == s_.size()) return Unexpected(UnexpectedEOF());
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c < 0x20) return Unexpected(BadChar(static_cast<char>(c), "in string literal"));
      if (c >= 0x80) {
        size_t width = 0;
        char32_t r = DecodeRune(s_.substr(pos_), &width);
        if (r == kRuneError && width == 1) {
          AppendRune(&out, kRuneError);
        } else {
          out.append(s_.substr(pos_, width));
        }
        pos_ += width;
        continue;
      }
      if (c != '\\') {
        out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      ++pos_;
      if (pos_ == s_.size()) return Unexpected(UnexpectedEOF());
      char e = s_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::optional<Error> err;
          int32_t r = Hex4(&err);
          if (err) return Unexpected(*err);
          if (r >= 0xD800 && r < 0xDC00 && pos_ + 6 <= s_.size() &&
              s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
            size_t save = pos_;
            pos_ += 2;
            std::optional<Error> err2;
            int32_t r2 = Hex4(&err2);
            if (!err2 && r2 >= 0xDC00 && r2 < 0xE000) {
              AppendRune(&out, 0x10000 + ((r - 0xD800) << 10) + (r2 - 0xDC00));
              break;
            }
            pos_ = save;  // not a pair: the next escape stands on its own
          }
          // An unpaired surrogate, high or low, is stored as U+FFFD.
          if (r >= 0xD800 && r < 0xE000) r = kRuneError;
          AppendRune(&out, static_cast<char32_t>(r));
          break;
        }
        default:
          return Unexpected(BadChar(e, "in string escape code"));
      }
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
  std::vector<Frame> stack_;
};

// ---- Typed reads ------------------------------------------------------------

// What Go calls the JSON value in an unmarshal error; numbers carry their
// text where Go shows it (numeric targets).
std::string GoValueName(const Json& v, bool numeric_target) {
  // With numeric_target, a value 3.5 is named "number 3.5" using DumpJson's text; otherwise it is
  // just "number".
  switch (v.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return numeric_target ? "number " + DumpJson(v) : "number";
    default: return "null";
  }
}

// Produces, for example, "json: cannot unmarshal string into Go struct field Task.id of type
// int64" for type_name Task and key id.
Error FieldError(const Json& v, std::string_view type_name, std::string_view key,
                 std::string_view go_type, bool numeric_target = false) {
  return Errorf("json: cannot unmarshal %s into Go struct field %s.%s of type %s",
                GoValueName(v, numeric_target), type_name, key, go_type);
}

// The member to decode from, or nullptr for missing or null.
const Json* Present(const Json& obj, std::string_view key) {
  // The lookup falls back to an ASCII case-insensitive match, so "ID" can find an "id" member.
  const Json* v = FindKey(obj, key);
  return v == nullptr || v->is_null() ? nullptr : v;
}

}  // namespace

std::string DumpJson(const Json& value) { return Encode(value, "", "", false); }
std::string DumpJson(const OrderedJson& value) {
  return Encode(value, "", "", false);
}
// Pretty form puts each member on its own line, starting with prefix and one indent per level.
std::string DumpJsonIndent(const Json& value, std::string_view prefix,
                           std::string_view indent) {
  return Encode(value, prefix, indent, true);
}
std::string DumpJsonIndent(const OrderedJson& value, std::string_view prefix,
                           std::string_view indent) {
  return Encode(value, prefix, indent, true);
}

Result<Json> ParseJson(std::string_view text, size_t* consumed) {
  // Any std::exception raised while building the value comes back as an error prefixed with
  // "decode json:" instead of propagating.
  try {
    return Decoder<Json>(text).Run(consumed);
  } catch (const std::exception& e) {
    return Fail("decode json: %s", e.what());
  }
}

Result<OrderedJson> ParseOrderedJson(std::string_view text, size_t* consumed) {
  try {
    return Decoder<OrderedJson>(text).Run(consumed);
  } catch (const std::exception& e) {
    return Fail("decode json: %s", e.what());
  }
}

// All three number storages map to "number"; anything not listed, such as a discarded value,
// reports "null".
std::string_view JsonKind(const Json& j) {
  if (j.is_string()) return "string";
  if (j.is_number()) return "number";
  if (j.is_boolean()) return "bool";
  if (j.is_array()) return "array";
  if (j.is_object()) return "object";
  return "null";
}

// An exact key match wins; otherwise the first ASCII case-insensitive match in the object's
// iteration order is returned. Non-objects and a missing key give nullptr.
const Json* FindKey(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const auto& map = obj.get_ref<const Json::object_t&>();
  if (auto it = map.find(std::string(key)); it != map.end()) return &it->second;
  for (const auto& [name, value] : map) {
    if (EqualFoldASCII(name, key)) return &value;
  }
  return nullptr;
}

Status GetString(const Json& obj, std::string_view key, std::string* out,
                 std::string_view type_name) {
  // Missing and null members leave *out as it was and return Ok.
  const Json* v = Present(obj, key);
  if (v == nullptr) return Ok();
  if (!v->is_string()) return Unexpected(FieldError(*v, type_name, key, "string"));
  *out = v->get_ref<const std::string&>();
  return Ok();
}

Status GetInt64(const Json& obj, std::string_view key, int64_t* out,
                std::string_view type_name) {
  const Json* v = Present(obj, key);
  if (v == nullptr) return Ok();
  // nlohmann reports unsigned numbers as integers too, so they are excluded here and range-checked
  // below.
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    *out = v->get<int64_t>();
    return Ok();
  }
  // Unsigned values up to INT64_MAX fit. Larger ones, and any float (even 2.0), fail with the
  // number's text in the message.
  if (v->is_number_unsigned() &&
      v->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    *out = static_cast<int64_t>(v->get<uint64_t>());
    return Ok();
  }
  return Unexpected(FieldError(*v, type_name, key, "int64", true));
}

Status GetInt(const Json& obj, std::string_view key, int* out,
              std::string_view type_name) {
  int64_t n = 0;
  const Json* v = Present(obj, key);
  if (v == nullptr) return Ok();
  // Reuses GetInt64 and then narrows. For example, 3000000000 passes GetInt64 but is above
  // INT_MAX, so it fails and is reported as type int.
  if (!GetInt64(obj, key, &n, type_name) || n < std::numeric_limits<int>::min() ||
      n > std::numeric_limits<int>::max()) {
    return Unexpected(FieldError(*v, type_name, key, "int", true));
  }
  *out = static_cast<int>(n);
  return Ok();
}

Status GetDouble(const Json& obj, std::string_view key, double* out,
                 std::string_view type_name) {
  const Json* v = Present(obj, key);
  if (v == nullptr) return Ok();
  // Any number is accepted, and integers are converted to double.
  if (!v->is_number()) return Unexpected(FieldError(*v, type_name, key, "float64"));
  *out = v->get<double>();
  return Ok();
}

Status GetBool(const Json& obj, std::string_view key, bool* out,
               std::string_view type_name) {
  const Json* v = Present(obj, key);
  if (v == nullptr) return Ok();
  if (!v->is_boolean()) return Unexpected(FieldError(*v, type_name, key, "bool"));
  *out = v->get<bool>();
  return Ok();
}

// Unlike the Present-based getters, this one sees a null member: missing leaves *out alone, while
// null resets it to nullopt. Null items inside the array become empty strings.
Status GetStringList(const Json& obj, std::string_view key,
                     std::optional<std::vector<std::string>>* out,
                     std::string_view type_name) {
  const Json* v = FindKey(obj, key);
  if (v == nullptr) return Ok();
  if (v->is_null()) {
    *out = std::nullopt;
    return Ok();
  }
  if (!v->is_array()) return Unexpected(FieldError(*v, type_name, key, "[]string"));
  std::vector<std::string> list;
  list.reserve(v->size());
  for (const Json& item : *v) {
    if (item.is_null()) {
      list.emplace_back();
    } else if (item.is_string()) {
      list.push_back(item.get_ref<const std::string&>());
    } else {
      return Unexpected(FieldError(item, type_name, key, "string"));
    }
  }
  *out = std::move(list);
  return Ok();
}

// Missing and null leave *out unchanged; otherwise the optional overload fills list, which on
// success holds a vector.
Status GetStringList(const Json& obj, std::string_view key,
                     std::vector<std::string>* out, std::string_view type_name) {
  if (Present(obj, key) == nullptr) return Ok();
  std::optional<std::vector<std::string>> list;
  if (auto s = GetStringList(obj, key, &list, type_name); !s) return s;
  *out = std::move(*list);
  return Ok();
}

// Null values become empty strings. Any other non-string value fails, and the error names the
// member key, not the map key.
Status GetStringMap(const Json& obj, std::string_view key,
                    std::map<std::string, std::string>* out,
                    std::string_view type_name) {
  const Json* v = Present(obj, key);
  if (v == nullptr) return Ok();
  if (!v->is_object()) {
    return Unexpected(FieldError(*v, type_name, key, "map[string]string"));
  }
  std::map<std::string, std::string> map;
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (it.value().is_null()) {
      map[it.key()] = "";
    } else if (it.value().is_string()) {
      map[it.key()] = it.value().get_ref<const std::string&>();
    } else {
      return Unexpected(FieldError(it.value(), type_name, key, "string"));
    }
  }
  *out = std::move(map);
  return Ok();
}

// Copies whatever is stored, null included. A missing key leaves *out as it is, and the call never
// fails.
Status GetJson(const Json& obj, std::string_view key, Json* out,
               std::string_view /*type_name*/) {
  if (const Json* v = FindKey(obj, key); v != nullptr) *out = *v;
  return Ok();
}

// A null object stays readable, so every Get just finds nothing. Any other non-object makes the
// reader unreadable and sets the error at once.
JsonReader::JsonReader(const Json& obj, std::string_view type_name)
    : obj_(obj), type_name_(type_name) {
  if (!obj.is_object() && !obj.is_null()) {
    readable_ = false;
    error_ = Errorf("json: cannot unmarshal %s into Go value of type %s",
                    GoValueName(obj, false),
                    type_name.empty() ? std::string_view("struct") : type_name);
  }
}

// Returns the present member under key, or nullptr when it is missing or null or the reader is
// unreadable.
const Json* JsonReader::Member(std::string_view key) const {
  if (!readable_) return nullptr;
  return Present(obj_, key);
}

// Only the first failure is kept; later errors are dropped.
void JsonReader::Keep(const Status& s) {
  if (!s && !error_) error_ = s.error();
}

Status JsonReader::TypeError(const Json& v, std::string_view key,
                             std::string_view go_type) const {
  return Unexpected(FieldError(v, type_name_, key, go_type));
}

// Reports the first error from the constructor or from any Get, otherwise Ok.
Status JsonReader::status() const {
  if (error_) return Unexpected(*error_);
  return Ok();
}

// Each Get runs the matching getter only while the reader is readable, records its first error and
// returns *this, so reads can chain and status() is checked once at the end.
#define KELVO_JSON_READER_GET(Type, Getter)                          \
  JsonReader& JsonReader::Get(std::string_view key, Type* out) {     \
    if (readable_) Keep(Getter(obj_, key, out, type_name_));          \
    return *this;                                                    \
  }
KELVO_JSON_READER_GET(std::string, GetString)
KELVO_JSON_READER_GET(int64_t, GetInt64)
KELVO_JSON_READER_GET(int, GetInt)
KELVO_JSON_READER_GET(double, GetDouble)
KELVO_JSON_READER_GET(bool, GetBool)
KELVO_JSON_READER_GET(std::vector<std::string>, GetStringList)
KELVO_JSON_READER_GET(std::optional<std::vector<std::string>>, GetStringList)
KELVO_JSON_READER_GET(Json, GetJson)
using StringMap = std::map<std::string, std::string>;
KELVO_JSON_READER_GET(StringMap, GetStringMap)
#undef KELVO_JSON_READER_GET

}  // namespace kelvo::base
