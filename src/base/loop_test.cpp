/*
 * Tests loops and loop groups with a ManualTicker, so each pass starts only when the test sends a
 * tick, and with LogCapture reading what the default logger wrote.
 */
#include "base/loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>

#include "base/format.h"
#include "base/log.h"
#include "testsupport/wait.h"

namespace kelvo::base {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Collects the program's log lines for one test.
class LogCapture {
 public:
  // Replaces the default logger's sink while the capture lives; the mutex is needed because loop
  // threads write while the test thread reads text().
  LogCapture() {
    DefaultLogger().SetSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      text_ += line;
    });
  }
  // An empty sink sends lines to standard error again.
  ~LogCapture() { DefaultLogger().SetSink({}); }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

TEST(LoopTest, ErrorsAndThrowsAreLoggedWithThePrefixAndTheLoopGoesOn) {
  LogCapture logs;
  ManualTicker ticks;
  std::atomic<int> passes{0};
  LoopGroup group(ticks.Factory());
  group.Start("reactor tick", std::chrono::seconds(1), std::chrono::seconds(1),
              [&](const Context&) -> Status {
                // The first pass returns a wrapped error, the second throws and later ones
                // succeed; the third pass shows the loop outlived both failures.
                switch (++passes) {
                  case 1:
                    return Unexpected(Errorf("list queued tasks: %w",
                                             Error("disk I/O error")));
                  case 2:
                    throw std::runtime_error("bad cast");
                  default:
                    return Ok();
                }
              });
  // Fire returns only after the pass it started has ended, so the passes run one per call and in
  // order.
  ASSERT_TRUE(ticks.Fire());
  ASSERT_TRUE(ticks.Fire());
  ASSERT_TRUE(ticks.Fire());
  group.Stop();
  EXPECT_EQ(passes.load(), 3);
  EXPECT_THAT(logs.text(),
              HasSubstr("reactor tick: list queued tasks: disk I/O error\n"));
  EXPECT_THAT(logs.text(), HasSubstr("reactor tick: bad cast\n"));
}

TEST(LoopTest, PassesNeverOverlapAndQueuedTicksEachRunOnePass) {
  ManualTicker ticks;
  // most keeps the highest number of passes seen running at once; the compare-exchange loop raises
  // it without losing a concurrent update.
  std::atomic<int> in_flight{0}, most{0}, passes{0};
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  LoopGroup group(ticks.Factory());
  group.Start("t", std::chrono::seconds(1), std::chrono::seconds(1),
              [&](const Context&) {
                int now = ++in_flight;
                int seen = most.load();
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                gate.wait();
                ++passes;
                --in_flight;
                return Ok();
              });
  // The first pass blocks on the gate, so the other two ticks queue while it runs and must still
  // each give one pass.
  ticks.Send();
  ticks.Send();
  ticks.Send();
  release.set_value();
  ASSERT_TRUE(ticks.WaitPasses(3));
  group.Stop();
  EXPECT_EQ(passes.load(), 3);
  EXPECT_EQ(most.load(), 1);
}

TEST(LoopTest, FirstDelayIsApartFromThePeriod) {
  ManualTicker ticks;
  LoopGroup group(ticks.Factory());
  group.Start("self-update", std::chrono::seconds(30), std::chrono::hours(24),
              [](const Context&) { return Ok(); });
  EXPECT_EQ(ticks.first_delay(), std::chrono::seconds(30));
  EXPECT_EQ(ticks.period(), std::chrono::hours(24));
  group.Stop();

  // On the real ticker a first delay of zero runs the first pass at once,
  // although the period is a day.
  std::promise<void> ran;
  // Guards the promise, since its value may be set only once.
  std::atomic<bool> once{false};
  LoopGroup real;
  real.Start("x", Duration(0), std::chrono::hours(24), [&](const Context&) {
    if (!once.exchange(true)) ran.set_value();
    return Ok();
  });
  EXPECT_EQ(ran.get_future().wait_for(testsupport::kArrivalDeadline),
            std::future_status::ready);
  real.Stop();
}

TEST(LoopTest, StopEndsABlockedPassPromptlyAndItsErrorIsNotLogged) {
  LogCapture logs;
  ManualTicker ticks;
  std::promise<void> started;
  LoopGroup group(ticks.Factory());
  group.Start("notify sync", std::chrono::seconds(30), std::chrono::seconds(30),
              [&](const Context& ctx) -> Status {
                started.set_value();
                ctx.SleepFor(std::chrono::hours(1));  // ends with the group
                return Unexpected(*ctx.Err());
              });
  ticks.Send();
  started.get_future().wait();
  group.Stop();  // would hang for an hour if the pass did not see its context
                 // end
  EXPECT_EQ(ticks.passes_ended(), 1u);
  // The pass ended by cancellation still counts as ended because PassEnded follows every pass, and
  // its error is not logged because the loop's context had already ended.
  EXPECT_THAT(logs.text(), Not(HasSubstr("notify sync")));
}

TEST(LoopTest, RunLoopReturnsTheContextError) {
  ManualTicker ticks;
  auto [ctx, cancel] = WithCancel(Context());
  auto source = ticks.Source();
  std::atomic<int> passes{0};
  // The source comes from Source() rather than from a group, and RunLoop runs on its own thread so
  // the test can fire and cancel.
  auto done = std::async(std::launch::async, [&, c = ctx] {
    return RunLoop(
        c, *source,
        [&](const Context&) {
          ++passes;
          return Ok();
        },
        "p");
  });
  ASSERT_TRUE(ticks.Fire());
  // After cancellation the source's Next returns false and RunLoop returns the cancel error.
  cancel();
  Status st = done.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrCanceled));
  EXPECT_EQ(passes.load(), 1);
}

}  // namespace
}  // namespace kelvo::base
