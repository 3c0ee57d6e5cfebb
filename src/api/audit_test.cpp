// Audit recording by the chain, and the audit routes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "api/chain_test_fixture.h"
#include "api/stages.h"
#include "base/json.h"

namespace kelvo::api {
namespace {

using testing::ChainTest;
using ::testing::HasSubstr;

// Reads the audit rows straight from the store, bypassing the routes, up to 1000 of them, newest
// first.
class AuditTest : public ChainTest {
 protected:
  std::vector<record::AuditEntry> Entries() {
    auto e = store_->ListAudit(base::Context{}, 1000);
    // On a store error the test is marked failed and an empty list is returned, so the size
    // assertions fail instead of dereferencing an error.
    EXPECT_TRUE(e) << e.error().text();
    return e ? *e : std::vector<record::AuditEntry>{};
  }
};

// Suffix rules cover worker and task paths, but "/ledger" must match exactly, so "/ledger/x" is
// recorded.
TEST(AuditNoisyTest, QuietPaths) {
  for (const char* p : {"/workers/w/heartbeat", "/tasks/t/complete",
                        "/tasks/t/fail", "/next", "/ledger", "/events"}) {
    EXPECT_TRUE(AuditNoisy(p)) << p;
  }
  for (const char* p :
       {"/workers/w/metadata", "/tasks/t/review", "/ledger/x", "/tasks"}) {
    EXPECT_FALSE(AuditNoisy(p)) << p;
  }
}

// Of the eleven requests only four are recorded: the three noisy paths and "/ledger" are skipped,
// the GET is not a change, and the 403 and the 401 are refused before the audit stage runs. The
// rows then run newest first: POST /tokens (200), DELETE /tokens/nope (404), the review POST, and
// the PUT (400) at index 3.
TEST_F(AuditTest, RecordsChangesAfterTheGateWithTheirStatus) {
  server_->SetAuth(true);
  const std::string runner = Token("runner"), admin = Token("admin");
  Do("POST", "/workers/w1/heartbeat", runner);
  Do("POST", "/tasks/t1/complete", runner);
  Do("POST", "/tasks/t1/fail", runner);
  Do("POST", "/ledger", runner);
  Do("GET", "/tokens", admin);                 // not a change
  Do("DELETE", "/tokens/t1", runner);          // 403: refused before the audit
  Do("POST", "/tasks");                        // 401
  Do("PUT", "/workers/w1/metadata", runner);   // 400: no body
  Do("POST", "/tasks/t1/review?x=1", runner);  // query left out of the target
  Do("DELETE", "/tokens/nope", admin);  // 404 through writeNoContentOr404
  Do("POST", "/tokens", admin, R"({"name":"x","role":"user"})");

  auto entries = Entries();  // newest first
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[3].actor, "runner-token");
  EXPECT_EQ(entries[3].action, "PUT");
  EXPECT_EQ(entries[3].target, "/workers/w1/metadata");
  EXPECT_EQ(entries[3].status, 400);
  EXPECT_EQ(entries[2].target, "/tasks/t1/review");
  EXPECT_EQ(entries[1].actor, "admin-token");
  EXPECT_EQ(entries[1].status, 404);
  EXPECT_EQ(entries[0].target, "/tokens");
  EXPECT_EQ(entries[0].status, 200);
}

// With authentication off no Principal is attached, so both rows carry "anon". Newest first, PATCH
// /tokens gets 405 from the router and POST /nowhere gets 404.
TEST_F(AuditTest, ActorIsAnonWithoutAuthentication) {
  Do("POST", "/nowhere");
  Do("PATCH", "/tokens");
  auto entries = Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].actor, "anon");
  EXPECT_EQ(entries[0].status, 405);
  EXPECT_EQ(entries[1].actor, "anon");
  EXPECT_EQ(entries[1].status, 404);
}

TEST_F(AuditTest, ChainVerifiesAfterConcurrentRequests) {
  // The handler is built before any thread starts, so the threads never race Do()'s lazy
  // initialisation of handler_.
  handler_ = server_->Handler();
  std::vector<std::thread> threads;
  // 8 threads times 10 POSTs make the 80 entries the verify reply must count, with the chain
  // unbroken despite concurrent appends.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 10; ++i) {
        auto r = net::testkit::NewRequest("POST", "/t" + std::to_string(t));
        net::testkit::Recorder w;
        handler_(w, *r);
      }
    });
  }
  for (auto& th : threads) th.join();
  auto w = Do("GET", "/audit/verify");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "{\"ok\":true,\"entries\":80}\n");
}

