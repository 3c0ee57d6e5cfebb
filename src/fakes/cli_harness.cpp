/*
 * Supports end-to-end runs of the CLI binary against a real coordinator process.
 * TestCoordinator::Start makes a temp directory and spawns the coordinator with its database,
 * blobs, log and HOME inside it, trying up to five ports. TryPort counts the child as started only
 * after /healthz answers and the admin token from the child's directory is accepted on /tokens. A
 * Seat owns a temporary home and a token minted with that admin token, and runs the CLI through
 * RunProgram with a minimal environment. CliE2ETest starts one coordinator per suite, hands out
 * seats per test, and prints the last runs and a log tail when a test fails.
 */
#include "fakes/cli_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/text.h"
#include "cli/config.h"
#include "net/client.h"
#include "proc/proc.h"
#include "testsupport/wait.h"

namespace kelvo::fakes {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The start-up loop and Call both use the shared arrival deadline.
constexpr auto kStartDeadline = testsupport::kArrivalDeadline;
// Stop waits this long after SIGTERM before sending SIGKILL.
constexpr auto kStopGrace = 5s;
// The first attempt may use the caller's port; each later attempt takes a fresh FreePort pick.
constexpr int kPortAttempts = 5;
// A start-up probe that hangs (someone else's listener) gives way before
// long; the next probe follows at once, until kStartDeadline.
constexpr auto kProbeTimeout = 10s;
// Directories of the system's own programs: nothing of the developer's.
constexpr char kSystemPath[] = "/usr/local/bin:/usr/bin:/bin";

// mkdtemp rewrites the trailing XXXXXX in place, so the template must be a mutable string; the
// directory it creates is owner-only.
base::Result<std::string> MakeTempDir(std::string_view prefix) {
  std::string tmpl =
      (fs::temp_directory_path() / (std::string(prefix) + ".XXXXXX")).string();
  if (mkdtemp(tmpl.data()) == nullptr) {
    return base::Unexpected(base::PathError("mkdtemp", tmpl, errno));
  }
  return tmpl;
}

// A port of 127.0.0.1 that was free a moment ago.
base::Result<int> FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return base::Unexpected(
        base::Errorf("socket: %w", base::ErrnoError(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int err = errno;
    close(fd);
    return base::Unexpected(
        base::Errorf("bind 127.0.0.1:0: %w", base::ErrnoError(err)));
  }
  // The socket is closed before anyone uses the port, so another process can take it first;
  // TryPort's "address already in use" check and Start's retries cover that.
  close(fd);
  return ntohs(addr.sin_port);
}

std::string ReadAll(const std::string& path) {
  auto text = base::ReadFile(path);
  // A missing or unreadable file reads as empty, just like an empty one.
  return text ? *text : "";
}

const net::Client& HttpClient() {
  // Built once on first use, after net::GlobalInit, and never deleted.
  static const net::Client* client = [] {
    net::GlobalInit();
    return new net::Client();
  }();
  return *client;
}

std::vector<std::string> EnvList(
    const std::map<std::string, std::string>& env) {
  std::vector<std::string> list;
  // The map is ordered by name, so the list holds one entry per variable, sorted by name.
  for (const auto& [k, v] : env) list.push_back(k + "=" + v);
  return list;
}

}  // namespace

// Both paths come from macros fixed at build time.
std::string CoordinatorBinary() { return KELVO_COORDINATOR_BIN; }
std::string CliBinary() { return KELVO_CLI_BIN; }

std::ostream& operator<<(std::ostream& os, const ProgramResult& r) {
  os << "run:";
  for (const auto& a : r.argv) os << " " << base::Quote(a);
  os << "\nexit " << r.exit_code;
  if (r.signal != 0) os << " (signal " << r.signal << ")";
  os << "\n--- stdout ---\n"
     << r.out << "\n--- stderr ---\n"
     << r.err << "\n--------------\n";
  return os;
}

base::Result<ProgramResult> RunProgram(
    const std::vector<std::string>& argv, const std::vector<std::string>& env,
    const std::optional<std::string>& stdin_text, base::Duration deadline) {
  proc::Command cmd;
  cmd.argv = argv;
  cmd.env = env;
  cmd.stdin_text = stdin_text;
  cmd.separate_stderr = true;
  // 16 << 20 is 16,777,216 bytes, passed as the cap on captured output.
  cmd.max_output = 16 << 20;
  // The deadline bounds the whole run; cancel is released when this function returns.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), deadline);
  auto outcome = proc::Run(ctx, cmd);
  if (!outcome) return base::Fail("run %v: %w", argv, outcome.error());
  ProgramResult r;
  r.argv = argv;
  r.exit_code = outcome->exit_code;
  r.signal = outcome->signal;
  r.out = std::move(outcome->output);
  r.err = std::move(outcome->error_output);
  // A killed run becomes an error that carries the captured output, not a ProgramResult; the
  // deadline prints in whole seconds, so 1500ms shows as 1s.
  if (outcome->killed) {
    return base::Fail(
        "run %v: still running after %v; killed\nstdout: %s\nstderr: %s", argv,
        base::Sprintf(
            "%ds",
            std::chrono::duration_cast<std::chrono::seconds>(deadline).count()),
        r.out, r.err);
  }
  return r;
}

// ---- TestCoordinator ----

base::Result<std::unique_ptr<TestCoordinator>> TestCoordinator::Start(
    int first_port, std::vector<std::string> extra_args) {
  std::unique_ptr<TestCoordinator> c(new TestCoordinator());
  c->extra_args_ = std::move(extra_args);
  // One directory per coordinator holds its database, blobs, log and HOME, and the destructor
  // removes it.
  auto dir = MakeTempDir("kelvo-e2e-coordinator");
  if (!dir) return base::Unexpected(dir.error());
  c->dir_ = *dir;
  c->log_path_ = c->dir_ + "/coordinator.log";
  for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
    auto port = attempt == 0 && first_port != 0 ? base::Result<int>(first_port)
                                                : FreePort();
    if (!port) return base::Unexpected(port.error());
    auto started = c->TryPort(*port);
    // An error ends the loop at once, true means the child is serving, and false means the port
    // was taken, so the next attempt follows.
    if (!started) return base::Unexpected(started.error());
    if (*started) return c;
  }
  return base::Fail("start coordinator: no free port after %d attempts\n%s",
                    kPortAttempts, c->Log());
}

