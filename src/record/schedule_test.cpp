/*
 * Table tests for schedule parsing and window checks, plus one test of the local-time conversion
 * under a fixed zone. Accepted texts are compared by presence, start and end minutes, and a
 * seven-character weekday string. Refused texts are compared by their exact error message. Window
 * checks call ScheduleAllows on hand-built LocalTime values.
 */
#include "record/schedule.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <string>

namespace kelvo::record {
namespace {

// These are weekday numbers as LocalTime uses them, from 0 Sunday to 6 Saturday.
constexpr int kSun = 0, kMon = 1, kThu = 4, kFri = 5, kSat = 6;

TEST(ScheduleTest, ParseAccepts) {
  struct Case {
    const char* text;
    bool present;
    int start, end;
    const char* days;  // weekday bits, Sunday first
  };
  // Start and end are minutes of the day: 09:00 is 540, 17:00 is 1020 and 22:00 is 1320. The days
  // string puts Sunday first.
  const Case cases[] = {
      {"", false, 0, 0, "0000000"},
      {"  \t ", false, 0, 0, "0000000"},
      {"09:00-17:00", true, 540, 1020, "0000000"},
      {" 9:05-17:00 ", true, 545, 1020, "0000000"},
      {"9:00-17:00 mon-fri", true, 540, 1020, "0111110"},
      {"09:00-17:00 Mon", true, 540, 1020, "0100000"},
      {"22:00-06:00 fri", true, 1320, 360, "0000010"},
      {"22:00-06:00 fri-mon", true, 1320, 360, "1100011"},
      {"22:00-06:00 mon-mon", true, 1320, 360, "0100000"},
      {"08:00-09:00 sat,sun", true, 480, 540, "1000001"},
      {"08:00-09:00 sat sun", true, 480, 540, "1000001"},
      {"08:00-09:00 SAT, ,sun,", true, 480, 540, "1000001"},
      {"00:00-23:59", true, 0, 1439, "0000000"},
  };
  for (const auto& c : cases) {
    auto got = ParseSchedule(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().text();
    EXPECT_EQ(got->present, c.present) << c.text;
    // An absent schedule has no window worth comparing.
    if (!c.present) continue;
    EXPECT_EQ(got->window.start, c.start) << c.text;
    EXPECT_EQ(got->window.end, c.end) << c.text;
    std::string days;
    // Builds the bit string with Sunday first, so mon-fri reads "0111110".
    for (int d = 0; d < 7; ++d) days += got->window.weekdays.test(d) ? '1' : '0';
    EXPECT_EQ(days, c.days) << c.text;
  }
}

TEST(ScheduleTest, ParseRefuses) {
  struct Case {
    const char* text;
    const char* want;
  };
  // The cases cover each error path. Non-digits report as an hour out of range, and a leading '-'
  // leaves an empty start text.
  const Case cases[] = {
      {"09:00 - 17:00", "schedule \"09:00 - 17:00\": want HH:MM-HH:MM"},
      {" 0900 ", "schedule \"0900\": want HH:MM-HH:MM"},
      {"24:00-01:00", "schedule \"24:00-01:00\": \"24:00\": hour must be 00-23"},
      {"08:60-09:00", "schedule \"08:60-09:00\": \"08:60\": minute must be 00-59"},
      {"0800-0900", "schedule \"0800-0900\": \"0800\" is not HH:MM"},
      {"08:00-0900", "schedule \"08:00-0900\": \"0900\" is not HH:MM"},
      {"ab:00-09:00", "schedule \"ab:00-09:00\": \"ab:00\": hour must be 00-23"},
      {"-1:00-09:00", "schedule \"-1:00-09:00\": \"\" is not HH:MM"},
      {"10:00-10:00", "schedule \"10:00-10:00\": start and end are equal — a zero-length "
                      "window would never dispatch"},
      {"09:00-17:00 ,", "schedule \"09:00-17:00 ,\": weekday list is empty"},
      {"09:00-17:00 monday", "schedule \"09:00-17:00 monday\": unknown weekday \"monday\""},
      {"09:00-17:00 mon-xyz",
       "schedule \"09:00-17:00 mon-xyz\": unknown weekday range \"mon-xyz\""},
      {"09:00-17:00 MON-", "schedule \"09:00-17:00 MON-\": unknown weekday range \"mon-\""},
  };
  for (const auto& c : cases) {
    auto got = ParseSchedule(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    // Messages are compared whole, so any change to their wording must be made here too.
    EXPECT_EQ(got.error().text(), c.want);
  }
}

TEST(ScheduleTest, Allows) {
  struct Case {
    const char* window;
    int weekday, hour, minute;
    bool want;
  };
  // The wrapping cases probe both halves of 22:00-06:00: before midnight the day itself counts,
  // and after midnight the day before counts.
  const Case cases[] = {
      {"09:00-17:00", kMon, 9, 0, true},
      {"09:00-17:00", kMon, 16, 59, true},
      {"09:00-17:00", kMon, 17, 0, false},  // end is exclusive
      {"09:00-17:00", kMon, 8, 59, false},
      {"09:00-17:00 mon-fri", kSat, 10, 0, false},
      {"09:00-17:00 mon-fri", kFri, 10, 0, true},
      {"22:00-06:00", kMon, 23, 30, true},  // wraps midnight
      {"22:00-06:00", kMon, 6, 0, false},
      {"22:00-06:00", kMon, 12, 0, false},
      {"22:00-06:00 fri", kSat, 3, 0, true},   // opened Friday evening
      {"22:00-06:00 fri", kFri, 3, 0, false},  // opened Thursday
      {"22:00-06:00 thu,fri", kFri, 3, 0, true},
      {"22:00-06:00 fri", kFri, 23, 30, true},
      {"22:00-06:00 fri", kSat, 22, 30, false},
      {"22:00-06:00 sat", kSun, 5, 59, true},  // Sunday morning counts as Saturday
      {"22:00-06:00 sun", kMon, 1, 0, true},
      {"22:00-06:00 sun", kSun, 1, 0, false},
      {"", kSun, 1, 0, true},                 // no window
      {"25:00-26:00", kSun, 1, 0, true},      // a bad stored text never blocks
  };
  for (const auto& c : cases) {
    // LocalTime is built directly, so these cases do not depend on TZ.
    EXPECT_EQ(ScheduleAllows(c.window, LocalTime{c.weekday, c.hour, c.minute}), c.want)
        << c.window << " at day " << c.weekday << " " << c.hour << ":" << c.minute;
  }
}

// The window is read in the process's own time zone.
TEST(ScheduleTest, EvaluatedInLocalTime) {
  // The test saves TZ, and whether it was set at all, so it can restore or unset it at the end;
  // the zone is shared across the whole process.
  const char* old = getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "JST-9", 1);  // UTC+9, no daylight saving
  // tzset makes the new TZ take effect for localtime_r; it runs again after TZ is restored.
  tzset();
  // 2024-05-03 (a Friday) 13:30 UTC is 22:30 in the zone.
  const int64_t friday_1330_utc = 1714743000;
  LocalTime t = LocalTimeOf(friday_1330_utc);
  EXPECT_EQ(t.weekday, kFri);
  EXPECT_EQ(t.hour, 22);
  EXPECT_EQ(t.minute, 30);
  // 22:30 on Friday falls in the evening part of the Friday window.
  EXPECT_TRUE(ScheduleAllows("22:00-06:00 fri", friday_1330_utc));
  EXPECT_FALSE(ScheduleAllows("09:00-17:00", friday_1330_utc));
  // Seven hours later it is 05:30 on Saturday, still Friday's window.
  EXPECT_TRUE(ScheduleAllows("22:00-06:00 fri", friday_1330_utc + 7 * 3600));
  // At Saturday 05:30 the window that counts opened on Friday, so a Saturday-only window refuses
  // it.
  EXPECT_FALSE(ScheduleAllows("22:00-06:00 sat", friday_1330_utc + 7 * 3600));
  // Every check above is an EXPECT, so nothing returns early and this restoration always runs.
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace kelvo::record