// There are 121 rows: 120 "POST /x" and one "DELETE /y". A bad or zero limit falls back to 100,
// and "limit=1000" is needed to see all 121. A since past the fake clock's start matches nothing.
TEST_F(AuditTest, ListingFilters) {
  for (int i = 0; i < 120; ++i) Do("POST", "/x");
  Do("DELETE", "/y");
  struct Case {
    std::string query;
    size_t count;
  };
  for (const Case& c : std::vector<Case>{
           {"", 100},
           {"?limit=0", 100},
           {"?limit=abc", 100},
           {"?limit=5", 5},
           {"?action=DELETE", 1},
           {"?actor=anon&limit=1000", 121},
           {"?actor=bob", 0},
           {"?since=abc&limit=1000", 121},
           {"?since=1900000000", 0},
       }) {
    auto w = Do("GET", "/audit" + c.query);
    ASSERT_EQ(w.status(), 200) << c.query;
    auto list = base::ParseJson(w.body());
    ASSERT_TRUE(list && list->is_array()) << w.body();
    EXPECT_EQ(list->size(), c.count) << c.query;
  }
  // An empty result is still a JSON array, "[]", and not null.
  EXPECT_EQ(Do("GET", "/audit?actor=bob").body(), "[]\n");
}

// The target holds an encoded comma and quotes, so its CSV field must be quoted with the inner
// quotes doubled.
TEST_F(AuditTest, ExportAsJSONOrCSV) {
  for (int i = 0; i < 7; ++i) Do("POST", "/x,%22y%22");
  auto json = Do("GET", "/audit/export?limit=5");
  EXPECT_EQ(json.status(), 200);
  EXPECT_EQ(json.headers().Get("Content-Disposition"),
            "attachment; filename=\"audit.json\"");
  auto list = base::ParseJson(json.body());
  ASSERT_TRUE(list);
  // The export raised the limit of 5 to 100000, so all 7 rows come back.
  EXPECT_EQ(list->size(), 7u);  // the limit is raised for exports

  auto upper = Do("GET", "/audit/export?format=CSV");
  EXPECT_EQ(upper.headers().Get("Content-Disposition"),
            "attachment; filename=\"audit.json\"");

  auto csv = Do("GET", "/audit/export?format=csv");
  EXPECT_EQ(csv.status(), 200);
  EXPECT_EQ(csv.headers().Get("Content-Type"), "text/csv");
  EXPECT_EQ(csv.headers().Get("Content-Disposition"),
            "attachment; filename=\"audit.csv\"");
  EXPECT_TRUE(csv.body().starts_with(
      "id,ts,actor,action,target,status,project,hash\n"));
  EXPECT_THAT(csv.body(), HasSubstr(",anon,POST,\"/x,\"\"y\"\"\",404,,"));
}

// Runs with authentication off until SetAuth(true), so token creation and listing need no caller.
// Deleting the same id twice answers 204 both times, while an unknown id answers 404.
TEST_F(AuditTest, TokenRoutes) {
  auto bad = Do("POST", "/tokens", "", R"({"name":"x","role":"owner"})");
  EXPECT_EQ(bad.status(), 400);
  EXPECT_EQ(bad.body(), "invalid role \"owner\" (want user|runner|admin)\n");
  EXPECT_EQ(Do("POST", "/tokens", "", "not json").status(), 400);
  EXPECT_EQ(Do("GET", "/tokens").body(), "[]\n");

  auto made = Do("POST", "/tokens", "",
                 R"({"name":"ci","role":"runner","project":"p"})");
  ASSERT_EQ(made.status(), 200) << made.body();
  auto j = base::ParseJson(made.body());
  ASSERT_TRUE(j);
  const std::string id = j->value("id", ""), secret = j->value("secret", "");
  EXPECT_TRUE(secret.starts_with("klv_"));

  auto list = Do("GET", "/tokens");
  EXPECT_THAT(list.body(), HasSubstr("\"name\":\"ci\""));
  EXPECT_THAT(list.body(), HasSubstr("\"project\":\"p\""));
  // The listing must not reveal the secret that only the create reply carries.
  EXPECT_THAT(list.body(), ::testing::Not(HasSubstr(secret)));

  server_->SetAuth(true);
  const std::string admin = Token("admin");
  // A 404 means the runner token passed the gate and only the route is unknown; after revocation
  // the same token gets 401 before routing.
  EXPECT_EQ(Do("GET", "/runner/version", secret).status(),
            404);  // past the gate
  EXPECT_EQ(Do("DELETE", "/tokens/" + id, admin).status(), 204);
  EXPECT_EQ(Do("DELETE", "/tokens/" + id, admin).status(), 204);
  EXPECT_EQ(Do("DELETE", "/tokens/nope", admin).status(), 404);
  auto revoked = Do("GET", "/runner/version", secret);
  EXPECT_EQ(revoked.status(), 401);
  EXPECT_EQ(revoked.body(), "unauthorized: token revoked\n");
}

}  // namespace
}  // namespace kelvo::api