base::Result<bool> TestCoordinator::TryPort(int port) {
  const std::string addr = base::Sprintf("127.0.0.1:%d", port);
  // The log is appended to across attempts and restarts, so only text past this offset belongs to
  // this child.
  const size_t log_start = ReadAll(log_path_).size();
  std::vector<std::string> args = {CoordinatorBinary(),
                                   "--db",
                                   dir_ + "/kelvo.db",
                                   "--blobs",
                                   dir_ + "/blobs",
                                   "--auth",
                                   "--rate-limit",
                                   "0",
                                   "--addr",
                                   addr};
  // Extra arguments always come after the fixed flags.
  args.insert(args.end(), extra_args_.begin(), extra_args_.end());
  // The environment is built from scratch: system PATH only, HOME in the test directory, and a
  // fixed time zone and locale.
  std::vector<std::string> env = {"PATH=" + std::string(kSystemPath),
                                  "HOME=" + dir_, "TZ=UTC", "LANG=C.UTF-8"};

  // Append mode lets every attempt's stdout and stderr pile up in one file; O_CLOEXEC keeps this
  // descriptor out of other children, while the spawn's dup2 gives this child its own copies.
  int log_fd =
      open(log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log_fd < 0)
    return base::Unexpected(base::PathError("open", log_path_, errno));
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // In the child, stdin is /dev/null, stdout and stderr go to the log, and every descriptor from 3
  // up is closed.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, log_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, log_fd, 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // A new session, an empty signal mask and default handling for all signals, so nothing inherited
  // from the test runner blocks or ignores the SIGTERM that Stop sends.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  std::vector<char*> cargv, cenv;
  // These pointers point into the strings of args and env, which must stay alive until posix_spawn
  // returns.
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, args[0].c_str(), &actions, &attr, cargv.data(),
                       cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(log_fd);
  // posix_spawn returns its error number instead of setting errno.
  if (rc != 0) {
    return base::Fail("start coordinator %s: %w", args[0],
                      base::ErrnoError(rc));
  }
  pid_ = pid;
  // When pidfd_open fails this is -1, and the loops below fall back to plain timed waits.
  pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  port_ = port;
  url_ = "http://" + addr;

  const auto give_up = std::chrono::steady_clock::now() + kStartDeadline;
  while (std::chrono::steady_clock::now() < give_up) {
    int status = 0;
    // The child exited before serving and is reaped here. "address already in use" in its part of
    // the log means the port was taken, so false lets Start try another.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = 0;
      if (pidfd_ >= 0) close(pidfd_);
      pidfd_ = -1;
      std::string log = ReadAll(log_path_);
      std::string tail = log.substr(std::min(log_start, log.size()));
      std::transform(
          tail.begin(), tail.end(), tail.begin(),
          [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
      if (tail.find("address already in use") != std::string::npos)
        return false;
      return base::Fail(
          "start coordinator: it exited (status %d) before serving\n%s", status,
          log.substr(log_start));
    }
    // A probe may hang for up to kProbeTimeout, but the loop stops at give_up between probes.
    auto health = Request("GET", "/healthz", "", "", kProbeTimeout);
    if (health && health->status == 200) {
      // The answer may come from whoever else holds the port: only this
      // child knows the admin token written into its own directory.
      if (admin_token_.empty()) {
        admin_token_ = std::string(
            base::TrimSpace(ReadAll(dir_ + "/bootstrap-admin.token")));
      }
      if (!admin_token_.empty()) {
        auto own = Request("GET", "/tokens", "", admin_token_, kProbeTimeout);
        // Only an accepted admin token proves the answer comes from this child; any other outcome
        // keeps waiting.
        if (own && own->status == 200) return true;
      }
    }
    // Between attempts, wake early should the child exit.
    pollfd pfd{pidfd_, POLLIN, 0};
    // With a pidfd the 50ms wait ends early when the child exits; without one, nfds of 0 makes it
    // a plain 50ms sleep.
    poll(&pfd, pidfd_ >= 0 ? 1 : 0, 50);
  }
  std::string log = ReadAll(log_path_);
  // Stopping here means a child that never served is not left running.
  Stop();
  return base::Fail("start coordinator: %s did not serve within %ds\n%s", url_,
                    static_cast<int>(kStartDeadline.count()),
                    log.substr(log_start));
}

TestCoordinator::~TestCoordinator() {
  Stop();
  // dir_ is empty only when MakeTempDir failed in Start.
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

void TestCoordinator::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  bool gone = false;
  if (pidfd_ >= 0) {
    pollfd pfd{pidfd_, POLLIN, 0};
    // The pidfd becomes readable when the child exits, so a positive poll within kStopGrace means
    // it is gone.
    gone =
        poll(&pfd, 1,
             static_cast<int>(std::chrono::milliseconds(kStopGrace).count())) >
        0;
  } else {
    const auto until = std::chrono::steady_clock::now() + kStopGrace;
    int status = 0;
    while (!gone && std::chrono::steady_clock::now() < until) {
      // Already reaped here, so pid_ is cleared and Reap is skipped; pidfd_ is already -1 on this
      // branch.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        return;
      }
      poll(nullptr, 0, 20);
    }
  }
  // Still alive after the grace period, so SIGKILL it; Reap then waits with no time limit.
  if (!gone) kill(pid_, SIGKILL);
  Reap();
}

