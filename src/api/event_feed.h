// One store's event log, read once for all the event streams open on it.
//
// Every open GET /events stream polls for events newer than the last one
// it sent. Done one query per stream, a few hundred idle streams cost the
// store hundreds of reads a second, each decoding and re-encoding the same
// rows. An EventFeed reads the log at most once per `min_gap` for all its
// streams and keeps what it read, encoded once as "data:" blocks in shared
// buffers, for about two poll intervals; each stream is handed views of the
// blocks it has not sent yet, so a stream costs neither a read, an encoding
// nor a copy of its own.
//
// A stream may so see an event up to `min_gap` later than it would by
// reading the store itself. A stream that fell further behind than the
// feed keeps reads the store itself for what it missed, so no event is
// skipped.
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
#include <string_view>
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

// Event blocks handed to a stream: views into buffers the feed shares
// among its streams, valid while `held` is.
struct EventBlocks {
  std::vector<std::shared_ptr<const std::string>> held;
  std::vector<std::string_view> blocks;
};

class EventFeed {
 public:
  // What the feed read is kept for this many reads' gaps (two poll
  // intervals), so a stream that polls once an interval always finds the
  // events since its last poll in it.
  static constexpr int kKeepGaps = 2 * kEventFeedReadsPerPoll;
  // At most this many events are kept however fast the log grows; a stream
  // further behind reads the store itself.
  static constexpr size_t kKeepAtMost = size_t{1} << 16;

  using Now = std::function<base::SteadyTime()>;

  // `now` defaults to the steady clock; tests pass their own clock and
  // may keep fewer events.
  EventFeed(store::Store& st, base::Duration min_gap, Now now = nullptr,
            size_t keep_at_most = kKeepAtMost);
  EventFeed(const EventFeed&) = delete;
  EventFeed& operator=(const EventFeed&) = delete;

  // Appends to *out the blocks of the events newer than *after_id, one per
  // event in id order, and advances *after_id to the newest one appended.
  // Reads the store when the last read is `min_gap` old or the caller is
  // behind what the feed keeps. An error leaves *out and *after_id as they
  // were.
  base::Status Since(const base::Context& ctx, int64_t* after_id,
                     EventBlocks* out);

  // Reads of the store so far (for tests and benchmarks).
  int64_t reads() const;

 private:
  // The events of one read, encoded back to back.
  struct Batch {
    base::SteadyTime read_at;
    std::shared_ptr<const std::string> text;
    std::vector<int64_t> ids;   // in id order
    std::vector<size_t> ends;   // where each event's block ends in text
  };

  // One buffer holding the blocks of `events`.
  static Batch Encode(const std::vector<record::Event>& events,
                      base::SteadyTime read_at);
  // Appends batch's blocks from index `from` on to *out.
  static void Hand(const Batch& batch, size_t from, EventBlocks* out);

  store::Store& st_;
  const base::Duration min_gap_;
  const Now now_;
  const size_t keep_at_most_;

  mutable std::mutex mu_;
  bool read_once_ = false;
  base::SteadyTime last_read_{};
  // Every event with base_id_ < id <= newest_id_ is in kept_, in id order.
  int64_t base_id_ = 0;
  int64_t newest_id_ = 0;
  std::deque<Batch> kept_;
  size_t kept_events_ = 0;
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
