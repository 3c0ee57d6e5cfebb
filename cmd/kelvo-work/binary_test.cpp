// The built kelvo-work as a user runs it: start-up, the control page, the
// runner against a stand-in coordinator, the browser opener, the signal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "fakes/cli_harness.h"
#include "fakes/fake_coordinator.h"
#include "net/testkit.h"
#include "startup.h"
#include "test_util.h"
#include "testsupport/wait.h"

namespace kelvo::work {
namespace {

// Must expand to a string literal naming the built executable; it is both argv[0] and the path
// that posix_spawn and RunProgram execute.
constexpr char kBinary[] = KELVO_WORK_BIN;

// A scratch directory: the daemon's HOME and its files.
class Scratch {
 public:
  // mkdtemp rewrites the six X characters in place inside tmpl's buffer, so path_ receives the
  // name of the directory actually created; a failure is only recorded, and the constructor still
  // completes.
  Scratch() {
    std::string tmpl = ::testing::TempDir() + "kelvo-work-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp";
    path_ = tmpl;
  }
  // The error_code overload keeps the destructor from throwing when the daemon left files behind
  // or the directory is already gone.
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // Parent directories are created first so names such as "bin/xdg-open" work. The temporary
  // ofstream is flushed and closed at the end of its statement, so chmod applies `mode` to a
  // complete file; 0755 makes stub scripts executable.
  std::string Write(const std::string& name, const std::string& text,
                    mode_t mode = 0644) const {
    std::string p = path_ + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p) << text;
    chmod(p.c_str(), mode);
    return p;
  }
  // Used to build PATH entries: an empty directory means the daemon finds no opener at all.
  std::string Dir(const std::string& name) const {
    std::string p = path_ + "/" + name;
    std::filesystem::create_directories(p);
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A running kelvo-work with its standard error collected. Ended by its pid.
class Daemon {
 public:
  // Stdin is /dev/null, and stdout and stderr share one pipe, so Output interleaves both in
  // arrival order. The child runs in its own process group with no signals blocked, and its
  // environment is exactly `env`, with nothing inherited from the test process.
  Daemon(const std::vector<std::string>& args,
         const std::vector<std::string>& env) {
    int fds[2];
    // O_CLOEXEC keeps both ends out of the exec'd image; the dup2 copies at descriptors 1 and 2 do
    // not carry the flag, so only those survive exec.
    if (pipe2(fds, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A process-group id of 0 gives the child a group of its own; these attributes take effect
    // only because the flags at the setflags call enable them.
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t none;
    sigemptyset(&none);
    // An empty mask ensures SIGTERM from Terminate is delivered even if the spawning thread has it
    // blocked.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr,
                             POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
    // cargv points into the strings of argv, and cenv into envs; both vectors must stay alive
    // until posix_spawn returns. envs is a copy because data() on the const `env` would yield
    // const char*.
    std::vector<std::string> argv = {kBinary};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::vector<std::string> envs = env;
    for (auto& e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    // posix_spawn reports failure through its return value, not through errno.
    int rc = posix_spawn(&pid_, kBinary, &fa, &attr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // The parent's write end is closed so that the reader sees end of file once every process
    // holding a copy of it (the daemon and any child inheriting descriptors 1 and 2) has closed
    // it.
    close(fds[1]);
    if (rc != 0) {
      ADD_FAILURE() << "spawn: " << rc;
      close(fds[0]);
      // With pid_ at 0, the destructor sends no kill and skips Reap.
      pid_ = 0;
      return;
    }
    // The reader appends each chunk to out_ under mu_ and notifies cv_, which wakes WaitFor and
    // the sleep inside Reap; EINTR is retried, while end of file or any other error ends the loop
    // and sets eof_.
    reader_ = std::thread([this, fd = fds[0]] {
      char buf[4096];
      for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        std::lock_guard lock(mu_);
        if (n <= 0) {
          eof_ = true;
          cv_.notify_all();
          break;
        }
        out_.append(buf, static_cast<size_t>(n));
        cv_.notify_all();
      }
      close(fd);
    });
  }
  // Runs only when Terminate did not already reap the child; the reader is joined after the kill
  // so that its pipe can reach end of file.
  ~Daemon() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Reap();
    }
    if (reader_.joinable()) reader_.join();
  }

  // Blocks until the output holds `text` (kArrivalDeadline at most).
  bool WaitFor(const std::string& text) {
    // The predicate searches the whole accumulated output under mu_, so text that arrived before
    // the call, or that was split across two reads, still matches.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, testsupport::kArrivalDeadline,
                        [&] { return out_.find(text) != std::string::npos; });
  }
  std::string Output() {
    // Returns a copy so the caller never holds mu_ while the reader appends.
    std::lock_guard lock(mu_);
    return out_;
  }
  // SIGTERM, then the exit status (-1 after a signal, or when it is still
  // there after kArrivalDeadline).
  int Terminate() {
    // Sends the signal to the daemon's pid only, not to its process group.
    kill(pid_, SIGTERM);
    return Reap();
  }

 private:
  // Polls waitpid with WNOHANG about every 10 ms; the cv_ wait serves as a sleep that also wakes
  // early when output arrives.
  int Reap() {
    // The daemon ends within its own shutdown bound; SIGKILL when it is
    // still there after kArrivalDeadline.
    const auto until =
        std::chrono::steady_clock::now() + testsupport::kArrivalDeadline;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = 0;
        // A normal exit(0) yields 0, while death by an unhandled signal yields -1.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, std::chrono::milliseconds(10));
    }
    // After the deadline the child is killed and reaped with a blocking waitpid, so no zombie is
    // left behind.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
    return -1;
  }

  // Zero means there is no child left to signal or reap.
  pid_t pid_ = 0;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  // Set by the reader at end of file or on a read error.
  bool eof_ = false;
};

// A configuration with one remote model endpoint (never called: no task
// is queued) and fast heartbeats.
std::string WorkConfig(const std::string& coordinator, const std::string& token,
                       int update_check = 0) {
  // Heartbeat and poll intervals of one second let the fake coordinator see traffic well within
  // kArrivalDeadline. update_check defaults to 0; AddressInUseKeepsContributing passes 3600 to
  // show that the daemon overrides it.
  return base::Sprintf(
      R"({"coordinator":%q,"token":%q,"name":"test-box","capabilities":["can-write"],)"
      R"("endpoints":[{"provider":"openai-compatible","baseURL":"http://127.0.0.1:9/v1","model":"m"}],)"
      R"("autoDetectModels":false,"heartbeatIntervalSec":1,"pollIntervalSec":1,)"
      R"("updateCheckIntervalSec":%d})",
      coordinator, token, update_check);
}

// A free port of 127.0.0.1, held by `holder` when given.
int FreePort(std::unique_ptr<net::testkit::FakeServer>* holder) {
  auto server = std::make_unique<net::testkit::FakeServer>();
  std::string url = server->URL();
  int port = std::stoi(url.substr(url.rfind(':') + 1));
  // With a holder, the server keeps the port bound so that the daemon's listen fails; without one,
  // the server is destroyed on return, freeing the port for the daemon.
  if (holder != nullptr) *holder = std::move(server);
  return port;
}

bool HasRequest(const fakes::FakeCoordinator& coord,
                const std::string& path_prefix) {
  for (const auto& r : coord.Requests()) {
    // rfind(prefix, 0) == 0 works as a starts-with test.
    if (r.path.rfind(path_prefix, 0) == 0) return true;
  }
  return false;
}

// HOME points at an empty directory, so the default path $HOME/.kelvo/work.json is missing. Only
// the prefix of the first line is matched, because the text after the final ": " comes from the
// operating system.
TEST(KelvoWorkBinaryTest, MissingConfigEndsWithTwoLines) {
  Scratch home;
  auto run =
      fakes::RunProgram({kBinary, "-no-browser"}, {"HOME=" + home.path()});
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->exit_code, 1) << *run;
  const std::string path = home.path() + "/.kelvo/work.json";
  const std::string first =
      "load config " + path + ": open config \"" + path + "\": ";
  EXPECT_NE(run->err.find(first), std::string::npos) << run->err;
  const std::string second =
      "\n(create it with at least "
      R"({"coordinator":"http://host:7080","token":"klv_...","name":"my-box"})"
      ")\n";
  ASSERT_GE(run->err.size(), second.size());
  EXPECT_EQ(run->err.substr(run->err.size() - second.size()), second)
      << run->err;
  // Exactly two newlines in total means the load error and the hint are the whole of stderr.
  EXPECT_EQ(std::count(run->err.begin(), run->err.end(), '\n'), 2) << run->err;
}

TEST(KelvoWorkBinaryTest, FlagsAndVersion) {
  // Help goes to stderr with exit code 0, and the -config default shown is derived from HOME.
  auto help = fakes::RunProgram({kBinary, "-h"}, {"HOME=/nonexistent-home"});
  ASSERT_TRUE(help) << help.error().text();
  EXPECT_EQ(help->exit_code, 0) << *help;
  for (const char* want : {
           "-addr string\n    \tlocal control-UI address (default "
           "\"127.0.0.1:7788\")",
           "-config string\n    \tpath to the work config JSON (coordinator + "
           "token + what "
           "this machine offers) (default "
           "\"/nonexistent-home/.kelvo/work.json\")",
           "-contribute\n    \tstart contributing this machine's compute on "
           "launch "
           "(default true)",
           "-no-browser\n    \tdon't open the control UI in a browser",
           "-update-interval duration\n    \thow often to check the update "
           "channel "
           "(default 24h0m0s)",
           "-update-url string\n    \tself-update channel base URL serving "
           "kelvo-work "
           "(/manifest + /binary); empty disables",
           "-freeze-updates\n    \tkeep checking for updates but never apply "
           "them",
       }) {
    EXPECT_NE(help->err.find(want), std::string::npos) << want << "\n"
                                                       << help->err;
  }
  auto bad = fakes::RunProgram({kBinary, "--nope"}, {});
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->exit_code, 2) << *bad;
  // The version subcommand is accepted after flags and prints to stdout; the "x" config path is
  // never opened.
  auto version = fakes::RunProgram({kBinary, "-config", "x", "version"}, {});
  ASSERT_TRUE(version);
  EXPECT_EQ(version->exit_code, 0) << *version;
  EXPECT_EQ(version->out.rfind("0.1.0+", 0), 0u) << *version;
}

