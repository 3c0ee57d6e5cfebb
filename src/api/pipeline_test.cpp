// The request chain's stages other than the role gate: health check, rate
// limit, reply conventions and the server's setters.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/chain_test_fixture.h"
#include "api/reply.h"
#include "base/log.h"
#include "record/worker.h"
#include "store/sqlite.h"

namespace kelvo::api {
namespace {

using testing::ChainTest;

// Uses ChainTest's server, clock and Do helper to send requests through the whole chain.
class PipelineTest : public ChainTest {};

TEST_F(PipelineTest, HealthCheck) {
  auto w = Do("GET", "/healthz");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), R"({"ok":true})");
  EXPECT_EQ(w.headers().Get("Content-Type"), "application/json");
  // HEAD gets the same status and content type as GET.
  auto head = Do("HEAD", "/healthz");
  EXPECT_EQ(head.status(), 200);
  EXPECT_EQ(head.headers().Get("Content-Type"), "application/json");
}

TEST_F(PipelineTest, RateLimitRefusesPastTheBurstButNeverTheHealthCheck) {
  server_->SetRateLimit(60, clock_);  // burst 20, one a second
  // The 20 burst tokens are spent on unmatched paths; each request still costs a token and answers
  // 404.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(Do("GET", "/nope").status(), 404) << i;
  auto refused = Do("GET", "/nope");
  EXPECT_EQ(refused.status(), 429);
  EXPECT_EQ(refused.body(), "rate limit exceeded\n");
  // Retry-After is one second, the time to refill one token at 60 a minute.
  EXPECT_EQ(refused.headers().Get("Retry-After"), "1");
  // Only the exact /healthz path bypasses the limiter; a trailing slash does not.
  EXPECT_EQ(Do("GET", "/healthz").status(), 200);
  EXPECT_EQ(Do("GET", "/healthz/").status(), 429);
  // A token never seen to authenticate draws from the address's bucket.
  EXPECT_EQ(Do("GET", "/nope", "klv_whatever").status(), 429);
  // One second refills exactly one token, so one request passes and the next is refused.
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_EQ(Do("GET", "/nope").status(), 404);
  EXPECT_EQ(Do("GET", "/nope").status(), 429);
}

TEST_F(PipelineTest, RateLimitComesBeforeAuthentication) {
  // With auth on, requests answered 401 still spend tokens, so limiting runs before
  // authentication.
  server_->SetAuth(true);
  server_->SetRateLimit(60, clock_);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(Do("GET", "/tasks").status(), 401);
  EXPECT_EQ(Do("GET", "/tasks").status(), 429);
}

TEST_F(PipelineTest, RateLimitZeroInstallsNone) {
  // A zero rate installs no limiter, and 300 requests, far past the burst, all pass.
  server_->SetRateLimit(0, clock_);
  EXPECT_EQ(server_->limiter(), nullptr);
  for (int i = 0; i < 300; ++i) ASSERT_NE(Do("GET", "/nope").status(), 429);
}

TEST_F(PipelineTest, MaxAttemptsKeepsItsCapOnNonPositive) {
  std::string logged;
  // The sink captures the log line and is cleared again before the asserts run.
  base::DefaultLogger().SetSink([&](std::string_view line) { logged += line; });
  server_->SetMaxAttempts(0);
  base::DefaultLogger().SetSink({});
  // Zero is refused and logged, and the cap stays at 2.
  EXPECT_EQ(server_->max_attempts(), 2);
  EXPECT_THAT(logged,
              ::testing::HasSubstr("SetMaxAttempts: refusing a non-positive "
                                   "cap (0); still reporting 2"));
  server_->SetMaxAttempts(5);
  EXPECT_EQ(server_->max_attempts(), 5);
}

// Zero is refused and logged, and the cap stays at 2.
TEST(ReplyTest, NoContentOr404) {
  struct Case {
    base::Status st;
    int status;
    std::string body;
  };
  const base::Error other("disk on fire");
  for (const Case& c : std::vector<Case>{
           {base::Ok(), 204, ""},
           {base::Fail("revoke token %q: %w", "x", store::ErrNoRows), 404,
            "not found\n"},
           {base::Unexpected(other), 500, "disk on fire\n"},
           {base::Fail("heartbeat: %w", record::ErrWorkerNameMismatch), 409,
            "heartbeat: worker name mismatch: this worker id does not belong "
            "to your session\n"},
       }) {
    net::testkit::Recorder w;
    WriteNoContentOr404(w, c.st);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body(), c.body);
  }
}

struct Named {
  std::string name;
};
// Reads only `name`; a value of the wrong type makes the returned status fail.
base::Status FromJson(const base::Json& j, Named* n) {
  return base::JsonReader(j, "Named").Get("name", &n->name).status();
}

TEST(ReplyTest, ReadJSON) {
  struct Case {
    std::string body;
    bool ok;
    int status;
    std::string name;
  };
  // Unknown keys and trailing text after the object are accepted; empty bodies, truncated bodies
  // and wrong types answer 400; one byte over kMaxJSONBodyBytes answers 413. On success the
  // recorder still reports 200.
  for (const Case& c : std::vector<Case>{
           {R"({"name":"a","extra":1} trailing)", true, 200, "a"},
           {"", false, 400, ""},
           {"{", false, 400, ""},
           {R"({"name":5})", false, 400, ""},
           {std::string(kMaxJSONBodyBytes + 1, ' '), false, 413, ""},
       }) {
    auto r = net::testkit::NewRequest("POST", "/x", c.body);
    net::testkit::Recorder w;
    Named n;
    EXPECT_EQ(ReadJSON(w, *r, &n), c.ok);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(n.name, c.name);
  }
  auto empty = net::testkit::NewRequest("POST", "/x", "");
  net::testkit::Recorder w;
  Named n;
  ReadJSON(w, *empty, &n);
  // The error text for an empty body is "EOF".
  EXPECT_EQ(w.body(), "EOF\n");
}

TEST(ReplyTest, WriteJSONEscapesAndEndsWithALineFeed) {
  net::testkit::Recorder w;
  WriteJSON(w, 201, base::Json{{"a", "<&>"}});
  EXPECT_EQ(w.status(), 201);
  EXPECT_EQ(w.body(), "{\"a\":\"\\u003c\\u0026\\u003e\"}\n");
  EXPECT_EQ(w.headers().Get("Content-Type"), "application/json");
}

}  // namespace
}  // namespace kelvo::api
