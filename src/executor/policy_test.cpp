#include "executor/policy.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "executor/test_util.h"
#include "executor/tools.h"
#include "testsupport/wait.h"

namespace kelvo::executor {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string Refusal(std::string_view line) {
  auto err = CommandAllowed(line, HardenedPolicy().allowed);
  return err ? err->text() : "";
}

TEST(PolicyTest, HardenedPolicyDefaults) {
  RunPolicy p = HardenedPolicy();
  EXPECT_EQ(p.max_output_bytes, 262144);
  EXPECT_EQ(p.timeout, 120s);
  ASSERT_EQ(p.allowed.size(), 40u);
  EXPECT_EQ(p.allowed.front(), "go");
  EXPECT_EQ(p.allowed[20], "false");
  EXPECT_EQ(p.allowed.back(), "pwd");
}

TEST(PolicyTest, CommandAllowedUnderHardenedPolicy) {
  struct Case {
    const char* line;
    const char* refusal;  // "" when allowed
  };
  const std::string not_in = " is not in the allowlist";
  const Case cases[] = {
      {"cd sub && make test", ""},
      {"FOO=1 make", ""},
      {"/usr/bin/git status", ""},
      {"", ""},
      {"FOO=1 ; && |", ""},
      {"curl example", "curl"},
      {"ls | xargs echo", "xargs"},
      {"PATH=/opt/bin:$PATH make", "bin:$PATH"},
      {"echo 'a;b'", "b'"},
      {"sleep 300", "sleep"},
      {"make || curl x", "curl"},
      // A lone "&" starts another command; in redirections it does not.
      {"make & curl x", "curl"},
      {"make &", ""},
      {"make |& curl x", "curl"},
      {"make 2>&1 | tail", ""},
      {"make &>/dev/null", ""},
      {"make >&2 && cat <&0", ""},
  };
  for (const auto& c : cases) {
    std::string want = *c.refusal == '\0'
                           ? ""
                           : "command not permitted: leading program \"" +
                                 std::string(c.refusal) + "\"" + not_in;
    EXPECT_EQ(Refusal(c.line), want) << c.line;
  }
}

TEST(PolicyTest, CommandAllowedRefusesHiddenPrograms) {
  struct Case {
    const char* line;
    const char* construct;
  };
  const Case cases[] = {
      {"echo $(curl x)", "$("},   {"echo `curl x`", "`"},
      {"diff <(curl a) b", "<("}, {"echo x >(cat)", ">("},
      {"echo `a` $(b)", "`"},  // the first one in the line
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Refusal(c.line), "command not permitted: \"" +
                                   std::string(c.construct) +
                                   "\" runs a program the allowlist cannot see")
        << c.line;
  }
  // An empty list allows everything.
  EXPECT_FALSE(CommandAllowed("curl x; echo $(id) `id`", {}));
}

TEST(PolicyTest, CommandSegments) {
  using Segs = std::vector<std::vector<std::string>>;
  EXPECT_EQ(CommandSegments("A=1 B=2 make -j2 all;ls"),
            (Segs{{"make", "-j2", "all"}, {"ls"}}));
  EXPECT_EQ(CommandSegments("echo 'a;b'"), (Segs{{"echo", "'a"}, {"b'"}}));
  EXPECT_EQ(CommandSegments("a 2>&1 |& b & c"),
            (Segs{{"a", "2>&1"}, {"b"}, {"c"}}));
  EXPECT_EQ(CommandSegments(" ;; X=1 "), Segs{});
}