// -addr taken: the page is lost, contributing is not. The opener is
// missing. SIGTERM ends the daemon with 0.
TEST(KelvoWorkBinaryTest, AddressInUseKeepsContributing) {
  // The port is held by `taken`, so the control listener cannot bind it. PATH is an empty
  // directory, so no xdg-open exists. KELVO_TOKEN is set but empty.
  Scratch home;
  fakes::FakeCoordinator coord({.token = "file-token"});
  std::unique_ptr<net::testkit::FakeServer> taken;
  const int port = FreePort(&taken);
  const std::string config =
      home.Write("work.json", WorkConfig(coord.URL(), "file-token", 3600));
  Daemon d(
      {"-config", config, "-addr", base::Sprintf("127.0.0.1:%d", port)},
      {"HOME=" + home.path(), "PATH=" + home.Dir("empty-bin"), "KELVO_TOKEN="});
  const std::string url = base::Sprintf("http://127.0.0.1:%d", port);
  // The shorter prefix is awaited first; the full line, carrying the address, is awaited next.
  ASSERT_TRUE(d.WaitFor("control UI: ")) << d.Output();
  ASSERT_TRUE(d.WaitFor("kelvo-work control UI: " + url)) << d.Output();
  ASSERT_TRUE(d.WaitFor(
      "open browser (xdg-open): exec: \"xdg-open\": executable file not "
      "found in $PATH — visit " +
      url + " manually"))
      << d.Output();
  // The file's token stands (KELVO_TOKEN is empty), so the runner gets in.
  auto heartbeat_seen = [&] {
    for (const auto& r : coord.Requests()) {
      if (r.path.find("/heartbeat") != std::string::npos) {
        EXPECT_EQ(r.headers.Get("Authorization"), "Bearer file-token");
        return true;
      }
    }
    return false;
  };
  // Waits for a first request, then for one more request at a time in 100 ms steps until a
  // heartbeat appears or the deadline passes.
  ASSERT_TRUE(coord.WaitForRequests(1));
  const auto until =
      std::chrono::steady_clock::now() + testsupport::kArrivalDeadline;
  while (!heartbeat_seen() && std::chrono::steady_clock::now() < until)
    coord.WaitForRequests(coord.Requests().size() + 1,
                          std::chrono::milliseconds(100));
  EXPECT_TRUE(heartbeat_seen()) << d.Output();
  ASSERT_TRUE(coord.WorkerByName("test-box"));

  // Exit code 0 after SIGTERM means the daemon handled the signal itself rather than being killed
  // by it.
  EXPECT_EQ(d.Terminate(), 0) << d.Output();
  EXPECT_NE(d.Output().find("stopped contributing compute"), std::string::npos);
  // The hosted runner's own update check is off whatever the file says.
  EXPECT_FALSE(HasRequest(coord, "/runner/version"));
}

