// Every route of the coordinator through the real chain with
// authentication on: who is refused (401, 403) and who passes the gate.
// Routes whose handlers are not built yet answer 404 once past the gate.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "api/chain_test_fixture.h"
#include "api/route_cases_for_test.h"
#include "api/routes.h"

namespace kelvo::api {
namespace {

using testing::ChainTest;

struct RouteCase {
  std::string method;
  std::string path;  // a concrete path for the route's pattern
  std::string role;  // "" public, "user", "runner", "admin"
};

// The whole route table with the role each route demands, its wildcards
// filled with a sample value.
const std::vector<RouteCase>& AllRoutes() {
  static const std::vector<RouteCase> kAll = [] {
    std::vector<RouteCase> all;
    for (const auto& r : testing::kRoutes) {
      all.push_back({r.method, testing::FillPattern(r.pattern, "x1"), r.role});
    }
    return all;
  }();
  return kAll;
}

TEST(GateTableTest, CoversEveryRoute) { EXPECT_EQ(AllRoutes().size(), 161u); }

int Rank(std::string_view role) {
  return role == "user" ? 1 : role == "runner" ? 2 : role == "admin" ? 3 : 0;
}

// True unless the reply is one of the gate's own refusals. Handlers past
// the gate may answer 401 or 403 themselves ("not authenticated",
// "self-signup is disabled"), in words of their own.
bool PassedTheGate(const net::testkit::Recorder& w) {
  return !(w.status() == 401 && w.body().starts_with("unauthorized: ")) &&
         !(w.status() == 403 && w.body().starts_with("forbidden: requires role "));
}

class GateTest : public ChainTest {
 protected:
  void SetUp() override {
    ChainTest::SetUp();
    // An admitted GET /events streams until its request's context ends,
    // which an in-memory request's never does: refuse streams (503) once
    // they are past the gate.
    server_->SetMaxEventStreams(0);
  }
};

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
      // Logout revokes the token it is given: spend a fresh one.
      const std::string token =
          rc.path == "/logout" && !c.role.empty() ? Token(c.role) : c.token;
      auto w = Do(rc.method, rc.path, token);
      if (rc.role.empty()) {
        EXPECT_TRUE(PassedTheGate(w)) << w.status() << " " << w.body();
      } else if (c.role.empty()) {
        EXPECT_EQ(w.status(), 401);
        EXPECT_EQ(w.body(), "unauthorized: bearer token required\n");
      } else if (Rank(c.role) < Rank(rc.role)) {
        EXPECT_EQ(w.status(), 403);
        EXPECT_EQ(w.body(),
                  "forbidden: requires role " + std::string(rc.role) + "\n");
      } else {
        EXPECT_TRUE(PassedTheGate(w)) << w.status() << " " << w.body();
      }
    }
  }
}

TEST_F(GateTest, AuthenticationOffOpensEveryRoute) {
  for (const RouteCase& rc : AllRoutes()) {
    SCOPED_TRACE(std::string(rc.method) + " " + std::string(rc.path));
    auto w = Do(rc.method, rc.path);
    EXPECT_TRUE(PassedTheGate(w)) << w.status() << " " << w.body();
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

  EXPECT_EQ(Do("GET", "/tasks", session->token).status(),
            200);  // valid: past the gate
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
  EXPECT_EQ(Do("GET", "/tasks", "", "", lower).status(),
            200);  // not a bearer: the cookie counts

  net::HeaderMap blank = cookie;
  blank.Set("Authorization", "Bearer   ");
  EXPECT_EQ(Do("GET", "/tasks", "", "", blank).status(),
            401);  // final even when empty
}

// The table the role tests walk is the router's own: a route registered
// but missing from the table, or listed but never registered (which the
// gate tests would count as passed on its 404), fails here.
TEST_F(GateTest, RouterHoldsExactlyTheRouteTable) {
  std::set<std::string> registered;
  for (std::string& p : Routes(*server_).Patterns()) {
    EXPECT_TRUE(registered.insert(std::move(p)).second);
  }
  std::set<std::string> listed;
  for (const auto& r : testing::kRoutes) {
    EXPECT_TRUE(listed.insert(std::string(r.method) + " " + r.pattern).second)
        << r.method << " " << r.pattern << " is listed twice";
  }
  std::vector<std::string> unlisted, unregistered;
  std::ranges::set_difference(registered, listed, std::back_inserter(unlisted));
  std::ranges::set_difference(listed, registered, std::back_inserter(unregistered));
  EXPECT_THAT(unlisted, ::testing::IsEmpty()) << "registered, not in the table";
  EXPECT_THAT(unregistered, ::testing::IsEmpty()) << "in the table, not registered";
  EXPECT_EQ(registered.size(), 161u);
}

TEST_F(GateTest, PublicStatusPassesOnlyGetAndHeadOfTheStatusPaths) {
  server_->SetAuth(true);
  struct Case {
    bool public_status;
    const char* method;
    const char* target;
    const char* token;
    int status;
  };
  const Case cases[] = {
      {true, "GET", "/status?x=1", "klv_bad", 200},
      {true, "GET", "/", "", 200},
      // Probes ask with HEAD, which the GET route answers.
      {true, "HEAD", "/", "", 200},
      {true, "HEAD", "/status", "", 200},
      {true, "HEAD", "/status?x=1", "klv_bad", 200},
      {true, "POST", "/status", "", 401},
      {true, "GET", "/tasks", "", 401},
      {true, "HEAD", "/tasks", "", 401},
      {false, "HEAD", "/", "", 401},
      {false, "GET", "/status", "", 401},
  };
  for (const Case& c : cases) {
    server_->SetPublicStatus(c.public_status);
    EXPECT_EQ(Do(c.method, c.target, c.token).status(), c.status)
        << c.method << " " << c.target << " public=" << c.public_status;
  }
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