TEST(PolicyTest, RedirectionAllowed) {
  struct Case {
    const char* line;
    const char* target;  // "" when allowed
  };
  const Case cases[] = {
      {"echo x > out.txt", ""},
      {"echo x >>log/a.txt", ""},
      {"echo x 2>/dev/null 1>/dev/stderr >/dev/stdout", ""},
      {"make &>/dev/null", ""},
      {"make 2>&1 >&- 3>&2", ""},
      {"echo x > a..b", ""},
      {"cat < /etc/passwd", ""},
      {"echo '>' /etc/x \"> /tmp/y\"", ""},
      {"echo x > /etc/passwd", "/etc/passwd"},
      {"echo x >/tmp/x", "/tmp/x"},
      {"echo x >> ../x", "../x"},
      {"echo x 2> sub/../../x", "sub/../../x"},
      {"make &> /tmp/log", "/tmp/log"},
      {"make &>>/tmp/log", "/tmp/log"},
      {"make >& /tmp/log", "/tmp/log"},
      {"make >|/tmp/log", "/tmp/log"},
      {"echo x > '/etc/x'", "/etc/x"},
      {"echo x >\"a/../../b\"", "a/../../b"},
      {"echo x > ~/x", "~/x"},
      {"echo x > $HOME/x", "$HOME/x"},
      {"echo x > \"$HOME\"/x", "$HOME/x"},
  };
  for (const auto& c : cases) {
    auto err = RedirectionAllowed(c.line);
    std::string want = *c.target == '\0'
                           ? ""
                           : "command not permitted: redirection to \"" +
                                 std::string(c.target) +
                                 "\" leaves the workspace";
    EXPECT_EQ(err ? err->text() : "", want) << c.line;
  }
}

TEST(PolicyTest, SummarizeCommand) {
  struct Case {
    const char* line;
    const char* want;
  };
  const std::string long_name(40, 'p');
  const std::string long_shown = std::string(32, 'p') + "…";
  const Case cases[] = {
      {"make -C=sub build/all out", "make -C=<val> <arg>"},
      {"git commit -m fix", "git commit -m fix"},
      {"a; b; c; d; e; f", "a; b; c; d; …(+2 more)"},
      {"/usr/bin/git push origin main extra", "git push origin main"},
      {"X=1 curl user@host x", "curl <arg>"},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SummarizeCommand(c.line), c.want) << c.line;
  EXPECT_EQ(SummarizeCommand(long_name + " x"), long_shown + " x");
  EXPECT_EQ(TruncateToken(std::string(32, 'a')), std::string(32, 'a'));
  EXPECT_EQ(SafeArg("--out=/x"),
            (std::pair<std::string, bool>{"--out=<val>", true}));
  EXPECT_EQ(SafeArg("a:b"), (std::pair<std::string, bool>{"<arg>", false}));
}

TEST(PolicyTest, MinimalAndScrubbedEnvironments) {
  ScopedEnv path("PATH", "/bin");
  ScopedEnv lang("LANG", "");
  ScopedEnv term("TERM", "xterm");
  ScopedEnv xai("XAI_API_KEY", "k1");
  ScopedEnv anthropic("ANTHROPIC_API_KEY", "k2");
  auto has = [](const std::vector<std::string>& env, std::string_view prefix) {
    return std::any_of(env.begin(), env.end(), [&](const std::string& e) {
      return e.starts_with(prefix);
    });
  };
  std::vector<std::string> minimal = MinimalEnv();
  ASSERT_FALSE(minimal.empty());
  EXPECT_EQ(minimal.front(), "PATH=/bin");
  EXPECT_TRUE(has(minimal, "TERM=xterm"));
  EXPECT_FALSE(has(minimal, "LANG="));
  EXPECT_FALSE(has(minimal, "XAI_API_KEY="));
  std::vector<std::string> scrubbed = ScrubbedEnv();
  EXPECT_TRUE(has(scrubbed, "TERM=xterm"));
  EXPECT_TRUE(has(scrubbed, "LANG="));
  EXPECT_FALSE(has(scrubbed, "XAI_API_KEY="));
  EXPECT_FALSE(has(scrubbed, "ANTHROPIC_API_KEY="));
}

// Login shells read the profile files under HOME; an empty HOME keeps
// them quick and the same on every machine.
class ShellTest : public ::testing::Test {
 private:
  TempDir home_;
  ScopedEnv env_{"HOME", home_.path().c_str()};
};
using RunToolTest = ShellTest;
using RunShellTest = ShellTest;

base::Result<std::string> RunTool(const RunPolicy& policy,
                                  const std::string& dir,
                                  const std::string& command,
                                  const base::Context& ctx = base::Context()) {
  Registry tools = ToolsWithPolicy(policy);
  return tools.at("run").run(ctx, dir, Args({{"command", command}}));
}

