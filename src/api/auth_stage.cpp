#include "api/auth.h"
#include "api/request_values.h"
#include "api/role_rules.h"
#include "api/server.h"
#include "api/shadow.h"
#include "api/stages.h"

namespace kelvo::api {
namespace {

void RecordShadow(const Server& s, const net::ServerRequest& r,
                  const RouteRole& route, bool live_allow,
                  const Principal* caller) {
  ShadowRecorder* recorder = s.shadow();
  if (recorder == nullptr) return;
  recorder->Record(
      MakeObservation(r.method(), r.path(), route, live_allow, caller));
}

Principal FromRecord(record::Principal p) {
  return Principal{std::move(p.id),   std::move(p.name),
                   std::move(p.role), std::move(p.project),
                   p.expires,         std::move(p.account)};
}

}  // namespace

std::vector<std::string> CookieHeaders(const net::ServerRequest& r) {
  std::vector<std::string> out;
  for (std::string_view v : r.headers().Values("Cookie")) out.emplace_back(v);
  return out;
}

net::Middleware AuthStage(const Server& s) {
  return [&s](net::ResponseWriter& w, net::ServerRequest& r,
              const net::Handler& next) {
    if (!s.auth_enabled()) {
      next(w, r);
      return;
    }
    // The public status page is open to probes as well, which ask with
    // HEAD: the router answers HEAD through the GET route.
    if (s.public_status() && (r.method() == "GET" || r.method() == "HEAD") &&
        (r.path() == "/" || r.path() == "/status")) {
      next(w, r);
      return;
    }
    const RouteRole route = RequiredRoleWithSignal(r.method(), r.path());
    const std::string token =
        BearerToken(r.Header("Authorization"), CookieHeaders(r));

    std::optional<base::Error> auth_error;
    if (!token.empty()) {
      auto principal = s.Store(r).Authenticate(r.context(), token);
      if (principal) {
        // From now on the limiter keys this caller by its credential.
        s.seen_credentials().Remember(token);
        r.values().Set(FromRecord(std::move(*principal)));
      } else {
        auth_error = principal.error();
      }
    }
    const Principal* caller = r.values().Get<Principal>();
    AccessDecision decision =
        DecideAccess(route.role, caller, auth_error ? &*auth_error : nullptr);
    if (!decision.allow) {
      // A refused token leaves no caller; a caller below the route's role
      // is reported with its role.
      RecordShadow(s, r, route, false, caller);
      net::WriteError(w, decision.status, decision.message);
      return;
    }
    if (route.role.empty()) {
      next(w, r);
      RecordShadow(s, r, route, true, r.values().Get<Principal>());
      return;
    }
    RecordShadow(s, r, route, true, caller);
    next(w, r);
  };
}

}  // namespace kelvo::api
