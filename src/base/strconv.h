// Numbers and booleans read from text as Go's strconv reads them, so that
// flags and settings accept the same spellings everywhere.
//
// Errors carry Go's NumError text, for example
//   strconv.ParseInt: parsing "0x": invalid syntax
//   strconv.ParseInt: parsing "9223372036854775808": value out of range
// and wrap ErrNumSyntax or ErrNumRange for Is().
//
// Thread-safe: pure functions.
#ifndef KELVO_BASE_STRCONV_H_
#define KELVO_BASE_STRCONV_H_

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace kelvo::base {

extern const Error ErrNumSyntax;  // "invalid syntax"
extern const Error ErrNumRange;   // "value out of range"

// strconv.ParseInt(s, 0, 64): an optional sign, then a decimal number, or
// "0x"/"0X" hexadecimal, "0o"/"0O" or a leading "0" octal, "0b"/"0B"
// binary; "_" may separate digits and follow a prefix ("1_000", "0x_ff").
Result<int64_t> ParseInt(std::string_view s);

// strconv.ParseFloat(s, 64): decimal with optional exponent, hexadecimal
// with a mandatory "p" exponent ("0x1.8p1"), "inf"/"infinity" with an
// optional sign and "nan" in any case, "_" between digits. Beyond the
// double range: ErrNumRange.
Result<double> ParseFloat(std::string_view s);

// strconv.ParseBool: "1", "t", "T", "true", "TRUE", "True" and "0", "f",
// "F", "false", "FALSE", "False".
Result<bool> ParseBool(std::string_view s);

}  // namespace kelvo::base

#endif  // KELVO_BASE_STRCONV_H_
