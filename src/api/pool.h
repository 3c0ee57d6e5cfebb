// A bounded pool of open values keyed by id (tenant stores), least
// recently used closed first.
//
// Get returns the open value for an id, opening it with the injected
// function on first use. After each Get at most `max_open` values are held
// by the pool; the value just returned is never the one dropped.
//
// Values are shared: a value the pool drops stays alive for the callers
// still holding it and is closed (destroyed, or its shared_ptr's deleter
// run) when the last of them lets go. While such a dropped value is still
// alive, a Get for its id hands out that same value again rather than
// opening a second one, so one id never has two live values.
//
// Thread-safe: one mutex is held for a whole Get, including the open of a
// new value, so a slow open delays every Get. A hit costs one hash lookup
// and a list splice.
#ifndef KELVO_API_POOL_H_
#define KELVO_API_POOL_H_

#include <algorithm>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kelvo::api {

template <typename T>
class Pool {
 public:
  // Opens the value of an id. An error leaves the pool as it was; the next
  // Get for that id tries again.
  using Opener = std::function<base::Result<std::shared_ptr<T>>(const std::string& id)>;

  Pool(size_t max_open, Opener open) : max_(std::max<size_t>(max_open, 1)), open_(std::move(open)) {}

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  base::Result<std::shared_ptr<T>> Get(std::string_view id_view) {
    std::lock_guard lock(mu_);
    std::string id(id_view);
    if (auto it = open_values_.find(id); it != open_values_.end()) {
      order_.splice(order_.end(), order_, it->second.pos);  // most recently used
      return it->second.value;
    }
    std::shared_ptr<T> value = ReviveLocked(id);
    if (!value) {
      auto opened = open_(id);
      if (!opened) return base::Unexpected(opened.error());
      value = std::move(*opened);
    }
    order_.push_back(id);
    open_values_.emplace(id, Entry{value, std::prev(order_.end())});
    EvictLocked();
    return value;
  }

  // Ids held open, least recently used first.
  std::vector<std::string> Order() const {
    std::lock_guard lock(mu_);
    return {order_.begin(), order_.end()};
  }

  size_t size() const {
    std::lock_guard lock(mu_);
    return open_values_.size();
  }

 private:
  struct Entry {
    std::shared_ptr<T> value;
    std::list<std::string>::iterator pos;
  };

  // The dropped value of `id` if a caller still holds it; forgets dropped
  // values nobody holds any more.
  std::shared_ptr<T> ReviveLocked(const std::string& id) {
    std::shared_ptr<T> alive;
    if (auto it = dropped_.find(id); it != dropped_.end()) {
      alive = it->second.lock();
      dropped_.erase(it);
    }
    std::erase_if(dropped_, [](const auto& e) { return e.second.expired(); });
    return alive;
  }

  void EvictLocked() {
    while (order_.size() > max_) {
      auto it = open_values_.find(order_.front());
      order_.pop_front();
      std::shared_ptr<T> value = std::move(it->second.value);
      dropped_[it->first] = value;
      open_values_.erase(it);
      value.reset();  // closes it now unless a caller still holds it
    }
  }

  const size_t max_;
  const Opener open_;

  mutable std::mutex mu_;
  std::list<std::string> order_;  // least recently used first
  std::unordered_map<std::string, Entry> open_values_;
  std::unordered_map<std::string, std::weak_ptr<T>> dropped_;
};

}  // namespace kelvo::api

#endif  // KELVO_API_POOL_H_
