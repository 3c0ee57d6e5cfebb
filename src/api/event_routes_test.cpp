// GET /events over real HTTP and in memory: the framing a client parses,
// which events a connection sees, the stream cap, and that every way a
// stream ends (client gone, shutdown, failed write, failed read) ends its
// handler and gives its slot back.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/chain_test_fixture.h"
#include "api/http_test_fixture.h"
#include "api/store_pool.h"
#include "base/context.h"
#include "base/json.h"
#include "net/testkit.h"
#include "record/event.h"
#include "testsupport/wait.h"

namespace kelvo::api {
namespace {

using namespace std::chrono_literals;
using testing::HTTPTest;

constexpr std::string_view kConnected = ": connected\n\n";

using testsupport::Eventually;
using testsupport::kArrivalDeadline;

// The events of a stream body after its ": connected" comment, which must
// be nothing but "data: <JSON>\n\n" blocks, each JSON on one line. Any
// other byte is a test failure.
std::vector<base::Json> DataEvents(std::string_view body) {
  std::vector<base::Json> events;
  if (!body.starts_with(kConnected)) {
    ADD_FAILURE() << "stream does not open with the comment: " << body;
    return events;
  }
  body.remove_prefix(kConnected.size());
  while (!body.empty()) {
    const size_t end = body.find('\n');
    if (!body.starts_with("data: ") || end == std::string_view::npos ||
        body.substr(end).substr(0, 2) != "\n\n") {
      ADD_FAILURE() << "not one data line and a blank line: " << body;
      return events;
    }
    std::string_view line = body.substr(6, end - 6);
    EXPECT_EQ(line.find('\r'), std::string_view::npos) << line;
    auto j = base::ParseJson(line);
    if (!j) {
      ADD_FAILURE() << "not JSON: " << line;
      return events;
    }
    events.push_back(*j);
    body.remove_prefix(end + 2);
  }
  return events;
}

// A client of one event stream on a plain connection, decoding the chunks
// of the reply as they arrive. Every read gives up after 10 s.
class StreamClient {
 public:
  static std::optional<StreamClient> Open(const std::string& address,
                                          std::string_view token,
                                          std::string_view host = "kelvo") {
    auto conn = net::testkit::TestConn::Dial(address);
    if (!conn) {
      ADD_FAILURE() << conn.error().text();
      return std::nullopt;
    }
    std::string req =
        "GET /events HTTP/1.1\r\nHost: " + std::string(host) + "\r\n";
    if (!token.empty())
      req += "Authorization: Bearer " + std::string(token) + "\r\n";
    if (!conn->Send(req + "\r\n")) return std::nullopt;
    return StreamClient(std::move(*conn));
  }

  // Reads until the head is complete and the body holds `text`.
  bool ReadUntil(std::string_view text) {
    while (!head_done_ || body_.find(text) == std::string::npos) {
      auto more = conn_.ReadSome();
      if (!more || more->empty()) return false;
      raw_ += *more;
      Decode();
    }
    return true;
  }

  // The status line and headers, "" until they arrived.
  const std::string& head() const { return head_; }
  const std::string& body() const { return body_; }
  int chunks() const { return chunks_; }
  void Close() { conn_.Close(); }
  bool WaitClosed() { return conn_.WaitClosed(); }

 private:
  explicit StreamClient(net::testkit::TestConn conn) : conn_(std::move(conn)) {}

  void Decode() {
    if (!head_done_) {
      const size_t end = raw_.find("\r\n\r\n");
      if (end == std::string::npos) return;
      head_ = raw_.substr(0, end + 2);
      raw_.erase(0, end + 4);
      head_done_ = true;
      chunked_ = head_.find("Transfer-Encoding: chunked") != std::string::npos;
    }
    if (!chunked_) {  // a complete reply of its own length (a refusal)
      body_ += raw_;
      raw_.clear();
      return;
    }
    for (;;) {
      const size_t eol = raw_.find("\r\n");
      if (eol == std::string::npos) return;
      const size_t size = std::stoul(raw_.substr(0, eol), nullptr, 16);
      if (raw_.size() < eol + 2 + size + 2) return;
      body_ += raw_.substr(eol + 2, size);
      raw_.erase(0, eol + 2 + size + 2);
      if (size > 0) ++chunks_;
    }
  }

