/*
 * Registers GET /healthz, which always answers 200 with the fixed JSON body {"ok":true} and reads
 * nothing from the request.
 */
#include "api/routes.h"
#include "net/response.h"

namespace kelvo::api {

void RegisterHealthRoutes(RouteTable& t) {
  t.Handle("GET /healthz", net::Handler([](net::ResponseWriter& w, net::ServerRequest&) {
             net::WriteJSONBody(w, 200, R"({"ok":true})");
           }));
}

}  // namespace kelvo::api
