// The open event streams (GET /events) of one process, counted against a
// cap. Every stream holds a connection thread and polls its store twice a
// second, so the number open at once is bounded for all tenants together;
// a stream beyond the cap is refused with 503 kTooManyEventStreams and
// "Retry-After: kEventStreamRetryAfter".
//
// A Slot is taken before a stream starts and given back by its destructor,
// so every way out of the handler releases it.
//
// Thread-safe: the count is one atomic; TryTake and a Slot's release cost
// one compare-and-swap or decrement.
#ifndef KELVO_API_EVENT_STREAMS_H_
#define KELVO_API_EVENT_STREAMS_H_

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kelvo::api {

inline constexpr std::string_view kTooManyEventStreams =
    "too many event streams";
// Seconds a refused client should wait: long-lived streams free slots
// slowly, so an immediate retry would mostly be refused again.
inline constexpr std::string_view kEventStreamRetryAfter = "5";

class EventStreamSlots {
 public:
  static constexpr int64_t kDefaultCap = 256;

  // At most `cap` slots at once; a cap of 0 or less refuses every stream.
  explicit EventStreamSlots(int64_t cap = kDefaultCap) : cap_(cap) {}
  EventStreamSlots(const EventStreamSlots&) = delete;
  EventStreamSlots& operator=(const EventStreamSlots&) = delete;

  // One taken slot; given back when destroyed.
  class Slot {
   public:
    Slot(Slot&& other) noexcept : owner_(other.owner_) {
      other.owner_ = nullptr;
    }
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (owner_ != nullptr) owner_->open_.fetch_sub(1);
    }

   private:
    friend class EventStreamSlots;
    explicit Slot(EventStreamSlots* owner) : owner_(owner) {}
    EventStreamSlots* owner_;
  };

  // A slot, or nullopt when `cap` are taken.
  std::optional<Slot> TryTake();

  // Start-up only, before any stream is served.
  void SetCap(int64_t cap) { cap_ = cap; }
  int64_t cap() const { return cap_; }
  // Slots taken right now.
  int64_t open() const { return open_.load(); }

 private:
  int64_t cap_;
  std::atomic<int64_t> open_{0};
};

}  // namespace kelvo::api

#endif  // KELVO_API_EVENT_STREAMS_H_
