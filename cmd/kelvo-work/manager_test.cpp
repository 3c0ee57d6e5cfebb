/*
 * Tests for workerManager that plug in a FakeRunners factory in place of the real runner builder
 * and capture the program log with LogLines. They check that a second Start never builds a second
 * runner and that a Start after Stop waits for the previous run to leave Run. They also cover a
 * run that ends by itself leaving the manager paused, build errors wrapped as "create runner: …",
 * cancelling the parent context and Wait giving up on a lingering run. The last test uses the real
 * factory with a config that gives it nothing to do.
 */
#include "manager.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/format.h"
#include "test_util.h"

namespace kelvo::work {
namespace {

using testing::FakeRunners;
using testing::LogLines;

// Carries only a coordinator and a name, so the first test can expect both values in the start log
// line and the real factory has nothing to run.
runner::Config Cfg() {
  runner::Config cfg;
  cfg.coordinator = "http://127.0.0.1:1";
  cfg.name = "box";
  return cfg;
}

TEST(WorkerManagerTest, StartWhileRunningBuildsNoSecondRunner) {
  LogLines log;
  FakeRunners runners;
  workerManager m(Cfg(), base::Context(), runners.Factory());
  ASSERT_TRUE(m.Start());
  ASSERT_TRUE(runners.WaitStarted(1));
  // The first run is still inside Run, so this Start returns success without calling the factory
  // again.
  ASSERT_TRUE(m.Start());
  EXPECT_TRUE(m.Running());
  EXPECT_EQ(runners.built(), 1);
  EXPECT_TRUE(log.Has(
      "contributing compute → coordinator=http://127.0.0.1:1 name=box"));

  m.Stop();
  // Running must read false as soon as Stop returns, before the run has unwound.
  EXPECT_FALSE(m.Running());
  ASSERT_TRUE(m.Wait(testsupport::kArrivalDeadline));
  // The fake's Run decrements active on its way out, so zero here shows the joined thread really
  // left Run.
  EXPECT_EQ(runners.active(), 0);
  // A run cancelled by Stop ends with the context's error: not a stop of
  // its own.
  for (const std::string& line : log.lines())
    EXPECT_EQ(line.find("runner stopped"), std::string::npos) << line;
}

TEST(WorkerManagerTest, StopWhilePausedLogs) {
  LogLines log;
  FakeRunners runners;
  workerManager m(Cfg(), base::Context(), runners.Factory());
  // Stop with nothing running still logs its line and never calls the factory.
  m.Stop();
  EXPECT_FALSE(m.Running());
  EXPECT_TRUE(log.Has("stopped contributing compute"));
  EXPECT_EQ(runners.built(), 0);
}

// Stop, then Start while the old run still unwinds: the next runner is
// built only after the old one has left Run, and the old run's end does
// not mark the new one paused.
TEST(WorkerManagerTest, RestartWaitsForTheOldRun) {
  // A cancelled run stays in Run for up to 300 ms after its context ends, so the Start that
  // follows Stop has to block for it.
  FakeRunners runners({.linger = std::chrono::milliseconds(300)});
  workerManager m(Cfg(), base::Context(), runners.Factory());
  ASSERT_TRUE(m.Start());
  ASSERT_TRUE(runners.WaitStarted(1));
  m.Stop();
  ASSERT_TRUE(m.Start());
  ASSERT_TRUE(runners.WaitStarted(2));
  // The factory sets overlapped when it builds while any run is still active, so false shows Start
  // waited for the old run before building.
  EXPECT_FALSE(runners.overlapped());
  EXPECT_EQ(runners.max_active(), 1);
  EXPECT_EQ(runners.active(), 1);
  EXPECT_TRUE(m.Running());
  // A third press while the second run goes on changes nothing.
  ASSERT_TRUE(m.Start());
  EXPECT_EQ(runners.built(), 2);
  // Ends the second run's linger so the manager's destructor, which stops and waits, does not sit
  // out the full 300 ms.
  runners.Release();
}

TEST(WorkerManagerTest, RunEndingByItselfPauses) {
  LogLines log;
  // With end set, Run returns this error at once without waiting on its context.
  FakeRunners runners(
      {.end = base::Error("register worker: 401 unauthorized")});
  workerManager m(Cfg(), base::Context(), runners.Factory());
  ASSERT_TRUE(m.Start());
  ASSERT_TRUE(m.Wait(testsupport::kArrivalDeadline));
  EXPECT_FALSE(m.Running());
  // The manager logs an end of its own that no Stop caused, prefixed "runner stopped: ".
  EXPECT_TRUE(log.Has("runner stopped: register worker: 401 unauthorized"));
  // Pressing Start again builds a fresh runner.
  ASSERT_TRUE(m.Start());
  // Two builds show that a Start after a self-ended run calls the factory anew rather than reusing
  // the old runner.
  EXPECT_EQ(runners.built(), 2);
}

TEST(WorkerManagerTest, BuildFailureIsWrapped) {
  const base::Error cause(
      "runner has no endpoints and no render target: nothing to do");
  // The factory fails before any run exists, so Running must stay false.
  FakeRunners runners({.build_error = cause});
  workerManager m(Cfg(), base::Context(), runners.Factory());
  auto st = m.Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "create runner: runner has no endpoints and no render target: "
            "nothing to do");
  // base::Is checks that the cause is wrapped as an error, not just copied into the text.
  EXPECT_TRUE(base::Is(st.error(), cause));
  EXPECT_FALSE(m.Running());
}

TEST(WorkerManagerTest, ParentCancelEndsTheRun) {
  // Cancelling the parent must end the manager's child context and with it the run.
  auto [parent, cancel] = base::WithCancel(base::Context());
  FakeRunners runners;
  workerManager m(Cfg(), parent, runners.Factory());
  ASSERT_TRUE(m.Start());
  ASSERT_TRUE(runners.WaitStarted(1));
  cancel();
  ASSERT_TRUE(m.Wait(testsupport::kArrivalDeadline));
  EXPECT_FALSE(m.Running());
}

TEST(WorkerManagerTest, WaitGivesUpOnALingeringRun) {
  FakeRunners runners({.linger = std::chrono::hours(1)});
  workerManager m(Cfg(), base::Context(), runners.Factory());
  ASSERT_TRUE(m.Start());
  ASSERT_TRUE(runners.WaitStarted(1));
  m.Stop();
  // A zero timeout against an hour-long linger returns false and leaves the thread running; after
  // Release the second Wait can join it.
  EXPECT_FALSE(m.Wait(std::chrono::milliseconds(0)));
  runners.Release();
  EXPECT_TRUE(m.Wait(testsupport::kArrivalDeadline));
}

// No factory argument means RealRunnerFactory; Cfg lists no endpoints and no render target, so the
// real builder refuses it.
TEST(WorkerManagerTest, RealFactoryRefusesAConfigWithNothingToDo) {
  workerManager m(Cfg(), base::Context());
  auto st = m.Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "create runner: runner has no endpoints and no render target: "
            "nothing to do");
}

}  // namespace
}  // namespace kelvo::work