void TestCoordinator::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  Reap();
}

void TestCoordinator::Reap() {
  int status = 0;
  // Retries only on EINTR; pid_ and pidfd_ are cleared whatever waitpid returns.
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = 0;
  if (pidfd_ >= 0) close(pidfd_);
  pidfd_ = -1;
}

base::Status TestCoordinator::Restart() {
  // Needs a child already stopped by Stop or Kill, and reuses port_ and dir_, so the database and
  // blobs carry over; a taken port is an error here, not a retry.
  if (pid_ > 0) return base::Fail("restart coordinator: it is still running");
  auto started = TryPort(port_);
  if (!started) return base::Unexpected(started.error());
  if (!*started) {
    return base::Fail("restart coordinator: port %d was taken\n%s", port_,
                      Log());
  }
  return base::Ok();
}

std::string TestCoordinator::Log() const { return ReadAll(log_path_); }

base::Result<TestCoordinator::Reply> TestCoordinator::Call(
    const std::string& method, const std::string& path, const std::string& json,
    const std::string& token) const {
  // Ordinary calls use the shared arrival deadline; TryPort calls Request directly with the
  // shorter probe timeout.
  return Request(method, path, json, token, testsupport::kArrivalDeadline);
}

base::Result<TestCoordinator::Reply> TestCoordinator::Request(
    const std::string& method, const std::string& path, const std::string& json,
    const std::string& token, base::Duration timeout) const {
  net::Request req(method, url_ + path);
  // An empty token sends no Authorization header, and empty json sends no body or Content-Type.
  if (!token.empty())
    req.headers.push_back({"Authorization", "Bearer " + token});
  if (!json.empty()) {
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = json;
  }
  net::Options opts;
  opts.timeout = timeout;
  // The same limit applies to connecting and to the whole request.
  opts.connect_timeout = timeout;
  // Each request gets a fresh background context, bounded only by the timeouts above.
  auto resp = HttpClient().Do(base::Context(), req, opts);
  if (!resp) return base::Fail("%s %s: %w", method, path, resp.error());
  return Reply{resp->status, std::move(resp->body)};
}

