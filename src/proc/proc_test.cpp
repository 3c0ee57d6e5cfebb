/*
 * Exercises proc::Run end to end by spawning real shell scripts and checking exit codes, signals,
 * captured output, output caps, standard input, environment, working directory, the state a child
 * inherits, and group kills. Most cases go through Sh, which gives the child kEnv as its whole
 * environment, so PATH is the only variable a script sees. Timing cases compare how long Run took
 * with kArrivalDeadline and the configured wait delay. Background pids that a script reports are
 * checked with Gone through /proc and are killed if still present, so no sleep outlives the test.
 */
#include "proc/proc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "testsupport/wait.h"

namespace kelvo::proc {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// This is the only variable Sh passes. It is enough for sh to find echo, cat, head, tr, sleep and
// the other tools the scripts call, and nothing from the test process's own environment reaches
// the child.
const std::vector<std::string> kEnv = {"PATH=/usr/bin:/bin"};

// Sets only argv, env and dir. Every other field keeps its default, so max_output is 1 << 20,
// wait_delay is five seconds and standard error joins the output.
Command Cmd(std::vector<std::string> argv, std::vector<std::string> env = {},
            std::string dir = "") {
  Command cmd;
  cmd.argv = std::move(argv);
  cmd.env = std::move(env);
  cmd.dir = std::move(dir);
  return cmd;
}

// An absolute /bin/sh needs no PATH lookup, and the whole script is the single argument after -c.
Command Sh(const std::string& script) {
  return Cmd({"/bin/sh", "-c", script}, kEnv);
}

// mkdtemp replaces the six X characters in place, which is why it gets the writable tmpl.data().
// The destructor removes the directory with everything a test wrote into it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl =
        (fs::temp_directory_path() / "proc_test.XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// True once the process is gone or only a zombie is left of it.
bool Gone(pid_t pid) {
  // A missing stat file means no process holds that pid any more.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // The command name in parentheses may itself contain ')', so the last one is taken. The state
  // letter sits two characters after it: in "42 (sleep) Z 1" the ')' is at index 9 and index 11
  // holds 'Z'.
  auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 &&
         line[close + 2] == 'Z';
}

using testsupport::Eventually;
using testsupport::kArrivalDeadline;

// Every script runs with default fields, so standard error joins the output; the first case shows
// the two streams interleaved in the order they were written.
TEST(RunTest, ExitCodesAndOutput) {
  struct Case {
    const char* script;
    int exit_code, signal;
    const char* output;
    const char* exit_error;  // nullptr: none
  };
  // A script that kills its own shell through $$ yields exit_code -1 with the signal recorded, and
  // ExitError then names the signal instead of an exit status.
  const Case cases[] = {
      {"echo out; echo err >&2; echo again", 0, 0, "out\nerr\nagain\n",
       nullptr},
      {"printf partial; exit 3", 3, 0, "partial", "exit status 3"},
      {"kill -TERM $$", -1, SIGTERM, "", "signal: terminated"},
      {"kill -KILL $$", -1, SIGKILL, "", "signal: killed"},
      // Standard input is /dev/null, not the caller's.
      {"cat; readlink /proc/self/fd/0", 0, 0, "/dev/null\n", nullptr},
  };
  for (const auto& c : cases) {
    auto out = proc::Run(base::Context(), Sh(c.script));
    ASSERT_TRUE(out.has_value()) << c.script << ": " << out.error().text();
    EXPECT_EQ(out->exit_code, c.exit_code) << c.script;
    EXPECT_EQ(out->signal, c.signal) << c.script;
    EXPECT_EQ(out->output, c.output) << c.script;
    EXPECT_FALSE(out->killed) << c.script;
    // ExitError gives nullopt for exit 0, so an empty text here stands for no error at all.
    auto err = ExitError(*out);
    EXPECT_EQ(err ? err->text() : "", c.exit_error ? c.exit_error : "")
        << c.script;
  }
}

// The empty string and nullopt differ: the first hands cat an empty input, the second gives it
// /dev/null. Both reach end of input at once, so cat prints nothing either way.
TEST(RunTest, StandardInputText) {
  struct Case {
    const char* script;
    std::optional<std::string> input;
    const char* output;
  };
  const std::string big(200000, 'y');  // more than a pipe buffer holds
  const Case cases[] = {
      {"cat", std::string("line one\nline two"), "line one\nline two"},
      {"cat", std::string(), ""},
      {"wc -c", big, "200000\n"},
      // A child that never reads a large input still ends normally.
      {"echo done", big, "done\n"},
      {"cat; echo end", std::nullopt, "end\n"},
  };
  for (const auto& c : cases) {
    Command cmd = Sh(c.script);
    cmd.stdin_text = c.input;
    auto out = proc::Run(base::Context(), cmd);
    ASSERT_TRUE(out.has_value()) << c.script << ": " << out.error().text();
    EXPECT_EQ(out->exit_code, 0) << c.script;
    EXPECT_EQ(out->output, c.output) << c.script;
  }
}

// With separate_stderr each stream lands in its own field, and lines keep their order within each
// stream.
TEST(RunTest, SeparateStandardError) {
  Command cmd = Sh("echo out; echo err >&2; echo out2; printf e2 >&2; exit 4");
  cmd.separate_stderr = true;
  auto out = proc::Run(base::Context(), cmd);
  ASSERT_TRUE(out.has_value()) << out.error().text();
  EXPECT_EQ(out->exit_code, 4);
  EXPECT_EQ(out->output, "out\nout2\n");
  EXPECT_EQ(out->error_output, "err\ne2");

  // Each stream has its own cap.
  cmd = Sh("head -c 5000 /dev/zero; head -c 7000 /dev/zero >&2; echo x >&2");
  // This script writes 5000 bytes to standard output and 7002 to standard error under a 6000-byte
  // cap. Only standard error is cut: 6000 bytes are kept and error_truncated is set, while the
  // output stays whole.
  cmd.separate_stderr = true;
  cmd.max_output = 6000;
  out = proc::Run(base::Context(), cmd);
  ASSERT_TRUE(out.has_value()) << out.error().text();
  EXPECT_EQ(out->output.size(), 5000u);
  EXPECT_FALSE(out->truncated);
  EXPECT_EQ(out->error_output.size(), 6000u);
  EXPECT_TRUE(out->error_truncated);

  // Without the mode the default stays: one joined stream.
  out = proc::Run(base::Context(), Sh("echo a >&2; echo b"));
  // Without separate_stderr, "a" written to standard error comes first in the joined output, and
  // error_output stays empty.
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->output, "a\nb\n");
  EXPECT_EQ(out->error_output, "");

  // Discarded: the output alone, and the child may still write to 2.
  cmd = Sh("echo a >&2; echo b; ls -l /proc/self/fd/2 | grep -c /dev/null");
  // ls -l shows where descriptor 2 points, and grep -c prints 1 when that target is /dev/null.
  // This proves standard error is open on /dev/null rather than closed, while "a" is dropped.
  cmd.discard_stderr = true;
  out = proc::Run(base::Context(), cmd);
  ASSERT_TRUE(out.has_value()) << out.error().text();
  EXPECT_EQ(out->exit_code, 0);
  EXPECT_EQ(out->output, "b\n1\n");
  EXPECT_EQ(out->error_output, "");
}

// The 100 ms timeout fires while the shell has been replaced by sleep through exec. The kill must
// leave both separately captured streams intact and report SIGKILL; stdin_text is set even though
// sleep never reads it.
TEST(RunTest, DeadlineKillsWithSeparateStreams) {
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 100ms);
  Command cmd = Sh("echo started; echo warn >&2; exec sleep 1000");
  cmd.separate_stderr = true;
  cmd.stdin_text = "ignored";
  auto out = proc::Run(ctx, cmd);
  ASSERT_TRUE(out.has_value()) << out.error().text();
  EXPECT_TRUE(out->killed);
  EXPECT_EQ(out->signal, SIGKILL);
  EXPECT_EQ(out->output, "started\n");
  EXPECT_EQ(out->error_output, "warn\n");
}

