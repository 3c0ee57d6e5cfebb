// Listings, accounts, the ledger and diagnostic views, facts, jobs, backup
// and the coordinator update check of the built kelvo against a real
// coordinator, with data seeded over HTTP.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "fakes/cli_harness.h"
#include "net/testkit.h"
#include "version/version.h"

namespace kelvo::fakes {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A run of the built kelvo on a pseudo-terminal of its own, as a person
// at a terminal starts it.
struct TerminalRun {
  // Runs listing, account, ledger, diagnostic, fact, job, backup and update commands of the built
  // kelvo against a live coordinator, with data seeded over HTTP, and asserts on fragments of the
  // tables. RunAtTerminal gives kelvo a pseudo-terminal of its own so password prompting can be
  // tested. It forks a child whose standard streams and controlling terminal are the terminal's
  // other end, reads the screen until that end closes, and types keys once a prompt appears.
  // TerminalRun carries the screen, the wait status, and whether the terminal echoed before and
  // after. The audit test rewrites a database row directly and expects verify to fail.
  std::string screen;   // everything the terminal showed
  int wait_status = 0;  // as waitpid gave it
  bool echo_before = false;
  bool echo_after = false;  // the terminal echoes once the program ended
};

// True only when tcgetattr succeeds and the ECHO flag is set; a failed call counts as not echoing.
bool Echoes(int fd) {
  termios t;
  return tcgetattr(fd, &t) == 0 && (t.c_lflag & ECHO) != 0;
}

// Runs kelvo with `args` as `seat` on a new pseudo-terminal (standard
// input, output and error, and the controlling terminal) and, once the
// screen shows `prompt`, types `keys`. A run still going after two minutes
// is killed and reported as an error with its screen.
base::Result<TerminalRun> RunAtTerminal(const Seat& seat,
                                        const std::vector<std::string>& args,
                                        std::string_view prompt,
                                        std::string_view keys) {
  // The binary comes first, then the words. The environment holds only the seat's variables, so
  // nothing from the test process reaches kelvo.
  std::vector<std::string> argv = {CliBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env;
  for (const auto& [name, value] : seat.BaseEnv()) {
    env.push_back(name + "=" + value);
  }
  // Made before the fork: the child only makes system calls.
  std::vector<char*> c_argv, c_env;
  // The char pointers point into argv and env, which must outlive execve. The trailing nullptr
  // entries end both arrays as execve requires.
  for (std::string& a : argv) c_argv.push_back(a.data());
  for (std::string& e : env) c_env.push_back(e.data());
  c_argv.push_back(nullptr);
  c_env.push_back(nullptr);

  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    return base::Fail("openpty: %s", std::strerror(errno));
  }
  TerminalRun run;
  // Read on the controller end before the fork, to compare with echo_after.
  run.echo_before = Echoes(master);
  const pid_t pid = fork();
  if (pid < 0) {
    const int err = errno;
    close(master);
    close(slave);
    return base::Fail("fork: %s", std::strerror(err));
  }
  if (pid == 0) {
    close(master);
    // login_tty makes a new session with the terminal as its controlling terminal and standard
    // streams. Exit status 126 marks that step failing, and 127 a failed execve.
    if (login_tty(slave) != 0) _exit(126);
    execve(c_argv[0], c_argv.data(), c_env.data());
    _exit(127);
  }
  // The parent closes its copy of the child's end. Once the child exits, reads on the controller
  // end then fail or return 0, which ends the loop.
  close(slave);

  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::minutes(2);
  bool typed = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Past the deadline the child is killed and reaped, and the error carries the words and
    // everything shown so far.
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      close(master);
      return base::Fail("kelvo %v: still running after 2 minutes; screen: %q",
                        args, run.screen);
    }
    pollfd p = {.fd = master, .events = POLLIN, .revents = 0};
    // A poll that times out or fails goes back to check the deadline.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t got = read(master, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // EIO: the program's end of the terminal closed
    run.screen.append(buf, static_cast<size_t>(got));
    // Keys are typed once, after the prompt first shows. A short write leaves typed false, so the
    // next read may try again.
    if (!typed && run.screen.find(prompt) != std::string::npos) {
      typed = write(master, keys.data(), keys.size()) ==
              static_cast<ssize_t>(keys.size());
    }
  }
  // echo_after is read after the child ends, showing the mode the program left on the terminal.
  waitpid(pid, &run.wait_status, 0);
  run.echo_after = Echoes(master);
  close(master);
  return run;
}

