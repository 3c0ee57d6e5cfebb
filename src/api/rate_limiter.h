// A token bucket per client key, refilled continuously.
//
// A limit of n requests a minute gives each key a bucket of
// max(n/6, 20) tokens refilled at n/60 a second; a new key starts full and
// each admitted request takes one token. A refusal costs nothing.
//
// Idle buckets are dropped by Sweep once they have been idle for longer than
// the idle time and would be full by now, so a client that comes back sees
// exactly what it would have seen had its bucket been kept. The map is also
// bounded: when a new key would make it hold more than `max_buckets`, the
// limiter sweeps at once and, if that frees nothing, drops the least
// recently used tenth of the buckets (their clients start again full).
//
// Thread-safe: one mutex serialises Allow and Sweep. Allow costs one hash
// lookup and a few floating-point steps, allocating only for a new key;
// Sweep walks the whole map under the mutex.
#ifndef KELVO_API_RATE_LIMITER_H_
#define KELVO_API_RATE_LIMITER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/clock.h"
#include "base/context.h"

namespace kelvo::api {

// The reply to a refused request: 429 with this body and the header
// "Retry-After" set to kRetryAfter.
inline constexpr std::string_view kRateLimitExceeded = "rate limit exceeded";
inline constexpr std::string_view kRetryAfter = "1";

class RateLimiter {
 public:
  static constexpr std::chrono::minutes kSweepPeriod{10};
  static constexpr std::chrono::minutes kIdleTime{15};
  static constexpr size_t kDefaultMaxBuckets = 100000;

  // `limit_per_minute` must be > 0 (0 or less means "no limiter" to the
  // caller, which then builds none). `clock` must outlive the limiter.
  RateLimiter(int64_t limit_per_minute, const base::Clock& clock,
              size_t max_buckets = kDefaultMaxBuckets);

  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // True when a request under `key` may proceed; takes one token if so.
  bool Allow(std::string_view key);

  // Drops the buckets idle for more than `idle` that would be full by now.
  void Sweep(std::chrono::nanoseconds idle = kIdleTime);

  // Sweeps every `period` (first one period after the call) until `ctx`
  // ends. Blocks; run it on a thread of its own.
  void Run(const base::Context& ctx, base::Duration period = kSweepPeriod);

  double rate_per_sec() const { return rate_per_sec_; }
  double burst() const { return burst_; }
  // Buckets currently held.
  size_t size() const;

 private:
  struct Bucket {
    double tokens;
    base::SystemTime last;  // time of the last refill
  };
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using BucketMap = std::unordered_map<std::string, Bucket, KeyHash, std::equal_to<>>;

  void SweepLocked(base::SystemTime now, std::chrono::nanoseconds idle);
  void MakeRoomLocked(base::SystemTime now);

  const base::Clock& clock_;
  const double rate_per_sec_;
  const double burst_;
  const size_t max_buckets_;

  mutable std::mutex mu_;
  BucketMap buckets_;
};

}  // namespace kelvo::api

#endif  // KELVO_API_RATE_LIMITER_H_
