// End-to-end harness for the command-line client (test-only).
//
// TestCoordinator runs the built kelvo-coordinator as a child process with
// authentication on, no rate limit, a database and blob directory of its
// own in a temporary directory and a listener on a free port of 127.0.0.1;
// Seat runs the built kelvo against it from a temporary home directory
// with an environment made from nothing.
//
//   auto coord = TestCoordinator::Start();
//   ASSERT_TRUE(coord) << coord.error().text();
//   auto seat = Seat::Create(**coord);                 // a runner token
//   auto run = (*seat)->Run({"workers"});
//   ASSERT_TRUE(run) << run.error().text();
//   EXPECT_EQ(run->exit_code, 0) << *run;
//
// CliE2ETest is the fixture of the kelvo_e2e suites: one coordinator per
// suite, and on a failure the coordinator's log and every seat's last run
// printed beside it.
//
// A run never falls back to the coordinator address built into kelvo (a
// developer's own coordinator may listen there): without KELVO_COORDINATOR
// a run is started only when the configuration it would load names a
// coordinator, or when the test says the command refuses before any request.
//
// Thread-safe: TestCoordinator's calls and RunProgram may be used from
// several threads; a Seat belongs to one test thread.
#ifndef KELVO_FAKES_CLI_HARNESS_H_
#define KELVO_FAKES_CLI_HARNESS_H_

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "testsupport/wait.h"

namespace kelvo::fakes {

// The built programs, as CMake placed them.
std::string CoordinatorBinary();
std::string CliBinary();

// How a program run ended.
struct ProgramResult {
  std::vector<std::string> argv;
  int exit_code = 0;  // -1 when a signal ended it
  int signal = 0;     // the signal that ended it, or 0
  std::string out;    // standard output
  std::string err;    // standard error
};
// Arguments, exit code, signal, stdout and stderr, for failure messages.
std::ostream& operator<<(std::ostream& os, const ProgramResult& r);

// Runs `argv` with exactly the environment `env` ("NAME=value" entries)
// and `stdin_text` as standard input (/dev/null without it), keeping
// standard output and standard error apart. A run still going at
// `deadline` is killed with its process group and reported as an error
// naming the arguments.
base::Result<ProgramResult> RunProgram(
    const std::vector<std::string>& argv, const std::vector<std::string>& env,
    const std::optional<std::string>& stdin_text = std::nullopt,
    base::Duration deadline = testsupport::kArrivalDeadline);

// A running kelvo-coordinator. Destroying it stops it.
class TestCoordinator {
 public:
  // Starts the coordinator and waits (at most kArrivalDeadline) until
  // /healthz answers
  // and the bootstrap admin token is accepted, which proves the answer
  // came from this child. A port someone else took first is replaced by a
  // new one. The error carries the coordinator's output. `first_port`, when
  // not 0, is the port tried first; `extra_args` are added to the
  // coordinator's own flags (an update channel, frozen updates).
  static base::Result<std::unique_ptr<TestCoordinator>> Start(
      int first_port = 0, std::vector<std::string> extra_args = {});

  ~TestCoordinator();
  TestCoordinator(const TestCoordinator&) = delete;
  TestCoordinator& operator=(const TestCoordinator&) = delete;

  // "http://127.0.0.1:<port>", no trailing slash.
  const std::string& URL() const { return url_; }
  // The secret of the bootstrap administrator.
  const std::string& AdminToken() const { return admin_token_; }
  // A new token's secret (POST /tokens as the administrator).
  base::Result<std::string> MintToken(const std::string& name,
                                      const std::string& role,
                                      const std::string& project = "") const;

  struct Reply {
    int status = 0;
    std::string body;
  };
  // One request to the coordinator; `json`, when not empty, is sent as an
  // application/json body, `token`, when not empty, as the bearer token.
  base::Result<Reply> Call(const std::string& method, const std::string& path,
                           const std::string& json = "",
                           const std::string& token = "") const;

  // Everything the coordinator has written to stdout and stderr so far.
  std::string Log() const;
  // The child's process id (0 once stopped).
  pid_t pid() const { return pid_; }
  // The temporary directory holding the database, blobs and log.
  const std::string& DataDir() const { return dir_; }

