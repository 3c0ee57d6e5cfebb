/*
 * Renders a stale-worker time-out in seconds as a duration string.
 */
#include "store/ttl_text.h"

#include "base/duration.h"

namespace kelvo::store {

std::string TTLText(std::chrono::seconds ttl) { return base::DurationString(ttl); }

}  // namespace kelvo::store
