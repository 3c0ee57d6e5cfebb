#include "api/role_rules.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "api/auth.h"
#include "api/role.h"
#include "api/shadow.h"

namespace kelvo::api {
namespace {

struct Route {
  const char* method;
  const char* pattern;
  const char* role;  // "" public
};

// Every route the coordinator registers, with the role its handler needs.
const Route kRoutes[] = {
      {"GET", "/healthz", ""},
      {"POST", "/tokens", "admin"},
      {"GET", "/tokens", "admin"},
      {"DELETE", "/tokens/{id}", "admin"},
      {"GET", "/audit", "admin"},
      {"GET", "/audit/verify", "admin"},
      {"GET", "/audit/export", "admin"},
      {"POST", "/backup", "user"},
      {"POST", "/workers/register", "runner"},
      {"POST", "/workers/{id}/heartbeat", "runner"},
      {"GET", "/workers", "user"},
      {"PUT", "/workers/{id}/metadata", "runner"},
      {"POST", "/endpoints", "runner"},
      {"GET", "/endpoints", "user"},
      {"DELETE", "/endpoints/{id}", "admin"},
      {"POST", "/endpoints/{id}/available", "runner"},
      {"DELETE", "/workers/{id}", "admin"},
      {"GET", "/enroll", "admin"},
      {"PUT", "/enroll", "admin"},
      {"POST", "/frontier", "admin"},
      {"GET", "/frontier", "admin"},
      {"POST", "/tasks", "user"},
      {"GET", "/tasks", "user"},
      {"POST", "/tasks/{id}/complete", "runner"},
      {"POST", "/tasks/{id}/fail", "runner"},
      {"GET", "/next", "runner"},
      {"POST", "/tasks/{id}/release", "user"},
      {"POST", "/tasks/{id}/project", "user"},
      {"GET", "/tasks/{id}/cancelled", "user"},
      {"POST", "/ledger", "runner"},
      {"GET", "/cost", "admin"},
      {"GET", "/runs", "user"},
      {"POST", "/tasks/{id}/land", "admin"},
      {"POST", "/tasks/{id}/cancel", "user"},
      {"GET", "/pipelines", "user"},
      {"GET", "/pipelines/by-task/{id}", "user"},
      {"POST", "/tasks/{id}/revalidate", "admin"},
      {"POST", "/tasks/{id}/review", "runner"},
      {"POST", "/tasks/{id}/claim", "user"},
      {"POST", "/diag", "runner"},
      {"GET", "/diag", "admin"},
      {"GET", "/wakes", "user"},
      {"GET", "/events", "user"},
      {"GET", "/stats", "user"},
      {"POST", "/login", ""},
      {"POST", "/logout", ""},
      {"GET", "/session", ""},
      {"POST", "/signup", ""},
      {"POST", "/accounts", "admin"},
      {"GET", "/accounts", "admin"},
      {"POST", "/accounts/{id}/disable", "admin"},
      {"POST", "/accounts/{id}/role", "admin"},
      {"DELETE", "/accounts/{id}", "admin"},
      {"GET", "/sso/config", "admin"},
      {"POST", "/sso/config", "admin"},
      {"GET", "/sso/login", ""},
      {"GET", "/sso/callback", ""},
      {"GET", "/saml/config", "admin"},
      {"POST", "/saml/config", "admin"},
      {"GET", "/saml/metadata", ""},
      {"GET", "/saml/login", ""},
      {"POST", "/saml/acs", ""},
      {"POST", "/scim/v2/Users", "admin"},
      {"GET", "/scim/v2/Users", "admin"},
      {"GET", "/scim/v2/Users/{id}", "admin"},
      {"PUT", "/scim/v2/Users/{id}", "admin"},
      {"PATCH", "/scim/v2/Users/{id}", "admin"},
      {"DELETE", "/scim/v2/Users/{id}", "admin"},
      {"POST", "/projects", "user"},
      {"GET", "/projects", "user"},
      {"POST", "/projects/{name}/retire", "user"},
      {"POST", "/projects/{name}/reactivate", "user"},
      {"DELETE", "/projects/{name}", "admin"},
      {"POST", "/projects/{name}/config", "user"},
      {"GET", "/projects/{name}/config", "user"},
      {"GET", "/protocol", "user"},
      {"PUT", "/protocol", "user"},
      {"POST", "/roadmaps", "user"},
      {"GET", "/roadmaps", "user"},
      {"GET", "/roadmaps/{id}", "user"},
      {"POST", "/roadmaps/{id}/items", "user"},
      {"GET", "/roadmaps/{id}/items", "user"},
      {"POST", "/roadmaps/items/{id}/move", "user"},
      {"PATCH", "/roadmaps/items/{id}", "user"},
      {"DELETE", "/roadmaps/items/{id}", "user"},
      {"DELETE", "/roadmaps/{id}", "user"},
      {"GET", "/runner/policy", "runner"},
      {"POST", "/budget", "admin"},
      {"GET", "/budget", "admin"},
      {"DELETE", "/budget", "admin"},
      {"POST", "/policy", "admin"},
      {"GET", "/policy", "admin"},
      {"DELETE", "/policy", "admin"},
      {"POST", "/land-policy", "admin"},
      {"GET", "/land-policy", "admin"},
      {"DELETE", "/land-policy", "admin"},
      {"POST", "/messages", "user"},
      {"GET", "/messages", "user"},
      {"POST", "/messages/{id}/ack", "user"},
      {"POST", "/messages/{id}/read", "user"},
      {"DELETE", "/messages/{id}/read", "user"},
      {"POST", "/messages/{id}/open", "user"},
      {"GET", "/messages/{id}/status", "user"},
      {"POST", "/claims", "user"},
      {"GET", "/claims", "user"},
      {"DELETE", "/claims/{id}", "user"},
      {"POST", "/jobs", "user"},
      {"GET", "/jobs", "user"},
      {"DELETE", "/jobs/{name}", "user"},
      {"PUT", "/facts", "user"},
      {"GET", "/facts", "user"},
      {"POST", "/files", "user"},
      {"POST", "/files/ref", "user"},
      {"GET", "/files/{id}", "user"},
      {"GET", "/files/{id}/meta", "user"},
      {"GET", "/tasks/{id}/files", "user"},
      {"POST", "/v1/chat/completions", "user"},
      {"GET", "/v1/models", "user"},
      {"POST", "/models/capability", "runner"},
      {"GET", "/models/capability", "user"},
      {"GET", "/chat/models", "user"},
      {"POST", "/chat", "user"},
      {"GET", "/{$}", "user"},
      {"GET", "/status", "user"},
      {"GET", "/app", ""},
      {"GET", "/my", ""},
      {"GET", "/manifest.webmanifest", ""},
      {"GET", "/sw.js", ""},
      {"GET", "/icon.svg", ""},
      {"GET", "/icon-192.png", ""},
      {"GET", "/icon-512.png", ""},
      {"GET", "/apple-touch-icon.png", ""},
      {"POST", "/integrations/forge", "admin"},
      {"GET", "/integrations/forge", "admin"},
      {"DELETE", "/integrations/forge", "admin"},
      {"POST", "/integrations/forge/default", "admin"},
      {"GET", "/integrations/forge/default", "admin"},
      {"POST", "/integrations/github", "admin"},
      {"GET", "/integrations/github", "admin"},
      {"POST", "/integrations/tracker", "admin"},
      {"GET", "/integrations/tracker", "admin"},
      {"DELETE", "/integrations/tracker", "admin"},
      {"POST", "/integrations/notify", "admin"},
      {"GET", "/integrations/notify", "admin"},
      {"DELETE", "/integrations/notify", "admin"},
      {"POST", "/integrations/notify/test", "admin"},
      {"POST", "/reports", "user"},
      {"GET", "/reports", "user"},
      {"POST", "/reports/{id}/status", "admin"},
      {"GET", "/version", "user"},
      {"GET", "/runner/version", "runner"},
      {"GET", "/runner/binary", "runner"},
      {"GET", "/update/manifest", ""},
      {"GET", "/update/binary", ""},
      {"POST", "/update/check", "admin"},
      {"GET", "/update/work/manifest", ""},
      {"GET", "/update/work/binary", ""},
      {"GET", "/update/cli/manifest", ""},
      {"GET", "/update/cli/binary", ""},
      {"GET", "/install-work.sh", ""},
      {"GET", "/install.sh", ""},
};

// The pattern with its wildcards filled in: {id} and {name} by `value`,
// {$} (the root) by nothing.
std::string FillPattern(std::string pattern, const std::string& value) {
  for (const char* wild : {"{id}", "{name}"}) {
    for (auto pos = pattern.find(wild); pos != std::string::npos; pos = pattern.find(wild)) {
      pattern.replace(pos, std::string(wild).size(), value);
    }
  }
  if (auto pos = pattern.find("{$}"); pos != std::string::npos) pattern.erase(pos, 3);
  return pattern;
}

TEST(RoleRulesTest, EveryRouteGetsItsRole) {
  EXPECT_EQ(std::size(kRoutes), 161u);
  // Path values never change a route's role, even ones that look like the
  // segments the rules key on.
  for (const std::string value : {"9f86d081884c7d65", "land", "status", "metadata"}) {
    for (const auto& r : kRoutes) {
      std::string path = FillPattern(r.pattern, value);
      RouteRole got = RequiredRoleWithSignal(r.method, path);
      EXPECT_EQ(got.role, r.role) << r.method << " " << path;
      // Only the default rule gives "user".
      EXPECT_EQ(got.mapped, std::string(r.role) != "user") << r.method << " " << path;
    }
  }
}

// What the authentication stage answers to each kind of caller on every
// route, and what the exact-membership shadow check thinks of it.
TEST(RoleRulesTest, GateAndShadowOverEveryRouteAndCaller) {
  const std::map<std::string, int> rank = {{"", 0}, {"user", 1}, {"runner", 2}, {"admin", 3}};
  struct Caller {
    const char* name;
    bool present;
    const char* role;
  };
  const Caller callers[] = {
      {"anonymous", false, ""}, {"user", true, "user"},   {"runner", true, "runner"},
      {"admin", true, "admin"}, {"owner", true, "owner"}, {"empty-role", true, ""},
  };
  for (const auto& r : kRoutes) {
    std::string path = FillPattern(r.pattern, "abc");
    RouteRole route = RequiredRoleWithSignal(r.method, path);
    const std::string need = r.role;
    for (const auto& c : callers) {
      Principal p;
      p.role = c.role;
      const Principal* caller = c.present ? &p : nullptr;
      AccessDecision d = DecideAccess(route.role, caller);
      SCOPED_TRACE(std::string(r.method) + " " + path + " as " + c.name);

      int caller_rank = rank.count(c.role) ? rank.at(c.role) : 0;
      if (need.empty()) {
        EXPECT_TRUE(d.allow);
      } else if (!c.present) {
        EXPECT_FALSE(d.allow);
        EXPECT_EQ(d.status, 401);
        EXPECT_EQ(d.message, "unauthorized: bearer token required");
      } else if (caller_rank < rank.at(need)) {
        EXPECT_FALSE(d.allow);
        EXPECT_EQ(d.status, 403);
        EXPECT_EQ(d.message, "forbidden: requires role " + need);
      } else {
        EXPECT_TRUE(d.allow);
      }

      ShadowObservation obs = MakeObservation(r.method, path, route, d.allow, caller);
      bool proposed_allow = need.empty() || (c.present && c.role == need);
      EXPECT_EQ(obs.proposed_decision, proposed_allow ? "allow" : "deny");
      EXPECT_EQ(obs.current_decision, d.allow ? "allow" : "deny");
      EXPECT_EQ(obs.agree, proposed_allow == d.allow);
      EXPECT_EQ(obs.unmapped, need == "user");
      EXPECT_EQ(obs.current_role, need);
      EXPECT_EQ(obs.method, r.method);
      EXPECT_EQ(obs.path, path);
    }
  }
}

TEST(RoleRulesTest, PathsOutsideTheTable) {
  struct Case {
    const char* method;
    const char* path;
    const char* role;
    bool mapped;
  };
  const Case cases[] = {
      {"GET", "/nope", "user", false},
      {"GET", "/", "user", false},
      {"GET", "/healthz/", "user", false},
      {"GET", "/Healthz", "user", false},         // case-sensitive
      {"GET", "/iconography", "", true},          // any path beginning /icon
      {"GET", "/update/", "", true},
      {"DELETE", "/update/work/binary", "", true},
      {"GET", "/update/check", "admin", true},    // whatever the method
      {"PUT", "/update/check", "admin", true},
      {"GET", "/update/check/", "", true},        // not exactly /update/check
      {"GET", "/accountsx", "admin", true},
      {"GET", "/tokensmith", "admin", true},
      {"GET", "/integrations", "admin", true},
      {"GET", "/scim", "user", false},            // /scim/ needs the slash
      {"GET", "/budgets", "admin", true},
      {"GET", "/auditorium", "admin", true},
      {"DELETE", "/projects", "user", false},
      {"POST", "/anything/land", "admin", true},
      {"PUT", "/tasks/x/land", "user", false},
      {"POST", "/tasks/revalidate", "admin", true},
      {"POST", "/reports/status", "admin", true},
      {"post", "/diag", "admin", true},           // methods compared exactly
      {"PUT", "/diag", "admin", true},
      {"GET", "/diag/", "user", false},
      {"GET", "/models/capability", "user", false},
      {"GET", "/workers/register", "user", false},
      {"GET", "/workers/x/heartbeat", "runner", true},
      {"DELETE", "/workers/x/heartbeat", "admin", true},
      {"GET", "/endpoints/x/available", "user", false},
      {"POST", "/next", "runner", true},
      {"GET", "/tasks/x/complete", "user", false},
      {"POST", "/tasks/a/b/fail", "runner", true},
      {"GET", "/ledger", "user", false},
      {"DELETE", "/runner/anything", "runner", true},
      {"GET", "/runner", "user", false},
      {"GET", "/status", "user", false},
  };
  for (const auto& c : cases) {
    RouteRole got = RequiredRoleWithSignal(c.method, c.path);
    EXPECT_EQ(got.role, c.role) << c.method << " " << c.path;
    EXPECT_EQ(got.mapped, c.mapped) << c.method << " " << c.path;
  }
}

TEST(RoleTest, Ranks) {
  struct Case {
    const char* role;
    const char* required;
    bool want;
  };
  const Case cases[] = {
      {"admin", "runner", true}, {"admin", "admin", true},  {"runner", "user", true},
      {"runner", "admin", false}, {"user", "runner", false}, {"", "user", false},
      {"Admin", "user", false},   {"owner", "", true},       {"", "", true},
      {"owner", "other", true},   {"user", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RoleAtLeast(c.role, c.required), c.want) << c.role << " vs " << c.required;
  }
}

}  // namespace
}  // namespace kelvo::api