class ListingsE2ETest : public CliE2ETest {
 protected:
  // Runs `args` as `seat`, failing the test when the run could not start.
  ProgramResult Run(Seat* seat, const std::vector<std::string>& args) {
    auto run = seat->Run(args);
    if (!run) {
      ADD_FAILURE() << run.error().text();
      return {};
    }
    return *run;
  }
};

TEST_F(ListingsE2ETest, ListingsAndAccountsByRole) {
  Seat* admin = NewSeat("admin");
  Seat* user = NewSeat("user");
  Seat* runner = NewSeat("runner");
  ASSERT_TRUE(admin && user && runner);

  // A runner token registers a worker whose name has a non-ASCII letter, to check that the listing
  // passes it through unchanged.
  auto reg = Coord().Call("POST", "/workers/register",
                          R"({"name":"e2e-wörker","capabilities":["can-code"],
                              "metadata":{"role":"lead"}})",
                          runner->Token());
  ASSERT_TRUE(reg && reg->status == 200) << (reg ? reg->body : "");

  ProgramResult r = Run(user, {"workers"});
  EXPECT_EQ(r.exit_code, 0) << r;
  EXPECT_TRUE(r.out.starts_with("ID")) << r;
  EXPECT_NE(r.out.find("e2e-wörker"), std::string::npos) << r;
  // The row ends with the role from the metadata, then the capability.
  EXPECT_NE(r.out.find("lead  can-code\n"), std::string::npos) << r;
  r = Run(user, {"endpoints"});
  EXPECT_EQ(r.exit_code, 0) << r;
  EXPECT_TRUE(r.out.starts_with("ID  PROVIDER  MODEL  TIER  $OUT  AVAIL\n"))
      << r;

  r = Run(runner, {"capability", "set", "e2e-model", "0.75"});
  EXPECT_EQ(r.exit_code, 0) << r;
  // The value is printed with three decimals, so 0.75 shows as 0.750.
  EXPECT_EQ(r.out, "set e2e-model = 0.750\n");
  r = Run(user, {"capability"});
  EXPECT_NE(r.out.find("  e2e-model                0.750\n"), std::string::npos)
      << r;

  // Accounts are the administrator's; a lesser token's 403 is fatal.
  r = Run(admin, {"account", "create", "--password", "-", "--name", "E2E",
                  "e2e-user"});
  EXPECT_EQ(r.exit_code, 1) << r;  // no password on standard input
  // The same command with the password on standard input succeeds, and standard error stays empty.
  auto created =
      admin->Run({"account", "create", "--password", "-", "e2e-user"},
                 {.stdin_text = "long-enough-pw\n"});
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_EQ(created->exit_code, 0) << *created;
  EXPECT_EQ(created->out, "created account e2e-user (role user)\n");
  EXPECT_EQ(created->err, "") << *created;  // a pipe gets no prompt
  // The account is found under a differently cased name, and the reply repeats the name as typed.
  r = Run(admin, {"account", "disable", "E2E-USER"});
  EXPECT_EQ(r.exit_code, 0) << r;
  EXPECT_EQ(r.out, "disabled E2E-USER\n");
  r = Run(admin, {"account", "role", "e2e-user", "runner"});
  EXPECT_EQ(r.out, "e2e-user is now runner\n") << r;
  r = Run(admin, {"account", "ls"});
  EXPECT_NE(r.out.find("  e2e-user             runner  disabled \n"),
            std::string::npos)
      << r;
  // An unknown role is refused by the coordinator, and the error names the accounts request.
  r = Run(admin, {"account", "role", "e2e-user", "superuser"});
  EXPECT_EQ(r.exit_code, 1) << r;
  EXPECT_TRUE(r.err.starts_with("kelvo account: POST /accounts/")) << r;
  r = Run(admin, {"account", "rm", "e2e-user"});
  EXPECT_EQ(r.out, "permanently deleted e2e-user\n") << r;
  r = Run(admin, {"account", "rm", "e2e-user"});
  // The second removal finds no such account and reports it by name.
  EXPECT_EQ(r.err, "kelvo account: no account \"e2e-user\"\n") << r;

  // For a user token, each of these three commands stops on 403. The error is prefixed with its
  // first word, and standard output stays empty.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"account"}, {"audit"}, {"cost"}}) {
    r = Run(user, args);
    EXPECT_EQ(r.exit_code, 1) << r;
    EXPECT_TRUE(r.err.starts_with("kelvo " + args[0] + ": ")) << r;
    EXPECT_NE(r.err.find(": 403: "), std::string::npos) << r;
    EXPECT_EQ(r.out, "") << r;
  }

  r = Run(admin, {"audit", "--limit", "5"});
  EXPECT_EQ(r.exit_code, 0) << r;
  EXPECT_NE(r.out.find("/accounts"), std::string::npos) << r;
  r = Run(admin, {"cost"});
  EXPECT_EQ(r.exit_code, 0) << r;
  EXPECT_TRUE(r.out.starts_with("frontier avoided: $")) << r;
  r = Run(user, {"stats", "--since", "24h"});
  EXPECT_EQ(r.exit_code, 0) << r;
  EXPECT_TRUE(r.out.starts_with("WORKER  EXEC")) << r;
  // A duration kelvo cannot read: stats exits 1 here, while wakes exits 2 for the same text below.
  r = Run(user, {"stats", "--since", "a week"});
  EXPECT_EQ(r.exit_code, 1) << r;
  r = Run(user, {"wakes", "--since", "1h"});
  EXPECT_EQ(r.exit_code, 0) << r;
  EXPECT_EQ(r.out,
            "no wake decisions in this window (the query ran and matched "
            "nothing)\n");
  r = Run(user, {"wakes", "--since", "a week"});
  EXPECT_EQ(r.exit_code, 2) << r;
}

