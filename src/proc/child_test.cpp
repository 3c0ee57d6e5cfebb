/*
 * Runs real programs through Child. The cases cover an exit code with both output streams landing
 * in the log, and a still-running process that a signal then ends. They also cover a start that
 * fails and a Child dropped while its process still runs. Each test makes its own log file and
 * removes it at the end.
 */
#include "proc/child.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "base/files.h"
#include "proc/proc.h"
#include "testsupport/wait.h"

namespace kelvo::proc {
namespace {

using namespace std::chrono_literals;

std::string TempLog() {
  // mkstemp fills in the X's and creates the file, which Start then appends to.
  std::string tmpl = "/tmp/kelvo-child-XXXXXX";
  int fd = mkstemp(tmpl.data());
  EXPECT_GE(fd, 0);
  close(fd);
  return tmpl;
}

TEST(ChildTest, ExitCodeAndOutputGoToTheLog) {
  const std::string log = TempLog();
  auto child = Child::Start(
      {.argv = {"/bin/sh", "-c", "echo out; echo err >&2; exit 3"},
       .env = {"PATH=/usr/bin:/bin"}},
      log);
  ASSERT_TRUE(child) << child.error().text();
  auto end = child->Wait(testsupport::kArrivalDeadline);
  ASSERT_TRUE(end) << end.error().text();
  ASSERT_TRUE(end->has_value());
  EXPECT_EQ((*end)->exit_code, 3);
  EXPECT_EQ((*end)->signal, 0);
  auto text = base::ReadFile(log);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "out\nerr\n");
  EXPECT_FALSE(child->Signal(SIGTERM)) << "reaped: nothing to signal";
  unlink(log.c_str());
}

TEST(ChildTest, StillRunningThenEndedBySignal) {
  const std::string log = TempLog();
  auto child = Child::Start({.argv = {"/bin/sleep", "30"}}, log);
  ASSERT_TRUE(child) << child.error().text();
  // A zero timeout checks once without blocking; a running sleep yields an empty result.
  auto running = child->Wait(0s);
  ASSERT_TRUE(running);
  EXPECT_FALSE(running->has_value());
  ASSERT_TRUE(child->Signal(SIGTERM));
  auto end = child->Wait(testsupport::kArrivalDeadline);
  ASSERT_TRUE(end && end->has_value());
  EXPECT_EQ((*end)->exit_code, -1);
  EXPECT_EQ((*end)->signal, SIGTERM);
  unlink(log.c_str());
}

TEST(ChildTest, NotStartedAndKilledWhenDropped) {
  const std::string log = TempLog();
  // The path holds a slash, so no PATH search happens and the failure comes from the spawn itself.
  auto missing = Child::Start({.argv = {"/nonexistent/program"}}, log);
  EXPECT_FALSE(missing);
  pid_t pid;
  {
    auto child = Child::Start({.argv = {"/bin/sleep", "30"}}, log);
    ASSERT_TRUE(child);
    pid = child->pid();
  }
  // Reaped by the destructor: the pid is gone.
  EXPECT_NE(kill(pid, 0), 0);
  unlink(log.c_str());
}

}  // namespace
}  // namespace kelvo::proc