  net::testkit::TestConn conn_;
  std::string raw_, head_, body_;
  bool head_done_ = false, chunked_ = false;
  int chunks_ = 0;
};

class EventStreamTest : public HTTPTest {
 protected:
  void Configure(Server& s) override {
    s.SetEventPollInterval(5ms);
    s.SetMaxEventStreams(cap_);
  }
  void SetUp() override {
    HTTPTest::SetUp();
    user_ = MakeToken("user");
  }

  // A stream that has received its ": connected".
  std::optional<StreamClient> Connect() {
    auto c = StreamClient::Open(http_->Address(), user_);
    if (!c || !c->ReadUntil(kConnected)) {
      ADD_FAILURE() << "no stream";
      return std::nullopt;
    }
    return c;
  }

  void Append(std::string_view kind, std::string_view data) {
    ASSERT_TRUE(store_->AppendEvent(ctx_, kind, "t1", "w1", data));
  }

  int64_t cap_ = 256;
  std::string user_;
};

TEST_F(EventStreamTest, SendsOnlyNewEventsEachAsOneDataLine) {
  Append("task.created", "before connecting");
  auto c = Connect();
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->head().starts_with("HTTP/1.1 200 OK\r\n")) << c->head();
  EXPECT_NE(c->head().find("Content-Type: text/event-stream\r\n"),
            std::string::npos);
  EXPECT_NE(c->head().find("Cache-Control: no-cache\r\n"), std::string::npos);
  EXPECT_EQ(c->body(), kConnected);

  // A multi-line value, with a blank line and what looks like a second
  // event inside, stays one event; CR too is escaped.
  const std::string tricky = "approve\n\ndata: x\r\nid: 9\n";
  Append("task.completed", tricky);
  Append("task.failed", "last");
  ASSERT_TRUE(c->ReadUntil("last"));
  auto events = DataEvents(c->body());
  ASSERT_EQ(events.size(), 2u) << c->body();
  EXPECT_EQ(events[0]["kind"], "task.completed");
  EXPECT_EQ(events[0]["data"], tricky);
  EXPECT_EQ(events[0]["taskId"], "t1");
  EXPECT_EQ(events[0]["workerId"], "w1");
  EXPECT_EQ(events[0]["ts"], 1700000000);
  EXPECT_LT(events[0]["id"].get<int64_t>(), events[1]["id"].get<int64_t>());
  EXPECT_EQ(events[1]["data"], "last");
  EXPECT_EQ(c->body().find("before connecting"), std::string::npos);
}

TEST_F(EventStreamTest, ClientsLeavingEndTheirHandlers) {
  std::vector<StreamClient> clients;
  for (int i = 0; i < 3; ++i) {
    auto c = Connect();
    ASSERT_TRUE(c);
    clients.push_back(std::move(*c));
  }
  EXPECT_EQ(server_->event_streams().open(), 3);
  for (auto& c : clients) c.Close();
  EXPECT_TRUE(Eventually([&] {
    return server_->event_streams().open() == 0 &&
           http_->OpenConnections() == 0;
  })) << server_->event_streams().open()
      << " streams, " << http_->OpenConnections() << " connections";
}

TEST_F(EventStreamTest, ShutdownEndsEveryStreamWithinItsGrace) {
  std::vector<StreamClient> clients;
  for (int i = 0; i < 10; ++i) {
    auto c = Connect();
    ASSERT_TRUE(c);
    clients.push_back(std::move(*c));
  }
  ASSERT_EQ(server_->event_streams().open(), 10);
  const auto grace = kArrivalDeadline;
  const auto start = std::chrono::steady_clock::now();
  http_->Shutdown(grace);
  EXPECT_LT(std::chrono::steady_clock::now() - start, grace);
  EXPECT_EQ(server_->event_streams().open(), 0);
  EXPECT_EQ(http_->OpenConnections(), 0u);
  for (auto& c : clients) EXPECT_TRUE(c.WaitClosed());
}

class CappedStreamTest : public EventStreamTest {
 protected:
  CappedStreamTest() { cap_ = 2; }
};

TEST_F(CappedStreamTest, BeyondTheCapAnswers503UntilASlotFrees) {
  auto a = Connect();
  auto b = Connect();
  ASSERT_TRUE(a && b);

  auto refused = StreamClient::Open(http_->Address(), user_);
  ASSERT_TRUE(refused);
  ASSERT_TRUE(refused->ReadUntil("\n"));
  EXPECT_TRUE(refused->head().starts_with("HTTP/1.1 503 ")) << refused->head();
  EXPECT_NE(refused->head().find("Retry-After: 5\r\n"), std::string::npos)
      << refused->head();
  EXPECT_EQ(refused->body(), "too many event streams\n");
  EXPECT_EQ(server_->event_streams().open(), 2);

  a->Close();
  ASSERT_TRUE(Eventually([&] { return server_->event_streams().open() == 1; }));
  auto c = Connect();
  ASSERT_TRUE(c);
  Append("task.created", "to the new one");
  EXPECT_TRUE(c->ReadUntil("to the new one"));
}

// Two tenants on one multi-tenant coordinator.
class TenantStreamTest : public EventStreamTest {
 protected:
  void Configure(Server& s) override {
    EventStreamTest::Configure(s);
    root_ = dir_.File("tenants");
    std::filesystem::create_directories(root_);
    pool_ = NewMultiPool(root_);
    s.SetTenancy(pool_, NewMultiResolver("example.test"));
    s.SetAuth(false);  // tokens are per tenant; the stores are the point here
  }

