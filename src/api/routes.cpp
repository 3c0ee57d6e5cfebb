/*
 * Builds the coordinator's router by passing a RouteTable, bound to that router and the server, to
 * each family's registration function in turn. RouteTable wraps a server handler in a closure that
 * holds a pointer to the server, so the server has to outlive the router. QueryProject supplies
 * the project a request names or the default.
 */
#include "api/routes.h"

#include <utility>

namespace kelvo::api {

void RouteTable::Handle(std::string_view pattern, ServerHandler handler,
                        net::RouteOptions opts) {
  // Only the address of the server is captured, so each handler sees the server's current state.
  const Server* s = &server_;
  router_.Handle(
      pattern,
      [s, handler](net::ResponseWriter& w, net::ServerRequest& r) {
        handler(*s, w, r);
      },
      std::move(opts));
}

void RouteTable::Handle(std::string_view pattern, net::Handler handler,
                        net::RouteOptions opts) {
  router_.Handle(pattern, std::move(handler), std::move(opts));
}

std::string QueryProject(const net::ServerRequest& r) {
  const std::string project(r.QueryValue("project"));
  // Both an absent parameter and an empty "?project=" fall back to "default".
  return project.empty() ? kDefaultProject : project;
}

net::Router Routes(const Server& server) {
  net::Router router;
  RouteTable t(router, server);
  RegisterHealthRoutes(t);
  RegisterTokenRoutes(t);
  RegisterAuditRoutes(t);
  RegisterWorkerRoutes(t);
  RegisterTaskRoutes(t);
  RegisterClaimRoutes(t);
  RegisterBackupRoutes(t);
  RegisterReviewRoutes(t);
  RegisterForgeSettingsRoutes(t);
  RegisterMessageRoutes(t);
  RegisterPathClaimRoutes(t);
  RegisterFileRoutes(t);
  RegisterProjectRoutes(t);
  RegisterPolicyRoutes(t);
  RegisterRoadmapRoutes(t);
  RegisterEventRoutes(t);
  RegisterDiagRoutes(t);
  RegisterUpdateRoutes(t);
  RegisterInstallRoutes(t);
  RegisterAccountRoutes(t);
  RegisterPageRoutes(t);
  RegisterChatGatewayRoutes(t);
  RegisterChatRelayRoutes(t);
  RegisterIntegrationSettingsRoutes(t);
  RegisterReportRoutes(t);
  RegisterSSORoutes(t);
  RegisterScimRoutes(t);
  RegisterSAMLRoutes(t);
  return router;
}

}  // namespace kelvo::api
