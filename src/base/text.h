// Go-compatible text helpers: the white-space set of unicode.IsSpace,
// strconv's number and boolean parsing with its exact error texts, and the
// few strings-package functions this system uses everywhere.
//
// All functions are pure and thread-safe; costs are linear in the input.
// "Rune" means a Unicode code point of UTF-8 text; an invalid byte counts as
// one rune (U+FFFD), as in Go.
#ifndef KELVO_BASE_TEXT_H_
#define KELVO_BASE_TEXT_H_

#include <locale.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kelvo::base {

// Go's unicode.IsSpace: '\t' '\n' '\v' '\f' '\r' ' ' U+0085 U+00A0 and the
// other Unicode White_Space code points (U+1680, U+2000-U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000).
bool IsSpace(char32_t r);
// An ASCII decimal digit.
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// `s` without leading and trailing white space (IsSpace).
std::string_view TrimSpace(std::string_view s);

// The words of `s` split around runs of white space (IsSpace); no empty
// words. Go's strings.Fields.
std::vector<std::string> Fields(std::string_view s);

// Go's strings.Split: the pieces of `s` around every `sep`. An empty `s`
// gives one empty piece; an empty `sep` splits after each rune.
std::vector<std::string> Split(std::string_view s, std::string_view sep);
// Go's strings.SplitN: at most `n` pieces (the last holds the rest);
// n == 0 gives none, n < 0 all.
std::vector<std::string> SplitN(std::string_view s, std::string_view sep,
                                int n);
// Go's strings.Cut: the text before and after the first `sep`, and whether
// it was found (if not, *before = s and *after = "").
bool Cut(std::string_view s, std::string_view sep, std::string_view* before,
         std::string_view* after);

std::string Join(const std::vector<std::string>& parts, std::string_view sep);

bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
// `s` without `prefix` (or `suffix`) when it has it, else `s` unchanged.
std::string_view TrimPrefix(std::string_view s, std::string_view prefix);
std::string_view TrimSuffix(std::string_view s, std::string_view suffix);
// `s` without leading/trailing runes that occur in `cutset` (Go's
// strings.TrimLeft, TrimRight, Trim; the cutset is a set, not a prefix).
std::string_view TrimLeft(std::string_view s, std::string_view cutset);
std::string_view TrimRight(std::string_view s, std::string_view cutset);
std::string_view Trim(std::string_view s, std::string_view cutset);

// ASCII case mapping; other bytes are kept.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// Equal without regard to ASCII case.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// `s` padded with spaces on the right to `width` runes (unchanged when it
// already has that many or more).
std::string PadRight(std::string_view s, size_t width);
// The first `n` runes of `s` (all of it when shorter); never cuts a UTF-8
// sequence in half.
std::string TruncateRunes(std::string_view s, size_t n);

// strconv's error causes, matchable with Is(): "invalid syntax" and
// "value out of range".
extern const Error ErrSyntax;
extern const Error ErrRange;

// Go's strconv.Atoi: a base-10 int64 with an optional sign. Errors read
//   strconv.Atoi: parsing "x": invalid syntax
//   strconv.Atoi: parsing "99999999999999999999": value out of range
// (the input quoted as strconv.Quote does) and wrap ErrSyntax / ErrRange.
Result<int64_t> Atoi(std::string_view s);

// Go's strconv.ParseInt. `base` 2 to 36, or 0 to read a prefix: "0x" hex,
// "0o" or a leading "0" octal, "0b" binary, else decimal; underscores
// between digits only with base 0. `bits` 0 means 64; the value must fit a
// signed integer of that size. Errors as Atoi with "strconv.ParseInt", plus
// "invalid base N" and "invalid bit size N".
Result<int64_t> ParseInt(std::string_view s, int base, int bits);
// Go's strconv.ParseUint (no sign), errors named "strconv.ParseUint".
Result<uint64_t> ParseUint(std::string_view s, int base, int bits);

// Go's strconv.ParseBool: "1" "t" "T" "TRUE" "true" "True" are true,
// "0" "f" "F" "FALSE" "false" "False" false; anything else is
// `strconv.ParseBool: parsing "x": invalid syntax`.
Result<bool> ParseBool(std::string_view s);

// Go's strconv.ParseFloat with bits 32 or 64: decimal and hexadecimal
// ("0x1p-2") literals, underscores between digits, "inf", "infinity" and
// "nan" in any case, with a sign. A value too large for the size is
// `strconv.ParseFloat: parsing "1e400": value out of range`; one too small
// rounds to zero without error.
Result<double> ParseFloat(std::string_view s, int bits = 64);

// The "C" locale, for the C library's conversions (strtod_l and the like)
// that must not follow the process's locale. Created on first use.
locale_t CLocale();

}  // namespace kelvo::base

#endif  // KELVO_BASE_TEXT_H_
