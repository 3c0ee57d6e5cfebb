// The control page's HTTP side: the three routes and the checks in front
// of them.
//
//   GET (and HEAD) on any path  the page, "text/html; charset=utf-8"
//   POST /start                 Start: 204, or 400 with the error's text
//   POST /stop                  Stop: 204
//   anything else               405 from the router
//
// The page has no login: anything that can reach the port can press its
// buttons. What keeps other web pages in the user's own browser out:
//   - the Host must be "localhost" or an IP literal, with the listener's
//     port (else 403 "forbidden: host not allowed"), so a domain re-pointed
//     at 127.0.0.1 (DNS rebinding) cannot read the page or post to it;
//   - a POST that carries an Origin must carry "http://" + its own Host
//     (else 403 "forbidden: cross-origin request"; "null" is refused too).
//     Browsers send Origin on every cross-origin POST, form posts and
//     no-cors fetches included; a POST without one (curl, a script on the
//     machine) passes;
//   - every answer says "X-Frame-Options: DENY" and "Content-Security-
//     Policy: frame-ancestors 'none'", so no other site can frame the page.
//
// Thread-safe. The port may be set after the handler was built (the
// listener picks it), and must be before the first request is served.
#ifndef KELVO_CMD_KELVO_WORK_CONTROL_H_
#define KELVO_CMD_KELVO_WORK_CONTROL_H_

#include <atomic>
#include <memory>
#include <string_view>

#include "manager.h"
#include "net/handler.h"

namespace kelvo::work {

// The listener's port, shared between the server set-up and the handler.
using PortCell = std::shared_ptr<std::atomic<int>>;

// True when `host` (a Host header) names "localhost" or an IP literal
// (bracketed for IPv6) with port `port`; no port given means 80.
bool HostAllowed(std::string_view host, int port);

// The control page's handler over `m`, which must outlive it.
net::Handler ControlHandler(workerManager& m, PortCell port);

}  // namespace kelvo::work

#endif  // KELVO_CMD_KELVO_WORK_CONTROL_H_