  // SIGTERM to the child, SIGKILL when it is still there after 5 s, then
  // reaped. Idempotent; the destructor calls it and removes DataDir().
  void Stop();
  // SIGKILL to the child (a crash), then reaped; DataDir() stays.
  // Idempotent.
  void Kill();
  // After Stop or Kill: starts the coordinator again on the same port
  // with the same data directory, and waits as Start does. Fails when the
  // port was taken meanwhile or the child does not serve. Not to be called
  // while other threads use this object.
  base::Status Restart();

 private:
  TestCoordinator() = default;
  // Spawns the child on `port`; false when the port was taken.
  base::Result<bool> TryPort(int port);
  // Waits for the child to end, then forgets it.
  void Reap();
  base::Result<Reply> Request(const std::string& method,
                              const std::string& path, const std::string& json,
                              const std::string& token,
                              base::Duration timeout) const;

  std::string dir_;
  std::string log_path_;
  std::string url_;
  std::string admin_token_;
  std::vector<std::string> extra_args_;
  int port_ = 0;
  pid_t pid_ = 0;
  int pidfd_ = -1;
};

// Options of one Seat::Run.
struct RunOptions {
  std::optional<std::string> stdin_text;
  // Variables added to, or replacing, the seat's own.
  std::map<std::string, std::string> env;
  // Variables of the seat's own left out.
  std::vector<std::string> unset;
  // Allows a run whose configuration names no coordinator (kelvo would use
  // its built-in address). Only for commands that must refuse before any
  // request; the test asserts that refusal.
  bool allow_default_address = false;
  base::Duration deadline = testsupport::kArrivalDeadline;
};

// An agent seat on a machine: a temporary HOME and a token.
class Seat {
 public:
  // A seat whose token has `role` (and is limited to `project` when given).
  static base::Result<std::unique_ptr<Seat>> Create(
      const TestCoordinator& coordinator, const std::string& role = "runner",
      const std::string& project = "");
  ~Seat();
  Seat(const Seat&) = delete;
  Seat& operator=(const Seat&) = delete;

  const std::string& Home() const { return home_; }
  const std::string& Token() const { return token_; }
  const TestCoordinator& Coordinator() const { return coordinator_; }

  // KELVO_CONFIG_DIR for later runs; "" leaves it out.
  void SetConfigDir(std::string dir) { config_dir_ = std::move(dir); }

  // The variables a run starts from: HOME, PATH (system directories
  // only), LANG=C.UTF-8, TZ=UTC, KELVO_COORDINATOR, KELVO_TOKEN and, when
  // set, KELVO_CONFIG_DIR.
  std::map<std::string, std::string> BaseEnv() const;

  // Runs the built kelvo with `args` and the seat's environment.
  base::Result<ProgramResult> Run(const std::vector<std::string>& args,
                                  const RunOptions& opts = {});
  // The last run's result, if any.
  const std::optional<ProgramResult>& Last() const { return last_; }

  // ~/.kelvo-<role>, created with mode 0700; with `config_json` it also
  // holds that config.json. Returns the directory.
  base::Result<std::string> MakeRoleDir(
      const std::string& role, const std::optional<std::string>& config_json);
  // config.json text naming this seat's coordinator and token.
  std::string ConfigJSON(const std::string& worker = "",
                         const std::string& worker_name = "",
                         const std::string& project = "") const;
  // config.json of `dir`: written as given (mode 0600), read, its mode.
  base::Status WriteConfig(const std::string& dir,
                           const std::string& text) const;
  base::Result<std::string> ReadConfig(const std::string& dir) const;
  base::Result<mode_t> ConfigMode(const std::string& dir) const;

 private:
  Seat(const TestCoordinator& coordinator, std::string home, std::string token)
      : coordinator_(coordinator),
        home_(std::move(home)),
        token_(std::move(token)) {}

  const TestCoordinator& coordinator_;
  std::string home_;
  std::string token_;
  std::string config_dir_;
  std::optional<ProgramResult> last_;
};

// Fixture of the kelvo_e2e suites: one coordinator per suite.
class CliE2ETest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  static TestCoordinator& Coord() { return *coordinator_; }
  // A seat of this test, reported on failure; nullptr (and a failure)
  // when its token could not be made.
  Seat* NewSeat(const std::string& role = "runner");

 private:
  static std::unique_ptr<TestCoordinator> coordinator_;
  static std::string start_error_;
  std::vector<std::unique_ptr<Seat>> seats_;
};

}  // namespace kelvo::fakes

#endif  // KELVO_FAKES_CLI_HARNESS_H_
