// A coordinator store in a scratch directory with a Server on it, and a way
// to send in-memory requests through the server's whole chain.
#ifndef KELVO_API_CHAIN_TEST_FIXTURE_H_
#define KELVO_API_CHAIN_TEST_FIXTURE_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "api/server.h"
#include "base/clock.h"
#include "net/testkit.h"
#include "api/pages.h"
#include "store/store.h"
#include "store/test_util.h"

namespace kelvo::api::testing {

class ChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = store::Open(dir_.File("kelvo.db"), &clock_);
    ASSERT_TRUE(st) << st.error().text();
    store_ = std::move(*st);
    server_ = NewServer(store_);
    server_->SetBackups(dir_.File("backups"), 24);
    auto pages = LoadPages();
    ASSERT_TRUE(pages) << pages.error().text();
    server_->SetPages(std::move(*pages));
  }

  // A token of `role` named after it.
  std::string Token(std::string_view role) {
    auto t = store_->CreateToken(base::Context{}, std::string(role) + "-token",
                                 role, "");
    EXPECT_TRUE(t) << t.error().text();
    return t ? t->token : "";
  }

  // Sends one request through Handler(); `token` goes in as a bearer token
  // when not empty.
  net::testkit::Recorder Do(std::string_view method, std::string_view target,
                            std::string_view token = "",
                            std::string_view body = "",
                            net::HeaderMap headers = {}) {
    if (!handler_) handler_ = server_->Handler();
    if (!token.empty())
      headers.Set("Authorization", "Bearer " + std::string(token));
    auto r = net::testkit::NewRequest(method, target, body, std::move(headers));
    net::testkit::Recorder w;
    handler_(w, *r);
    return w;
  }

  store::testing::ScratchDir dir_;
  base::FakeClock clock_{base::FromUnix(1700000000)};
  std::shared_ptr<store::Store> store_;
  std::unique_ptr<Server> server_;
  net::Handler handler_;
};

}  // namespace kelvo::api::testing

#endif  // KELVO_API_CHAIN_TEST_FIXTURE_H_
