// Reading JSON as text: validation, compaction and member slices that keep
// the writer's spelling.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/text.h"

namespace kelvo::base {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsHex(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Walks one JSON text token by token, checking it as Go's scanner does.
// When `out` is set, every token is appended to it without the white space
// between tokens.
class Scanner {
 public:
  // Neither the text nor `out` is owned: both must outlive the scanner. Scanning starts at offset
  // 0, and `out` receives only tokens, never the white space between them.
  explicit Scanner(std::string_view s, std::string* out = nullptr)
      : s_(s), out_(out) {}

  void SkipSpace() {
    while (pos_ < s_.size() && IsSpace(s_[pos_])) ++pos_;
  }
  bool AtEnd() const { return pos_ == s_.size(); }
  size_t pos() const { return pos_; }
  // Unchecked: callers use it only where the text is known not to end, which the Validate pass
  // guarantees for the member and element walks.
  char Peek() const { return s_[pos_]; }

  // One whole value at the current position (after white space).
  Status Value() {
    // Holds the brackets still open, so nesting costs heap rather than call stack; its size is the
    // current depth. For "[[1]]" it grows to two entries, then both are popped in the inner loop
    // after the 1.
    std::vector<char> stack;
    for (;;) {
      // A value starts here.
      SkipSpace();
      if (AtEnd()) return End();
      char c = s_[pos_];
      if (c == '{' || c == '[') {
        // The check comes before the push, so exactly kJsonMaxDepth open brackets pass and one
        // more fails with that bracket quoted.
        if (stack.size() >= kJsonMaxDepth) return Bad(c, "exceeded max depth");
        Emit(1);
        stack.push_back(c);
        SkipSpace();
        if (AtEnd()) return End();
        // An empty container closes at once and then falls into the loop below like any finished
        // value.
        if (s_[pos_] == (c == '{' ? '}' : ']')) {
          Emit(1);
          stack.pop_back();
        } else if (c == '{') {
          // Key consumes the name and the colon, so `continue` reads the member's value at the top
          // of the loop.
          if (auto st = Key(); !st) return st;
          continue;
        } else {
          continue;
        }
      } else if (auto st = Scalar(); !st) {
        return st;
      }
      // After a value: close containers until one wants another element.
      for (;;) {
        // Returns as soon as the outermost value ends, with pos_ just past its last byte and any
        // trailing white space left unread; Rest, Slice and the walks below rely on this.
        if (stack.empty()) return Ok();
        SkipSpace();
        if (AtEnd()) return End();
        char n = s_[pos_];
        bool obj = stack.back() == '{';
        // After a comma an object needs a key and an array just loops to read an element, so
        // "[1,]" fails at ']' as no beginning of value and a trailing comma in an object fails in
        // Key.
        if (n == ',') {
          Emit(1);
          if (obj) {
            if (auto st = Key(); !st) return st;
          }
          break;
        }
        if (n == (obj ? '}' : ']')) {
          Emit(1);
          stack.pop_back();
          continue;
        }
        return Bad(n,
                   obj ? "after object key:value pair" : "after array element");
      }
    }
  }

  // A string at the current position; its decoded content goes to *text
  // when given.
  Status String(std::string* text) {
    // `start` stays on the opening quote, so `lit` spans both quotes.
    size_t start = pos_;
    ++pos_;
    for (;;) {
      if (AtEnd()) return End();
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        break;
      }
      // Only raw control bytes are refused; bytes from 0x80 up are not checked here.
      if (c < 0x20) return Bad(static_cast<char>(c), "in string literal");
      if (c != '\\') {
        ++pos_;
        continue;
      }
      ++pos_;
      if (AtEnd()) return End();
      char e = s_[pos_++];
      if (e == 'u') {
        for (int k = 0; k < 4; ++k, ++pos_) {
          if (AtEnd()) return End();
          if (!IsHex(s_[pos_]))
            return Bad(s_[pos_], "in \\u hexadecimal character escape");
        }
      } else if (std::string_view("\"\\/bfnrt").find(e) ==
                 std::string_view::npos) {
        return Bad(e, "in string escape code");
      }
    }
    std::string_view lit = s_.substr(start, pos_ - start);
    // The literal is appended as written rather than through Emit, so escapes and non-ASCII bytes
    // survive compaction unchanged.
    if (out_ != nullptr) out_->append(lit);
    if (text != nullptr) {
      auto decoded = ParseJson(lit);
      if (!decoded) return Unexpected(decoded.error());
      *text = decoded->get<std::string>();
    }
    return Ok();
  }

  // An object key and its colon, before the member's value.
  Status Key(std::string* name = nullptr) {
    SkipSpace();
    if (AtEnd()) return End();
    if (s_[pos_] != '"')
      return Bad(s_[pos_], "looking for beginning of object key string");
    if (auto st = String(name); !st) return st;
    SkipSpace();
    if (AtEnd()) return End();
    if (s_[pos_] != ':') return Bad(s_[pos_], "after object key");
    Emit(1);
    return Ok();
  }

  Status Bad(char c, std::string_view context) const {
    return Unexpected(Errorf("invalid character %s %s",
                             QuoteRune(static_cast<unsigned char>(c)),
                             context));
  }
  static Status End() {
    return Unexpected(Error("unexpected end of JSON input"));
  }

  // With no `out` this only advances, which the walks use to step over a bracket or comma.
  void Emit(size_t n) {
    if (out_ != nullptr) out_->append(s_.substr(pos_, n));
    pos_ += n;
  }

 private:
  Status Scalar() {
    char c = s_[pos_];
    if (c == '"') return String(nullptr);
    if (c == '-' || IsDigit(c)) return Number();
    if (c == 't') return Literal("true");
    if (c == 'f') return Literal("false");
    if (c == 'n') return Literal("null");
    return Bad(c, "looking for beginning of value");
  }

  Status Literal(std::string_view word) {
    // Index 0 was already matched by Scalar's dispatch. For "nul!" the loop fails at i = 3,
    // quoting '!' and the expected 'l'.
    for (size_t i = 1; i < word.size(); ++i) {
      if (pos_ + i >= s_.size()) return End();
      if (s_[pos_ + i] != word[i]) {
        return Bad(s_[pos_ + i],
                   Sprintf("in literal %s (expecting %s)", word,
                           QuoteRune(static_cast<unsigned char>(word[i]))));
      }
    }
    Emit(word.size());
    return Ok();
  }

  Status Number() {
    size_t i = pos_;
    auto digit = [&](size_t k) { return k < s_.size() && IsDigit(s_[k]); };
    if (s_[i] == '-') {
      ++i;
      if (i == s_.size()) return End();
      if (!digit(i)) return Bad(s_[i], "in numeric literal");
    }
    // A leading zero takes just that digit: "01" stops after the 0, leaving '1' for the caller, so
    // Rest reports it after the top-level value.
    if (s_[i] == '0') {
      ++i;
    } else {
      while (digit(i)) ++i;
    }
    if (i < s_.size() && s_[i] == '.') {
      ++i;
      // Running out after the point or the exponent is an end-of-input error ("1." gives
      // "unexpected end of JSON input"), while a wrong byte there is an invalid character.
      if (i == s_.size()) return End();
      if (!digit(i))
        return Bad(s_[i], "after decimal point in numeric literal");
      while (digit(i)) ++i;
    }
    if (i < s_.size() && (s_[i] == 'e' || s_[i] == 'E')) {
      ++i;
      if (i < s_.size() && (s_[i] == '+' || s_[i] == '-')) ++i;
      if (i == s_.size()) return End();
      if (!digit(i)) return Bad(s_[i], "in exponent of numeric literal");
      while (digit(i)) ++i;
    }
    // The whole span goes out as written, so 1.50, -0 and 3E-1 keep their spelling.
    Emit(i - pos_);
    return Ok();
  }

  std::string_view s_;
  std::string* out_;
  size_t pos_ = 0;
};

// Checks that nothing but white space follows the value.
Status Rest(Scanner& sc) {
  sc.SkipSpace();
  if (!sc.AtEnd()) return sc.Bad(sc.Peek(), "after top-level value");
  return Ok();
}

// The text of the value that starts at `start` (white space before it
// skipped) and ends where the scanner stands.
std::string_view Slice(std::string_view text, size_t start, size_t end) {
  while (start < end && IsSpace(text[start])) ++start;
  // `end` is the scanner's position just past the value, so only leading white space needs
  // trimming.
  return text.substr(start, end - start);
}

// The kind of a value in Go's unmarshal texts, from its first character.
std::string_view KindOf(char c) {
  // The 'n' of null never arrives here, since callers return for null first; the default covers
  // '-' and digits.
  switch (c) {
    case '{':
      return "object";
    case '[':
      return "array";
    case '"':
      return "string";
    case 't':
    case 'f':
      return "bool";
    default:
      return "number";
  }
}

// Checks the whole text first, so the walks below meet only valid JSON and
// a malformed tail reports the scanner's error.
Status Validate(std::string_view text) {
  Scanner sc(text);
  if (auto st = sc.Value(); !st) return st;
  return Rest(sc);
}

}  // namespace

