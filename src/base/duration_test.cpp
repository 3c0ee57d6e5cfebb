/*
 * Table tests fix the text DurationString gives for nanosecond counts, the values ParseDuration
 * returns, and its exact error texts. A round-trip test checks that printed values parse back to
 * the same count. Every case table is walked in order, and each input is streamed into the failure
 * message so that a broken case names itself.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "base/format.h"

namespace kelvo::base {
namespace {

using std::chrono::nanoseconds;

// Unit sizes in nanoseconds, the count type that both DurationString and ParseDuration work in.
constexpr int64_t kUs = 1000;
constexpr int64_t kMs = 1000 * kUs;
constexpr int64_t kSec = 1000 * kMs;
constexpr int64_t kMin = 60 * kSec;
constexpr int64_t kHour = 60 * kMin;
// The two int64 extremes. kMin64 prints one nanosecond further than kMax because the negative
// range is one larger.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();

TEST(DurationTest, String) {
  struct Case {
    int64_t ns;
    const char* want;
  };
  // Below a microsecond the unit is ns, and below a second it is µs or ms with the fraction
  // trimmed. From a minute on, the text is h, m and s fields, and zero fields are kept once a
  // larger field appears: kHour prints 1h0m0s. Seconds keep full nanosecond precision, as the
  // 8m0.000000001s case shows.
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1100, "1.1\u00b5s"},
      {1500, "1.5\u00b5s"},
      {2200 * kUs, "2.2ms"},
      {500 * kMs, "500ms"},
      {3300 * kMs, "3.3s"},
      {1500 * kMs, "1.5s"},
      {2 * kMin, "2m0s"},
      {4 * kMin + 5 * kSec, "4m5s"},
      {4 * kMin + 5001 * kMs, "4m5.001s"},
      {kHour, "1h0m0s"},
      {kHour + 2 * kMin + 3 * kSec, "1h2m3s"},
      {5 * kHour + 6 * kMin + 7001 * kMs, "5h6m7.001s"},
      {8 * kMin + 1, "8m0.000000001s"},
      {24 * kHour, "24h0m0s"},
      {-kMin, "-1m0s"},
      {-1500, "-1.5\u00b5s"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin64, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DurationString(nanoseconds(c.ns)), c.want) << c.ns;
  }
  // The wrapper prints through Sprintf's String() hook.
  EXPECT_EQ(Sprintf("every %v", DurationValue(std::chrono::seconds(90))), "every 1m30s");
}

TEST(DurationTest, Parse) {
  struct Case {
    const char* in;
    int64_t want;
  };
  // An input is an optional sign, then one or more number-and-unit pairs that are summed in any
  // order: "10.5s4m" is 4m10.5s. Either side of the dot may be empty, but not both. A bare "0" is
  // the only input accepted without a unit.
  const Case cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"5s", 5 * kSec},
      {"-5s", -5 * kSec},
      {"+5s", 5 * kSec},
      {"5.0s", 5 * kSec},
      {"5.6s", 5 * kSec + 600 * kMs},
      {"5.s", 5 * kSec},
      {".5s", 500 * kMs},
      {"1.0040s", kSec + 4 * kMs},
      {"100.00100s", 100 * kSec + kMs},
      {"10ns", 10},
      {"11us", 11 * kUs},
      {"12\u00b5s", 12 * kUs},  // micro sign
      {"12\u03bcs", 12 * kUs},  // Greek mu
      {"13ms", 13 * kMs},
      {"15m", 15 * kMin},
      {"16h", 16 * kHour},
      {"3h30m", 3 * kHour + 30 * kMin},
      {"10.5s4m", 4 * kMin + 10 * kSec + 500 * kMs},
      {"-2m3.4s", -(2 * kMin + 3 * kSec + 400 * kMs)},
      {"1h2m3s4ms5us6ns", kHour + 2 * kMin + 3 * kSec + 4 * kMs + 5 * kUs + 6},
      {"52763797000ns", 52763797000},
      {"0.3333333333333333333h", 20 * kMin},  // more digits than a fraction can hold
      {"9007199254740993ns", (int64_t{1} << 53) + 1},
      {"9223372036854775807ns", kMax},
      {"9223372036854775.807us", kMax},
      {"9223372036s854ms775us807ns", kMax},
      {"-9223372036854775808ns", kMin64},
      {"-2562047h47m16.854775808s", kMin64},
      {"0.100000000000000000000h", 6 * kMin},
      {"0.830103483285477580700h", 49 * kMin + 48 * kSec + 372539827},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    // ASSERT stops at the first unparsed case, so got->count() below is reached only when a value
    // is present. The message carries the parser's own error text.
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().text();
    EXPECT_EQ(got->count(), c.want) << c.in;
  }
}

TEST(DurationTest, ParseErrors) {
  struct Case {
    const char* in;
    const char* want;
  };
  // There are three error shapes: "invalid duration" for bad syntax or overflow, "missing unit"
  // for trailing digits, and "unknown unit", which quotes the unit text including any leading
  // space. The quoted input escapes quotes and backslashes and writes non-ASCII bytes as \x
  // escapes. Overflow is strict: one past kMax is rejected, while kMin64 itself parses.
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"x", R"(time: invalid duration "x")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"1h30", R"(time: missing unit in duration "1h30")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1 s", R"(time: unknown unit " s" in duration "1 s")"},
      {"1\u00b5", R"(time: unknown unit "\xc2\xb5" in duration "1\xc2\xb5")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"\xff" "ff", R"(time: invalid duration "\xffff")"},
      {"hello \xff" "ff world", R"(time: invalid duration "hello \xffff world")"},
      {"\uFFFD hello", R"(time: invalid duration "\xef\xbf\xbd hello")"},
      {"a\"b\\", R"(time: invalid duration "a\"b\\")"},
      {"9223372036854775810ns", R"(time: invalid duration "9223372036854775810ns")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854776us", R"(time: invalid duration "9223372036854776us")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    // got->count() in the message is evaluated only when the assertion fails, that is, only when a
    // value is present.
    ASSERT_FALSE(got.has_value()) << c.in << " gave " << got->count();
    EXPECT_EQ(got.error().text(), c.want);
  }
}

TEST(DurationTest, RoundTrip) {
  // These values mix several fields and fractions and include both extremes, so the printed form
  // must keep every nanosecond for the parse to match.
  const int64_t values[] = {1, 999, 1100, 2200 * kUs, kSec + 1, 39 * kHour + 9 * kMin + 14425 * kMs,
                            -kHour, kMax, kMin64};
  for (int64_t v : values) {
    std::string text = DurationString(nanoseconds(v));
    auto back = ParseDuration(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(back->count(), v) << text;
  }
}

}  // namespace
}  // namespace kelvo::base
