/*
 * Tests session task handling through a Runner built on the test Harness, with a ScriptedTransport
 * whose Ack answers through a function each test sets. SessionBench wires that transport into the
 * runner's session config and adds a task of type session with a fixed brief. The tests check the
 * task's status and result_ref, the recorded deliveries, the log line and the empty ledger and
 * diagnostics. Further tests cover the default ack deadline, a failed delivery, Acks that answer
 * too late or give up, and a runner with no session block.
 */
#include "runner/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "runner/harness_for_test.h"
#include "testsupport/wait.h"

namespace kelvo::runner {
namespace {

using ::testing::ElementsAre;
using testing::Harness;
using testing::LogCount;

// A transport made in code: Ack answers through a function of the test.
class ScriptedTransport : public SessionTransport {
 public:
  // When unset, Ack returns a default-constructed SessionAck.
  std::function<SessionAck(const base::Context&, std::string_view,
                           base::Duration)>
      ack;
  base::Status deliver = base::Ok();
  // Atomic because Ack runs on the handler's detached thread while the test reads the count.
  std::atomic<int> acks{0};
  // Each delivery is recorded as "id:brief".
  std::vector<std::string> delivered;

  SessionAck Ack(const base::Context& ctx, std::string_view task_id,
                 base::Duration timeout) override {
    ++acks;
    return ack ? ack(ctx, task_id, timeout) : SessionAck{};
  }
  base::Status CreateSession(const base::Context&) override {
    return base::Ok();
  }
  base::Status Deliver(const base::Context&, std::string_view task_id,
                       std::string_view brief) override {
    delivered.push_back(std::string(task_id) + ":" + std::string(brief));
    // Tests set this status to make delivery fail.
    return deliver;
  }
};

struct SessionBench {
  Harness h;
  std::shared_ptr<ScriptedTransport> transport =
      std::make_shared<ScriptedTransport>();
  std::unique_ptr<Runner> runner;

  // The default ack_timeout is zero, so the handler uses kDefaultAckTimeout.
  explicit SessionBench(base::Duration ack_timeout = {}) {
    Config cfg = h.BaseConfig();
    cfg.session =
        SessionConfig{.transport = transport, .ack_timeout = ack_timeout};
    auto r = NewRunner(cfg, h.Options());
    EXPECT_TRUE(r.has_value());
    // A failed NewRunner is recorded by EXPECT_TRUE and leaves runner null.
    if (r) runner = std::move(*r);
  }

  // Handles a session task through the runner's routing.
  std::string Handle() {
    record::Task t;
    t.type = "session";
    t.brief = "look at the board";
    std::string id = h.coord.AddTask(t);
    // The task is read back from the coordinator, so handle gets the stored record with its
    // assigned id.
    runner->handle(base::Context(), *h.coord.GetTask(id));
    return id;
  }

