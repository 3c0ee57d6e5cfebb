/*
 * Parses dispatch-window texts and decides whether a local time falls inside one. ParseSchedule
 * reads the time range through parseHHMM into minutes of the day, and collects optional weekday
 * items into a bitset. ScheduleWindow::Allows checks a minute against the range and the opening
 * day against the bitset. ScheduleAllows reparses the text on every call and lets empty or
 * unparseable texts through.
 */
#include "record/schedule.h"

#include <time.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/text.h"

namespace kelvo::record {

namespace {

// Weekday names, the only day words a schedule accepts (after lower-casing).
constexpr std::array<std::string_view, 7> kWeekdayNames = {"sun", "mon", "tue", "wed",
                                                           "thu", "fri", "sat"};

std::optional<int> Weekday(std::string_view name) {
  for (size_t i = 0; i < kWeekdayNames.size(); ++i) {
    if (kWeekdayNames[i] == name) return static_cast<int>(i);
  }
  return std::nullopt;
}

}  // namespace

LocalTime LocalTimeOf(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  localtime_r(&t, &tm);
  return LocalTime{tm.tm_wday, tm.tm_hour, tm.tm_min};
}

bool ScheduleWindow::Allows(const LocalTime& t) const {
  // m is the minute of the day; for example, 23:30 gives 1410.
  const int m = t.hour * 60 + t.minute;
  int day = t.weekday;
  if (!Wraps()) {
    if (m < start || m >= end) return false;
  } else if (m >= start) {
    // Evening part: the window opened today.
  } else if (m < end) {
    // For "22:00-06:00 fri", Saturday 03:00 is minute 180, which is below end 360, so day becomes
    // (6+6)%7 = 5, Friday, and the window is open.
    day = (t.weekday + 6) % 7;  // after midnight: it opened the day before
  } else {
    return false;
  }
  return weekdays.none() || weekdays.test(day);
}

base::Result<int> parseHHMM(std::string_view text) {
  std::string_view hh, mm;
  // Cut splits at the first ':'. Text without one, such as "0800", is not HH:MM.
  if (!base::Cut(base::TrimSpace(text), ":", &hh, &mm)) {
    return base::Fail("%q is not HH:MM", text);
  }
  auto hour = base::Atoi(hh);
  // Non-digits make Atoi fail, so "ab" reports as an hour out of range rather than as a format
  // error.
  if (!hour || *hour < 0 || *hour > 23) return base::Fail("%q: hour must be 00-23", text);
  auto minute = base::Atoi(mm);
  if (!minute || *minute < 0 || *minute > 59) {
    return base::Fail("%q: minute must be 00-59", text);
  }
  return static_cast<int>(*hour * 60 + *minute);
}

base::Result<ParsedSchedule> ParseSchedule(std::string_view text) {
  const std::string_view s = base::TrimSpace(text);
  if (s.empty()) return ParsedSchedule{};
  const std::vector<std::string> fields = base::Fields(s);
  std::string_view start_text, end_text;
  // Cut splits at the first '-'. "09:00 - 17:00" has no dash in its first field, and "-1:00-09:00"
  // yields an empty start.
  if (!base::Cut(fields[0], "-", &start_text, &end_text)) {
    return base::Fail("schedule %q: want HH:MM-HH:MM", s);
  }
  ParsedSchedule out;
  out.present = true;
  auto start = parseHHMM(start_text);
  if (!start) return base::Fail("schedule %q: %w", s, start.error());
  auto end = parseHHMM(end_text);
  if (!end) return base::Fail("schedule %q: %w", s, end.error());
  // An end before the start is kept and makes a wrapping window; only an equal start and end is
  // refused.
  if (*start == *end) {
    return base::Fail(
        "schedule %q: start and end are equal — a zero-length window would never dispatch", s);
  }
  out.window.start = *start;
  out.window.end = *end;
  if (fields.size() == 1) return out;

  // Commas and spaces separate weekday items alike.
  std::vector<std::string> rest(fields.begin() + 1, fields.end());
  // Joining the remaining fields with commas and splitting again treats "sat sun" and "sat,sun"
  // alike, and empty items from stray commas are skipped.
  for (const std::string& raw : base::Split(base::Join(rest, ","), ",")) {
    const std::string item(base::TrimSpace(base::ToLower(raw)));
    if (item.empty()) continue;
    std::string_view from, to;
    if (base::Cut(item, "-", &from, &to)) {
      auto first = Weekday(from), last = Weekday(to);
      if (!first || !last) return base::Fail("schedule %q: unknown weekday range %q", s, item);
      // Ranges wrap past Saturday: fri-mon sets 5, 6, 0 and 1, while mon-mon sets only Monday.
      for (int d = *first;; d = (d + 1) % 7) {
        out.window.weekdays.set(d);
        if (d == *last) break;
      }
      continue;
    }
    auto day = Weekday(item);
    if (!day) return base::Fail("schedule %q: unknown weekday %q", s, item);
    out.window.weekdays.set(*day);
  }
  // This is reached when every item was empty, as in "09:00-17:00 ,".
  if (out.window.weekdays.none()) return base::Fail("schedule %q: weekday list is empty", s);
  return out;
}

bool ScheduleAllows(std::string_view text, const LocalTime& t) {
  auto parsed = ParseSchedule(text);
  // A parse error counts the same as no schedule, so it never blocks a claim.
  if (!parsed || !parsed->present) return true;
  return parsed->window.Allows(t);
}

bool ScheduleAllows(std::string_view text, int64_t unix_seconds) {
  return ScheduleAllows(text, LocalTimeOf(unix_seconds));
}

}  // namespace kelvo::record
