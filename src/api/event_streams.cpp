/*
 * Takes a stream slot by raising the open count, refusing at the cap.
 */
#include "api/event_streams.h"

namespace kelvo::api {

std::optional<EventStreamSlots::Slot> EventStreamSlots::TryTake() {
  int64_t n = open_.load();
  do {
    if (n >= cap_) return std::nullopt;
  } while (!open_.compare_exchange_weak(n, n + 1));
  return Slot(this);
}

}  // namespace kelvo::api