// A stub opener receives the page's address; KELVO_TOKEN replaces the
// file's token; the page starts and stops contributing.
TEST(KelvoWorkBinaryTest, OpenerTokenAndPage) {
  Scratch home;
  fakes::FakeCoordinator coord({.token = "env-token"});
  const int port = FreePort(nullptr);
  const std::string config =
      home.Write("work.json", WorkConfig(coord.URL(), "file-token"));
  const std::string bin = home.Dir("bin");
  // The stub prints its argument count and first argument to stderr; its output joins the daemon's
  // stderr pipe, where WaitFor finds it.
  home.Write("bin/xdg-open", "#!/bin/sh\necho \"opener got: $# $1\" >&2\n",
             0755);
  const std::string addr = base::Sprintf("127.0.0.1:%d", port);
  // An empty -update-url disables the self-update channel, as the help text states.
  Daemon d({"-config", config, "-addr", addr, "-update-url", ""},
           {"HOME=" + home.path(), "PATH=" + bin, "KELVO_TOKEN=env-token"});
  ASSERT_TRUE(d.WaitFor("opener got: 1 http://" + addr + "\n")) << d.Output();
  ASSERT_TRUE(d.WaitFor("contributing compute → coordinator=" + coord.URL() +
                        " name=test-box"))
      << d.Output();

  // POST needs both Host and a matching Origin to pass the control handler's checks; the GETs send
  // Host only.
  const std::vector<std::string> own = {"Host: " + addr,
                                        "Origin: http://" + addr};
  auto page = testing::Raw(addr, "GET", "/", {"Host: " + addr});
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_NE(page->body.find("● yes — running as a runner"), std::string::npos);
  EXPECT_NE(page->body.find(coord.URL() + "/app"), std::string::npos);

  auto stop = testing::Raw(addr, "POST", "/stop", own);
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->status, 204);
  page = testing::Raw(addr, "GET", "/", {"Host: " + addr});
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("○ paused"), std::string::npos);
  auto start = testing::Raw(addr, "POST", "/start", own);
  ASSERT_TRUE(start);
  EXPECT_EQ(start->status, 204) << start->body;

  ASSERT_TRUE(coord.WorkerByName("test-box")) << d.Output();
  // Every request seen by the coordinator, before and after the stop and start, must carry the
  // environment token.
  for (const auto& r : coord.Requests())
    EXPECT_EQ(r.headers.Get("Authorization"), "Bearer env-token") << r.path;
  EXPECT_EQ(d.Terminate(), 0) << d.Output();
}