  std::shared_ptr<store::Store> TenantStore(std::string_view id) {
    auto st = pool_->Get(id);
    EXPECT_TRUE(st) << st.error().text();
    return st ? *st : nullptr;
  }

  std::string root_;
  std::shared_ptr<StorePool> pool_;
};

TEST_F(TenantStreamTest, AStreamSeesOnlyItsTenantsEvents) {
  auto acme = StreamClient::Open(http_->Address(), "", "acme.example.test");
  auto beta = StreamClient::Open(http_->Address(), "", "beta.example.test");
  ASSERT_TRUE(acme && beta);
  ASSERT_TRUE(acme->ReadUntil(kConnected) && beta->ReadUntil(kConnected));

  ASSERT_TRUE(
      TenantStore("beta")->AppendEvent(ctx_, "task.created", "", "", "beta's"));
  ASSERT_TRUE(store_->AppendEvent(ctx_, "task.created", "", "", "the root's"));
  ASSERT_TRUE(
      TenantStore("acme")->AppendEvent(ctx_, "task.created", "", "", "acme's"));

  ASSERT_TRUE(acme->ReadUntil("acme's"));
  ASSERT_TRUE(beta->ReadUntil("beta's"));
  auto seen_by_acme = DataEvents(acme->body());
  ASSERT_EQ(seen_by_acme.size(), 1u) << acme->body();
  EXPECT_EQ(seen_by_acme[0]["data"], "acme's");
  auto seen_by_beta = DataEvents(beta->body());
  ASSERT_EQ(seen_by_beta.size(), 1u) << beta->body();
  EXPECT_EQ(seen_by_beta[0]["data"], "beta's");
}

// A writer for driving the handler in memory: it records what the handler
// writes, runs a hook on every flush (on the handler's thread, before the
// handler goes on) and can refuse writes.
class HookedWriter final : public net::ResponseWriter {
 public:
  net::HeaderMap& header() override { return rec_.header(); }
  void WriteHeader(int status) override { rec_.WriteHeader(status); }
  base::Status Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    if (refuse_write && refuse_write(data)) return base::Fail("client gone");
    return rec_.Write(data);
  }
  base::Status Flush() override {
    int n;
    {
      std::lock_guard lock(mu_);
      (void)rec_.Flush();
      n = rec_.flushes();
    }
    if (on_flush) on_flush(n);
    cv_.notify_all();
    return {};
  }
  int status() const override { return rec_.status(); }
  bool wrote_header() const override { return rec_.wrote_header(); }
  int64_t bytes_written() const override { return rec_.bytes_written(); }

  std::string body() const {
    std::lock_guard lock(mu_);
    return rec_.body();
  }
  int flushes() const {
    std::lock_guard lock(mu_);
    return rec_.flushes();
  }
  const net::HeaderMap& headers() const { return rec_.headers(); }
  bool WaitFlushes(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kArrivalDeadline,
                        [&] { return rec_.flushes() >= n; });
  }

  std::function<void(int)> on_flush;
  std::function<bool(std::string_view)> refuse_write;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  net::testkit::Recorder rec_;
};

