// Durations written and read the way operators and scripts already know
// them: "1h2m3s", "1.5s", "500ms", "24h0m0s".
//
// DurationString and ParseDuration keep the exact texts of Go's
// time.Duration.String() and time.ParseDuration, errors included, since
// flags, logs and stored settings carry these texts.
//
// Thread-safe: pure functions and a value type.
#ifndef KELVO_BASE_DURATION_H_
#define KELVO_BASE_DURATION_H_

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kelvo::base {

// "0s" for zero; below one second the largest fitting unit of ns, µs
// (U+00B5), ms with a fraction ("1.5µs", "500ms"); otherwise hours,
// minutes and seconds, with the larger units only when non-zero and the
// smaller always present ("2m0s", "1h0m0s", "1h2m3.5s"). Negative values
// get a leading "-". Trailing zeros of a fraction are dropped.
std::string DurationString(std::chrono::nanoseconds d);

// A signed sequence of decimal numbers, each with an optional fraction and
// a unit: "300ms", "-1.5h", "2h45m". Units: "ns", "us", "µs" (U+00B5 or
// U+03BC), "ms", "s", "m", "h". "0" alone (optionally signed) is zero.
// Errors, with the input quoted as Go's time package quotes it:
//   time: invalid duration "x"           (bad syntax, empty, overflow)
//   time: missing unit in duration "1"
//   time: unknown unit "d" in duration "1d"
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

// A nanosecond count that prints as DurationString, so Sprintf("%v", d)
// and log lines show "1m30s".
struct DurationValue {
  std::chrono::nanoseconds value{0};

  constexpr DurationValue() = default;
  template <typename Rep, typename Period>
  constexpr DurationValue(std::chrono::duration<Rep, Period> d)  // NOLINT: implicit by design
      : value(std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}

  std::string String() const { return DurationString(value); }
  friend bool operator==(const DurationValue&, const DurationValue&) = default;
};

}  // namespace kelvo::base

#endif  // KELVO_BASE_DURATION_H_
