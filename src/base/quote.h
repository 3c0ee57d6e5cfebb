// Go-compatible quoting and UTF-8 decoding.
#ifndef KELVO_BASE_QUOTE_H_
#define KELVO_BASE_QUOTE_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvo::base {

inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes the code point at the start of `s` (non-empty). Invalid or
// truncated sequences, surrogates and overlong forms give kRuneError with
// width 1, as Go's utf8.DecodeRuneInString does.
char32_t DecodeRune(std::string_view s, size_t* width);

// Appends the UTF-8 encoding of `r` (kRuneError for invalid code points).
void AppendRune(std::string* out, char32_t r);

// Number of code points (invalid bytes count one each).
size_t RuneCount(std::string_view s);

// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and
// the ASCII space.
bool IsPrint(char32_t r);

// Go's strconv.Quote: a double-quoted literal, printable runes kept,
// \a \b \f \n \r \t \v \\ \" escaped, other runes as \xHH, \uHHHH or
// \UHHHHHHHH, and each invalid byte as \xHH.
std::string Quote(std::string_view s);

// Go's strconv.QuoteRune, as %q prints an integer.
std::string QuoteRune(char32_t r);

}  // namespace kelvo::base

#endif  // KELVO_BASE_QUOTE_H_