// A variable is set in the test process, and env must print exactly the given entries, one per
// line in order, and nothing for an empty list. Only Environ() lets the test's own variable
// through.
TEST(RunTest, EnvironmentIsExactlyTheGivenList) {
  setenv("KELVO_PROC_TEST_SECRET", "leak", 1);
  for (const std::vector<std::string>& env :
       {std::vector<std::string>{"A=1", "B=two words"},
        std::vector<std::string>{}}) {
    // A bare "env" is found through the caller's PATH, because the child's list may hold no PATH
    // at all.
    auto out = proc::Run(base::Context(), Cmd({"env"}, env));
    ASSERT_TRUE(out.has_value()) << out.error().text();
    std::string want;
    for (const auto& e : env) want += e + "\n";
    EXPECT_EQ(out->output, want);
  }
  // Environ() hands a child the whole of ours.
  auto out = proc::Run(base::Context(), Cmd({"env"}, Environ()));
  ASSERT_TRUE(out.has_value()) << out.error().text();
  EXPECT_NE(out->output.find("KELVO_PROC_TEST_SECRET=leak\n"),
            std::string::npos);
  unsetenv("KELVO_PROC_TEST_SECRET");
}

TEST(RunTest, WorkingDirectory) {
  TempDir dir;
  Command cmd = Sh("pwd");
  cmd.dir = dir.path();
  auto out = proc::Run(base::Context(), cmd);
  ASSERT_TRUE(out.has_value()) << out.error().text();
  // The shell has no PWD variable, so pwd reports the resolved directory; the temp path is
  // canonicalised to match it.
  EXPECT_EQ(out->output, fs::canonical(dir.path()).string() + "\n");
}