TEST_F(RunToolTest, EnvironmentIsMinimalWhileRunShellSeesAllButSecrets) {
  TempDir ws;
  ScopedEnv extra("KELVO_EXECUTOR_TEST_VAR", "visible");
  ScopedEnv token("KELVO_TOKEN", "tok-secret");
  ScopedEnv legacy("CORVANT_TOKEN", "legacy-secret");
  ScopedEnv key("OPENAI_API_KEY", "key-secret");
  ScopedEnv path("PATH", "/usr/local/bin:/usr/bin:/bin");

  auto out = RunTool(HardenedPolicy(), ws.path(), "env");
  ASSERT_TRUE(out.has_value()) << out.error().text();
  EXPECT_NE(out->find("\nPATH="), std::string::npos) << *out;
  EXPECT_EQ(out->find("KELVO_EXECUTOR_TEST_VAR"), std::string::npos) << *out;
  EXPECT_EQ(out->find("secret"), std::string::npos) << *out;

  ShellOutcome shell = RunShell(base::Context(), ws.path(), "env",
                                testsupport::kArrivalDeadline);
  EXPECT_FALSE(shell.error) << shell.error->text();
  EXPECT_NE(shell.output.find("KELVO_EXECUTOR_TEST_VAR=visible"),
            std::string::npos);
  EXPECT_NE(shell.output.find("PATH="), std::string::npos);
  EXPECT_EQ(shell.output.find("secret"), std::string::npos) << shell.output;
}

TEST_F(RunToolTest, ResultsAndRefusals) {
  TempDir ws;
  struct Case {
    const char* command;
    std::string want;  // the result, or the error text
    bool error;
  };
  const Case cases[] = {
      {"false", "$ false\n\n[exit 1]", false},
      {"", "$ \n\n[exit 0]", false},
      {"echo out; echo err >&2; false",
       "$ echo out; echo err >&2; false\nout\nerr\n\n[exit 1]", false},
      {"echo hi > note.txt && cat note.txt",
       "$ echo hi > note.txt && cat note.txt\nhi\n\n[exit 0]", false},
      {"sleep 300",
       "command not permitted: leading program \"sleep\" is not in the "
       "allowlist",
       true},
      {"echo x > ../escape",
       "command not permitted: redirection to \"../escape\" leaves the "
       "workspace",
       true},
  };
  for (const auto& c : cases) {
    auto out = RunTool(HardenedPolicy(), ws.path(), c.command);
    if (c.error) {
      ASSERT_FALSE(out.has_value()) << c.command;
      EXPECT_EQ(out.error().text(), c.want);
    } else {
      ASSERT_TRUE(out.has_value()) << c.command << ": " << out.error().text();
      EXPECT_EQ(*out, c.want);
    }
  }
  EXPECT_FALSE(fs::exists(fs::path(ws.path()).parent_path() / "escape"));

  Registry tools = ToolsWithPolicy(HardenedPolicy());
  auto bad =
      tools.at("run").run(base::Context(), ws.path(), R"({"command":5})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().text().starts_with("invalid arguments: "))
      << bad.error().text();

  auto gone = RunTool(HardenedPolicy(), ws.path() + "/missing", "pwd");
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().text().starts_with("run command: chdir "))
      << gone.error().text();
}

TEST_F(RunToolTest, OutputCap) {
  TempDir ws;
  const std::string command = "head -c 300000 /dev/zero";
  auto out = RunTool(HardenedPolicy(), ws.path(), command);
  ASSERT_TRUE(out.has_value()) << out.error().text();
  std::string want = "$ " + command + "\n" + std::string(262144, '\0') +
                     "\n… [output truncated]\n[exit 0]";
  EXPECT_EQ(*out, want);

  RunPolicy small;
  small.max_output_bytes = 4;
  auto cut = RunTool(small, ws.path(), "echo 123456");
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(*cut, "$ echo 123456\n1234\n… [output truncated]\n[exit 0]");
}

