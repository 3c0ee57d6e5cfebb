// The coordinator's route table: every method-and-path route with its
// handler, on one net::Router that the request chain wraps.
//
// Routes come in families, one file each (token_routes.cpp,
// audit_routes.cpp, ...). A family file defines its handlers as functions
// of the Server and registers them in one function declared here; Routes
// calls each family's function once. Adding a family is one declaration
// below and one call in routes.cpp:
//
//   void RegisterTokenRoutes(RouteTable& t) {
//     t.Handle("POST /tokens", CreateToken);
//     t.Handle("GET /tokens", ListTokens);
//   }
//
// The roles that routes demand are not set here: the authentication stage
// takes them from the ordered rules of role_rules.h.
//
// Built once at start-up; the Server must outlive the router.
#ifndef KELVO_API_ROUTES_H_
#define KELVO_API_ROUTES_H_

#include <string>
#include <string_view>

#include "net/handler.h"
#include "net/router.h"

namespace kelvo::api {

class Server;

// A handler bound to the server it serves.
using ServerHandler = void (*)(const Server& s, net::ResponseWriter& w,
                               net::ServerRequest& r);

// Registration of one family's routes on the router.
class RouteTable {
 public:
  RouteTable(net::Router& router, const Server& server)
      : router_(router), server_(server) {}

  void Handle(std::string_view pattern, ServerHandler handler,
              net::RouteOptions opts = {});
  // For a handler that needs no server (the health check).
  void Handle(std::string_view pattern, net::Handler handler,
              net::RouteOptions opts = {});

  const Server& server() const { return server_; }

 private:
  net::Router& router_;
  const Server& server_;
};

// Every route of the coordinator.
net::Router Routes(const Server& server);

// The project of a request or a record that names none.
inline constexpr char kDefaultProject[] = "default";

// A request's ?project=, or kDefaultProject when it names none.
std::string QueryProject(const net::ServerRequest& r);

// The families, one per file.
void RegisterHealthRoutes(RouteTable& t);         // health_route.cpp
void RegisterTokenRoutes(RouteTable& t);          // token_routes.cpp
void RegisterAuditRoutes(RouteTable& t);          // audit_routes.cpp
void RegisterWorkerRoutes(RouteTable& t);         // worker_routes.cpp
void RegisterTaskRoutes(RouteTable& t);           // task_routes.cpp
void RegisterClaimRoutes(RouteTable& t);          // claim_routes.cpp
void RegisterBackupRoutes(RouteTable& t);         // backup_route.cpp
void RegisterReviewRoutes(RouteTable& t);         // review_routes.cpp
void RegisterForgeSettingsRoutes(RouteTable& t);  // forge_settings_routes.cpp
void RegisterMessageRoutes(RouteTable& t);        // message_routes.cpp
void RegisterPathClaimRoutes(RouteTable& t);      // path_claim_routes.cpp
void RegisterFileRoutes(RouteTable& t);           // file_routes.cpp
void RegisterProjectRoutes(RouteTable& t);        // project_routes.cpp
void RegisterPolicyRoutes(RouteTable& t);         // policy_routes.cpp
void RegisterRoadmapRoutes(RouteTable& t);        // roadmap_routes.cpp
void RegisterEventRoutes(RouteTable& t);          // event_routes.cpp
void RegisterDiagRoutes(RouteTable& t);           // diag_routes.cpp
void RegisterUpdateRoutes(RouteTable& t);         // update_routes.cpp
void RegisterInstallRoutes(RouteTable& t);        // install_routes.cpp
void RegisterAccountRoutes(RouteTable& t);        // account_routes.cpp
void RegisterPageRoutes(RouteTable& t);           // page_routes.cpp
void RegisterChatGatewayRoutes(RouteTable& t);    // chat_gateway_routes.cpp
void RegisterChatRelayRoutes(RouteTable& t);      // chat_relay_routes.cpp
void RegisterIntegrationSettingsRoutes(
    RouteTable& t);                        // integration_settings_routes.cpp
void RegisterReportRoutes(RouteTable& t);  // report_routes.cpp
void RegisterSSORoutes(RouteTable& t);     // sso_oidc.cpp
void RegisterScimRoutes(RouteTable& t);    // scim_routes.cpp
void RegisterSAMLRoutes(RouteTable& t);    // saml_routes.cpp

}  // namespace kelvo::api

#endif  // KELVO_API_ROUTES_H_
