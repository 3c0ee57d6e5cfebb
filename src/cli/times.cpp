#include "cli/times.h"

#include <time.h>

#include "cli/common.h"

namespace kelvo::cli {

std::string FormatLocal(int64_t unix, const char* format) {
  tzset();
  time_t secs = static_cast<time_t>(unix);
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[128];
  size_t n = strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

std::string LocalDateTime(int64_t unix) {
  return FormatLocal(unix, "%Y-%m-%d %H:%M:%S");
}

std::string LocalMonthDay(int64_t unix) {
  return FormatLocal(unix, "%m-%d %H:%M:%S");
}

std::string LocalRFC1123(int64_t unix) {
  // strftime's %a and %b follow the locale; the process keeps the "C"
  // locale, whose names are the English abbreviations the format wants.
  return FormatLocal(unix, "%a, %d %b %Y %H:%M:%S %Z");
}

int64_t SinceBound(std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return 0;
  return base::ToUnix(
      Clock().Now() -
      std::chrono::duration_cast<base::SystemTime::duration>(d));
}

}  // namespace kelvo::cli
