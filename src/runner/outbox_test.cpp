// Which failed coordinator calls the runner sends again, in which order,
// after which waits, and what ends the retries.
#include "runner/outbox.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "net/client_errors.h"
#include "net/client_test_server.h"
#include "net/testkit.h"
#include "runner/client.h"
#include "runner/test_util.h"

namespace kelvo::runner {
namespace {

using ::testing::ElementsAre;
using testing::LogCapture;
using Kind = ReportOutbox::Kind;
using namespace std::chrono_literals;

// Nothing listens on port 1 of the loopback address.
constexpr char kNobody[] = "http://127.0.0.1:1";

// The error of a completion sent by `client`; a test failure when it
// worked.
base::Error CompletionError(const Client& client,
                            const base::Context& ctx = base::Context()) {
  auto st = client.Complete(ctx, "t1", "done");
  EXPECT_FALSE(st.has_value()) << client.base();
  return st ? base::Error("no error") : st.error();
}

base::Error CompletionError(const std::string& url,
                            const base::Context& ctx = base::Context()) {
  return CompletionError(NewClient(url, ""), ctx);
}

// The error of a completion the coordinator answers with `status`.
base::Error StatusError(int status) {
  net::testkit::FakeServer server;
  server.On("POST /tasks/{id}/complete", {.status = status, .body = "no\n"});
  return CompletionError(server.URL());
}

// The error of a completion whose connection the coordinator resets after
// reading the whole request.
base::Error ResetError() {
  net::testing::TestServer server(
      [](const net::testing::SeenRequest&, net::testing::Conn& conn) {
        conn.Reset();
      });
  return CompletionError(server.URL(""));
}

// A coordinator that dies after reading a call on a kept-alive connection:
// every request whose target starts with `dies_on` ("" for none) closes
// its connection unanswered and shuts the port, so that libcurl's own
// retry on a fresh connection is refused. Every other call gets 204 (a
// claim poll: nothing claimable). Built not listening, it refuses from the
// start, until Listen.
class DyingCoordinator {
 public:
  explicit DyingCoordinator(std::string dies_on, bool listening = true)
      : dies_on_(std::move(dies_on)),
        server_(
            [this](const net::testing::SeenRequest& req,
                   net::testing::Conn& conn) {
              if (!dies_on_.empty() && req.target.starts_with(dies_on_)) {
                server_.StopListening();
                conn.Close();
                return;
              }
              conn.Reply(204, {}, "");
            },
            listening) {}

  std::string URL() const { return server_.URL(""); }
  void Listen() { server_.Listen(); }
  int connections() const { return server_.connections(); }
  // The requests that arrived for targets starting with `prefix`.
  int Count(std::string_view prefix) const {
    int n = 0;
    for (const auto& r : server_.requests()) {
      if (r.target.starts_with(prefix)) ++n;
    }
    return n;
  }

 private:
  std::string dies_on_;
  net::testing::TestServer server_;
};

// The error of a completion whose request the coordinator read on a
// kept-alive connection before it died.
base::Error DeadKeepAliveError() {
  DyingCoordinator coord("/tasks/t1/complete");
  Client client = NewClient(coord.URL(), "");
  EXPECT_TRUE(client.Heartbeat(base::Context(), "w1", "idle", 30).has_value());
  return CompletionError(client);
}

// The failures the HTTP client gives where a loopback test cannot provoke
// them, as the transport builds them.
base::Error Transport(const char* cause, bool timeout, bool unsent) {
  return base::Errorf("do POST /ledger: %w",
                      net::NetworkFailure("POST", "http://coord:7000/ledger",
                                          base::Error(cause), timeout, unsent));
}

// One scripted call: its attempts answer `results` in turn (the last
// repeats) and are written to a shared order.
struct Call {
  std::string name;
  std::vector<base::Status> results;
  std::vector<std::string>* order;
  int attempts = 0;

  ReportOutbox::Send Send() {
    return [this](const base::Context&) -> base::Status {
      order->push_back(name);
      size_t i = std::min<size_t>(attempts++, results.size() - 1);
      return results[i];
    };
  }
};

struct OutboxBench {
  LogCapture logs;
  std::vector<base::Duration> waits;
  std::vector<std::string> order;
  ReportOutbox box{{.wait = [this](const base::Context&, base::Duration d) {
    waits.push_back(d);
  }}};
  base::Error refused = CompletionError(kNobody);