base::Result<std::string> TestCoordinator::MintToken(
    const std::string& name, const std::string& role,
    const std::string& project) const {
  base::Json body = {{"name", name}, {"role", role}, {"project", project}};
  // With an empty admin token no Authorization header is sent, and any non-200 answer becomes the
  // error below.
  auto reply = Call("POST", "/tokens", base::DumpJson(body), admin_token_);
  if (!reply) return base::Fail("mint token: %w", reply.error());
  if (reply->status != 200) {
    return base::Fail("mint token: %d: %s", reply->status, reply->body);
  }
  auto parsed = base::ParseJson(reply->body);
  std::string secret;
  // A reply that is not JSON, has no string "secret", or has an empty one is an error that quotes
  // the body.
  if (!parsed || !base::GetString(*parsed, "secret", &secret) ||
      secret.empty()) {
    return base::Fail("mint token: no secret in %q", reply->body);
  }
  return secret;
}

// ---- Seat ----

base::Result<std::unique_ptr<Seat>> Seat::Create(
    const TestCoordinator& coordinator, const std::string& role,
    const std::string& project) {
  // A process-wide counter gives each minted token a distinct name, such as seat-1-<role> and then
  // seat-2-<role>; being atomic, concurrent Creates never share a number.
  static std::atomic<int> seats{0};
  auto home = MakeTempDir("kelvo-e2e-home");
  if (!home) return base::Unexpected(home.error());
  auto token = coordinator.MintToken(base::Sprintf("seat-%d-%s", ++seats, role),
                                     role, project);
  if (!token) {
    // No Seat will own the home if minting fails, so it is removed here.
    fs::remove_all(*home);
    return base::Unexpected(token.error());
  }
  return std::unique_ptr<Seat>(new Seat(coordinator, *home, *token));
}

Seat::~Seat() {
  std::error_code ec;
  fs::remove_all(home_, ec);
}

std::map<std::string, std::string> Seat::BaseEnv() const {
  std::map<std::string, std::string> env = {
      {"HOME", home_},
      {"PATH", kSystemPath},
      {"LANG", "C.UTF-8"},
      {"TZ", "UTC"},
      {"KELVO_COORDINATOR", coordinator_.URL()},
      {"KELVO_TOKEN", token_},
  };
  // KELVO_CONFIG_DIR is set only once a config directory has been chosen.
  if (!config_dir_.empty()) env["KELVO_CONFIG_DIR"] = config_dir_;
  return env;
}

base::Result<ProgramResult> Seat::Run(const std::vector<std::string>& args,
                                      const RunOptions& opts) {
  std::map<std::string, std::string> env = BaseEnv();
  // opts.env overrides base values first, then opts.unset removes names, so a name given in both
  // ends up unset.
  for (const auto& [k, v] : opts.env) env[k] = v;
  for (const auto& name : opts.unset) env.erase(name);

  std::vector<std::string> argv = {CliBinary()};
  argv.insert(argv.end(), args.begin(), args.end());

  // Unless the default address is allowed, the run is refused when the CLI's own config loading,
  // fed this environment, would fall back to the built-in address; its warnings go to a discarded
  // stream.
  if (!opts.allow_default_address) {
    // The very resolution kelvo makes, from the same environment.
    std::ostringstream discard;
    cli::WarningOnce quiet(&discard);
    cli::MapEnv view(std::map<std::string, std::string, std::less<>>(
        env.begin(), env.end()));
    cli::Config cfg = cli::LoadConfig(view, quiet);
    if (cfg.coordinator_defaulted) {
      return base::Fail(
          "run %v: refused: neither KELVO_COORDINATOR nor a config.json names "
          "a coordinator, so "
          "kelvo would use its built-in address",
          argv);
    }
  }
  auto result = RunProgram(argv, EnvList(env), opts.stdin_text, opts.deadline);
  // Only a run that returns a result replaces last_, which TearDown prints when a test fails.
  if (result) last_ = *result;
  return result;
}

