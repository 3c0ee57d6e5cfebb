// A coordinator over real HTTP with a fake model server on 127.0.0.2 (an
// address the gateway counts as reachable) and helpers to register
// endpoints, call the chat routes and read the ledger.
#ifndef KELVO_API_CHAT_TEST_FIXTURE_H_
#define KELVO_API_CHAT_TEST_FIXTURE_H_

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api/http_test_fixture.h"
#include "net/testkit.h"
#include "record/ledger.h"
#include "record/worker.h"
#include "testsupport/wait.h"

namespace kelvo::api::testing {

// A one-shot gate: the fake model server waits on it, the test opens it.
class Latch {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // True when opened within `timeout`.
  bool Wait(base::Duration timeout = testsupport::kArrivalDeadline) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

inline record::Endpoint MakeEndpoint(std::string id, std::string model,
                                     std::string address, double cost_out = 0,
                                     std::string provider = "ollama",
                                     bool available = true) {
  record::Endpoint e;
  e.id = std::move(id);
  e.provider = std::move(provider);
  e.address = std::move(address);
  e.model = std::move(model);
  e.cost_out_per_mtok = cost_out;
  e.machine = "m-" + e.id;
  e.available = available;
  return e;
}

class ChatTest : public HTTPTest {
 protected:
  void SetUp() override {
    HTTPTest::SetUp();
    user_ = MakeToken("user");
  }

  void AddEndpoint(const record::Endpoint& e) {
    auto id = store_->AddEndpoint(ctx_, e);
    ASSERT_TRUE(id) << id.error().text();
  }

  // The caller's request, with a token and a cookie that must not travel
  // upstream.
  net::testkit::ClientResponse Post(std::string_view target,
                                    std::string_view body) {
    net::HeaderMap headers;
    headers.Set("Authorization", "Bearer " + user_);
    headers.Set("Cookie", "kelvo_session=secret-session");
    headers.Set("Content-Type", "application/json");
    auto r = net::testkit::Do(http_->Address(), "POST", target, body, headers);
    if (!r) {
      ADD_FAILURE() << "POST " << target << ": " << r.error().text();
      return {};
    }
    return *r;
  }

  // The raw request for a test that reads the reply bit by bit.
  std::string RawPost(std::string_view target, std::string_view body) {
    return base::Sprintf(
        "POST %s HTTP/1.1\r\nHost: coordinator\r\nAuthorization: Bearer %s\r\n"
        "Content-Type: application/json\r\nContent-Length: %d\r\n\r\n%s",
        target, user_, body.size(), body);
  }

  // Reads from `conn` until `want` has arrived; false when the connection
  // ended or timed out first.
  static bool ReadUntil(net::testkit::TestConn& conn, std::string& got,
                        std::string_view want) {
    while (got.find(want) == std::string::npos) {
      auto more = conn.ReadSome();
      if (!more || more->empty()) return false;
      got += *more;
    }
    return true;
  }

  std::vector<record::LedgerEntry> Ledger() {
    auto rows = store_->LedgerForTask(ctx_, "");
    EXPECT_TRUE(rows) << rows.error().text();
    return rows ? *rows : std::vector<record::LedgerEntry>{};
  }

  net::testkit::FakeServer up_{{}, "127.0.0.2:0"};
  std::string user_;
};

}  // namespace kelvo::api::testing

#endif  // KELVO_API_CHAT_TEST_FIXTURE_H_
