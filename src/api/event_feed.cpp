/*
 * Serves one store's event log to many streams under one mutex. Each read that finds events is
 * encoded into one shared buffer with per-event end offsets. Batches queue in order and are
 * dropped from the front by age and by total count. Since gives each caller string_view slices of
 * the batches past its position, or reads the store itself when the caller is behind base_id_.
 * EventFeeds maps store addresses to weak feeds so streams on one store share one feed.
 */
#include "api/event_feed.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/json.h"

namespace kelvo::api {

std::string EventBlock(const record::Event& e) {
  std::string block = "data: ";
  block += base::DumpJson(record::ToJson(e));
  block += "\n\n";
  return block;
}

// An empty `now` falls back to the steady clock.
EventFeed::EventFeed(store::Store& st, base::Duration min_gap, Now now,
                     size_t keep_at_most)
    : st_(st),
      min_gap_(min_gap),
      now_(now ? std::move(now)
               : Now([] { return std::chrono::steady_clock::now(); })),
      keep_at_most_(keep_at_most) {}

int64_t EventFeed::reads() const {
  std::lock_guard lock(mu_);
  return reads_;
}

// ends[i] is the cumulative offset past event i's block; blocks of 10 and 12 bytes give ends {10,
// 22}.
EventFeed::Batch EventFeed::Encode(const std::vector<record::Event>& events,
                                   base::SteadyTime read_at) {
  Batch batch{.read_at = read_at};
  auto text = std::make_shared<std::string>();
  batch.ids.reserve(events.size());
  batch.ends.reserve(events.size());
  for (const record::Event& e : events) {
    *text += EventBlock(e);
    batch.ids.push_back(e.id);
    batch.ends.push_back(text->size());
  }
  batch.text = std::move(text);
  return batch;
}

// Returns before holding the buffer when nothing from `from` on remains. Slice i runs from
// ends[i-1] (0 for the first) to ends[i]; with ends {10, 22}, from = 1 yields substr(10, 12).
void EventFeed::Hand(const Batch& batch, size_t from, EventBlocks* out) {
  if (from >= batch.ids.size()) return;
  out->held.push_back(batch.text);
  const std::string_view text = *batch.text;
  for (size_t i = from; i < batch.ids.size(); ++i) {
    const size_t begin = i == 0 ? 0 : batch.ends[i - 1];
    out->blocks.push_back(text.substr(begin, batch.ends[i] - begin));
  }
}

base::Status EventFeed::Since(const base::Context& ctx, int64_t* after_id,
                              EventBlocks* out) {
  std::lock_guard lock(mu_);
  if (!read_once_) {
    // Nothing is kept yet: the first caller's position is where the kept
    // range starts.
    base_id_ = newest_id_ = *after_id;
  }
  const base::SteadyTime now = now_();
  // The first call always reads; later calls read only once `min_gap` has passed since the last
  // read.
  if (!read_once_ || now - last_read_ >= min_gap_) {
    ++reads_;
    auto events = st_.EventsSince(ctx, newest_id_);
    if (!events) return base::Unexpected(events.error());
    read_once_ = true;
    last_read_ = now;
    if (!events->empty()) {
      kept_.push_back(Encode(*events, now));
      kept_events_ += events->size();
      newest_id_ = events->back().id;
    }
    // Dropping a batch raises base_id_ to its last id, which keeps the kept_ invariant. With
    // keep_at_most 100 and three reads of 60, 180 events drop to 120 and then to 60. A single
    // batch above the limit is dropped too.
    const base::SteadyTime keep_from = now - kKeepGaps * min_gap_;
    while (!kept_.empty() &&
           (kept_.front().read_at < keep_from || kept_events_ > keep_at_most_)) {
      base_id_ = kept_.front().ids.back();
      kept_events_ -= kept_.front().ids.size();
      kept_.pop_front();
    }
  }
  if (*after_id < base_id_) {
    // Behind what is kept (also when the refresh just dropped
    // what it had not sent yet): this caller reads the gap itself.
    ++reads_;
    auto events = st_.EventsSince(ctx, *after_id);
    if (!events) return base::Unexpected(events.error());
    if (events->empty()) return base::Ok();
    Hand(Encode(*events, now), 0, out);
    *after_id = events->back().id;
    return base::Ok();
  }
  // The first batch with an event the caller has not sent, then the rest.
  auto it = std::upper_bound(
      kept_.begin(), kept_.end(), *after_id,
      [](int64_t id, const Batch& b) { return id < b.ids.back(); });
  // `it` is the first batch whose last id is past *after_id; `from` skips the ids at or below
  // *after_id in it.
  for (; it != kept_.end(); ++it) {
    const size_t from = static_cast<size_t>(
        std::upper_bound(it->ids.begin(), it->ids.end(), *after_id) -
        it->ids.begin());
    Hand(*it, from, out);
    *after_id = it->ids.back();
  }
  return base::Ok();
}

// The lock can still fail when a feed expires after the erase; a new feed then replaces the entry.
std::shared_ptr<EventFeed> EventFeeds::For(store::Store& st) {
  std::lock_guard lock(mu_);
  // Drop the entries of stores whose streams have all ended.
  std::erase_if(feeds_, [](const auto& kv) { return kv.second.expired(); });
  if (auto it = feeds_.find(&st); it != feeds_.end()) {
    if (auto feed = it->second.lock()) return feed;
  }
  auto feed = std::make_shared<EventFeed>(st, min_gap_);
  feeds_[&st] = feed;
  return feed;
}

}  // namespace kelvo::api
