// Times as the listings print them: in the local time zone of the machine
// running the client, read through the client's replaceable clock.
//
//   LocalDateTime(1709647629)  -> "2024-03-05 14:07:09"
//   LocalMonthDay(1709647629)  -> "03-05 14:07:09"
//   LocalRFC1123(now)          -> "Tue, 05 Mar 2024 14:07:09 UTC"
//
// The zone is the process's (TZ), read at every call.
#ifndef KELVO_CLI_TIMES_H_
#define KELVO_CLI_TIMES_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace kelvo::cli {

// strftime of Unix second `unix` in local time with `format`.
std::string FormatLocal(int64_t unix, const char* format);

std::string LocalDateTime(int64_t unix);  // "%Y-%m-%d %H:%M:%S"
std::string LocalMonthDay(int64_t unix);  // "%m-%d %H:%M:%S"
// Abbreviated weekday and month, two-digit day, the zone abbreviation.
std::string LocalRFC1123(int64_t unix);

// A duration flag as a lower time bound: Clock() now minus `d` in Unix
// seconds when `d` is above zero, else 0 (no bound).
int64_t SinceBound(std::chrono::nanoseconds d);

}  // namespace kelvo::cli

#endif  // KELVO_CLI_TIMES_H_
