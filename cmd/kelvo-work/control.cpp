/*
 * Serves the control page over a workerManager, placing a Host check, and for POSTs carrying an
 * Origin a same-origin check, in front of a router. ControlHandler builds the router once, then
 * wraps it in a closure that sets anti-framing headers, reads the listener port from the shared
 * atomic on every request, and dispatches only requests that pass. Page copies the manager's
 * config and running flag into PageValues for RenderPage.
 */
#include "control.h"

#include <arpa/inet.h>

#include <charconv>
#include <string>
#include <utility>

#include "base/text.h"
#include "net/response.h"
#include "net/router.h"
#include "page.h"

namespace kelvo::work {
namespace {

bool IsIPv4(std::string_view s) {
  in_addr a{};
  // inet_pton needs a NUL-terminated string, hence the copy. It accepts only full dotted-quad
  // form, so "127.1" is rejected.
  return inet_pton(AF_INET, std::string(s).c_str(), &a) == 1;
}

bool IsIPv6(std::string_view s) {
  in6_addr a{};
  return inet_pton(AF_INET6, std::string(s).c_str(), &a) == 1;
}

bool PortIs(std::string_view digits, int port) {
  // Only one to five ASCII digits are accepted, which rejects "+7788" and "07788x" and keeps
  // from_chars within int range.
  if (digits.empty() || digits.size() > 5) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  int n = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), n);
  return n == port;
}

void Page(workerManager& m, net::ResponseWriter& w) {
  const runner::Config& cfg = m.cfg();
  PageValues v;
  v.coordinator = cfg.coordinator;
  v.name = cfg.name;
  v.contributing = m.Running();
  v.caps.assign(cfg.capabilities.begin(), cfg.capabilities.end());
  // The coordinator is concatenated verbatim; a trailing slash gives "...:7080//app".
  v.board_url = cfg.coordinator + "/app";
  std::string body = RenderPage(v);
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  (void)w.Write(body);
}

}  // namespace

bool HostAllowed(std::string_view host, int port) {
  std::string_view name = host;
  std::string_view port_text;
  bool has_port = false;
  bool ipv6 = false;
  // A bracketed host takes the name between the brackets, and anything after them must be ":port".
  // Otherwise the first colon splits name from port, so an unbracketed "::1:7788" leaves an empty
  // name, which fails the IPv4 check.
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(1, close - 1);
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port_text = rest.substr(1);
      has_port = true;
    }
    ipv6 = true;
  } else if (size_t colon = host.find(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port_text = host.substr(colon + 1);
    has_port = true;
  }
  // Example: "[::1]:7788" with port 7788 passes here and at IsIPv6; "localhost" with no port
  // passes only when the listener is on 80.
  if (has_port ? !PortIs(port_text, port) : port != 80) return false;
  if (ipv6) return IsIPv6(name);
  // The match is exact apart from case, so "localhost." and "localhost.evil.test" are refused.
  return base::EqualFoldASCII(name, "localhost") || IsIPv4(name);
}

net::Handler ControlHandler(workerManager& m, PortCell port) {
  // Both route lambdas capture `m` by reference; the outer closure also holds `router`, so the
  // router lives as long as the returned handler.
  auto router = std::make_shared<net::Router>();
  router->Handle("GET /", [&m](net::ResponseWriter& w, net::ServerRequest&) {
    Page(m, w);
  });
  router->Handle("POST /start",
                 [&m](net::ResponseWriter& w, net::ServerRequest&) {
                   if (auto st = m.Start(); !st) {
                     net::WriteError(w, 400, st.error().text());
                     return;
                   }
                   net::WriteNoContent(w);
                 });
  router->Handle("POST /stop",
                 [&m](net::ResponseWriter& w, net::ServerRequest&) {
                   m.Stop();
                   net::WriteNoContent(w);
                 });
  net::Handler routes = router->AsHandler();
  return [router, routes = std::move(routes), port = std::move(port)](
             net::ResponseWriter& w, net::ServerRequest& r) {
    // The headers are set before any check, so even 403 answers carry them.
    w.header().Set("X-Frame-Options", "DENY");
    w.header().Set("Content-Security-Policy", "frame-ancestors 'none'");
    const std::string_view host = r.host();
    // The port is loaded on every request, so a value stored after construction takes effect.
    if (!HostAllowed(host, port->load())) {
      net::WriteError(w, 403, "forbidden: host not allowed");
      return;
    }
    if (r.method() == "POST" && r.headers().Has("Origin") &&
        !base::EqualFoldASCII(r.Header("Origin"),
                              "http://" + std::string(host))) {
      net::WriteError(w, 403, "forbidden: cross-origin request");
      return;
    }
    routes(w, r);
  };
}

}  // namespace kelvo::work
