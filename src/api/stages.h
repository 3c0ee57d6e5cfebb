// The stages of the request chain, outermost first. Each reads the Server
// it is given (which must outlive it) and either answers the request
// itself or passes it on.
//
//   RateLimitStage  429 "rate limit exceeded" with "Retry-After: 1" when the
//                   client's bucket is empty; never for exactly /healthz.
//   TenantStage     multi-tenant mode: attaches the host's tenant store
//                   (RequestTenant); 503 "tenant unavailable" when it cannot
//                   be had, the cause only logged.
//   AuthStage       with authentication on: attaches the caller
//                   (Principal), answers 401/403 by the role rules, and
//                   reports each decision to the shadow recorder.
//   AuditStage      after the route has answered a POST, PUT, PATCH or
//                   DELETE outside the quiet paths, appends an audit entry.
//
// Thread-safe as the Server is.
#ifndef KELVO_API_STAGES_H_
#define KELVO_API_STAGES_H_

#include <string>
#include <string_view>
#include <vector>

#include "net/handler.h"
#include "net/server_request.h"

namespace kelvo::api {

class Server;

net::Middleware RateLimitStage(const Server& s);
net::Middleware TenantStage(const Server& s);
net::Middleware AuthStage(const Server& s);
net::Middleware AuditStage(const Server& s);

// Every "Cookie" header value of the request.
std::vector<std::string> CookieHeaders(const net::ServerRequest& r);

// Paths whose requests the audit leaves out: the frequent calls of working
// runners (ending "/heartbeat", "/complete" or "/fail", or exactly "/next",
// "/ledger" or "/events").
bool AuditNoisy(std::string_view path);

}  // namespace kelvo::api

#endif  // KELVO_API_STAGES_H_