class InMemoryStreamTest : public testing::ChainTest {
 protected:
  void SetUp() override {
    ChainTest::SetUp();
    server_->SetEventPollInterval(2ms);
    handler_ = server_->Handler();
  }

  // Serves GET /events into `w` on a thread of its own, under a context the
  // test can cancel; the future is ready once the handler returned.
  std::future<void> Serve(HookedWriter& w) {
    auto [ctx, cancel] = base::WithCancel(base::Context{});
    cancel_ = std::move(cancel);
    req_ = net::testkit::NewRequest("GET", "/events");
    req_->SetContext(std::move(ctx));
    return std::async(std::launch::async, [this, &w] { handler_(w, *req_); });
  }

  void Append(std::string_view data) {
    ASSERT_TRUE(
        store_->AppendEvent(base::Context{}, "task.created", "t", "", data));
  }

  std::unique_ptr<net::ServerRequest> req_;
  base::Canceler cancel_;
};

TEST_F(InMemoryStreamTest, EventsOfOneIntervalGoOutInOneFlushInIdOrder) {
  HookedWriter w;
  // Both events exist before the first poll: they are appended while the
  // handler flushes its comment.
  w.on_flush = [&](int n) {
    if (n == 1) {
      Append("one");
      Append("two");
    }
  };
  auto done = Serve(w);
  ASSERT_TRUE(w.WaitFlushes(2));
  cancel_();
  ASSERT_EQ(done.wait_for(kArrivalDeadline), std::future_status::ready)
      << "handler kept running";

  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.headers().Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(w.headers().Get("Cache-Control"), "no-cache");
  EXPECT_EQ(w.headers().Get("Connection"), "keep-alive");
  auto events = store_->EventsSince(base::Context{}, 0);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ(w.body(),
            std::string(kConnected) +
                "data: " + base::DumpJson(record::ToJson((*events)[0])) +
                "\n\ndata: " + base::DumpJson(record::ToJson((*events)[1])) +
                "\n\n");
  EXPECT_EQ(w.flushes(), 2) << "quiet polls must write nothing";
  EXPECT_EQ(server_->event_streams().open(), 0);
}

TEST_F(InMemoryStreamTest, AFailedWriteEndsTheStream) {
  HookedWriter w;
  w.refuse_write = [](std::string_view data) {
    return data.find("second") != std::string_view::npos;
  };
  w.on_flush = [&](int n) {
    if (n == 1) {
      Append("first");
      Append("second");
      Append("third");
    }
  };
  auto done = Serve(w);
  // Ends by itself: the context is never cancelled.
  ASSERT_EQ(done.wait_for(kArrivalDeadline), std::future_status::ready)
      << "handler kept running";
  EXPECT_NE(w.body().find("first"), std::string::npos);
  EXPECT_EQ(w.body().find("third"), std::string::npos);
  EXPECT_EQ(w.flushes(), 1) << "nothing is flushed after a failed write";
  EXPECT_EQ(server_->event_streams().open(), 0);
}

TEST_F(InMemoryStreamTest, StoreFailuresEndOrRefuseTheStream) {
  {
    // The log cannot be read once the stream runs: it ends by itself.
    HookedWriter w;
    w.on_flush = [&](int n) {
      if (n == 1) {
        ASSERT_TRUE(store_->Close());
      }
    };
    auto done = Serve(w);
    ASSERT_EQ(done.wait_for(kArrivalDeadline), std::future_status::ready)
        << "handler kept running";
    EXPECT_EQ(w.body(), kConnected);
    EXPECT_EQ(server_->event_streams().open(), 0);
  }
  // The newest id cannot be read: 500 with the store's text.
  HookedWriter w;
  auto done = Serve(w);
  ASSERT_EQ(done.wait_for(kArrivalDeadline), std::future_status::ready);
  EXPECT_EQ(w.status(), 500);
  auto want = store_->MaxEventID(base::Context{});
  ASSERT_FALSE(want);
  EXPECT_EQ(w.body(), want.error().text() + "\n");
  EXPECT_EQ(server_->event_streams().open(), 0);
}

}  // namespace
}  // namespace kelvo::api
