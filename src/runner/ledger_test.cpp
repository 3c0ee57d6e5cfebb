/*
 * Tests the shared runner services against a fake coordinator, a fake Ollama server and the
 * harness's manual ticker. Ledger cases check endpoint resolution, cost arithmetic and local
 * flags. Diagnostic cases check the template fields and scrubbing. Watcher cases drive the ticker
 * by hand and count the coordinator's cancel requests, to prove exactly when checks happen, when
 * on_cancel fires and that Close or the destructor stops polling. WatchBench builds one runner and
 * one task for each watcher test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "fakes/fake_coordinator.h"
#include "fakes/fake_ollama.h"
#include "llm/llm.h"
#include "runner/harness_for_test.h"
#include "runner/runner.h"
#include "testsupport/wait.h"

namespace kelvo::runner {
namespace {

using testing::Count;
using testing::Harness;
using testing::LogCount;

TEST(LedgerTest, Booking) {
  struct Case {
    const char* name;
    bool endpoints;        // the runner has its two endpoints
    const char* endpoint;  // "base", "second", "unknown" or ""
    int64_t in, out;
    double ref_in, ref_out;
    double want_cost, want_fe;
    std::optional<bool> want_local;
    const char* want_endpoint;  // "base", "second" or "unknown"
  };
  // Worked costs follow base prices 1 and 2 and second prices 3 and 15. For example, "empty id"
  // books 10×1/1e6 + 10×2/1e6 = 0.00003, and "no endpoint" leaves every price at zero.
  const Case cases[] = {
      {"priced endpoint", true, "second", 2000, 500, 3, 15, 0.0135, 0.00864,
       false, "second"},
      {"input only", true, "base", 1000000, 0, 3, 15, 1, 0.57, true, "base"},
      {"unregistered", true, "unknown", 1000000, 1000000, 0, 0, 1 + 2, 0,
       std::nullopt, "unknown"},
      {"empty id books the base", true, "", 10, 10, 0, 0, 0.00003, 0, true,
       "base"},
      {"no endpoint", false, "unknown", 5000, 5000, 0, 0, 0, 0, std::nullopt,
       "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    Config cfg = h.BaseConfig();
    cfg.frontier_ref_in_per_mtok = c.ref_in;
    cfg.frontier_ref_out_per_mtok = c.ref_out;
    if (c.endpoints) {
      cfg.endpoints[0].cost_in_per_mtok = 1;
      cfg.endpoints[0].cost_out_per_mtok = 2;
      cfg.endpoints[0].local = true;
      cfg.endpoints.push_back(h.Endpoint("anthropic", 80));
      cfg.endpoints[1].model = "big";
      cfg.endpoints[1].cost_in_per_mtok = 3;
      cfg.endpoints[1].cost_out_per_mtok = 15;
    } else {
      cfg.endpoints.clear();
      cfg.render = RenderConfig{};
    }
    h.cancel_after_sleeps = 1;
    auto r = NewRunner(cfg, h.Options());
    ASSERT_TRUE(r.has_value());
    // Run is what registers the endpoints, so endpointIDs and ledgerTokens are only meaningful
    // after it.
    ASSERT_FALSE(h.Run(**r).has_value());  // registers the endpoints
    auto ids = (*r)->endpointIDs();
    // "" maps to the empty id. The "empty id" case then expects ids[0], which shows the runner's
    // own endpoint_id_ is the first registered one.
    auto name_to_id = [&](std::string_view n) -> std::string {
      if (n == "base") return ids.at(0);
      if (n == "second") return ids.at(1);
      if (n == "unknown") return "ep-never-registered";
      return "";
    };
    (*r)->ledgerTokens(base::Context(), "task-1", name_to_id(c.endpoint), c.in,
                       c.out, "execute");
    auto ledger = h.coord.Ledger();
    ASSERT_EQ(ledger.size(), 1u);
    const auto& e = ledger[0];
    EXPECT_EQ(e.task_id, "task-1");
    EXPECT_EQ(e.endpoint_id, name_to_id(c.want_endpoint));
    EXPECT_EQ(e.stage, "execute");
    EXPECT_EQ(e.tokens_in, c.in);
    EXPECT_EQ(e.tokens_out, c.out);
    EXPECT_NEAR(e.cost, c.want_cost, 1e-12);
    EXPECT_NEAR(e.frontier_equiv_cost, c.want_fe, 1e-12);
    EXPECT_EQ(e.local, c.want_local);
    // bookLedger never sets the model, so it stays empty.
    EXPECT_EQ(e.model, "");
  }
}

// Each fake endpoint fails once. Each failure must produce exactly one log line, and neither call
// fails.
TEST(LedgerTest, FailureIsLogged) {
  Harness h;
  h.coord.FailNext(fakes::FakeCoordinator::kLedger,
                   {.status = 500, .body = "no"});
  h.coord.FailNext(fakes::FakeCoordinator::kDiag,
                   {.status = 500, .body = "no"});
  auto r = NewRunner(h.BaseConfig(), h.Options());
  ASSERT_TRUE(r.has_value());
  (*r)->ledgerTokens(base::Context(), "t9", "x", 1, 1, "draft");
  (*r)->appendDiag(base::Context(), record::DiagEntry{});
  EXPECT_EQ(LogCount(h.logs, "ledger for t9: "), 1);
  EXPECT_EQ(LogCount(h.logs, "append diag: "), 1);
}

TEST(DiagTest, Templates) {
  Harness h;
  Config cfg = h.BaseConfig();
  cfg.name = "box-7";
  auto r = NewRunner(cfg, h.Options());
  ASSERT_TRUE(r.has_value());
  record::Task t;
  t.id = "t1";
  t.type = "execute";
  t.project = "proj";
  // The assertion proves scrubbing changes this text, so an unscrubbed detail would fail the
  // comparison below.
  const std::string messy = "a \n\t b" + std::string(400, 'x');
  const std::string scrubbed = record::ScrubDetail(messy);
  ASSERT_NE(scrubbed, messy);
  base::Context ctx;
  (*r)->emitDiagOK(ctx, t, "m", 11, 1, 2, "execute");
  (*r)->emitDiagFail(ctx, t, "m", 12, "executor", messy);
  (*r)->emitReviewOK(ctx, t, "m", 13, 3, 4);
  (*r)->emitReviewFail(ctx, t, "m", 14, "git", scrubbed);
  auto got = h.coord.Diag();
  ASSERT_EQ(got.size(), 4u);
  struct Want {
    const char *event, *level, *stage, *err_class;
    int64_t dur, in, out;
    bool detail;
  };
  const Want want[] = {
      {"execute_ok", "info", "execute", "", 11, 1, 2, false},
      {"execute_fail", "error", "execute", "executor", 12, 0, 0, true},
      {"review_ok", "info", "review", "", 13, 3, 4, false},
      {"review_fail", "error", "review", "git", 14, 0, 0, true},
  };
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(want[i].event);
    const auto& e = got[i];
    EXPECT_EQ(e.event, want[i].event);
    EXPECT_EQ(e.level, want[i].level);
    EXPECT_EQ(e.stage, want[i].stage);
    EXPECT_EQ(e.err_class, want[i].err_class);
    EXPECT_EQ(e.dur_ms, want[i].dur);
    EXPECT_EQ(e.tokens_in, want[i].in);
    EXPECT_EQ(e.tokens_out, want[i].out);
    // Only the fail events carry a detail; OK events leave it empty.
    EXPECT_EQ(e.detail, want[i].detail ? scrubbed : "");
    EXPECT_EQ(e.model, "m");
    EXPECT_EQ(e.task_id, "t1");
    EXPECT_EQ(e.task_type, "execute");
    EXPECT_EQ(e.project, "proj");
    EXPECT_EQ(e.worker, "box-7");
    EXPECT_EQ(e.component, "");
  }
}

struct WatchBench {
  Harness h;
  std::unique_ptr<Runner> r;
  std::string id;
  std::atomic<int> fired{0};

  explicit WatchBench(bool cancelled_at_start = false) {
    auto made = NewRunner(h.BaseConfig(), h.Options());
    EXPECT_TRUE(made.has_value());
    r = std::move(*made);
    id = h.coord.AddTask({.brief = "b", .type = "review"});
    if (cancelled_at_start) h.coord.SetCancelled(id, true);
  }
  // Counts the cancel-status requests the fake coordinator has received for this task.
  int Checks() const {
    return Count(h.coord, "GET", "/tasks/" + id + "/cancelled");
  }
  std::unique_ptr<cancelWatcher> Watch(base::Duration period,
                                       std::function<void()> extra = {}) {
    return r->watchCancel(base::Context(), id, period, [this, extra] {
      ++fired;
      if (extra) extra();
    });
  }
};

// The synchronous first check sees the cancel, so no thread exists. Later ticks add no requests
// and no further on_cancel calls.
TEST(WatchCancelTest, AlreadyCancelled) {
  WatchBench b(true);
  auto w = b.Watch(std::chrono::seconds(5));
  EXPECT_EQ(b.fired, 1);  // before watchCancel returned
  EXPECT_TRUE(w->wasCancelled());
  EXPECT_EQ(b.Checks(), 1);
  w->Close();
  w->Close();  // idempotent
  b.h.ticker.Send();
  EXPECT_EQ(b.Checks(), 1);
  EXPECT_EQ(b.fired, 1);
}

// Period zero falls back to the default interval of 2 seconds. The checks total 4: the initial one
// plus three ticks. on_cancel cancels hctx, which ends the held Complete call with ErrCanceled.
TEST(WatchCancelTest, CancelledAtThirdTickEndsHeldModelCall) {
  WatchBench b;
  fakes::FakeOllama ollama({{.name = "m"}});
  ollama.controls().Hold("/api/generate");
  auto p = llm::New("ollama", ollama.URL(), "m", "", 0, 0);
  ASSERT_TRUE(p.has_value());
  auto [hctx, hcancel] = base::WithCancel(base::Context());
  base::Result<llm::Completion> got;
  std::thread call([&, c = hctx] { got = (*p)->Complete(c, "hi"); });
  auto w = b.r->watchCancel(hctx, b.id, base::Duration(0), [&b, &hcancel] {
    ++b.fired;
    hcancel();
  });
  EXPECT_EQ(b.h.ticker.period(), std::chrono::seconds(2));  // non-positive
  ASSERT_TRUE(b.h.ticker.Fire());
  ASSERT_TRUE(b.h.ticker.Fire());
  EXPECT_EQ(b.fired, 0);
  b.h.coord.SetCancelled(b.id, true);
  ASSERT_TRUE(b.h.ticker.Fire());
  EXPECT_EQ(b.fired, 1);
  EXPECT_TRUE(w->wasCancelled());
  call.join();  // the held call ends with the handler's context
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled)) << got.error().text();
  EXPECT_EQ(b.Checks(), 4);
  w->Close();
  ollama.controls().Shutdown();
}

// The count of -1 keeps every check failing. Three log lines are expected: the initial check plus
// two ticks. No failure is treated as a cancel.
TEST(WatchCancelTest, FailingChecksAreLoggedAndWorkGoesOn) {
  WatchBench b;
  b.h.coord.FailNext(fakes::FakeCoordinator::kCancelled,
                     {.status = 502, .body = "gateway"}, -1);
  auto w = b.Watch(std::chrono::seconds(2));
  ASSERT_TRUE(b.h.ticker.Fire());
  ASSERT_TRUE(b.h.ticker.Fire());
  EXPECT_EQ(LogCount(b.h.logs, "task " + b.id +
                                   ": cancel check failed, continuing as NOT "
                                   "cancelled: "),
            3);
  EXPECT_FALSE(w->wasCancelled());
  EXPECT_EQ(b.fired, 0);
  w->Close();
  // No request after Close, whatever the ticker does.
  const int checks = b.Checks();
  b.h.ticker.Send();
  b.h.coord.SetCancelled(b.id, true);
  EXPECT_EQ(b.Checks(), checks);
  EXPECT_EQ(b.fired, 0);
}

// The failure is queued after Watch, so the initial check succeeds. The tick's request, number 2,
// is then held for an hour. Close must abort it through the watcher context, and the delayed
// "cancelled" reply never fires on_cancel.
TEST(WatchCancelTest, CloseDuringHeldCheckReturnsPromptly) {
  WatchBench b;
  auto w = b.Watch(std::chrono::seconds(2));
  b.h.coord.FailNext(fakes::FakeCoordinator::kCancelled,
                     {.status = 200,
                      .body = R"({"cancelled":true})",
                      .delay = std::chrono::hours(1)});
  b.h.ticker.Send();
  ASSERT_TRUE(b.h.coord.WaitForRequests(2));
  const auto start = std::chrono::steady_clock::now();
  w->Close();
  // A guard against a hang, far below the held reply's delay.
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            testsupport::kArrivalDeadline);
  EXPECT_FALSE(w->wasCancelled());
  EXPECT_EQ(b.fired, 0);
}

// Leaving scope must stop the tick loop. Two checks are expected: the initial one and one tick.
TEST(WatchCancelTest, DestructorCloses) {
  WatchBench b;
  {
    auto w = b.Watch(std::chrono::seconds(2));
    ASSERT_TRUE(b.h.ticker.Fire());
  }
  EXPECT_EQ(b.h.ticker.loops_stopped(), 1);
  EXPECT_EQ(b.Checks(), 2);
}

}  // namespace
}  // namespace kelvo::runner
