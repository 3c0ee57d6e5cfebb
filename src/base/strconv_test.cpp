/*
 * Table-driven checks that ParseInt, ParseFloat and ParseBool give Go's results for prefixes,
 * underscores, signs, limits and malformed text. Failing integer and boolean cases compare the
 * full NumError text. Failing float cases check through Is() that the error wraps the syntax
 * sentinel.
 */
#include "base/strconv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

namespace kelvo::base {
namespace {

TEST(StrconvTest, ParseInt) {
  // err matters only for failing cases, marked by a nullopt want.
  struct Case {
    const char* in;
    std::optional<int64_t> want;  // nullopt: error
    const char* err = "";
  };
  // The boundary pairs pin 2^63 on both signs. "0_7" shows an underscore right after the octal
  // '0'. "0x" and "08" show a short prefix falling back to octal and then failing on its digit.
  const Case cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+42", 42},
      {"-42", -42},
      {"0x1F", 31},
      {"0X1f", 31},
      {"-0x10", -16},
      {"0o17", 15},
      {"0O17", 15},
      {"017", 15},
      {"0b101", 5},
      {"1_000", 1000},
      {"0x_ff", 255},
      {"0_7", 7},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"", std::nullopt, R"(strconv.ParseInt: parsing "": invalid syntax)"},
      {"-", std::nullopt, R"(strconv.ParseInt: parsing "-": invalid syntax)"},
      {"abc", std::nullopt, R"(strconv.ParseInt: parsing "abc": invalid syntax)"},
      {"08", std::nullopt, R"(strconv.ParseInt: parsing "08": invalid syntax)"},
      {"0x", std::nullopt, R"(strconv.ParseInt: parsing "0x": invalid syntax)"},
      {"0b2", std::nullopt, R"(strconv.ParseInt: parsing "0b2": invalid syntax)"},
      {"1__0", std::nullopt, R"(strconv.ParseInt: parsing "1__0": invalid syntax)"},
      {"_1", std::nullopt, R"(strconv.ParseInt: parsing "_1": invalid syntax)"},
      {"1_", std::nullopt, R"(strconv.ParseInt: parsing "1_": invalid syntax)"},
      {" 1", std::nullopt, R"(strconv.ParseInt: parsing " 1": invalid syntax)"},
      {"1.5", std::nullopt, R"(strconv.ParseInt: parsing "1.5": invalid syntax)"},
      {"9223372036854775808", std::nullopt,
       R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {"-9223372036854775809", std::nullopt,
       R"(strconv.ParseInt: parsing "-9223372036854775809": value out of range)"},
      {"0x1_0000_0000_0000_0000", std::nullopt,
       R"(strconv.ParseInt: parsing "0x1_0000_0000_0000_0000": value out of range)"},
  };
  for (const auto& c : cases) {
    auto got = ParseInt(c.in);
    if (c.want) {
      // gtest builds the streamed message only when the assertion fails, so got.error() is read
      // only when got holds an error. The else branch likewise dereferences got only when it holds
      // a value.
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().text();
      EXPECT_EQ(*got, *c.want) << c.in;
    } else {
      ASSERT_FALSE(got.has_value()) << c.in << " gave " << *got;
      EXPECT_EQ(got.error().text(), c.err);
    }
  }
  // Twenty nines exceed even the unsigned 64-bit range, so overflow is caught during accumulation,
  // and Is() must find the sentinel inside the wrapped error.
  EXPECT_TRUE(Is(ParseInt("99999999999999999999").error(), ErrNumRange));
  EXPECT_TRUE(Is(ParseInt("x").error(), ErrNumSyntax));
}

TEST(StrconvTest, ParseFloat) {
  struct Case {
    const char* in;
    // Failing float cases are checked only for ErrNumSyntax; the single range failure, 1e400, is
    // tested separately after the loop.
    std::optional<double> want;
  };
  // "1e-400" underflows to 0 and is accepted, while "0x1.8" fails because a hexadecimal mantissa
  // needs a p exponent.
  const Case cases[] = {
      {"1.5", 1.5},
      {"-2", -2},
      {".5", 0.5},
      {"5.", 5},
      {"1e3", 1000},
      {"1E-2", 0.01},
      {"1_000.5", 1000.5},
      {"0x1p-2", 0.25},
      {"0x1.8p1", 3},
      {"inf", HUGE_VAL},
      {"-Infinity", -HUGE_VAL},
      {"+INF", HUGE_VAL},
      {"1e-400", 0},  // underflow is not an error
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"0x1.8", std::nullopt},  // hexadecimal needs an exponent
      {"1e", std::nullopt},
      {"1_.5", std::nullopt},
      {"infin", std::nullopt},
      {"+nan", std::nullopt},
      {"1.5x", std::nullopt},
      {"1.2.3", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseFloat(c.in);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().text();
      EXPECT_EQ(*got, *c.want) << c.in;
    } else {
      ASSERT_FALSE(got.has_value()) << c.in << " gave " << *got;
      EXPECT_TRUE(Is(got.error(), ErrNumSyntax)) << c.in;
    }
  }
  // NaN gets isnan because it compares unequal to itself, which would fail EXPECT_EQ.
  auto nan = ParseFloat("NaN");
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
  auto big = ParseFloat("1e400");
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().text(), R"(strconv.ParseFloat: parsing "1e400": value out of range)");
}

TEST(StrconvTest, ParseBool) {
  for (const char* s : {"1", "t", "T", "true", "TRUE", "True"}) {
    auto b = ParseBool(s);
    ASSERT_TRUE(b.has_value()) << s;
    EXPECT_TRUE(*b) << s;
  }
  for (const char* s : {"0", "f", "F", "false", "FALSE", "False"}) {
    auto b = ParseBool(s);
    ASSERT_TRUE(b.has_value()) << s;
    EXPECT_FALSE(*b) << s;
  }
  // The expected text is built by plain concatenation. That matches the quoted form only because
  // these inputs hold no bytes that quoting escapes; the empty input gives parsing "".
  for (const char* s : {"", "yes", "tRUE", "on", "2"}) {
    auto b = ParseBool(s);
    ASSERT_FALSE(b.has_value()) << s;
    EXPECT_EQ(b.error().text(), std::string("strconv.ParseBool: parsing \"") + s +
                                    "\": invalid syntax");
  }
}

}  // namespace
}  // namespace kelvo::base