// Contributing off at launch, and a configuration with nothing to run.
TEST(KelvoWorkBinaryTest, NothingToDoStaysPaused) {
  Scratch home;
  const int port = FreePort(nullptr);
  // The config has no endpoints. -contribute defaults to true, so the daemon tries to start at
  // launch, logs the failure and keeps serving the page.
  const std::string config = home.Write(
      "work.json",
      R"({"coordinator":"http://127.0.0.1:9","token":"t","name":"empty"})");
  const std::string addr = base::Sprintf("127.0.0.1:%d", port);
  Daemon d({"-config", config, "-addr", addr, "-no-browser"},
           {"HOME=" + home.path()});
  ASSERT_TRUE(
      d.WaitFor("could not start contributing: create runner: runner has no "
                "endpoints and no "
                "render target: nothing to do"))
      << d.Output();
  ASSERT_TRUE(d.WaitFor("kelvo-work control UI: http://" + addr)) << d.Output();
  // A POST without an Origin passes the origin check, so the 400 comes from Start itself; its body
  // is the error text plus a newline.
  auto start = testing::Raw(addr, "POST", "/start", {"Host: " + addr});
  ASSERT_TRUE(start) << start.error().text();
  EXPECT_EQ(start->status, 400);
  EXPECT_EQ(start->body,
            "create runner: runner has no endpoints and no render target: "
            "nothing to do\n");
  EXPECT_EQ(d.Terminate(), 0) << d.Output();
  // -no-browser suppresses the opener entirely, so not even a failure line is logged.
  EXPECT_EQ(d.Output().find("open browser"), std::string::npos);
}

// Unset and empty KELVO_TOKEN both keep the file's token, and only a non-empty value replaces it.
// The update-check interval is forced to 0 in every case. The process environment is changed, so
// it is cleared again at the end.
TEST(LoadWorkConfigTest, TokenOverrideAndUpdateCheckOff) {
  Scratch dir;
  const std::string path = dir.Write(
      "work.json",
      R"({"coordinator":"http://c","token":"file","name":"n","updateCheckIntervalSec":3600})");
  struct Case {
    const char* env;  // nullptr: unset
    const char* want;
  };
  for (const Case& c :
       {Case{nullptr, "file"}, Case{"", "file"}, Case{"env", "env"}}) {
    if (c.env == nullptr) {
      unsetenv("KELVO_TOKEN");
    } else {
      setenv("KELVO_TOKEN", c.env, 1);
    }
    auto cfg = loadWorkConfig(path);
    ASSERT_TRUE(cfg) << cfg.error().text();
    EXPECT_EQ(cfg->token, c.want) << (c.env ? c.env : "(unset)");
    EXPECT_EQ(cfg->update_check_interval_sec, 0);
  }
  unsetenv("KELVO_TOKEN");
}

}  // namespace
}  // namespace kelvo::work
