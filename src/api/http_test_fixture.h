// A whole coordinator over real HTTP for end-to-end route tests: a store in
// a scratch directory on a fake clock, the api Server with authentication
// on, and the net server listening on 127.0.0.1 at a free port. The first
// administrator token is made in the store, as start-up does.
#ifndef KELVO_API_HTTP_TEST_FIXTURE_H_
#define KELVO_API_HTTP_TEST_FIXTURE_H_

#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "api/pages.h"
#include "api/server.h"
#include "base/clock.h"
#include "base/format.h"
#include "base/json.h"
#include "net/server.h"
#include "net/testkit.h"
#include "store/store.h"
#include "store/test_util.h"

namespace kelvo::api::testing {

struct HTTPReply {
  int status = 0;
  std::string body;
  std::string content_type;

  // The body decoded as JSON; a discarded value when it is not JSON.
  base::Json json() const {
    auto j = base::ParseJson(body);
    return j ? *j : base::Json(base::Json::value_t::discarded);
  }
};

class HTTPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = store::Open(dir_.File("kelvo.db"), &clock_);
    ASSERT_TRUE(st) << st.error().text();
    store_ = std::move(*st);
    server_ = NewServer(store_);
    server_->SetAuth(true);
    auto pages = LoadPages();
    ASSERT_TRUE(pages) << pages.error().text();
    server_->SetPages(std::move(*pages));
    Configure(*server_);
    http_ = std::make_unique<net::Server>(server_->Handler());
    ASSERT_TRUE(http_->Listen("127.0.0.1:0"));
    http_->Start();
    auto admin = store_->CreateToken(ctx_, "bootstrap-admin", "admin", "");
    ASSERT_TRUE(admin) << admin.error().text();
    admin_ = admin->token;
  }

  void TearDown() override {
    if (http_) http_->Shutdown();
  }

  // Server settings a test needs before the listener starts.
  virtual void Configure(Server&) {}

  HTTPReply Call(std::string_view method, std::string_view target, std::string_view token,
                 std::string_view body = "") {
    net::HeaderMap headers;
    if (!token.empty()) headers.Set("Authorization", "Bearer " + std::string(token));
    if (!body.empty()) headers.Set("Content-Type", "application/json");
    auto r = net::testkit::Do(http_->Address(), method, target, body, headers);
    if (!r) {
      ADD_FAILURE() << method << " " << target << ": " << r.error().text();
      return {};
    }
    return {r->status, r->body, std::string(r->headers.Get("Content-Type"))};
  }

  // A new token of `role` made over HTTP by the administrator.
  std::string MakeToken(std::string_view role) {
    auto reply = Call("POST", "/tokens", admin_,
                      base::Sprintf(R"({"name":"%s-token","role":"%s"})", role, role));
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.json().value("secret", "");
  }

  // Registers a worker over HTTP and gives its id.
  std::string Register(std::string_view token, std::string_view name,
                       std::string_view caps_json = "[]") {
    auto reply = Call("POST", "/workers/register", token,
                      base::Sprintf(R"({"name":%q,"capabilities":%s})", name, caps_json));
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.json().value("id", "");
  }

  // Creates a task over HTTP from its JSON body and gives its id.
  std::string AddTask(std::string_view token, std::string_view body) {
    auto reply = Call("POST", "/tasks", token, body);
    EXPECT_EQ(reply.status, 200) << body << ": " << reply.body;
    return reply.json().value("id", "");
  }

  base::Context ctx_;
  store::testing::ScratchDir dir_;
  base::FakeClock clock_{base::FromUnix(1700000000)};
  std::shared_ptr<store::Store> store_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<net::Server> http_;
  std::string admin_;
};

}  // namespace kelvo::api::testing

#endif  // KELVO_API_HTTP_TEST_FIXTURE_H_