// At a terminal "--password -" asks for the password and does not echo
// it; the terminal echoes again afterwards, also when an interrupt ends
// the program at the prompt.
TEST_F(ListingsE2ETest, PasswordTypedAtATerminal) {
  Seat* admin = NewSeat("admin");
  ASSERT_TRUE(admin);
  const std::vector<std::string> create = {"account", "create", "--password",
                                           "-", "tty-user"};

  auto typed = RunAtTerminal(*admin, create, "Password: ", "typed-at-tty\r");
  ASSERT_TRUE(typed) << typed.error().text();
  EXPECT_TRUE(WIFEXITED(typed->wait_status) &&
              WEXITSTATUS(typed->wait_status) == 0)
      << typed->screen;
  // The password is missing from the screen because echo is off. The \r\n line ends come from the
  // terminal's output translation.
  EXPECT_EQ(typed->screen,
            "Password: \r\ncreated account tty-user (role user)\r\n");
  EXPECT_TRUE(typed->echo_before);
  EXPECT_TRUE(typed->echo_after);
  // Logging in with the typed password shows it was stored without the Enter key's \r.
  auto login = Coord().Call(
      "POST", "/login",
      json{{"username", "tty-user"}, {"password", "typed-at-tty"}}.dump());
  ASSERT_TRUE(login) << login.error().text();
  EXPECT_EQ(login->status, 200) << login->body;

  // ^C at the prompt: the interrupt ends the program, the terminal is
  // given back echoing.
  auto interrupted = RunAtTerminal(*admin, create, "Password: ", "\x03");
  ASSERT_TRUE(interrupted) << interrupted.error().text();
  EXPECT_TRUE(WIFSIGNALED(interrupted->wait_status) &&
              WTERMSIG(interrupted->wait_status) == SIGINT)
      << interrupted->screen;
  // Even after death by signal, the terminal is left echoing.
  EXPECT_TRUE(interrupted->echo_after);
}

