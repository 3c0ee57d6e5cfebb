// One store's event log, read once for all the event streams open on it.
//
// Every open GET /events stream polls for events newer than the last one
// it sent. Done one query per stream, a few hundred idle streams cost the
// store hundreds of reads a second, each decoding and re-encoding the same
// rows. An EventFeed reads the log at most once per `min_gap` for all its
// streams, keeps the newest events already encoded as "data:" blocks, and
// hands each stream the blocks it has not sent yet.
//
// A stream may so see an event up to `min_gap` later than it would by
// reading the store itself. A stream that fell further behind than the
// feed keeps (more than kKeep events) reads the store itself for what it
// missed, so no event is skipped.
//
// Thread-safe. EventFeeds hands out one feed per store; a feed lives while
// some stream holds it, and the stream's request keeps the store alive.
#ifndef KELVO_API_EVENT_FEED_H_
#define KELVO_API_EVENT_FEED_H_

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "record/event.h"
#include "store/store.h"

namespace kelvo::api {

// The event as one server-sent-events block: "data: <event JSON>\n\n". The
// JSON encoding escapes CR and LF inside strings, so it is one data line.
std::string EventBlock(const record::Event& e);

// A server's feeds read a log at most this many times per poll interval,
// so sharing delays an event by at most a quarter of an interval.
inline constexpr int kEventFeedReadsPerPoll = 4;

class EventFeed {
 public:
  // Encoded events kept for streams that are behind.
  static constexpr size_t kKeep = 1024;

  using Now = std::function<base::SteadyTime()>;

  // `now` defaults to the steady clock; tests pass their own.
  EventFeed(store::Store& st, base::Duration min_gap, Now now = nullptr);
  EventFeed(const EventFeed&) = delete;
  EventFeed& operator=(const EventFeed&) = delete;

  // Appends to *out the blocks of the events newer than *after_id, one per
  // event in id order, and advances *after_id to the newest one appended. Reads the
  // store when the last read is `min_gap` old or the caller is behind what
  // the feed keeps. An error leaves *out and *after_id as they were.
  base::Status Since(const base::Context& ctx, int64_t* after_id,
                     std::vector<std::string>* out);

  // Reads of the store so far (for tests and benchmarks).
  int64_t reads() const;

 private:
  struct Entry {
    int64_t id;
    std::string block;
  };

  store::Store& st_;
  const base::Duration min_gap_;
  const Now now_;

  mutable std::mutex mu_;
  bool read_once_ = false;
  base::SteadyTime last_read_{};
  // Every event with base_id_ < id <= newest_id_ is in kept_, in id order.
  int64_t base_id_ = 0;
  int64_t newest_id_ = 0;
  std::deque<Entry> kept_;
  int64_t reads_ = 0;
};

// The feeds of the stores that have streams open, one per store.
class EventFeeds {
 public:
  explicit EventFeeds(base::Duration min_gap) : min_gap_(min_gap) {}

  // The store's feed, made when none is held. Keep it while streaming.
  std::shared_ptr<EventFeed> For(store::Store& st);

  // Start-up only, before any stream is served.
  void SetMinGap(base::Duration min_gap) { min_gap_ = min_gap; }

 private:
  std::mutex mu_;
  base::Duration min_gap_;
  std::unordered_map<const store::Store*, std::weak_ptr<EventFeed>> feeds_;
};

}  // namespace kelvo::api

#endif  // KELVO_API_EVENT_FEED_H_