TEST(RunTest, ChildStartsClean) {
  // A descriptor opened without O_CLOEXEC, an ignored SIGPIPE and a blocked
  // SIGUSR1 in the parent must not reach the child.
  int leaked = open("/dev/null", O_RDONLY);
  // open returns the lowest free descriptor, so a result of 3 or more shows that 0, 1 and 2 are
  // taken. The leaked number is then not one the child is meant to have.
  ASSERT_GE(leaked, 3);
  auto old_pipe = signal(SIGPIPE, SIG_IGN);
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);

  // The script prints "leaked" only if that descriptor number is open in the child, then prints
  // its own SigBlk and SigIgn lines, in that order.
  auto out = proc::Run(base::Context(),
                       Sh("ls /proc/self/fd/" + std::to_string(leaked) +
                          " >/dev/null 2>&1 && echo leaked; grep -E "
                          "'^Sig(Blk|Ign)' /proc/self/status"));

  // The parent's mask, its SIGPIPE disposition and the descriptor are restored before any
  // assertion, so a failing ASSERT cannot leave them changed for later tests.
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  signal(SIGPIPE, old_pipe);
  close(leaked);
  ASSERT_TRUE(out.has_value()) << out.error().text();
  // Only the classic signals 1-31 count: the C library itself keeps its two
  // reserved real-time signals ignored in a spawned child.
  std::istringstream lines(out->output);
  std::string blk, ign;
  // Each line is a label followed by a hex mask, such as "SigBlk:" and sixteen digits. The first
  // read of each pair takes the label, and the second overwrites it with the mask.
  lines >> blk >> blk >> ign >> ign;
  ASSERT_EQ(blk.size(), 16u) << out->output;
  ASSERT_EQ(ign.size(), 16u) << out->output;
  EXPECT_EQ(blk, "0000000000000000");
  EXPECT_EQ(std::stoull(ign, nullptr, 16) & 0x7fffffffu, 0u) << ign;
}

