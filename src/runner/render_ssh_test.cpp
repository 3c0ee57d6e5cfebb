// Render jobs against a real OpenSSH server started by the test on
// 127.0.0.1, reached through ssh, scp and rsync.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/text.h"
#include "proc/proc.h"
#include "runner/harness_for_test.h"
#include "runner/render.h"
#include "testsupport/tools.h"
#include "testsupport/wait.h"

// Passed to posix_spawn in Start, so sshd starts with this test process's own environment.
extern char** environ;

namespace kelvo::runner {
namespace {

using testing::Harness;
using ::testing::HasSubstr;
using testing::LogCount;
using testing::ScratchDir;
using ::testing::StartsWith;

// Checked for execute permission before anything else. Without it, or without rsync and scp on the
// PATH, the test goes to KELVO_MISSING_TOOL instead of starting a server.
constexpr char kSSHD[] = "/usr/sbin/sshd";

// Binds a TCP socket to loopback port 0 so the kernel picks a free port, then reads that port back
// with getsockname. The socket is closed before returning, so the port is free only at that
// moment; the constructor copes by retrying with a new port when sshd cannot listen. Returns 0
// when socket, bind or getsockname fails.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

bool Accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// Runs a setup tool to completion with this process's environment. A start failure or a non-zero
// exit both add a non-fatal test failure naming argv[0] with the tool's output or error text, and
// return false so the caller can stop.
bool Run(const std::vector<std::string>& argv) {
  proc::Command cmd;
  cmd.argv = argv;
  cmd.env = proc::Environ();
  auto out = proc::Run(base::Context(), cmd);
  EXPECT_TRUE(out.has_value() && out->exit_code == 0)
      << argv[0] << ": " << (out ? out->output : out.error().text());
  return out.has_value() && out->exit_code == 0;
}

// An sshd of the test's own, with host and user keys in a temporary
// directory; ended by its pid.
class TestSSHD {
 public:
  // Keys come first because the config names them. authorized_keys is a copy of the generated
  // client public key, which is what lets the IdentityFile from SSHOpts log in. Errors creating
  // /run/sshd are ignored, so an existing directory or a denied permission does not stop setup.
  TestSSHD() {
    std::error_code ec;
    std::filesystem::create_directories("/run/sshd", ec);
    const std::string d = dir_.path();
    if (!Run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f",
              d + "/host_key"}) ||
        !Run(
            {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", d + "/id"})) {
      // pid_ stays 0 here, so ok() is false and the test's assertion prints whatever log exists.
      return;
    }
    std::filesystem::copy_file(d + "/id.pub", d + "/authorized_keys");
    // Up to 5 attempts, each with a fresh port and a rewritten config. The loop stops once Start
    // has set pid_, which it does only after the port accepts a connection.
    for (int attempt = 0; attempt < 5 && pid_ == 0; ++attempt) {
      port_ = FreePort();
      // The temporary ofstream is flushed and closed at the end of this statement, so the file is
      // complete before Start hands it to sshd.
      std::ofstream(d + "/sshd_config")
          << "Port " << port_ << "\n"
          << "ListenAddress 127.0.0.1\n"
          << "HostKey " << d << "/host_key\n"
          << "PidFile " << d << "/sshd.pid\n"
          << "AuthorizedKeysFile " << d << "/authorized_keys\n"
          << "StrictModes no\nUsePAM no\nPasswordAuthentication no\n"
          << "KbdInteractiveAuthentication no\nPubkeyAuthentication yes\n"
          << "PermitRootLogin prohibit-password\n"
          << "Subsystem sftp internal-sftp\n";
      Start();
    }
  }