  Call Make(std::string name, std::vector<base::Status> results) {
    return Call{std::move(name), std::move(results), &order};
  }
  base::Status Deliver(std::string_view task, Kind kind, Call& call) {
    return box.Deliver(base::Context(), task, kind,
                       kind == Kind::kReport ? "report completion" : "ledger",
                       call.Send());
  }
  // Sends until nothing is kept, at most `limit` attempts.
  int Drain(int limit = 20) {
    int n = 0;
    while (n < limit && box.SendOne(base::Context())) ++n;
    return n;
  }
};

base::Status Err(const base::Error& e) { return base::Unexpected(e); }

// Which failures leave the outcome open or never left, and so which calls
// are kept at their first failure: reports while nothing was decided,
// ledger rows only while never sent.
TEST(ReportOutboxTest, WhatIsKeptAtTheFirstFailure) {
  auto [cancelled, cancel] = base::WithCancel(base::Context());
  cancel();
  struct Case {
    const char* name;
    base::Error err;
    bool nothing_decided;
    bool never_sent;
  };
  const Case cases[] = {
      {"refused", CompletionError(kNobody), true, true},
      {"no such host",
       Transport("dial tcp: lookup coord: no such host", false, true), true,
       true},
      {"connect time-out",
       Transport("dial tcp 10.0.0.5:7000: i/o timeout", true, true), true,
       true},
      {"reset after sending", ResetError(), true, false},
      // libcurl sent it again on a fresh connection, which was refused.
      {"read on a kept-alive connection, then refused", DeadKeepAliveError(),
       true, false},
      {"closed without answer", Transport("EOF", false, false), true, false},
      {"time-out awaiting the answer",
       base::Errorf(
           "do POST /ledger: %w",
           net::NetworkFailure("POST", "http://coord:7000/ledger",
                               base::Errorf("%w (Client.Timeout exceeded while "
                                            "awaiting headers)",
                                            base::ErrDeadlineExceeded),
                               true)),
       true, false},
      {"502", StatusError(502), true, false},
      {"503", StatusError(503), true, false},
      {"504", StatusError(504), true, false},
      {"500", StatusError(500), false, false},
      {"409", StatusError(409), false, false},
      {"404", StatusError(404), false, false},
      {"401", StatusError(401), false, false},
      {"the caller gave up", CompletionError(kNobody, cancelled), false, false},
      // The words alone are no network failure.
      {"text only", base::Error("dial tcp: connect: connection refused"), false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Sprintf("%s: %v", c.name, c.err));
    EXPECT_EQ(NothingDecided(c.err), c.nothing_decided);
    EXPECT_EQ(NeverSent(c.err), c.never_sent);
    for (Kind kind : {Kind::kReport, Kind::kLedger}) {
      const bool row = kind == Kind::kLedger;
      SCOPED_TRACE(row ? "ledger row" : "report");
      OutboxBench b;
      Call call = b.Make("c", {Err(c.err)});
      auto st = b.Deliver("t1", kind, call);
      EXPECT_EQ(call.attempts, 1);
      if (row ? c.never_sent : c.nothing_decided) {
        EXPECT_TRUE(st.has_value());
        EXPECT_EQ(b.box.Pending(), 1u);
        EXPECT_THAT(b.logs.lines(),
                    ElementsAre(base::Sprintf(
                        "%s for t1: %v (kept; sent again until the "
                        "coordinator answers)",
                        row ? "ledger" : "report completion", c.err)));
      } else {
        ASSERT_FALSE(st.has_value());
        EXPECT_TRUE(st.error().SameAs(c.err));
        EXPECT_EQ(b.box.Pending(), 0u);
        EXPECT_TRUE(b.logs.lines().empty());
      }
    }
  }
  // The status rides beside an unchanged text.
  base::Error gateway = StatusError(503);
  EXPECT_EQ(ReplyStatusOf(gateway), 503);
  EXPECT_EQ(gateway.text(), "POST /tasks/t1/complete: 503: no");
  EXPECT_EQ(ReplyStatusOf(CompletionError(kNobody)), 0);
}

// A completion that meets an absent coordinator is sent again after
// growing waits until it is accepted; the ledger row booked meanwhile
// follows it.
TEST(ReportOutboxTest, ReportSentAgainUntilAcceptedThenItsRow) {
  OutboxBench b;
  const base::Error gateway = StatusError(503);
  Call done = b.Make("complete", {Err(b.refused), Err(b.refused), Err(gateway),
                                  Err(b.refused), base::Ok()});
  Call row = b.Make("ledger", {base::Ok()});
  ASSERT_TRUE(b.Deliver("t1", Kind::kReport, done).has_value());
  ASSERT_TRUE(b.Deliver("t1", Kind::kLedger, row).has_value());
  EXPECT_EQ(row.attempts, 0);  // not before its report
  EXPECT_EQ(b.box.Pending(), 2u);
  EXPECT_EQ(b.Drain(), 5);
  EXPECT_THAT(b.order, ElementsAre("complete", "complete", "complete",
                                   "complete", "complete", "ledger"));
  EXPECT_THAT(b.waits, ElementsAre(1s, 2s, 4s, 8s));
  EXPECT_EQ(b.box.Pending(), 0u);
  const auto& lines = b.logs.lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[1], base::Sprintf("report completion for t1: %v (attempt "
                                    "2; next in 2s)",
                                    b.refused));
  EXPECT_EQ(lines[2], base::Sprintf("report completion for t1: %v (attempt "
                                    "3; next in 4s)",
                                    gateway));
  EXPECT_EQ(lines[4], "report completion for t1: delivered on attempt 5");
}

// An answer that the task is finished or unknown ends the retries, and
// the rows waiting for that report are never sent.
TEST(ReportOutboxTest, RefusalEndsTheRetries) {
  for (int status : {409, 404}) {
    SCOPED_TRACE(status);
    OutboxBench b;
    const base::Error refusal = StatusError(status);
    Call done = b.Make("complete", {Err(b.refused), Err(refusal)});
    Call row = b.Make("ledger", {base::Ok()});
    ASSERT_TRUE(b.Deliver("t1", Kind::kReport, done).has_value());
    ASSERT_TRUE(b.Deliver("t1", Kind::kLedger, row).has_value());
    EXPECT_EQ(b.Drain(), 1);
    EXPECT_EQ(done.attempts, 2);
    EXPECT_EQ(row.attempts, 0);
    EXPECT_EQ(b.box.Pending(), 0u);
    EXPECT_THAT(
        b.logs.lines(),
        ElementsAre(::testing::_,
                    base::Sprintf("report completion for t1: %v (attempt 2; "
                                  "not sent again)",
                                  refusal),
                    "ledger for t1: 1 row(s) dropped: the report was refused"));
  }
}

// A row is sent again while its request never left, and dropped once one
// may have been booked.
TEST(ReportOutboxTest, RowSentAgainOnlyWhileNeverSent) {
  const base::Error reset_err = ResetError();
  OutboxBench b;
  Call row = b.Make(
      "ledger", {Err(b.refused), Err(b.refused), Err(reset_err), base::Ok()});
  ASSERT_TRUE(b.Deliver("t1", Kind::kLedger, row).has_value());
  EXPECT_EQ(b.Drain(), 2);
  EXPECT_EQ(row.attempts, 3);
  EXPECT_EQ(b.box.Pending(), 0u);
  EXPECT_THAT(b.waits, ElementsAre(1s, 2s));
  ASSERT_EQ(b.logs.lines().size(), 3u);
  EXPECT_EQ(b.logs.lines()[2],
            base::Sprintf("ledger for t1: %v (attempt 3; not sent again)",
                          reset_err));
}

// A ledger row whose request reached the coordinator is not sent again,
// also when the coordinator died before answering and libcurl's silent
// retry on a fresh connection was refused: the row may have been booked.
// A row refused from the start is kept and lands once the coordinator
// listens. A claim poll that reached the coordinator so is undecided: the
// claim loop looks at what the coordinator holds for it.
TEST(ReportOutboxTest, RowBookedOnceWhenTheCoordinatorDiesAfterReadingIt) {
  const base::Context ctx;
  const record::LedgerEntry row{
      .task_id = "t1", .stage = "draft", .tokens_in = 10, .model = "m0"};
  ReportOutbox::Options no_waits{
      .wait = [](const base::Context&, base::Duration) {}};
  {
    SCOPED_TRACE("read on a kept-alive connection, then refused");
    LogCapture logs;
    DyingCoordinator coord("/ledger");
    Client client = NewClient(coord.URL(), "");
    ReportOutbox box(no_waits);
    // The connection the row goes out on was kept alive by this call.
    ASSERT_TRUE(client.Heartbeat(ctx, "w1", "idle", 30).has_value());
    auto st = box.Deliver(ctx, "t1", Kind::kLedger, "ledger",
                          [&](const base::Context& c) {
                            return client.AddLedger(c, row);
                          });
    ASSERT_FALSE(st.has_value());
    EXPECT_THAT(st.error().text(),
                ::testing::HasSubstr("connect: connection refused"));
    EXPECT_FALSE(NeverSent(st.error()));
    EXPECT_EQ(box.Pending(), 0u);
    EXPECT_FALSE(box.SendOne(ctx));
    EXPECT_EQ(coord.Count("/ledger"), 1);
    EXPECT_EQ(coord.connections(), 1);
    EXPECT_TRUE(logs.lines().empty());
  }
  {
    SCOPED_TRACE("refused from the start");
    LogCapture logs;
    DyingCoordinator coord("", /*listening=*/false);
    Client client = NewClient(coord.URL(), "");
    ReportOutbox box(no_waits);
    ASSERT_TRUE(box.Deliver(ctx, "t1", Kind::kLedger, "ledger",
                            [&](const base::Context& c) {
                              return client.AddLedger(c, row);
                            })
                    .has_value());
    EXPECT_EQ(box.Pending(), 1u);
    coord.Listen();
    EXPECT_TRUE(box.SendOne(ctx));
    EXPECT_EQ(box.Pending(), 0u);
    EXPECT_EQ(coord.Count("/ledger"), 1);
    ASSERT_FALSE(logs.lines().empty());
    EXPECT_EQ(logs.lines().back(), "ledger for t1: delivered on attempt 2");
  }
  {
    SCOPED_TRACE("a claim poll");
    DyingCoordinator coord("/next");
    Client client = NewClient(coord.URL(), "");
    ASSERT_TRUE(client.Heartbeat(ctx, "w1", "idle", 30).has_value());
    auto next = client.Next(ctx, "w1");
    ASSERT_FALSE(next.has_value());
    EXPECT_THAT(next.error().text(),
                ::testing::HasSubstr("connect: connection refused"));
    EXPECT_TRUE(NothingDecided(next.error()));
    EXPECT_FALSE(NeverSent(next.error()));
    EXPECT_EQ(coord.Count("/next"), 1);
    EXPECT_EQ(coord.connections(), 1);
  }
}

// A task's calls go out in the order they were made; another task's call
// is not held up by them.
TEST(ReportOutboxTest, OrderWithinATask) {
  OutboxBench b;
  // A failed task books its row, then reports the failure.
  Call row = b.Make("t1 ledger", {Err(b.refused), base::Ok()});
  Call fail = b.Make("t1 fail", {base::Ok()});
  Call other = b.Make("t2 complete", {base::Ok()});
  ASSERT_TRUE(b.Deliver("t1", Kind::kLedger, row).has_value());
  ASSERT_TRUE(b.Deliver("t1", Kind::kReport, fail).has_value());
  EXPECT_EQ(fail.attempts, 0);
  ASSERT_TRUE(b.Deliver("t2", Kind::kReport, other).has_value());
  EXPECT_EQ(other.attempts, 1);
  EXPECT_EQ(b.box.Pending(), 2u);
  EXPECT_EQ(b.Drain(), 2);
  EXPECT_THAT(b.order,
              ElementsAre("t1 ledger", "t2 complete", "t1 ledger", "t1 fail"));
  // A row queued behind rows only is sent whatever becomes of them.
  OutboxBench c;
  Call first = c.Make("first", {Err(c.refused), Err(StatusError(500))});
  Call second = c.Make("second", {base::Ok()});
  ASSERT_TRUE(c.Deliver("t1", Kind::kLedger, first).has_value());
  ASSERT_TRUE(c.Deliver("t1", Kind::kLedger, second).has_value());
  EXPECT_EQ(c.Drain(), 2);
  EXPECT_EQ(second.attempts, 1);
}

// A call that succeeds after a kept call failed shows the coordinator
// back: that call's back-off is skipped, or cut short while under way. An
// answer from before its failure does not count, and a call that fails
// again waits again.
TEST(ReportOutboxTest, AnAnswerEndsTheBackoff) {
  OutboxBench b;
  b.box.CoordinatorAnswered();
  Call call =
      b.Make("c", {Err(b.refused), Err(b.refused), Err(b.refused), base::Ok()});
  ASSERT_TRUE(b.Deliver("t1", Kind::kReport, call).has_value());
  EXPECT_TRUE(b.box.SendOne(base::Context()));
  b.box.CoordinatorAnswered();
  EXPECT_TRUE(b.box.SendOne(base::Context()));
  EXPECT_TRUE(b.box.SendOne(base::Context()));
  EXPECT_THAT(b.waits, ElementsAre(1s, 4s));
  EXPECT_EQ(call.attempts, 4);
  EXPECT_EQ(b.box.Pending(), 0u);

  std::promise<void> waiting, delivered;
  ReportOutbox box({.wait = [&](const base::Context& ctx, base::Duration) {
    waiting.set_value();
    while (!ctx.Done()) ctx.SleepFor(1h);
  }});
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::thread sender([&, c = ctx] { box.Run(c); });
  int attempts = 0;
  ASSERT_TRUE(box.Deliver(ctx, "t1", Kind::kReport, "report completion",
                          [&](const base::Context&) -> base::Status {
                            if (++attempts == 1) return Err(b.refused);
                            delivered.set_value();
                            return base::Ok();
                          })
                  .has_value());
  ASSERT_EQ(waiting.get_future().wait_for(2min), std::future_status::ready);
  box.CoordinatorAnswered();
  EXPECT_EQ(delivered.get_future().wait_for(2min), std::future_status::ready);
  cancel();
  sender.join();
  EXPECT_EQ(attempts, 2);
  EXPECT_EQ(box.Pending(), 0u);
}

TEST(ReportOutboxTest, BackoffDoublesUpToItsCap) {
  ReportOutbox standard({});
  std::vector<base::Duration> got;
  for (int n = 1; n <= 8; ++n) got.push_back(standard.Backoff(n));
  EXPECT_THAT(got, ElementsAre(1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s));
  EXPECT_EQ(standard.Backoff(10000), 30s);
  ReportOutbox odd({.first = 3s, .cap = 10s});
  EXPECT_EQ(odd.Backoff(1), 3s);
  EXPECT_EQ(odd.Backoff(2), 6s);
  EXPECT_EQ(odd.Backoff(3), 10s);
}

// Run sends on its own thread, waits for calls while none is kept and
// ends with its context, also in the middle of a back-off.
TEST(ReportOutboxTest, RunSendsUntilItsContextEnds) {
  LogCapture logs;
  std::promise<void> second_wait;
  int waits = 0;
  ReportOutbox box({.wait = [&](const base::Context& ctx, base::Duration) {
    if (++waits == 2) {
      second_wait.set_value();
      while (!ctx.Done()) ctx.SleepFor(1h);
    }
  }});
  std::promise<void> delivered;
  int attempts = 0;
  const base::Error refused = CompletionError(kNobody);
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::thread sender([&, c = ctx] { box.Run(c); });
  ASSERT_TRUE(box.Deliver(ctx, "t1", Kind::kReport, "report completion",
                          [&](const base::Context&) -> base::Status {
                            if (++attempts < 2)
                              return base::Unexpected(refused);
                            delivered.set_value();
                            return base::Ok();
                          })
                  .has_value());
  delivered.get_future().wait();
  // A second call that stays undelivered: Run is in its back-off when
  // the context ends.
  ASSERT_TRUE(box.Deliver(ctx, "t2", Kind::kReport, "report failure",
                          [&](const base::Context&) -> base::Status {
                            return base::Unexpected(refused);
                          })
                  .has_value());
  second_wait.get_future().wait();
  cancel();
  sender.join();
  EXPECT_EQ(attempts, 2);
  EXPECT_EQ(box.Pending(), 1u);
  ASSERT_FALSE(logs.lines().empty());
  EXPECT_EQ(logs.lines().back(),
            "stopping with 1 report(s) or ledger row(s) unsent; a task whose "
            "report is among them is handled again by the reclaim at the next "
            "start");
}

}  // namespace
}  // namespace kelvo::runner