Result<std::string> CompactJson(std::string_view text) {
  std::string out;
  // The output drops only white space, so it is never longer than the input.
  out.reserve(text.size());
  Scanner sc(text, &out);
  if (auto st = sc.Value(); !st) return Unexpected(st.error());
  if (auto st = Rest(sc); !st) return Unexpected(st.error());
  return out;
}

Result<std::optional<std::string_view>> RawJsonMember(
    std::string_view object_text, std::string_view key) {
  // Validating first lets the walk below step with Peek and Emit(1) without bounds or syntax
  // checks, and makes trailing text an error even when the key was found.
  if (auto st = Validate(object_text); !st) return Unexpected(st.error());
  std::string_view trimmed = TrimSpace(object_text);
  if (trimmed == "null") return std::optional<std::string_view>();
  // front() is safe because validated text holds a value.
  if (trimmed.front() != '{') {
    return Fail("json: cannot unmarshal %s into Go value of type object",
                KindOf(trimmed.front()));
  }
  Scanner sc(object_text);
  sc.SkipSpace();
  sc.Emit(1);  // {
  std::optional<std::string_view> exact, folded;
  sc.SkipSpace();
  // An empty object returns `exact`, which is still nullopt.
  if (sc.Peek() == '}') return exact;
  for (;;) {
    std::string name;
    if (auto st = sc.Key(&name); !st) return Unexpected(st.error());
    size_t start = sc.pos();
    // Each Value call builds its own bracket stack, so on the shared scanner it reads only this
    // member's value and stops right after it.
    if (auto st = sc.Value(); !st) return Unexpected(st.error());
    std::string_view raw = Slice(object_text, start, sc.pos());
    // `exact` is overwritten on every exact match, so the last one wins; `folded` keeps only the
    // first case-blind match.
    if (name == key) {
      exact = raw;
    } else if (!folded && EqualFoldASCII(name, key)) {
      folded = raw;
    }
    sc.SkipSpace();
    if (sc.Peek() == '}') break;
    sc.Emit(1);  // ,
  }
  return exact ? exact : folded;
}

Result<std::vector<std::string_view>> RawJsonElements(
    std::string_view array_text) {
  // The same validate-then-walk scheme as RawJsonMember, but without keys: each element is read by
  // one Value call and its slice taken without the white space around it.
  if (auto st = Validate(array_text); !st) return Unexpected(st.error());
  std::string_view trimmed = TrimSpace(array_text);
  std::vector<std::string_view> items;
  if (trimmed == "null") return items;
  if (trimmed.front() != '[') {
    return Fail("json: cannot unmarshal %s into Go value of type array",
                KindOf(trimmed.front()));
  }
  Scanner sc(array_text);
  sc.SkipSpace();
  sc.Emit(1);  // [
  sc.SkipSpace();
  if (sc.Peek() == ']') return items;
  for (;;) {
    size_t start = sc.pos();
    if (auto st = sc.Value(); !st) return Unexpected(st.error());
    items.push_back(Slice(array_text, start, sc.pos()));
    sc.SkipSpace();
    if (sc.Peek() == ']') break;
    sc.Emit(1);  // ,
  }
  return items;
}

}  // namespace kelvo::base
