/*
 * Formats Unix seconds as IMF-fixdate text and parses the three HTTP date forms back. Parsing
 * tries each form with sscanf and accepts it only when the pattern consumes the whole text.
 */
#include "net/http_date.h"

#include <cstdio>
#include <cstring>
#include <ctime>

namespace kelvo::net {
namespace {

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed",
                                 "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

int MonthIndex(const char* name) {
  for (int i = 0; i < 12; ++i) {
    if (std::strcmp(name, kMonths[i]) == 0) return i;
  }
  return -1;
}

// Range-checks the fields before timegm: a month of -1 from MonthIndex fails here, seconds may
// reach 60, and a day past the month's end is only limited to 31.
std::optional<int64_t> ToUnix(int year, int month, int day, int hour, int min,
                              int sec) {
  if (month < 0 || day < 1 || day > 31 || hour > 23 || min > 59 || sec > 60)
    return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  return static_cast<int64_t>(timegm(&tm));
}

}  // namespace

std::string FormatHTTPDate(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  // gmtime_r fills a caller-owned tm in UTC; the 40-byte buffer holds the 29-character form.
  gmtime_r(&t, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::optional<int64_t> ParseHTTPDate(std::string_view text) {
  // Caps the length before copying; the copy gives sscanf a NUL-terminated string.
  if (text.size() > 64) return std::nullopt;
  std::string s(text);
  char wday[16] = {}, mon[4] = {}, tz[4] = {};
  // %n stores how many characters a pattern consumed, and used must equal the text's length, so
  // trailing text is rejected; used is reset before each try because a failed match may not set
  // it. The weekday is read but never checked against the date.
  int day = 0, year = 0, hour = 0, min = 0, sec = 0, used = 0;
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
  if (std::sscanf(s.c_str(), "%3s, %2d %3s %4d %2d:%2d:%2d %3s%n", wday, &day,
                  mon, &year, &hour, &min, &sec, tz, &used) == 8 &&
      used == static_cast<int>(s.size()) && std::strcmp(tz, "GMT") == 0) {
    return ToUnix(year, MonthIndex(mon), day, hour, min, sec);
  }
  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
  used = 0;
  // The full weekday name fits wday's 16 bytes through the %15[A-Za-z] width.
  if (std::sscanf(s.c_str(), "%15[A-Za-z], %2d-%3s-%2d %2d:%2d:%2d %3s%n", wday,
                  &day, mon, &year, &hour, &min, &sec, tz, &used) == 8 &&
      used == static_cast<int>(s.size()) && std::strcmp(tz, "GMT") == 0) {
    // Two-digit years below 70 map to 20xx and the others to 19xx, so 94 becomes 1994.
    year += year < 70 ? 2000 : 1900;
    return ToUnix(year, MonthIndex(mon), day, hour, min, sec);
  }
  // asctime: "Sun Nov  6 08:49:37 1994"
  used = 0;
  // %d for the day accepts asctime's space-padded day, as in "Nov  6"; this form carries no zone
  // to check.
  if (std::sscanf(s.c_str(), "%3s %3s %d %2d:%2d:%2d %4d%n", wday, mon, &day,
                  &hour, &min, &sec, &year, &used) == 7 &&
      used == static_cast<int>(s.size())) {
    return ToUnix(year, MonthIndex(mon), day, hour, min, sec);
  }
  return std::nullopt;
}

}  // namespace kelvo::net
