// The built kelvo's dispatcher: words in, exit status and output out.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/format.h"
#include "base/text.h"
#include "cli/dispatch.h"
#include "fakes/cli_harness.h"
#include "version/version.h"

namespace kelvo::fakes {
namespace {

namespace fs = std::filesystem;

// Runs the built kelvo through a seat and compares the exit status, standard output and standard
// error of each run exactly, so every expected string fixes the wording. The first test drives a
// table of cases through one seat that has exactly one per-role directory. Each run that loads the
// configuration starts its standard error with a warning naming that directory. The second test
// starts the binary through a symlink with another name. The third shows that an ambiguous and
// partly unparseable configuration still lets the words resolve.
class DispatchE2ETest : public CliE2ETest {};

TEST_F(DispatchE2ETest, WordsToExitStatusAndOutput) {
  Seat* seat = NewSeat();
  ASSERT_NE(seat, nullptr);
  // The only per-role directory: every run that loads the configuration
  // warns about it first.
  auto lead = seat->MakeRoleDir("lead", seat->ConfigJSON("w1", "h:lead"));
  ASSERT_TRUE(lead) << lead.error().text();
  // The expected warning names the role directory twice, once as the directory chosen and once in
  // the suggested export line, so *lead fills both placeholders.
  const std::string warning = base::Sprintf(
      "⚠ KELVO_CONFIG_DIR is unset; using the only per-role config dir on this "
      "host: %s\n"
      "  Set it explicitly to make this deterministic: export "
      "KELVO_CONFIG_DIR=%s\n",
      *lead, *lead);
  // The usage and version texts come from the same functions the binary uses, so changing their
  // wording leaves the table valid; only the group usage lines are spelled out literally here.
  const std::string usage = cli::UsageText();
  const std::string version = version::String() + "\n";
  const std::string task_usage =
      "usage: kelvo task <add|show|revalidate|done|cancel|claim|project> ...\n";
  const std::string runner_usage =
      "usage: kelvo runner <join <coordinator> --token <t> [--name] [--ollama] "
      "[--install] | "
      "update [--restart] [--runner-bin]>\n";
  const std::string endpoint_usage =
      "usage: kelvo endpoint <add --provider <p> --model <m> [...] | "
      "add-ollama [--url] "
      "[--tier] | rm <id...>>\n";

  // One table row: the argument words, the expected exit status, and the exact standard output and
  // standard error.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  };
  // In this table, status 2 marks the top-level usage (no word, or an unknown first word), 1 marks
  // a group's or a command's own refusal, and 0 marks a version word.
  const Case cases[] = {
      // No word: the usage alone, the configuration not read (no warning).
      {{}, 2, "", usage},
      // The version words anywhere, before anything else.
      {{"version"}, 0, version, ""},
      {{"--version"}, 0, version, ""},
      {{"-version"}, 0, version, ""},
      {{"board", "-version"}, 0, version, ""},
      {{"msg", "send", "lead", "version"}, 0, version, ""},
      {{"no-such-word", "--version"}, 0, version, ""},
      // Unknown words: after the configuration, the usage.
      {{"help"}, 2, "", warning + usage},
      {{"-h"}, 2, "", warning + usage},
      {{"Task"}, 2, "", warning + usage},
      {{"--help", "task"}, 2, "", warning + usage},
      // Group lines.
      {{"task"}, 1, "", warning + task_usage},
      {{"task", "list"},
       1,
       "",
       warning + "unknown task subcommand \"list\" (want "
                 "add|show|revalidate|done|cancel|claim|project)\n"},
      {{"msg"},
       1,
       "",
       warning + "usage: kelvo msg <send|show|ack|read|unread|status> ...\n"},
      {{"project"},
       1,
       "",
       warning + "usage: kelvo project <use|create> <name>\n"},
      {{"project", "rename", "x"},
       1,
       "",
       warning + "usage: kelvo project "
                 "<use|create|retire|reactivate|delete|set|show> <name>\n"},
      {{"runner"}, 1, "", warning + runner_usage},
      {{"runner", "start"}, 1, "", warning + runner_usage},
      {{"endpoint"}, 1, "", warning + endpoint_usage},
      {{"coordinator"}, 1, "", warning + "usage: kelvo coordinator <update>\n"},
      {{"coordinator", "restart"},
       1,
       "",
       warning + "usage: kelvo coordinator <update>\n"},
      // A command's own refusal: the first word only.
      {{"token"},
       1,
       "",
       warning + "kelvo token: usage: kelvo token <create|ls|revoke> ...\n"},
      // Refused before any request: the seat is registered as h:lead.
      {{"session", "register", "--name", "x"},
       1,
       "",
       warning +
           "kelvo session: refused: your session is h:lead but --name is x; "
           "registering does not grant a capability to another seat, it "
           "adopts that seat's identity\n"},
      {{"github", "set", "x"},
       1,
       "",
       warning + "kelvo github: --repo and --token are required\n"},
      {{"forge", "bogus"},
       1,
       "",
       warning +
           "kelvo forge: unknown forge subcommand \"bogus\" (want set|show)\n"},
  };
  // All cases share one seat. A run that cannot start stops the test. A mismatch is reported under
  // the words joined by spaces, e.g. "task list", so the failing row can be found.
  for (const auto& c : cases) {
    auto run = seat->Run(c.args);
    ASSERT_TRUE(run) << run.error().text();
    std::string name = base::Join(c.args, " ");
    EXPECT_EQ(run->exit_code, c.code) << name << "\n" << *run;
    EXPECT_EQ(run->out, c.out) << name;
    EXPECT_EQ(run->err, c.err) << name;
  }
}

TEST_F(DispatchE2ETest, NamedKelvoWhateverTheFileIsCalled) {
  Seat* seat = NewSeat();
  ASSERT_NE(seat, nullptr);
  // The symlink lives in the seat's home and points at the built binary, so only the file name
  // differs from a normal run.
  std::string other = seat->Home() + "/kv-renamed";
  fs::create_symlink(CliBinary(), other);
  std::vector<std::string> env;
  // RunProgram takes the environment as KEY=VALUE strings, so the seat's variables are flattened
  // into that form.
  for (const auto& [k, v] : seat->BaseEnv()) env.push_back(k + "=" + v);

  auto run = RunProgram({other, "token"}, env);
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->exit_code, 1) << *run;
  EXPECT_EQ(run->err,
            "kelvo token: usage: kelvo token <create|ls|revoke> ...\n");

  run = RunProgram({other}, env);
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->exit_code, 2) << *run;
  // Only the first usage line is compared; the rest of the text is the full command listing.
  EXPECT_TRUE(run->err.starts_with("Usage: kelvo <command> [args...]\n"))
      << *run;
}

TEST_F(DispatchE2ETest, UnusableConfigurationDoesNotStopTheDispatcher) {
  Seat* seat = NewSeat();
  ASSERT_NE(seat, nullptr);
  // Two per-role directories and a broken file: the words still resolve.
  ASSERT_TRUE(seat->MakeRoleDir("lead", seat->ConfigJSON()));
  ASSERT_TRUE(seat->MakeRoleDir("coder", std::string("{broken")));
  auto run = seat->Run({"task"});
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->exit_code, 1);
  EXPECT_EQ(run->err,
            "usage: kelvo task <add|show|revalidate|done|cancel|claim|project> "
            "...\n");
  // Only standard error is checked for report, whose usage line covers both its filing form and
  // its status form.
  run = seat->Run({"report"});
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->err,
            "kelvo report: usage: kelvo report <bug|feature> \"<title>\" "
            "[--body ...] | report status <id> <open|triaged|done|wontfix>\n");
}

}  // namespace
}  // namespace kelvo::fakes