TEST_F(ListingsE2ETest, DiagAndRunsFromPostedEntries) {
  Seat* admin = NewSeat("admin");
  Seat* runner = NewSeat("runner");
  ASSERT_TRUE(admin && runner);
  const std::string task = "e2e-diag-task-0001";
  // A runner token posts one diagnostic entry and one ledger entry for the same task, and both
  // replies are 204.
  auto post = Coord().Call("POST", "/diag",
                           json{{"level", "error"},
                                {"event", "stage.failed"},
                                {"taskId", task},
                                {"worker", "w-e2e"},
                                {"stage", "execute"},
                                {"detail", "boom"}}
                               .dump(),
                           runner->Token());
  ASSERT_TRUE(post && post->status == 204) << (post ? post->body : "");
  post = Coord().Call("POST", "/ledger",
                      json{{"taskId", task},
                           {"endpointId", "ep-1"},
                           {"stage", "execute"},
                           {"tokensIn", 120},
                           {"tokensOut", 30},
                           {"cost", 0.5}}
                          .dump(),
                      runner->Token());
  ASSERT_TRUE(post && post->status == 204) << (post ? post->body : "");

  ProgramResult r = Run(admin, {"diag", "--task", task});
  EXPECT_EQ(r.exit_code, 0) << r;
  // The task id is cut to its first five characters plus "...", e.g. "e2e-diag-task-0001" shows as
  // "e2e-d...".
  EXPECT_NE(
      r.out.find("  error  stage.failed  e2e-d...  w-e2e   execute  boom\n"),
      std::string::npos)
      << r;
  r = Run(runner, {"diag"});
  EXPECT_EQ(r.exit_code, 1) << r;
  // The runner cannot list diagnostics; the error shows the request with its limit of 50 and the
  // 403.
  EXPECT_TRUE(
      r.err.starts_with("kelvo diag: list diag: GET /diag?limit=50: 403"))
      << r;
  r = Run(admin, {"diag", "warn"});
  EXPECT_EQ(r.err,
            "kelvo diag: unknown diag subcommand \"warn\" (want list|export)\n")
      << r;

  r = Run(runner, {"runs", "--task", task});
  EXPECT_EQ(r.exit_code, 0) << r;
  // The ledger row shows tokens in and out, then the cost with four decimals (0.5 as 0.5000) and a
  // further 0.0000 column.
  EXPECT_NE(r.out.find(task + "  execute  ep-1      120        30          "
                              "0.5000  0.0000"),
            std::string::npos)
      << r;

  const std::string out_dir = admin->Home() + "/exports";
  fs::create_directories(out_dir);
  r = Run(admin, {"diag", "export", "--out", out_dir});
  EXPECT_EQ(r.exit_code, 0) << r;
  ASSERT_TRUE(r.out.starts_with("wrote ")) << r;
  // The export path is everything after " to " in the confirmation line, with spaces trimmed.
  std::string path(base::TrimSpace(r.out.substr(r.out.find(" to ") + 4)));
  auto text = base::ReadFile(path);
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_TRUE(text->starts_with("KelvoVorsk diagnostic log — exported "));
  EXPECT_NE(text->find("[error] stage.failed     task=" + task),
            std::string::npos)
      << *text;
}

TEST_F(ListingsE2ETest, FactsJobsAndBackup) {
  Seat* runner = NewSeat("runner");
  Seat* admin = NewSeat("admin");
  ASSERT_TRUE(runner && admin);
  ProgramResult r = Run(runner, {"fact", "set", "build", "make all"});
  EXPECT_EQ(r.out, "set build\n") << r;
  // A value given as two separate words is refused; it must be one argument.
  r = Run(runner, {"fact", "set", "build", "make", "all"});
  EXPECT_EQ(r.exit_code, 1) << r;
  r = Run(runner, {"fact", "get", "build"});
  EXPECT_EQ(r.out, "make all\n") << r;
  r = Run(runner, {"facts"});
  EXPECT_EQ(r.exit_code, 0) << r;
  EXPECT_NE(r.out.find("build  make all  "), std::string::npos) << r;
  r = Run(runner, {"fact", "get", "missing"});
  EXPECT_EQ(r.exit_code, 1) << r;
  EXPECT_TRUE(r.err.starts_with("kelvo fact: get fact: GET /facts?key=missing"))
      << r;

  r = Run(runner, {"jobs"});
  EXPECT_EQ(r.out, "(no jobs)\n") << r;
  r = Run(runner, {"job", "set", "--name", "nightly", "--host", "h1",
                   "--schedule", "@daily", "--recipe", "crontab -l"});
  EXPECT_EQ(r.out, "set job nightly\n") << r;
  r = Run(runner, {"jobs", "--all"});
  EXPECT_NE(r.out.find("nightly  h1    @daily"), std::string::npos) << r;
  r = Run(runner, {"job", "rm", "nightly"});
  EXPECT_EQ(r.out, "removed job nightly\n") << r;
  // After removal, the host filter finds no job for h1.
  r = Run(runner, {"jobs", "--host", "h1"});
  EXPECT_EQ(r.out, "(no jobs)\n") << r;

  r = Run(admin, {"backup"});
  EXPECT_EQ(r.exit_code, 0) << r;
  ASSERT_TRUE(r.out.starts_with("backup written: ")) << r;
  // 16 is the length of "backup written: ", so the rest is the backup's path.
  std::string path(base::TrimSpace(r.out.substr(16)));
  EXPECT_TRUE(fs::exists(path)) << path;
}

