/*
 * Checks StopOnSignals in death tests, each run in a child process of its own, because the blocked
 * signal set and the waiting thread belong to the whole process. The first SIGINT or SIGTERM must
 * cancel the returned context with the text "context canceled", and a second signal must end the
 * process by that signal. StopsOn reports through its exit code: 0 for success, 1 when the context
 * did not end as expected, 2 when it was done before any signal was sent.
 */
#include "proc/signals.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "testsupport/wait.h"

namespace kelvo::proc {
namespace {

using namespace std::chrono_literals;

// Each case runs in a fresh child process (a death test), since the signal
// set and the waiting thread are process-wide.
void StopsOn(int sig) {
  base::Context stop = StopOnSignals();
  if (stop.Done()) std::_Exit(2);
  kill(getpid(), sig);
  bool ended = stop.WaitUntil(std::chrono::steady_clock::now() +
                              testsupport::kArrivalDeadline);
  std::_Exit(ended && stop.Err()->text() == "context canceled" ? 0 : 1);
}

TEST(StopOnSignalsDeathTest, FirstSignalEndsContext) {
  // The threadsafe style re-executes the test binary for each death test, so the child calls
  // StopOnSignals before any other thread of its own starts.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(StopsOn(SIGTERM), testing::ExitedWithCode(0), "");
  EXPECT_EXIT(StopsOn(SIGINT), testing::ExitedWithCode(0), "");
}

TEST(StopOnSignalsDeathTest, SecondSignalEndsProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The process must die of SIGTERM; reaching _Exit(0) would mean the second signal was taken
  // without ending the program.
  EXPECT_EXIT(
      {
        base::Context stop = StopOnSignals();
        kill(getpid(), SIGINT);
        stop.WaitUntil(std::chrono::steady_clock::now() +
                       testsupport::kArrivalDeadline);
        kill(getpid(), SIGTERM);
        base::Context().SleepFor(testsupport::kArrivalDeadline);
        std::_Exit(0);
      },
      testing::KilledBySignal(SIGTERM), "");
}

}  // namespace
}  // namespace kelvo::proc
