/*
 * Checks the Go-compatible text helpers case by case: white-space trimming and splitting over
 * UTF-8, the split, trim and case functions, rune-counted padding and truncation, and the
 * strconv-style parsers down to their exact error texts. Inputs are built from UTF-8 escape
 * sequences, so each test also pins how multi-byte and invalid bytes are counted.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kelvo::base {
namespace {

TEST(TextTest, TrimSpaceAndFieldsUseGoWhiteSpace) {
  // Each name is the UTF-8 encoding of the code point it is named after; zwsp lies outside Go's
  // white-space set, so trimming must leave it in place.
  const std::string nel = "\xc2\x85", nbsp = "\xc2\xa0", ls = "\xe2\x80\xa8",
                    ideo = "\xe3\x80\x80", zwsp = "\xe2\x80\x8b";  // U+200B is not space
  EXPECT_EQ(TrimSpace(nel + " \t a b\v" + nbsp + ls + "\f\r\n"), "a b");
  EXPECT_EQ(TrimSpace(ideo + ideo), "");
  EXPECT_EQ(TrimSpace(zwsp + "x" + zwsp), zwsp + "x" + zwsp);
  // An invalid byte reads as U+FFFD, which is not space, so trimming stops at it on both ends.
  EXPECT_EQ(TrimSpace("\xff x \xff"), "\xff x \xff");  // invalid bytes are not space
  // The truncated two-byte tail after the space is kept: each of its bytes is a rune of its own,
  // not white space.
  EXPECT_EQ(TrimSpace(" \xe2\x80"), "\xe2\x80");
  // Any mix of the Unicode spaces separates words, and the lone invalid byte becomes a word of its
  // own.
  EXPECT_EQ(Fields(" a" + nel + "b" + nbsp + nbsp + "c" + ls + "\xff  "),
            (std::vector<std::string>{"a", "b", "c", "\xff"}));
  EXPECT_EQ(Fields(" \t\n"), std::vector<std::string>{});
  EXPECT_EQ(Fields("one"), std::vector<std::string>{"one"});
  for (char32_t r : {0x1680, 0x2000, 0x200A, 0x2029, 0x202F, 0x205F}) {
    EXPECT_TRUE(IsSpace(r)) << static_cast<uint32_t>(r);
  }
  // Code points outside the listed set must not count as space, even those close to it.
  for (char32_t r : {0x200B, 0x180E, 0x1F, 0xFEFF}) {
    EXPECT_FALSE(IsSpace(r)) << static_cast<uint32_t>(r);
  }
}

TEST(TextTest, SplitLikeGo) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Split("a,b,,c", ","), (V{"a", "b", "", "c"}));
  EXPECT_EQ(Split("", ","), (V{""}));
  EXPECT_EQ(Split("abc", ""), (V{"a", "b", "c"}));
  // An empty separator splits rune by rune, so the two-byte sequence stays in one piece.
  EXPECT_EQ(Split("h\xc3\xa9", ""), (V{"h", "\xc3\xa9"}));
  EXPECT_EQ(SplitN("k=v=w", "=", 2), (V{"k", "v=w"}));
  EXPECT_EQ(SplitN("k=v", "=", 0), V{});
  // With n = 2 the first rune is split off and the last piece holds all remaining runes.
  EXPECT_EQ(SplitN("abc", "", 2), (V{"a", "bc"}));
  EXPECT_EQ(Join({"a", "b", ""}, ", "), "a, b, ");
  std::string_view before, after;
  // Cut splits at the first separator only; the later colon stays in after.
  EXPECT_TRUE(Cut("host:role:x", ":", &before, &after));
  EXPECT_EQ(before, "host");
  EXPECT_EQ(after, "role:x");
  // On a miss, before gets the whole input and after is emptied, overwriting the previous call's
  // results.
  EXPECT_FALSE(Cut("host", ":", &before, &after));
  EXPECT_EQ(before, "host");
  EXPECT_EQ(after, "");
}

TEST(TextTest, TrimAndCase) {
  EXPECT_EQ(TrimRight("http://x///", "/"), "http://x");
  // The cutset is a set: x and y are stripped in any order, not as the prefix "yx".
  EXPECT_EQ(TrimLeft("xxyhi", "yx"), "hi");
  EXPECT_EQ(Trim("\xc3\xa9" "a\xc3\xa9", "\xc3\xa9"), "a");
  EXPECT_EQ(TrimPrefix("refs/heads/main", "refs/heads/"), "main");
  EXPECT_EQ(TrimSuffix("a.json", ".txt"), "a.json");
  EXPECT_TRUE(HasPrefix("klv_x", "klv_"));
  EXPECT_FALSE(HasSuffix("a", "ab"));
  // Only ASCII letters change; the two bytes after the space are left as they are.
  EXPECT_EQ(ToLower("GitHub \xc3\x89"), "github \xc3\x89");
  EXPECT_EQ(ToUpper("can-land"), "CAN-LAND");
  EXPECT_TRUE(EqualFoldASCII("Forgejo", "FORGEJO"));
  EXPECT_FALSE(EqualFoldASCII("a", "ab"));
}

TEST(TextTest, PadAndTruncateCountRunes) {
  // Width counts runes: the 3-byte input is 2 runes, so padding to 4 adds two spaces.
  EXPECT_EQ(PadRight("h\xc3\xa9", 4), "h\xc3\xa9  ");
  EXPECT_EQ(PadRight("toolong", 3), "toolong");
  EXPECT_EQ(TruncateRunes("h\xc3\xa9llo", 2), "h\xc3\xa9");
  // A 4-byte sequence counts as one rune and is never cut in half.
  EXPECT_EQ(TruncateRunes("\xf0\x9f\x98\x80x", 1), "\xf0\x9f\x98\x80");
  EXPECT_EQ(TruncateRunes("ab", 5), "ab");
  EXPECT_EQ(TruncateRunes("\xff\xfe", 1), "\xff");
}

TEST(TextTest, AtoiAndParseInt) {
  struct Case {
    std::string in;
    int base, bits;
    bool atoi;
    int64_t want;
    const char* err;  // nullptr when it parses
  };
  // Atoi rejects underscores and white space; for a long digit run followed by x the expected
  // error is range, not syntax. With base 0 a leading 0 means octal, so 08 fails, and an
  // underscore may follow the 0x prefix. Zz in base 36 is 35*36+35 = 1295, and bits 8 limits
  // values to -128..127.
  const Case cases[] = {
      {"42", 10, 0, true, 42, nullptr},
      {"-9223372036854775808", 10, 0, true, INT64_MIN, nullptr},
      {"+7", 10, 0, true, 7, nullptr},
      {"", 10, 0, true, 0, R"(strconv.Atoi: parsing "": invalid syntax)"},
      {"x", 10, 0, true, 0, R"(strconv.Atoi: parsing "x": invalid syntax)"},
      {" 1", 10, 0, true, 0, R"(strconv.Atoi: parsing " 1": invalid syntax)"},
      {"1_000", 10, 0, true, 0, R"(strconv.Atoi: parsing "1_000": invalid syntax)"},
      {"9223372036854775808", 10, 0, true, 0,
       R"(strconv.Atoi: parsing "9223372036854775808": value out of range)"},
      {"99999999999999999999x", 10, 0, true, 0,
       R"(strconv.Atoi: parsing "99999999999999999999x": value out of range)"},
      {"-", 10, 0, true, 0, R"(strconv.Atoi: parsing "-": invalid syntax)"},
      {"\xff", 10, 0, true, 0, R"(strconv.Atoi: parsing "\xff": invalid syntax)"},
      {"0x1F", 0, 64, false, 31, nullptr},
      {"0o17", 0, 64, false, 15, nullptr},
      {"017", 0, 64, false, 15, nullptr},
      {"0b101", 0, 64, false, 5, nullptr},
      {"-1_000_000", 0, 64, false, -1000000, nullptr},
      {"0x_1f", 0, 64, false, 31, nullptr},
      {"0", 0, 64, false, 0, nullptr},
      {"ff", 16, 64, false, 255, nullptr},
      {"Zz", 36, 64, false, 1295, nullptr},
      {"1__0", 0, 64, false, 0, R"(strconv.ParseInt: parsing "1__0": invalid syntax)"},
      {"1_", 0, 64, false, 0, R"(strconv.ParseInt: parsing "1_": invalid syntax)"},
      {"08", 0, 64, false, 0, R"(strconv.ParseInt: parsing "08": invalid syntax)"},
      {"0x", 0, 64, false, 0, R"(strconv.ParseInt: parsing "0x": invalid syntax)"},
      {"1_0", 10, 64, false, 0, R"(strconv.ParseInt: parsing "1_0": invalid syntax)"},
      {"128", 10, 8, false, 0, R"(strconv.ParseInt: parsing "128": value out of range)"},
      {"-128", 10, 8, false, -128, nullptr},
      {"-129", 10, 8, false, 0, R"(strconv.ParseInt: parsing "-129": value out of range)"},
      {"1", 1, 64, false, 0, R"(strconv.ParseInt: parsing "1": invalid base 1)"},
      {"1", 10, 65, false, 0, R"(strconv.ParseInt: parsing "1": invalid bit size 65)"},
  };
  // Atoi takes no base or bits, so those fields only matter for the ParseInt rows.
  for (const auto& c : cases) {
    auto got = c.atoi ? Atoi(c.in) : ParseInt(c.in, c.base, c.bits);
    if (c.err == nullptr) {
      ASSERT_TRUE(got) << c.in << ": " << got.error().text();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().text(), c.err);
    }
  }
  // The error texts wrap the sentinel causes, so Is() matches them without comparing strings.
  EXPECT_TRUE(Is(Atoi("x").error(), ErrSyntax));
  EXPECT_TRUE(Is(Atoi("99999999999999999999").error(), ErrRange));
  // ParseUint accepts the full unsigned range but treats any sign, even on -1, as invalid syntax.
  EXPECT_EQ(ParseUint("18446744073709551615", 10, 64).value_or(0), UINT64_MAX);
  EXPECT_EQ(ParseUint("-1", 10, 64).error().text(),
            R"(strconv.ParseUint: parsing "-1": invalid syntax)");
}

TEST(TextTest, ParseBool) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    EXPECT_EQ(ParseBool(t).value_or(false), true) << t;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_EQ(ParseBool(f).value_or(true), false) << f;
  }
  // Matching is exact: other case mixes, padding and the empty string are all syntax errors.
  for (const char* bad : {"", "yes", "tRUE", " true"}) {
    auto got = ParseBool(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().text(),
              "strconv.ParseBool: parsing \"" + std::string(bad) + "\": invalid syntax");
  }
}

TEST(TextTest, ParseFloat) {
  struct Case {
    const char* in;
    double want;
    const char* err;
  };
  // 0x1 lacks the p exponent a hexadecimal float needs, while 0x1.8P1 is 1.5 times 2, giving 3.
  // 1e-400 underflows to zero with no error but 1e400 is a range error; a comma is never a decimal
  // point, and +nan is refused though inf takes a sign.
  const Case cases[] = {
      {"1.5", 1.5, nullptr},
      {"-0.25e2", -25, nullptr},
      {".5", 0.5, nullptr},
      {"5.", 5, nullptr},
      {"+3", 3, nullptr},
      {"1_000.5", 1000.5, nullptr},
      {"0x1p-2", 0.25, nullptr},
      {"0x1.8P1", 3, nullptr},
      {"1e-400", 0, nullptr},
      {"Inf", INFINITY, nullptr},
      {"-infinity", -INFINITY, nullptr},
      {"1e400", 0, R"(strconv.ParseFloat: parsing "1e400": value out of range)"},
      {"", 0, R"(strconv.ParseFloat: parsing "": invalid syntax)"},
      {"1.5x", 0, R"(strconv.ParseFloat: parsing "1.5x": invalid syntax)"},
      {"0x1", 0, R"(strconv.ParseFloat: parsing "0x1": invalid syntax)"},
      {"1e", 0, R"(strconv.ParseFloat: parsing "1e": invalid syntax)"},
      {"1__0", 0, R"(strconv.ParseFloat: parsing "1__0": invalid syntax)"},
      {"infin", 0, R"(strconv.ParseFloat: parsing "infin": invalid syntax)"},
      {"+nan", 0, R"(strconv.ParseFloat: parsing "+nan": invalid syntax)"},
      {" 1", 0, R"(strconv.ParseFloat: parsing " 1": invalid syntax)"},
      {"1,5", 0, R"(strconv.ParseFloat: parsing "1,5": invalid syntax)"},
  };
  for (const auto& c : cases) {
    auto got = ParseFloat(c.in);
    if (c.err == nullptr) {
      ASSERT_TRUE(got) << c.in << ": " << got.error().text();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().text(), c.err);
    }
  }
  // NaN never compares equal, so it is checked with isnan instead of in the table.
  EXPECT_TRUE(std::isnan(ParseFloat("NaN").value_or(0)));
  // With bits 32 the result is rounded to float precision and widened, so it equals 0.1f rather
  // than 0.1.
  EXPECT_EQ(ParseFloat("0.1", 32).value_or(0), static_cast<double>(0.1f));
  // 1e39 is above the largest float, so it is out of range for 32 bits though it fits a double.
  EXPECT_FALSE(ParseFloat("1e39", 32));
}

}  // namespace
}  // namespace kelvo::base