TEST_F(RunToolTest, TimeoutKillsTheWholeGroup) {
  TempDir ws;
  RunPolicy policy;  // every program allowed
  policy.timeout = 300ms;
  auto out = RunTool(policy, ws.path(),
                     "sleep 1000 & echo $! > bg.tmp && mv bg.tmp bg.pid; "
                     "echo $$ > sh.pid; sleep 1000");
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().text(), "command timed out after 300ms");
  for (const char* file : {"bg.pid", "sh.pid"}) {
    pid_t pid = ReadPid(ws.path() + "/" + file);
    ASSERT_GT(pid, 0) << file;
    EXPECT_TRUE(Eventually([&] { return Gone(pid); })) << file << " " << pid;
    if (!Gone(pid)) kill(pid, SIGKILL);
  }
}

TEST_F(RunToolTest, CancellationKillsTheGroup) {
  TempDir ws;
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::thread canceller([&, &cancel = cancel] {
    Eventually([&] { return fs::exists(ws.path() + "/bg.pid"); });
    cancel();
  });
  auto out =
      RunTool(RunPolicy{}, ws.path(),
              "sleep 1000 & echo $! > bg.tmp && mv bg.tmp bg.pid; wait", ctx);
  canceller.join();
  ASSERT_TRUE(out.has_value()) << out.error().text();
  EXPECT_TRUE(out->ends_with("\n[exit -1]")) << *out;
  pid_t bg = ReadPid(ws.path() + "/bg.pid");
  ASSERT_GT(bg, 0);
  EXPECT_TRUE(Eventually([&] { return Gone(bg); }));
  if (!Gone(bg)) kill(bg, SIGKILL);
}

TEST_F(RunToolTest, BackgroundChildDoesNotOutliveTheCall) {
  TempDir ws;
  auto start = std::chrono::steady_clock::now();
  auto out = RunTool(RunPolicy{}, ws.path(), "sleep 1000 & echo $!");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(out.has_value()) << out.error().text();
  pid_t bg = std::atoi(out->c_str() + out->find('\n') + 1);
  ASSERT_GT(bg, 0) << *out;
  // Gone already when the call returns (only a zombie awaiting its reaper
  // may be left), not after the 5 s wait for the output to close.
  EXPECT_TRUE(Eventually([&] { return Gone(bg); }));
  EXPECT_LT(took, 4s);
  if (!Gone(bg)) kill(bg, SIGKILL);
}

TEST_F(RunShellTest, OutcomesAndWholeOutput) {
  TempDir ws;
  ShellOutcome ok = RunShell(base::Context(), ws.path(), "pwd",
                             testsupport::kArrivalDeadline);
  EXPECT_FALSE(ok.error);
  EXPECT_EQ(ok.output, fs::canonical(ws.path()).string() + "\n");

  ShellOutcome failed = RunShell(base::Context(), ws.path(), "echo no; exit 3",
                                 testsupport::kArrivalDeadline);
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->text(), "exit status 3");
  EXPECT_EQ(failed.output, "no\n");

  // The verification output comes back uncut, however long.
  ShellOutcome big =
      RunShell(base::Context(), ws.path(), "head -c 3000000 /dev/zero",
               testsupport::kArrivalDeadline);
  EXPECT_FALSE(big.error);
  EXPECT_EQ(big.output.size(), 3000000u);

  // Past 8 MiB the rest is dropped, not held in memory.
  ShellOutcome huge =
      RunShell(base::Context(), ws.path(), "head -c 20000000 /dev/zero; exit 4",
               testsupport::kArrivalDeadline);
  ASSERT_TRUE(huge.error);
  EXPECT_EQ(huge.error->text(), "exit status 4");
  const std::string note = "\n… [output truncated]";
  EXPECT_EQ(huge.output.size(), (8u << 20) + note.size());
  EXPECT_TRUE(huge.output.ends_with(note));

  ShellOutcome killed =
      RunShell(base::Context(), ws.path(), "sleep 1000", 200ms);
  ASSERT_TRUE(killed.error);
  EXPECT_EQ(killed.error->text(), "signal: killed");

  ShellOutcome missing = RunShell(base::Context(), ws.path() + "/missing",
                                  "true", testsupport::kArrivalDeadline);
  ASSERT_TRUE(missing.error);
  EXPECT_TRUE(missing.error->text().starts_with("chdir "))
      << missing.error->text();
}

}  // namespace
}  // namespace kelvo::executor
