// The browser of the sign-in tests against real identity providers: plain
// requests to 127.0.0.1 addresses, cookies kept per address, redirects
// followed by hand so a test sees each hop it cares about.
#ifndef KELVO_COORDINATOR_SSO_PEER_BROWSER_H_
#define KELVO_COORDINATOR_SSO_PEER_BROWSER_H_

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/format.h"
#include "net/header_map.h"
#include "net/testkit.h"

namespace kelvo::coordinator::testing {

class Browser {
 public:
  // "http://127.0.0.1:<port>/path?query" split into address and target.
  static std::pair<std::string, std::string> Split(std::string_view url) {
    constexpr std::string_view kScheme = "http://";
    EXPECT_TRUE(url.starts_with(kScheme)) << url;
    url.remove_prefix(std::min(url.size(), kScheme.size()));
    size_t slash = url.find('/');
    if (slash == std::string_view::npos) return {std::string(url), "/"};
    return {std::string(url.substr(0, slash)), std::string(url.substr(slash))};
  }

  // One request to `url` with this browser's cookies of its address; the
  // cookies it sets are kept (an empty value or Max-Age=0 drops one).
  net::testkit::ClientResponse Do(std::string_view method, std::string_view url,
                                  std::string_view body = "",
                                  std::string_view content_type = "") {
    auto [address, target] = Split(url);
    net::HeaderMap h;
    std::string cookie = CookieHeader(address);
    if (!cookie.empty()) h.Set("Cookie", cookie);
    if (!content_type.empty()) h.Set("Content-Type", content_type);
    auto r = net::testkit::Do(address, method, target, body, h);
    EXPECT_TRUE(r) << method << " " << url << ": " << r.error().text();
    if (!r) return {};
    for (std::string_view set : r->headers.Values("Set-Cookie")) {
      std::string_view pair = set.substr(0, set.find(';'));
      size_t eq = pair.find('=');
      if (eq == std::string_view::npos) continue;
      std::string name(pair.substr(0, eq));
      std::string value(pair.substr(eq + 1));
      if (value.empty() || set.find("Max-Age=0") != std::string_view::npos) {
        jar_[address].erase(name);
      } else {
        jar_[address][name] = value;
      }
    }
    return *r;
  }

  // The Location of a redirect, made absolute against `url`'s address.
  static std::string Location(std::string_view url,
                              const net::testkit::ClientResponse& r) {
    std::string loc(r.headers.Get("Location"));
    if (loc.starts_with("/")) loc = "http://" + Split(url).first + loc;
    return loc;
  }

  // Follows redirects from `url` until one leads to a URL starting with
  // `stop` (returned, not fetched). An answer that is no redirect fails.
  base::Result<std::string> FollowUntil(std::string url,
                                        std::string_view stop) {
    for (int hop = 0; hop < 20; ++hop) {
      if (url.starts_with(stop)) return url;
      auto r = Do("GET", url);
      if (r.status < 300 || r.status > 399) {
        return base::Fail("GET %s: status %d: %s", url, r.status, r.body);
      }
      url = Location(url, r);
    }
    return base::Fail("more than 20 redirects");
  }

  // The cookie `name` of `address`, "" when none.
  std::string Cookie(const std::string& address, const std::string& name) {
    auto it = jar_[address].find(name);
    return it == jar_[address].end() ? "" : it->second;
  }
  // Forgets every cookie of `address`, as a new browser would have none.
  void ClearCookies(const std::string& address) { jar_.erase(address); }
  void SetCookie(const std::string& address, const std::string& name,
                 const std::string& value) {
    if (value.empty()) {
      jar_[address].erase(name);
    } else {
      jar_[address][name] = value;
    }
  }

 private:
  std::string CookieHeader(const std::string& address) {
    std::string out;
    for (const auto& [name, value] : jar_[address]) {
      if (!out.empty()) out += "; ";
      out += name + "=" + value;
    }
    return out;
  }

  std::map<std::string, std::map<std::string, std::string>> jar_;
};

}  // namespace kelvo::coordinator::testing

#endif  // KELVO_COORDINATOR_SSO_PEER_BROWSER_H_