  // Kill and reap, so no listening server or unreaped child outlives the test; nothing to do when
  // no server came up.
  ~TestSSHD() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  bool ok() const { return pid_ > 0; }
  int port() const { return port_; }
  const std::string& dir() const { return dir_.path(); }
  // The whole server log, used in assertion messages. The -e flag and the dup2 in Start put both
  // of sshd's output streams here. Empty when the file does not exist.
  std::string log() const {
    std::ifstream in(dir_.path() + "/sshd.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Client options matching this server: its port, the generated client key, and a known_hosts
  // file inside the scratch directory. accept-new lets the first connection record the host key
  // without a prompt and without touching the user's own known_hosts.
  std::vector<std::string> SSHOpts() const {
    return {"-o", "Port=" + std::to_string(port_),
            "-o", "IdentityFile=" + dir() + "/id",
            "-o", "UserKnownHostsFile=" + dir() + "/known_hosts",
            "-o", "StrictHostKeyChecking=accept-new"};
  }

 private:
  void Start() {
    const std::string d = dir_.path();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // stdin comes from /dev/null and stdout is appended to sshd.log; stderr is then duplicated
    // onto that same descriptor.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (d + "/sshd.log").c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::string config = d + "/sshd_config";
    // -D keeps sshd in the foreground, so the spawned pid is the server itself and the
    // destructor's kill and waitpid reach it. -e sends its log to stderr, which here is sshd.log.
    std::vector<char*> argv = {const_cast<char*>(kSSHD),
                               const_cast<char*>("-D"),
                               const_cast<char*>("-e"),
                               const_cast<char*>("-f"),
                               config.data(),
                               nullptr};
    // The test's own blocked or ignored signals must not reach sshd.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr,
                             POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, kSSHD, &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // rc is an error number. On failure no child exists and pid_ stays 0, so the constructor tries
    // again.
    if (rc != 0) return;
    // Wait for it to listen, or to die (the port was taken).
    auto until =
        std::chrono::steady_clock::now() + testsupport::kArrivalDeadline;
    // A reaped child means sshd already exited, and returning leaves pid_ at 0 for the next
    // attempt. yield keeps the polling tight while the deadline bounds it.
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) return;
      if (Accepts(port_)) {
        pid_ = pid;
        return;
      }
      std::this_thread::yield();
    }
    // Neither listening nor exited by the deadline: kill and reap it, again leaving pid_ at 0.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }

  ScratchDir dir_;
  int port_ = 0;
  pid_t pid_ = 0;
};

// The remote login uses the account running the test; the result is empty when getpwuid finds no
// entry.
std::string UserName() {
  passwd* pw = getpwuid(getuid());
  return pw != nullptr ? pw->pw_name : "";
}

// ssh processes of this test still running: argv[0] "ssh" with the marker
// among the arguments.
int SSHProcessesWith(const std::string& marker) {
  int n = 0;
  // Every /proc entry is read; entries that are not processes, or processes already gone, give an
  // empty cmdline and are skipped. cmdline is NUL-separated, so argv0 is the text before the first
  // NUL, while the marker search spans all arguments: "/usr/bin/ssh\0-o\0Port=40123" counts for
  // marker "Port=40123".
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "cmdline");
    std::string cmdline((std::istreambuf_iterator<char>(in)), {});
    if (cmdline.empty()) continue;
    std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
    if (std::filesystem::path(argv0).filename() == "ssh" &&
        cmdline.find(marker) != std::string::npos) {
      ++n;
    }
  }
  return n;
}

TEST(RenderSSHTest, StagesRunsCapturesAndTimesOut) {
  // rsync and scp are looked up on PATH for the client side, while sshd is checked at its fixed
  // path.
  if (access(kSSHD, X_OK) != 0 || !proc::LookPath("rsync") ||
      !proc::LookPath("scp")) {
    KELVO_MISSING_TOOL(
        "needs openssh-server, openssh-client and rsync "
        "(scripts/install-deps)");
  }
  TestSSHD sshd;
  // The server log explains a failed start.
  ASSERT_TRUE(sshd.ok()) << sshd.log();

  Harness h;
  Config cfg = h.BaseConfig();
  // The render host is this test's sshd on loopback, reached as the current user with the port,
  // key and known_hosts options that match it.
  cfg.render = RenderConfig{.ssh_host = "127.0.0.1",
                            .ssh_user = UserName(),
                            .ssh_opts = sshd.SSHOpts()};
  auto r = NewRunner(cfg, h.Options());
  ASSERT_TRUE(r.has_value());
  Runner& runner = **r;

  // One input on this machine whose digest matches (the fast path), one
  // only on the coordinator.
  const std::string work = sshd.dir() + "/job 1'q";
  // Written with the same bytes as the coordinator's copy of a, so the local digest matches the
  // record and a is staged by rsync. b has no source and must be downloaded and pushed with scp.
  const std::string local_a = sshd.dir() + "/a-src";
  std::ofstream(local_a) << "alpha\n";
  std::string a =
      h.coord.AddFile({.name = "a", .src = "localhost:" + local_a}, "alpha\n");
  std::string b = h.coord.AddFile({.name = "b"}, "beta\n");

  record::Task t;
  t.type = "render";
  // Runs in a remote work dir whose name carries a space and a single quote, so the quoting of
  // mkdir and cd meets a real shell.
  t.brief = "bash -c 'cat a b > out.txt'";
  t.context_refs = {"workdir=" + work, "file:" + a, "file:" + b,
                    "output:out.txt"};
  std::string id = h.coord.AddTask(t);
  handleRender(base::Context(), runner, *h.coord.GetTask(id));
  auto done = *h.coord.GetTask(id);
  ASSERT_EQ(done.status, "done") << done.result_ref << "\n" << sshd.log();
  EXPECT_THAT(done.result_ref,
              StartsWith("host=127.0.0.1 exit=0 passed=true dur="));
  EXPECT_EQ(LogCount(h.logs, "staged input a (via rsync)"), 1);
  EXPECT_EQ(LogCount(h.logs, "staged input b (via server)"), 1);
  auto files = h.coord.Files();
  // Two inputs plus the one captured output. out.txt holds a then b, so its bytes show both
  // staging routes delivered.
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[2].name, "out.txt");
  EXPECT_EQ(files[2].kind, "output");
  EXPECT_EQ(h.coord.FileBytes(files[2].id), "alpha\nbeta\n");
  EXPECT_THAT(done.result_ref, HasSubstr("\n\noutputs: " + files[2].id));

  // A job past its time-out: the local ssh is killed and the task fails.
  record::Task slow;
  slow.type = "render";
  slow.brief = "bash -c 'sleep 5'";
  // timeout=1 replaces the default timeout, so the 5 s sleep is cut off after one second.
  slow.context_refs = {"timeout=1"};
  std::string slow_id = h.coord.AddTask(slow);
  handleRender(base::Context(), runner, *h.coord.GetTask(slow_id));
  EXPECT_EQ(h.coord.GetTask(slow_id)->result_ref,
            "render job did not pass: host=127.0.0.1 TIMED OUT after 1s");
  // Port=<port> appears only in ssh command lines aimed at this test's server, so zero matches
  // shows the timed-out ssh is no longer running.
  EXPECT_EQ(SSHProcessesWith("Port=" + std::to_string(sshd.port())), 0);
}

}  // namespace
}  // namespace kelvo::runner