// The script writes "head-", then 300000 'x', then "tail\n", far past the 1000-byte cap. Keeping
// the head yields "head-" plus 995 'x', and truncated is set.
TEST(RunTest, OutputCapKeepsHead) {
  Command cmd =
      Sh("printf 'head-'; head -c 300000 /dev/zero | tr '\\0' x; echo tail");
  cmd.max_output = 1000;
  auto out = proc::Run(base::Context(), cmd);
  ASSERT_TRUE(out.has_value()) << out.error().text();
  EXPECT_EQ(out->exit_code, 0);
  EXPECT_TRUE(out->truncated);
  ASSERT_EQ(out->output.size(), 1000u);
  EXPECT_EQ(out->output.substr(0, 6), "head-x");

  // Output exactly as long as max_output is not truncation: 5 bytes under a cap of 5 are all kept
  // and truncated stays false.
  cmd = Sh("printf 12345");
  cmd.max_output = 5;
  out = proc::Run(base::Context(), cmd);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->output, "12345");
  EXPECT_FALSE(out->truncated);
}

TEST(RunTest, OutputCapKeepsTail) {
  // Gigabytes would pass the same way: only the last max_output bytes are
  // ever held.
  Command cmd =
      Sh("printf 'head-'; head -c 300000 /dev/zero | tr '\\0' x; echo tail");
  cmd.max_output = 1000;
  cmd.keep_tail = true;
  auto out = proc::Run(base::Context(), cmd);
  ASSERT_TRUE(out.has_value()) << out.error().text();
  EXPECT_TRUE(out->truncated);
  ASSERT_EQ(out->output.size(), 1000u);
  // The last 1000 bytes are 995 'x' followed by "tail\n", so from offset 990 come the final five
  // 'x' and the five bytes of "tail\n".
  EXPECT_EQ(out->output.substr(990), "xxxxx" "tail\n");
  EXPECT_EQ(out->output.find("head"), std::string::npos);

  // Output at the cap and one byte below it is kept whole, without truncation.
  for (const char* text : {"12345", "1234"}) {
    cmd = Sh(std::string("printf ") + text);
    cmd.max_output = 5;
    cmd.keep_tail = true;
    out = proc::Run(base::Context(), cmd);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->output, text);
    EXPECT_FALSE(out->truncated);
  }
  // Two printf writes of 3 bytes each make 6 bytes under a cap of 5. The tail keeps "23456", so
  // trimming reaches back across both writes and drops only the oldest byte.
  cmd = Sh("printf 123; printf 456");
  cmd.max_output = 5;
  cmd.keep_tail = true;
  out = proc::Run(base::Context(), cmd);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->output, "23456");
  EXPECT_TRUE(out->truncated);
}

