// Every route of the coordinator through the real chain with
// authentication on: who is refused (401, 403) and who passes the gate.
// Routes whose handlers are not built yet answer 404 once past the gate.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "api/chain_test_fixture.h"

namespace kelvo::api {
namespace {

using testing::ChainTest;

struct RouteCase {
  std::string_view method;
  std::string_view path;  // a concrete path for the route's pattern
  std::string_view role;  // "" public, "user", "runner", "admin"
};

// The whole route table with the role each route demands.
const std::vector<RouteCase>& AllRoutes() {
  static const std::vector<RouteCase> kRoutes = {
      {"GET", "/healthz", ""},
      {"POST", "/tokens", "admin"},
      {"GET", "/tokens", "admin"},
      {"DELETE", "/tokens/t1", "admin"},
      {"GET", "/audit", "admin"},
      {"GET", "/audit/verify", "admin"},
      {"GET", "/audit/export", "admin"},
      {"POST", "/backup", "user"},
      {"POST", "/workers/register", "runner"},
      {"POST", "/workers/w1/heartbeat", "runner"},
      {"GET", "/workers", "user"},
      {"PUT", "/workers/w1/metadata", "runner"},
      {"POST", "/endpoints", "runner"},
      {"GET", "/endpoints", "user"},
      {"DELETE", "/endpoints/e1", "admin"},
      {"POST", "/endpoints/e1/available", "runner"},
      {"DELETE", "/workers/w1", "admin"},
      {"GET", "/enroll", "admin"},
      {"PUT", "/enroll", "admin"},
      {"POST", "/frontier", "admin"},
      {"GET", "/frontier", "admin"},
      {"POST", "/tasks", "user"},
      {"GET", "/tasks", "user"},
      {"POST", "/tasks/t1/complete", "runner"},
      {"POST", "/tasks/t1/fail", "runner"},
      {"GET", "/next", "runner"},
      {"POST", "/tasks/t1/release", "user"},
      {"POST", "/tasks/t1/project", "user"},
      {"GET", "/tasks/t1/cancelled", "user"},
      {"POST", "/ledger", "runner"},
      {"GET", "/cost", "admin"},
      {"GET", "/runs", "user"},
      {"POST", "/tasks/t1/land", "admin"},
      {"POST", "/tasks/t1/cancel", "user"},
      {"GET", "/pipelines", "user"},
      {"GET", "/pipelines/by-task/t1", "user"},
      {"POST", "/tasks/t1/revalidate", "admin"},
      {"POST", "/tasks/t1/review", "runner"},
      {"POST", "/tasks/t1/claim", "user"},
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
      {"POST", "/accounts/a1/disable", "admin"},
      {"POST", "/accounts/a1/role", "admin"},
      {"DELETE", "/accounts/a1", "admin"},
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
      {"GET", "/scim/v2/Users/u1", "admin"},
      {"PUT", "/scim/v2/Users/u1", "admin"},
      {"PATCH", "/scim/v2/Users/u1", "admin"},
      {"DELETE", "/scim/v2/Users/u1", "admin"},
      {"POST", "/projects", "user"},
      {"GET", "/projects", "user"},
      {"POST", "/projects/p1/retire", "user"},
      {"POST", "/projects/p1/reactivate", "user"},
      {"DELETE", "/projects/p1", "admin"},
      {"POST", "/projects/p1/config", "user"},
      {"GET", "/projects/p1/config", "user"},
      {"GET", "/protocol", "user"},
      {"PUT", "/protocol", "user"},
      {"POST", "/roadmaps", "user"},
      {"GET", "/roadmaps", "user"},
      {"GET", "/roadmaps/r1", "user"},
      {"POST", "/roadmaps/r1/items", "user"},
      {"GET", "/roadmaps/r1/items", "user"},
      {"POST", "/roadmaps/items/i1/move", "user"},
      {"PATCH", "/roadmaps/items/i1", "user"},
      {"DELETE", "/roadmaps/items/i1", "user"},
      {"DELETE", "/roadmaps/r1", "user"},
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
      {"POST", "/messages/m1/ack", "user"},
      {"POST", "/messages/m1/read", "user"},
      {"DELETE", "/messages/m1/read", "user"},
      {"POST", "/messages/m1/open", "user"},
      {"GET", "/messages/m1/status", "user"},
      {"POST", "/claims", "user"},
      {"GET", "/claims", "user"},
      {"DELETE", "/claims/c1", "user"},
      {"POST", "/jobs", "user"},
      {"GET", "/jobs", "user"},
      {"DELETE", "/jobs/j1", "user"},
      {"PUT", "/facts", "user"},
      {"GET", "/facts", "user"},
      {"POST", "/files", "user"},
      {"POST", "/files/ref", "user"},
      {"GET", "/files/f1", "user"},
      {"GET", "/files/f1/meta", "user"},
      {"GET", "/tasks/t1/files", "user"},
      {"POST", "/v1/chat/completions", "user"},
      {"GET", "/v1/models", "user"},
      {"POST", "/models/capability", "runner"},
      {"GET", "/models/capability", "user"},
      {"GET", "/chat/models", "user"},
      {"POST", "/chat", "user"},
      {"GET", "/", "user"},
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
      {"POST", "/reports/r1/status", "admin"},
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
  return kRoutes;
}

TEST(GateTableTest, CoversEveryRoute) { EXPECT_EQ(AllRoutes().size(), 161u); }

int Rank(std::string_view role) {
  return role == "user" ? 1 : role == "runner" ? 2 : role == "admin" ? 3 : 0;
}

class GateTest : public ChainTest {};

TEST_F(GateTest, EveryRouteForEveryCaller) {
  server_->SetAuth(true);
  const std::string user = Token("user"), runner = Token("runner"),
                    admin = Token("admin");
  struct Caller {
    std::string_view role;
    std::string token;
  };
  const std::vector<Caller> callers = {
      {"", ""}, {"user", user}, {"runner", runner}, {"admin", admin}};
  for (const RouteCase& rc : AllRoutes()) {
    for (const Caller& c : callers) {
      SCOPED_TRACE(std::string(rc.method) + " " + std::string(rc.path) +
                   " as " +
                   (c.role.empty() ? "no token" : std::string(c.role)));
      auto w = Do(rc.method, rc.path, c.token);
      if (rc.role.empty()) {
        EXPECT_NE(w.status(), 401) << w.body();
        EXPECT_NE(w.status(), 403) << w.body();
      } else if (c.role.empty()) {
        EXPECT_EQ(w.status(), 401);
        EXPECT_EQ(w.body(), "unauthorized: bearer token required\n");
      } else if (Rank(c.role) < Rank(rc.role)) {
        EXPECT_EQ(w.status(), 403);
        EXPECT_EQ(w.body(),
                  "forbidden: requires role " + std::string(rc.role) + "\n");
      } else {
        EXPECT_NE(w.status(), 401) << w.body();
        EXPECT_NE(w.status(), 403) << w.body();
      }
    }
  }
}

TEST_F(GateTest, AuthenticationOffOpensEveryRoute) {
  for (const RouteCase& rc : AllRoutes()) {
    SCOPED_TRACE(std::string(rc.method) + " " + std::string(rc.path));
    auto w = Do(rc.method, rc.path);
    EXPECT_NE(w.status(), 401) << w.body();
    EXPECT_NE(w.status(), 403) << w.body();
  }
}

TEST_F(GateTest, UnknownPathNeedsATokenBeforeItIsNotFound) {
  server_->SetAuth(true);
  const std::string user = Token("user");
  auto anon = Do("GET", "/no-such-path");
  EXPECT_EQ(anon.status(), 401);
  EXPECT_EQ(anon.body(), "unauthorized: bearer token required\n");
  EXPECT_EQ(Do("GET", "/no-such-path", user).status(), 404);
}

TEST_F(GateTest, RefusedTokensNameTheirReason) {
  server_->SetAuth(true);
  const base::Context ctx;
  auto revoked = store_->CreateToken(ctx, "old", "admin", "");
  ASSERT_TRUE(revoked);
  ASSERT_TRUE(store_->RevokeToken(ctx, revoked->id));
  auto account =
      store_->CreateAccount(ctx, "ann", "password123", "Ann", "user", "");
  ASSERT_TRUE(account) << account.error().text();
  auto session = store_->CreateSessionToken(ctx, *account, 60);
  ASSERT_TRUE(session);

  EXPECT_EQ(Do("GET", "/tasks", session->token).status(), 200);  // valid: past the gate
  clock_.Advance(std::chrono::seconds(61));

  struct Case {
    std::string token;
    std::string body;
  };
  for (const Case& c : std::vector<Case>{
           {revoked->token, "unauthorized: token revoked\n"},
           {session->token, "unauthorized: session expired\n"},
           {"klv_" + std::string(64, '0'), "unauthorized: invalid token\n"},
       }) {
    auto w = Do("GET", "/tasks", c.token);
    EXPECT_EQ(w.status(), 401);
    EXPECT_EQ(w.body(), c.body);
    // A bad token on a public route is ignored.
    EXPECT_EQ(Do("GET", "/healthz", c.token).status(), 200);
  }
}

TEST_F(GateTest, SessionCookieAndBearerForms) {
  server_->SetAuth(true);
  const std::string user = Token("user");
  net::HeaderMap cookie;
  cookie.Set("Cookie", "kelvo_session=" + user);
  EXPECT_EQ(Do("GET", "/tasks", "", "", cookie).status(), 200);

  net::HeaderMap lower = cookie;
  lower.Set("Authorization", "bearer nonsense");
  EXPECT_EQ(Do("GET", "/tasks", "", "", lower).status(), 200);  // not a bearer: the cookie counts

  net::HeaderMap blank = cookie;
  blank.Set("Authorization", "Bearer   ");
  EXPECT_EQ(Do("GET", "/tasks", "", "", blank).status(),
            401);  // final even when empty
}

TEST_F(GateTest, PublicStatusPassesOnlyGetOfTheStatusPaths) {
  server_->SetAuth(true);
  server_->SetPublicStatus(true);
  EXPECT_EQ(Do("GET", "/status?x=1", "klv_bad").status(), 404);
  EXPECT_EQ(Do("GET", "/").status(), 404);
  EXPECT_EQ(Do("HEAD", "/status").status(), 401);
  EXPECT_EQ(Do("GET", "/tasks").status(), 401);
}

TEST_F(GateTest, ShadowRecorderCountsDisagreements) {
  server_->SetAuth(true);
  auto recorder = NewBoundedShadowRecorder();
  server_->SetShadowRecorder(recorder);
  const std::string runner = Token("runner"), admin = Token("admin");
  Do("GET", "/tasks", admin);                // allowed, proposed deny, unmapped
  Do("POST", "/tasks/t1/complete", runner);  // allowed, agrees
  Do("POST", "/tasks/t1/complete", admin);   // allowed, disagrees
  Do("POST", "/tokens", runner);             // denied, agrees
  Do("GET", "/healthz");                     // public, agrees
  ShadowSnapshot snap = recorder->Snapshot();
  EXPECT_EQ(snap.total, 5);
  EXPECT_EQ(snap.agree, 3);
  EXPECT_EQ(snap.disagree, 2);
  EXPECT_EQ(snap.unmapped, 1);
  ASSERT_EQ(snap.disagreements.size(), 2u);
  EXPECT_EQ(snap.disagreements[0].path, "/tasks");
  EXPECT_EQ(snap.disagreements[0].current_decision, "allow");
  EXPECT_EQ(snap.disagreements[0].proposed_decision, "deny");
}

}  // namespace
}  // namespace kelvo::api
