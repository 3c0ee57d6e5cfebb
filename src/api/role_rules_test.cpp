/*
 * Checks the role rules against the shared route table kRoutes, against paths outside it, and
 * against the role ranks. The gate test feeds each route's role into DecideAccess for six kinds of
 * caller and then into MakeObservation. This checks that the authentication answer follows rank,
 * while the shadow proposal follows exact membership.
 */
#include "api/role_rules.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "api/auth.h"
#include "api/role.h"
#include "api/route_cases_for_test.h"
#include "api/shadow.h"

namespace kelvo::api {
namespace {

using testing::FillPattern;
using testing::kRoutes;

TEST(RoleRulesTest, EveryRouteGetsItsRole) {
  // Pins the table's size, so adding or removing a route fails here until the count is updated.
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
  // Mirrors the order user < runner < admin, with the public role lowest.
  const std::map<std::string, int> rank = {{"", 0}, {"user", 1}, {"runner", 2}, {"admin", 3}};
  struct Caller {
    const char* name;
    bool present;
    const char* role;
  };
  // "owner" is a role outside the ranks, and "empty-role" is a present caller with no role.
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

      // A role missing from the map ranks 0 here, so "owner" and "empty-role" are refused even on
      // "user" routes.
      int caller_rank = rank.count(c.role) ? rank.at(c.role) : 0;
      // A public route admits everyone, the anonymous caller included; otherwise an absent caller
      // gets 401, and a lower-ranked caller gets 403 naming the role.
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
      // The shadow proposal admits only an exact role match. An admin on a runner route is
      // therefore allowed now but proposed "deny", so agree is false.
      bool proposed_allow = need.empty() || (c.present && c.role == need);
      EXPECT_EQ(obs.proposed_decision, proposed_allow ? "allow" : "deny");
      EXPECT_EQ(obs.current_decision, d.allow ? "allow" : "deny");
      EXPECT_EQ(obs.agree, proposed_allow == d.allow);
      // Only routes that fall to the default rule need "user".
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
  // PUT /tasks/x/land stays "user" because the /land rule is POST-only. /status alone needs the
  // "/reports/" prefix as well as the POST method, so it also falls to the default.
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

// These cases show that an unknown role meets "" and other unknown roles but not "user", and that
// roles compare case-sensitively.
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