TEST(RunTest, CancelKillsWholeGroupIncludingBackground) {
  // The script starts a background sleep and writes its pid to a temp file, then renames the file
  // into place so the reader never sees a partial number. The canceller thread cancels the context
  // as soon as the file exists.
  TempDir dir;
  std::string pid_file = dir.path() + "/bg.pid";
  // The background sleep holds the output pipe: Run can only come back
  // before the long wait delay if the group kill reached it too.
  Command cmd = Sh("sleep 1000 & echo $! > " + pid_file + ".tmp && mv " +
                   pid_file + ".tmp " + pid_file + "; wait");
  // With the delay at twice kArrivalDeadline, Run can return within kArrivalDeadline only if the
  // pipe closed early, that is, only if the kill reached the sleep too.
  cmd.wait_delay = 2 * kArrivalDeadline;
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // The init-capture takes the structured binding cancel by reference under its own name.
  std::thread canceller([&, &cancel = cancel] {
    Eventually([&] { return fs::exists(pid_file); });
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto out = proc::Run(ctx, cmd);
  auto took = std::chrono::steady_clock::now() - start;
  canceller.join();

  ASSERT_TRUE(out.has_value()) << out.error().text();
  EXPECT_TRUE(out->killed);
  EXPECT_EQ(out->exit_code, -1);
  EXPECT_EQ(out->signal, SIGKILL);
  EXPECT_LT(took, kArrivalDeadline);
  pid_t bg = 0;
  // The pid is read back from the file the script wrote; zero means nothing could be read from it.
  std::ifstream(pid_file) >> bg;
  ASSERT_GT(bg, 0);
  EXPECT_TRUE(Eventually([&] { return Gone(bg); }))
      << "background child " << bg;
  // Kills the sleep if it survived, so a failed expectation does not leave it running.
  if (!Gone(bg)) kill(bg, SIGKILL);
}

TEST(RunTest, DeadlineKills) {
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 100ms);
  // Here standard error joins the output, and the line written before exec must survive the kill.
  auto out = proc::Run(ctx, Sh("echo started; exec sleep 1000"));
  ASSERT_TRUE(out.has_value()) << out.error().text();
  EXPECT_TRUE(out->killed);
  EXPECT_EQ(out->exit_code, -1);
  EXPECT_EQ(out->output, "started\n");
}

TEST(RunTest, LeaderExitWaitsBoundedForPipe) {
  // The leader exits at once while its background child keeps the pipe
  // open: Run gives up after the wait delay with what it read.
  Command cmd = Sh("sleep 1000 & echo $!");
  cmd.wait_delay = 200ms;
  auto start = std::chrono::steady_clock::now();
  auto out = proc::Run(base::Context(), cmd);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(out.has_value()) << out.error().text();
  // echo $! prints the background pid, which atoi reads from the front of the output. The sleep is
  // then killed at once, because Run left it alive.
  pid_t bg = std::atoi(out->output.c_str());
  ASSERT_GT(bg, 0) << out->output;
  kill(bg, SIGKILL);
  EXPECT_EQ(out->exit_code, 0);
  EXPECT_FALSE(out->killed);
  // The leader exits at once, so the 200 ms can only have gone into waiting on the pipe the sleep
  // holds.
  EXPECT_GE(took, 200ms);
}

TEST(RunTest, KillGroupOnExitEndsBackgroundChildren) {
  // The background child keeps the pipe open; with the option it dies as
  // soon as the leader exits, so Run need not sit out the long wait delay.
  Command cmd = Sh("sleep 1000 & echo $!");
  cmd.wait_delay = 2 * kArrivalDeadline;
  cmd.kill_group_on_exit = true;
  auto start = std::chrono::steady_clock::now();
  auto out = proc::Run(base::Context(), cmd);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(out.has_value()) << out.error().text();
  pid_t bg = std::atoi(out->output.c_str());
  ASSERT_GT(bg, 0) << out->output;
  EXPECT_EQ(out->exit_code, 0);
  EXPECT_FALSE(out->killed);
  // Returning within kArrivalDeadline, under a wait delay twice as long, shows the pipe closed
  // early because the sleep was killed.
  EXPECT_LT(took, kArrivalDeadline);
  EXPECT_TRUE(Eventually([&] { return Gone(bg); }))
      << "background child " << bg;
  if (!Gone(bg)) kill(bg, SIGKILL);
}

TEST(RunTest, StartFailures) {
  // Each case must fail before any program runs, with the error text Run documents. The script
  // file is created by ofstream without execute permission, so it exists but yields permission
  // denied; an empty argv yields "exec: no command".
  TempDir dir;
  std::string not_exec = dir.path() + "/script";
  std::ofstream(not_exec) << "#!/bin/sh\n";
  struct Case {
    Command cmd;
    std::string want;
  };
  const Case cases[] = {
      {Cmd({"no-such-program-kelvo"}),
       "exec: \"no-such-program-kelvo\": executable file not found in $PATH"},
      {Cmd({"/nonexistent/prog"}),
       "fork/exec /nonexistent/prog: no such file or directory"},
      {Cmd({not_exec}), "fork/exec " + not_exec + ": permission denied"},
      {Cmd({"/bin/true"}, {}, "/nonexistent"),
       "chdir /nonexistent: no such file or directory"},
      {Cmd({}), "exec: no command"},
  };
  for (const auto& c : cases) {
    auto out = proc::Run(base::Context(), c.cmd);
    ASSERT_FALSE(out.has_value()) << c.want;
    EXPECT_EQ(out.error().text(), c.want);
  }

  // The context is cancelled before Run is called, so Run must return the context's own
  // cancellation error. The marker file must stay absent, showing the script never started.
  std::string marker = dir.path() + "/ran";
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  auto out = proc::Run(ctx, Sh("touch " + marker));
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(base::Is(out.error(), base::ErrCanceled));
  EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
}  // namespace kelvo::proc
