// Which bucket of the rate limiter a request draws from, and which requests
// the limiter never sees. Pure and thread-safe; SeenCredentials locks its
// own state.
#ifndef KELVO_API_RATE_KEY_H_
#define KELVO_API_RATE_KEY_H_

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kelvo::api {

// The host part of a "host:port" or "[host]:port" address, or the whole
// address when it does not split that way.
std::string_view AddressHost(std::string_view remote_addr);

// True for a loopback or private address (127/8, 10/8, 172.16/12,
// 192.168/16, ::1, fc00::/7, and their IPv4-mapped IPv6 forms): a peer on
// this machine or its own network, such as a reverse proxy.
bool IsTrustedProxy(std::string_view host);

// The client address of a request. The connection's own host is the
// client unless that host is a trusted proxy and "X-Forwarded-For" is not
// empty; then it is the header's first comma-separated entry, trimmed.
// A client connecting from outside cannot pick its own key by sending the
// header.
std::string ClientIP(std::string_view remote_addr, std::string_view forwarded_for);

// The credentials the authentication stage has accepted, remembered by
// their SHA-256 so the limiter can tell a real caller's token from a made-up
// one without asking the store. Bounded: past `max_entries` the least
// recently seen tenth is forgotten (those callers fall back to their
// address until they authenticate again).
//
// Thread-safe: one mutex; each call is one hash and one map operation.
class SeenCredentials {
 public:
  static constexpr size_t kDefaultMaxEntries = 100000;

  explicit SeenCredentials(size_t max_entries = kDefaultMaxEntries);
  SeenCredentials(const SeenCredentials&) = delete;
  SeenCredentials& operator=(const SeenCredentials&) = delete;

  // Records that `token` authenticated.
  void Remember(std::string_view token);
  // True when `token` has authenticated and is still remembered.
  bool Seen(std::string_view token) const;
  size_t size() const;

 private:
  void ForgetOldestLocked();

  const size_t max_entries_;
  mutable std::mutex mu_;
  mutable uint64_t tick_ = 0;
  mutable std::unordered_map<std::string, uint64_t> last_use_;  // digest -> tick
};

// The bucket key: "tok:" and the request's token (BearerToken) when it
// carries one that `seen` knows to have authenticated, else "ip:" and
// ClientIP. A guesser inventing a fresh token per request thus still draws
// from its address's bucket. Keys do not name a tenant.
std::string RateKey(std::string_view authorization, const std::vector<std::string>& cookie_headers,
                    std::string_view remote_addr, std::string_view forwarded_for,
                    const SeenCredentials& seen);

// True when the path is limited; only exactly "/healthz" is not.
bool RateLimited(std::string_view path);

}  // namespace kelvo::api

#endif  // KELVO_API_RATE_KEY_H_
