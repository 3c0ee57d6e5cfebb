/*
 * A token-bucket limiter, one bucket per key. Each bucket starts full at the burst size and
 * refills continuously at the per-minute limit spread over seconds. Allow refills, then spends one
 * token. Sweep and MakeRoomLocked drop buckets, idle ones first, which can be done without loss
 * because a new bucket starts full.
 */
#include "api/rate_limiter.h"

#include <algorithm>
#include <vector>

namespace kelvo::api {
namespace {

constexpr double kMinBurst = 20;

// Seconds from `from` to `to`, never negative: a clock stepped back does
// not drain a bucket.
double SecondsSince(base::SystemTime from, base::SystemTime to) {
  if (to <= from) return 0;
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace

// For 60 per minute the rate is 1 per second and the burst max(10, 20) = 20; for 600 per minute,
// 10 per second and a burst of 100.
RateLimiter::RateLimiter(int64_t limit_per_minute, const base::Clock& clock, size_t max_buckets)
    : clock_(clock),
      rate_per_sec_(static_cast<double>(limit_per_minute) / 60),
      burst_(std::max(static_cast<double>(limit_per_minute) / 6, kMinBurst)),
      max_buckets_(std::max<size_t>(max_buckets, 1)) {}

bool RateLimiter::Allow(std::string_view key) {
  std::lock_guard lock(mu_);
  base::SystemTime now = clock_.Now();
  auto it = buckets_.find(key);
  if (it == buckets_.end()) {
    // Room is made only for a new key at capacity; known keys never trigger a sweep.
    if (buckets_.size() >= max_buckets_) MakeRoomLocked(now);
    it = buckets_.emplace(std::string(key), Bucket{burst_, now}).first;
  }
  Bucket& b = it->second;
  // Refill is capped at the burst: with 20 burst, 5 left and 30 seconds idle at 1 per second, the
  // bucket reaches 20, not 35.
  b.tokens = std::min(burst_, b.tokens + SecondsSince(b.last, now) * rate_per_sec_);
  b.last = now;
  // A refused request spends nothing, but `last` has moved, so the refill already earned is kept.
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

void RateLimiter::Sweep(std::chrono::nanoseconds idle) {
  std::lock_guard lock(mu_);
  SweepLocked(clock_.Now(), idle);
}

void RateLimiter::Run(const base::Context& ctx, base::Duration period) {
  base::Ticker ticker(period);
  while (ticker.Wait(ctx)) Sweep();
}

size_t RateLimiter::size() const {
  std::lock_guard lock(mu_);
  return buckets_.size();
}

void RateLimiter::SweepLocked(base::SystemTime now, std::chrono::nanoseconds idle) {
  const double idle_limit = std::chrono::duration<double>(idle).count();
  std::erase_if(buckets_, [&](const auto& entry) {
    const Bucket& b = entry.second;
    double idle_for = SecondsSince(b.last, now);
    // Only a bucket that would be full by now is dropped, so recreating it later at full burst
    // gives its key nothing extra.
    return idle_for > idle_limit && b.tokens + idle_for * rate_per_sec_ >= burst_;
  });
}

void RateLimiter::MakeRoomLocked(base::SystemTime now) {
  SweepLocked(now, kIdleTime);
  if (buckets_.size() < max_buckets_) return;
  // Still full of active clients: drop the least recently used tenth at once
  // so a flood of new keys pays for this walk only every so often.
  std::vector<std::pair<base::SystemTime, BucketMap::iterator>> by_age;
  by_age.reserve(buckets_.size());
  for (auto it = buckets_.begin(); it != buckets_.end(); ++it) {
    by_age.emplace_back(it->second.last, it);
  }
  // At least enough to get below the bound, else a tenth: with 1000 buckets and a limit of 1000,
  // max(1, 100) drops 100.
  size_t drop = std::max<size_t>(buckets_.size() - max_buckets_ + 1, max_buckets_ / 10);
  drop = std::min(drop, by_age.size());
  std::nth_element(by_age.begin(), by_age.begin() + (drop - 1), by_age.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < drop; ++i) buckets_.erase(by_age[i].second);
}

}  // namespace kelvo::api
