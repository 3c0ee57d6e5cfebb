/*
 * Wraps each handler with the limiter: requests pass untouched when the server has no limiter or
 * the path is exempt, otherwise they draw from their RateKey bucket. When the bucket is empty they
 * are refused with 429 and a Retry-After header.
 */
#include "api/rate_key.h"
#include "api/rate_limiter.h"
#include "api/server.h"
#include "api/stages.h"

namespace kelvo::api {

net::Middleware RateLimitStage(const Server& s) {
  return [&s](net::ResponseWriter& w, net::ServerRequest& r,
              const net::Handler& next) {
    RateLimiter* limiter = s.limiter();
    if (limiter == nullptr || !RateLimited(r.path())) {
      next(w, r);
      return;
    }
    std::string key = RateKey(r.Header("Authorization"), CookieHeaders(r),
                              r.remote_addr(), r.Header("X-Forwarded-For"),
                              s.seen_credentials());
    if (limiter->Allow(key)) {
      next(w, r);
      return;
    }
    w.header().Set("Retry-After", std::string(kRetryAfter));
    net::WriteError(w, 429, kRateLimitExceeded);
  };
}

}  // namespace kelvo::api
