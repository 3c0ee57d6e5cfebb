// Dispatch windows: a task's schedule text limits when it may be claimed,
// e.g. "09:00-17:00 mon-fri" or "22:00-06:00 fri" (which runs from Friday
// 22:00 to Saturday 05:59).
//
// Text form: "HH:MM-HH:MM" (end exclusive; an end at or before the start
// wraps midnight), optionally followed by weekdays as three-letter names
// ("sun" … "sat", any letter case) in lists and ranges separated by commas
// or spaces ("mon,wed", "fri-mon"). The weekdays name the day on which the
// window opens.
//
// Windows are evaluated in a local time: the coordinator's own zone
// (LocalTimeOf) unless a caller builds the LocalTime itself.
//
// Pure and thread-safe; the weekday table is built once at start.
#ifndef KELVO_RECORD_SCHEDULE_H_
#define KELVO_RECORD_SCHEDULE_H_

#include <bitset>
#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace kelvo::record {

// A moment as a wall clock in some zone shows it.
struct LocalTime {
  int weekday = 0;  // 0 Sunday … 6 Saturday
  int hour = 0;     // 0-23
  int minute = 0;   // 0-59
};

// The local time of Unix second `unix_seconds` in the process's time zone
// (TZ, as localtime_r reads it).
LocalTime LocalTimeOf(int64_t unix_seconds);

struct ScheduleWindow {
  int start = 0;  // minute of the day the window opens, 0-1439
  int end = 0;    // minute of the day it closes (exclusive)
  std::bitset<7> weekdays;  // days it opens on; none set means every day

  // True when the window crosses midnight (end <= start).
  bool Wraps() const { return end <= start; }

  // Whether the window is open at `t` (seconds ignored). In the part of a
  // wrapping window after midnight the day that counts is the day before.
  bool Allows(const LocalTime& t) const;
};

// The parsed form of a schedule text.
struct ParsedSchedule {
  ScheduleWindow window;
  bool present = false;  // false for an empty or blank text
};

// Checks and parses a schedule text. Errors name the trimmed text:
//   schedule "x": want HH:MM-HH:MM
//   schedule "x": "25:00" is not HH:MM … (see parseHHMM)
//   schedule "x": start and end are equal — a zero-length window would never dispatch
//   schedule "x": unknown weekday range "mon-xyz"
//   schedule "x": unknown weekday "monday"
//   schedule "x": weekday list is empty
base::Result<ParsedSchedule> ParseSchedule(std::string_view text);

// "HH:MM" (leading zeros optional) as the minute of the day. Errors:
//   "0800" is not HH:MM / "24:00": hour must be 00-23 / "08:60": minute must be 00-59
base::Result<int> parseHHMM(std::string_view text);

// True when the schedule text allows a claim at `t`; a text that is empty
// or does not parse never blocks.
bool ScheduleAllows(std::string_view text, const LocalTime& t);
// The same at Unix second `unix_seconds` in the process's local time.
bool ScheduleAllows(std::string_view text, int64_t unix_seconds);

}  // namespace kelvo::record

#endif  // KELVO_RECORD_SCHEDULE_H_
