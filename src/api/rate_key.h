// Which bucket of the rate limiter a request draws from, and which requests
// the limiter never sees. Pure and thread-safe.
#ifndef KELVO_API_RATE_KEY_H_
#define KELVO_API_RATE_KEY_H_

#include <string>
#include <string_view>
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

// The bucket key: "tok:" and the request's token (BearerToken, not
// validated) when it carries one, else "ip:" and ClientIP. Keys do not name
// a tenant.
std::string RateKey(std::string_view authorization, const std::vector<std::string>& cookie_headers,
                    std::string_view remote_addr, std::string_view forwarded_for);

// True when the path is limited; only exactly "/healthz" is not.
bool RateLimited(std::string_view path);

}  // namespace kelvo::api

#endif  // KELVO_API_RATE_KEY_H_