base::Result<std::string> Seat::MakeRoleDir(
    const std::string& role, const std::optional<std::string>& config_json) {
  // For role "worker" this is <home>/.kelvo-worker.
  std::string dir = home_ + "/.kelvo-" + role;
  if (auto ok = base::MkdirPrivate(dir); !ok)
    return base::Unexpected(ok.error());
  if (config_json) {
    if (auto ok = WriteConfig(dir, *config_json); !ok)
      return base::Unexpected(ok.error());
  }
  return dir;
}

std::string Seat::ConfigJSON(const std::string& worker,
                             const std::string& worker_name,
                             const std::string& project) const {
  return cli::EncodeConfigFile(coordinator_.URL(), token_, worker, worker_name,
                               project);
}

base::Status Seat::WriteConfig(const std::string& dir,
                               const std::string& text) const {
  // Creates the directory at 0700 when missing, then writes config.json atomically at 0600.
  if (auto ok = base::MkdirAll(dir, 0700); !ok) return ok;
  return base::WriteFileAtomic(dir + "/config.json", text, 0600);
}

base::Result<std::string> Seat::ReadConfig(const std::string& dir) const {
  return base::ReadFile(dir + "/config.json");
}

base::Result<mode_t> Seat::ConfigMode(const std::string& dir) const {
  struct stat st;
  std::string path = dir + "/config.json";
  if (stat(path.c_str(), &st) != 0)
    return base::Unexpected(base::PathError("stat", path, errno));
  // Keeps the permission and special bits and drops the file-type bits, so 0100600 becomes 0600.
  return st.st_mode & 07777;
}

// ---- CliE2ETest ----

std::unique_ptr<TestCoordinator> CliE2ETest::coordinator_;
std::string CliE2ETest::start_error_;

// A failed start is stored as text instead of ending the suite, so each test's SetUp reports it.
void CliE2ETest::SetUpTestSuite() {
  auto started = TestCoordinator::Start();
  if (started) {
    coordinator_ = std::move(*started);
    start_error_.clear();
  } else {
    start_error_ = started.error().text();
  }
}

void CliE2ETest::TearDownTestSuite() { coordinator_.reset(); }

void CliE2ETest::SetUp() {
  // Every test fails here when the suite could not start a coordinator.
  ASSERT_TRUE(coordinator_ != nullptr) << start_error_;
}

void CliE2ETest::TearDown() {
  // Diagnostics are printed only for a failed test.
  if (!HasFailure()) return;
  for (const auto& seat : seats_) {
    if (seat->Last())
      std::cerr << "last run of seat " << seat->Home() << ":\n"
                << *seat->Last();
  }
  if (coordinator_) {
    std::string log = coordinator_->Log();
    // 16 << 10 is 16,384 bytes; a longer log keeps only its last 16,384 bytes, behind a leading
    // "...".
    constexpr size_t kTail = 16 << 10;
    if (log.size() > kTail) log = "...\n" + log.substr(log.size() - kTail);
    std::cerr << "--- coordinator log (" << coordinator_->URL() << ") ---\n"
              << log << "\n";
  }
}

// Seats stay owned by the fixture for as long as it lives; when none can be made, the failure is
// recorded and nullptr is returned.
Seat* CliE2ETest::NewSeat(const std::string& role) {
  if (!coordinator_) {
    ADD_FAILURE() << "no coordinator: " << start_error_;
    return nullptr;
  }
  auto seat = Seat::Create(*coordinator_, role);
  if (!seat) {
    ADD_FAILURE() << "new seat: " << seat.error().text();
    return nullptr;
  }
  seats_.push_back(std::move(*seat));
  return seats_.back().get();
}

}  // namespace kelvo::fakes
