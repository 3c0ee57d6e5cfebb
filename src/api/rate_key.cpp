/*
 * Picks the rate limiter bucket for each request and tracks which bearer tokens have
 * authenticated. AddressHost strips the port from the connection address, and IsTrustedProxy
 * decides whether that host may speak for a client through X-Forwarded-For. ClientIP combines the
 * two into the client's address. SeenCredentials keeps SHA-256 digests of accepted tokens with a
 * use counter, evicting the least recently used tenth when full. RateKey keys by token only when
 * SeenCredentials knows it, else by ClientIP.
 */
#include "api/rate_key.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "api/auth.h"
#include "base/crypto.h"
#include "base/text.h"

namespace kelvo::api {
namespace {

bool PrivateV4(const uint8_t a[4]) {
  return a[0] == 127 || a[0] == 10 || (a[0] == 172 && (a[1] & 0xf0) == 16) ||
         (a[0] == 192 && a[1] == 168);
}

}  // namespace

std::string_view AddressHost(std::string_view remote_addr) {
  // "[::1]:8080" gives "::1"; "[::1]" with no port, or anything but ':' after the bracket, is
  // returned whole.
  if (remote_addr.starts_with('[')) {
    auto close = remote_addr.find(']');
    if (close == std::string_view::npos || close + 1 >= remote_addr.size() ||
        remote_addr[close + 1] != ':') {
      return remote_addr;
    }
    return remote_addr.substr(1, close - 1);
  }
  auto colon = remote_addr.rfind(':');
  if (colon == std::string_view::npos) return remote_addr;
  std::string_view host = remote_addr.substr(0, colon);
  // "::1" splits at its last colon into "::", which still holds a colon, so the bare IPv6 address
  // is returned whole.
  if (host.find(':') != std::string_view::npos) return remote_addr;  // bare IPv6
  return host;
}

bool IsTrustedProxy(std::string_view host) {
  // A zone such as "fe80::1%eth0" is cut off because inet_pton does not accept it.
  if (auto zone = host.find('%'); zone != std::string_view::npos) host = host.substr(0, zone);
  std::string text(host);
  uint8_t v4[4];
  if (inet_pton(AF_INET, text.c_str(), v4) == 1) return PrivateV4(v4);
  uint8_t v6[16];
  if (inet_pton(AF_INET6, text.c_str(), v6) != 1) return false;
  static constexpr uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(v6, kLoopback, 16) == 0) return true;
  if (std::memcmp(v6, kMappedPrefix, 12) == 0) return PrivateV4(v6 + 12);
  // The top seven bits 1111110 cover fc00::/7, the unique local range.
  return (v6[0] & 0xfe) == 0xfc;
}

std::string ClientIP(std::string_view remote_addr, std::string_view forwarded_for) {
  std::string_view host = AddressHost(remote_addr);
  if (!forwarded_for.empty() && IsTrustedProxy(host)) {
    // With no comma, find returns npos and the whole header is taken.
    std::string_view first = forwarded_for.substr(0, forwarded_for.find(','));
    return std::string(base::TrimSpace(first));
  }
  return std::string(host);
}

SeenCredentials::SeenCredentials(size_t max_entries)
    : max_entries_(std::max<size_t>(max_entries, 1)) {}

void SeenCredentials::Remember(std::string_view token) {
  std::string digest = base::Sha256(token);
  std::lock_guard lock(mu_);
  auto it = last_use_.find(digest);
  // Eviction happens only when a new digest would exceed the bound; refreshing a known one never
  // evicts.
  if (it == last_use_.end() && last_use_.size() >= max_entries_) ForgetOldestLocked();
  // Each call takes a fresh tick, so ticks are unique and higher means more recent.
  last_use_[std::move(digest)] = ++tick_;
}

bool SeenCredentials::Seen(std::string_view token) const {
  std::string digest = base::Sha256(token);
  std::lock_guard lock(mu_);
  auto it = last_use_.find(digest);
  if (it == last_use_.end()) return false;
  // A successful check also counts as a use, keeping active tokens from eviction.
  it->second = ++tick_;
  return true;
}

size_t SeenCredentials::size() const {
  std::lock_guard lock(mu_);
  return last_use_.size();
}

void SeenCredentials::ForgetOldestLocked() {
  std::vector<uint64_t> ticks;
  ticks.reserve(last_use_.size());
  for (const auto& [digest, tick] : last_use_) ticks.push_back(tick);
  // A tenth, at least one: 25 entries drop 2, and 5 entries drop 1.
  const size_t drop = std::max<size_t>(ticks.size() / 10, 1);
  std::nth_element(ticks.begin(), ticks.begin() + (drop - 1), ticks.end());
  const uint64_t cutoff = ticks[drop - 1];
  // Ticks are unique, so the nth_element cutoff removes exactly `drop` entries, the oldest ones.
  std::erase_if(last_use_, [cutoff](const auto& entry) { return entry.second <= cutoff; });
}

std::string RateKey(std::string_view authorization, const std::vector<std::string>& cookie_headers,
                    std::string_view remote_addr, std::string_view forwarded_for,
                    const SeenCredentials& seen) {
  std::string token = BearerToken(authorization, cookie_headers);
  // An unknown token falls through to the address bucket even though it is non-empty.
  if (!token.empty() && seen.Seen(token)) return "tok:" + token;
  return "ip:" + ClientIP(remote_addr, forwarded_for);
}

bool RateLimited(std::string_view path) { return path != "/healthz"; }

}  // namespace kelvo::api