TEST_F(ListingsE2ETest, CoordinatorUpdate) {
  Seat* admin = NewSeat("admin");
  ASSERT_NE(admin, nullptr);
  // Without a channel the coordinator refuses.
  ProgramResult r = Run(admin, {"coordinator", "update"});
  EXPECT_EQ(r.exit_code, 1) << r;
  EXPECT_TRUE(r.err.starts_with(
      "kelvo coordinator: update check: POST /update/check: 503"))
      << r;

  net::testkit::FakeServer channel;
  // The CLI's own build number, or 0 when its version holds none.
  const int64_t own = version::Num().value_or(0);
  // Each call re-registers GET /manifest on the fake channel with version "0.1.0+<build>.e2e" and
  // a 64-character sha256.
  auto manifest = [&](int64_t build) {
    channel.On(
        "GET /manifest",
        {.body = json{{"version", "0.1.0+" + std::to_string(build) + ".e2e"},
                      {"sha256", std::string(64, 'a')}}
                     .dump()});
  };
  // A second coordinator reads its updates from the fake channel and has updates frozen;
  // Seat::Create gives it an administrator seat.
  auto coord = TestCoordinator::Start(
      0, {"--update-url", channel.URL(), "--freeze-updates"});
  ASSERT_TRUE(coord) << coord.error().text();
  auto seat = Seat::Create(**coord, "admin");
  ASSERT_TRUE(seat) << seat.error().text();

  // A build one below the CLI's own (or 0) counts as up to date; a build 1000 above is newer but
  // withheld, since updates are frozen.
  manifest(own > 0 ? own - 1 : 0);
  r = Run(seat->get(), {"coordinator", "update"});
  EXPECT_EQ(r.exit_code, 0) << r << (*coord)->Log();
  EXPECT_EQ(r.out, "already up to date\n");

  manifest(own + 1000);
  r = Run(seat->get(), {"coordinator", "update"});
  EXPECT_EQ(r.exit_code, 0) << r << (*coord)->Log();
  EXPECT_EQ(r.out,
            "update available, but WITHHELD: updates are frozen on this "
            "coordinator (restart it without --freeze-updates to apply)\n");
}

TEST_F(ListingsE2ETest, AuditTamperingFailsTheCommand) {
  // A coordinator of its own: the tampered chain stays broken.
  auto coord = TestCoordinator::Start();
  ASSERT_TRUE(coord) << coord.error().text();
  auto admin = Seat::Create(**coord, "admin");
  ASSERT_TRUE(admin) << admin.error().text();
  // Audited requests to chain up.
  for (int i = 0; i < 3; ++i) {
    ProgramResult r =
        Run(admin->get(), {"fact", "set", "k", std::to_string(i)});
    EXPECT_EQ(r.exit_code, 0) << r;
  }
  ProgramResult r = Run(admin->get(), {"audit", "verify"});
  EXPECT_EQ(r.exit_code, 0) << r;
  // Three fact writes gave the chain audited rows, and verify finds it whole.
  EXPECT_TRUE(r.out.starts_with("audit chain intact — ")) << r;

  // An intruder with the database file rewrites one chained row.
  auto sql = RunProgram(
      {"/usr/bin/sqlite3", (*coord)->DataDir() + "/kelvo.db",
       "UPDATE audit_log SET actor = 'intruder' WHERE id = (SELECT MIN(id) "
       "FROM audit_log WHERE hash != ''); SELECT changes();"},
      {"PATH=/usr/bin:/bin"});
  ASSERT_TRUE(sql) << sql.error().text();
  ASSERT_EQ(sql->exit_code, 0) << *sql;
  ASSERT_EQ(base::TrimSpace(sql->out), "1") << *sql;

  // After the rewrite, verify exits 1. Its alert goes to standard output and its error to standard
  // error, both naming the entry where the chain breaks.
  r = Run(admin->get(), {"audit", "verify"});
  EXPECT_EQ(r.exit_code, 1) << r;
  EXPECT_TRUE(
      r.out.starts_with("⚠ AUDIT TAMPERING DETECTED — chain breaks at "
                        "entry id "))
      << r;
  EXPECT_TRUE(r.err.starts_with("kelvo audit: audit chain broken at entry id "))
      << r;
}

}  // namespace
}  // namespace kelvo::fakes
