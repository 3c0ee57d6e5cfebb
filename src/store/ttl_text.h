// The stale-worker time-out as operators read it in refusal texts: hours,
// minutes and seconds with unit letters (300 s reads "5m0s").
//
// Kept apart from store.h: base/duration.h and base/context.h both declare
// base::Duration, so no file may include the two together.
#ifndef KELVO_STORE_TTL_TEXT_H_
#define KELVO_STORE_TTL_TEXT_H_

#include <chrono>
#include <string>

namespace kelvo::store {

std::string TTLText(std::chrono::seconds ttl);

}  // namespace kelvo::store

#endif  // KELVO_STORE_TTL_TEXT_H_
