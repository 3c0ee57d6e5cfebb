/*
 * Ranks severity texts by exact match, "warn" 1 and "error" 2, anything else 0, and compares two
 * ranks.
 */
#include "notify/notify.h"

namespace kelvo::notify {

int SeverityRank(std::string_view severity) {
  if (severity == kSeverityWarn) return 1;
  if (severity == kSeverityError) return 2;
  return 0;
}

bool AtLeast(std::string_view severity, std::string_view threshold) {
  return SeverityRank(severity) >= SeverityRank(threshold);
}

}  // namespace kelvo::notify
