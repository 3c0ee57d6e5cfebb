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

EventFeed::EventFeed(store::Store& st, base::Duration min_gap, Now now)
    : st_(st),
      min_gap_(min_gap),
      now_(now ? std::move(now)
               : Now([] { return std::chrono::steady_clock::now(); })) {}

int64_t EventFeed::reads() const {
  std::lock_guard lock(mu_);
  return reads_;
}

base::Status EventFeed::Since(const base::Context& ctx, int64_t* after_id,
                              std::vector<std::string>* out) {
  std::lock_guard lock(mu_);
  if (!read_once_) {
    // Nothing is kept yet: the first caller's position is where the kept
    // range starts.
    base_id_ = newest_id_ = *after_id;
  }
  const base::SteadyTime now = now_();
  if (!read_once_ || now - last_read_ >= min_gap_) {
    ++reads_;
    auto events = st_.EventsSince(ctx, newest_id_);
    if (!events) return base::Unexpected(events.error());
    read_once_ = true;
    last_read_ = now;
    for (const record::Event& e : *events) {
      kept_.push_back({e.id, EventBlock(e)});
      newest_id_ = e.id;
    }
    while (kept_.size() > kKeep) {
      base_id_ = kept_.front().id;
      kept_.pop_front();
    }
  }
  if (*after_id < base_id_) {
    // Behind what is kept (also when the refresh just dropped
    // what it had not sent yet): this caller reads the gap itself.
    ++reads_;
    auto events = st_.EventsSince(ctx, *after_id);
    if (!events) return base::Unexpected(events.error());
    for (const record::Event& e : *events) out->push_back(EventBlock(e));
    if (!events->empty()) *after_id = events->back().id;
    return base::Ok();
  }
  auto first = std::upper_bound(
      kept_.begin(), kept_.end(), *after_id,
      [](int64_t id, const Entry& entry) { return id < entry.id; });
  for (auto it = first; it != kept_.end(); ++it) {
    out->push_back(it->block);
    *after_id = it->id;
  }
  return base::Ok();
}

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