  record::Task Get(const std::string& id) { return *h.coord.GetTask(id); }
};

TEST(SessionTest, AnswersDecideTheOutcome) {
  struct Case {
    const char* name;
    std::function<SessionAck(std::string_view id)> answer;
    std::string status;
    // Replaced by the task id before comparing.
    std::string want;  // "%s" stands for the task id
  };
  const Case cases[] = {
      {"right id",
       [](std::string_view id) {
         return SessionAck{std::string(id), true};
       },
       "done", "delivered to session and acknowledged"},
      {"another id",
       [](std::string_view) {
         // The quote in this id checks that %q quotes and escapes it in the failure message.
         return SessionAck{"x\"y", true};
       },
       "failed", R"(session acknowledged wrong task "x\"y" instead of %s)"},
      {"not ok",
       [](std::string_view id) {
         return SessionAck{std::string(id), false};
       },
       "failed", "session delivery unacknowledged after 10s for task %s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionBench b;
    b.transport->ack = [&](const base::Context&, std::string_view id,
                           base::Duration) { return c.answer(id); };
    std::string id = b.Handle();
    auto t = b.Get(id);
    EXPECT_EQ(t.status, c.status);
    std::string want = c.want;
    if (auto pos = want.find("%s"); pos != std::string::npos) {
      want.replace(pos, 2, id);
    }
    EXPECT_EQ(t.result_ref, want);
    EXPECT_THAT(b.transport->delivered, ElementsAre(id + ":look at the board"));
    EXPECT_EQ(LogCount(b.h.logs, "delivering session task " + id +
                                     " (session) via transport"),
              1);
    // No tokens, no diagnostics.
    EXPECT_TRUE(b.h.coord.Ledger().empty());
    EXPECT_TRUE(b.h.coord.Diag().empty());
  }
}

TEST(SessionTest, DefaultAckDeadlineIsTenSeconds) {
  SessionBench b;
  // Captured inside Ack, where the context carries the deadline from the handler's WithTimeout.
  std::optional<base::SteadyTime> deadline;
  base::Duration passed{};
  base::SteadyTime before = std::chrono::steady_clock::now();
  b.transport->ack = [&](const base::Context& ctx, std::string_view id,
                         base::Duration timeout) {
    deadline = ctx.Deadline();
    passed = timeout;
    return SessionAck{std::string(id), true};
  };
  std::string id = b.Handle();
  EXPECT_EQ(b.Get(id).status, "done");
  ASSERT_TRUE(deadline.has_value());
  EXPECT_EQ(passed, std::chrono::seconds(10));
  // The deadline was set after before and before now, so it lies between before+10s and now+10s.
  EXPECT_GE(*deadline, before + std::chrono::seconds(10));
  EXPECT_LE(*deadline,
            std::chrono::steady_clock::now() + std::chrono::seconds(10));
}

TEST(SessionTest, DeliverErrorFailsWithoutAck) {
  SessionBench b;
  // Delivery fails, so the handler returns before starting the Ack thread and acks stays 0.
  b.transport->deliver = base::Fail("seat is offline");
  std::string id = b.Handle();
  EXPECT_EQ(b.Get(id).result_ref,
            "deliver session task " + id + ": seat is offline");
  EXPECT_EQ(b.transport->acks.load(), 0);
}

// An Ack that never answers in time: the task fails with the time-out
// reason, the Ack's context ends, and the Ack answering long after the
// handler gave up touches nothing freed (the runner is gone by then).
TEST(SessionTest, AckNeverAnsweringTimesOut) {
  // Lets the test hold the Ack's answer until the bench and runner are destroyed.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Reports whether the Ack's context had ended when the Ack finally ran on.
  std::promise<bool> ctx_ended;
  std::promise<void> returned;
  // Kept outside the scope so the test can read acks after the bench is gone.
  std::shared_ptr<ScriptedTransport> transport;
  std::string id;
  {
    // A 5ms ack_timeout lets the handler's wait expire while Ack is still blocked on released.
    SessionBench b(std::chrono::milliseconds(5));
    transport = b.transport;
    b.transport->ack = [&](const base::Context& ctx, std::string_view task_id,
                           base::Duration) {
      // Hold the answer until the test lets it go.
      released.wait();
      // By now the handler has returned and called end_ack, so Done() is expected to be true.
      ctx_ended.set_value(ctx.Done());
      return SessionAck{std::string(task_id), true};
    };
    id = b.Handle();
    EXPECT_EQ(b.Get(id).status, "failed");
    EXPECT_EQ(b.Get(id).result_ref,
              "session ack timed out after 5ms for task " + id);
  }
  // The runner and its bench are gone; the Ack still runs.
  auto ended = ctx_ended.get_future();
  // Released only after the bench scope closed, so the Ack finishes with the runner already
  // destroyed.
  release.set_value();
  ASSERT_EQ(ended.wait_for(testsupport::kArrivalDeadline),
            std::future_status::ready);
  EXPECT_TRUE(ended.get());
  // Exactly one Ack call was made, and it has finished.
  EXPECT_EQ(transport->acks.load(), 1);
}

TEST(SessionTest, AckGivingUpAtItsDeadlineReadsAsTimeOut) {
  SessionBench b(std::chrono::milliseconds(5));
  b.transport->ack = [](const base::Context& ctx, std::string_view,
                        base::Duration) {
    // Blocks until the context ends at its 5ms deadline, then returns an empty answer; whether the
    // handler's wait expires first or reads this answer with the deadline passed, the result is
    // the time-out message.
    ctx.WaitUntil(std::chrono::steady_clock::now() + std::chrono::hours(1));
    return SessionAck{};
  };
  std::string id = b.Handle();
  EXPECT_EQ(b.Get(id).result_ref,
            "session ack timed out after 5ms for task " + id);
}

TEST(SessionTest, NoSessionBlock) {
  Harness h;
  auto r = NewRunner(h.BaseConfig(), h.Options());
  ASSERT_TRUE(r.has_value());
  record::Task t;
  t.type = "session";
  std::string id = h.coord.AddTask(t);
  // Called directly because this config has no session block.
  handleSession(base::Context(), **r, *h.coord.GetTask(id));
  EXPECT_EQ(h.coord.GetTask(id)->result_ref,
            "session task " + id + " reached handleSession with nil config");
}

}  // namespace
}  // namespace kelvo::runner
