// The installer scripts run for real: bash (the coordinator installer) and
// dash (the worker installer, as `sh`) in a temporary HOME, with PATH
// holding links to just the tools each may use and stubs for systemctl and
// loginctl that log their arguments and exit as told. Real curl fetches
// from an in-process coordinator; real git, cmake, ninja and g++ build a
// fixture repository made here.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "api/http_test_fixture.h"
#include "api/install_routes.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "net/testkit.h"
#include "proc/proc.h"
#include "testsupport/tools.h"

namespace kelvo::api {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Stands in for systemctl and loginctl. It appends its own name and arguments to $STUB_LOG. It
// then exits with the value of <NAME>_STATUS, where NAME is its name upper-cased, and with 0 when
// that is unset: SYSTEMCTL_STATUS=1 makes only systemctl fail. It needs basename and tr on PATH,
// which Tools links.
const std::string kStub =
    "#!/bin/sh\n"
    "echo \"$(basename \"$0\") $*\" >>\"$STUB_LOG\"\n"
    "name=$(basename \"$0\" | tr a-z A-Z)\n"
    "eval \"status=\\${${name}_STATUS:-0}\"\n"
    "exit \"$status\"\n";

// An unreadable or absent file reads as "<missing>", so StubLog() == "<missing>" means no stub
// ever ran.
std::string Read(const std::string& path) {
  auto data = base::ReadFile(path);
  return data ? *data : "<missing>";
}

// A loopback port bound but never listened on: a connection to it is
// refused, and no listener can take it while this lives.
class RefusingPort {
 public:
  // Binding port 0 lets the kernel pick a free loopback port, and getsockname reads it back.
  // Without listen(), connections to it are refused. The socket stays bound until destruction, so
  // no other listener can take the port meanwhile.
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (fd_ < 0 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      // On failure address_ stays empty and the test is marked failed.
      ADD_FAILURE() << "no loopback port: " << base::ErrnoError(errno).text();
      return;
    }
    address_ = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  }
  ~RefusingPort() {
    // Closing the socket releases the port.
    if (fd_ >= 0) ::close(fd_);
  }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  const std::string& address() const { return address_; }

 private:
  int fd_ = -1;
  std::string address_;
};

mode_t Mode(const std::string& path) {
  struct stat sb;
  // Gives only the permission bits, or 0 when stat fails, so a missing file never matches 0755 or
  // 0600.
  return ::stat(path.c_str(), &sb) == 0 ? (sb.st_mode & 0777) : 0;
}

// One run of a script: its output (both streams) and exit status.
struct ScriptRun {
  // -1 is what a run that could not be started reports.
  int exit_code = -1;
  std::string output;
};

class InstallerTest : public testing::HTTPTest {
 protected:
  // HTTPTest::SetUp calls this before the listener starts, so the coordinator serves kWork as the
  // worker binary from its first request.
  void Configure(Server& s) override {
    work_bin_ = dir_.File("served-kelvo-work");
    ASSERT_TRUE(base::WriteFile(work_bin_, kWork, 0755));
    s.SetWorkBinary(work_bin_);
  }

  void SetUp() override {
    HTTPTest::SetUp();
    // Nothing below is valid if the base setup already failed fatally.
    if (HasFatalFailure()) return;
    home_ = dir_.File("home");
    ASSERT_TRUE(base::MkdirAll(home_, 0755));
    stub_log_ = dir_.File("stub.log");
    // The listener's real address, which the served scripts carry as their coordinator.
    coordinator_ = "http://" + http_->Address();
  }

  // A directory of links to `tools` (resolved on the real PATH), plus the
  // systemctl and loginctl stubs unless `systemd` is false. Skips the test
  // when a tool is missing.
  std::string Tools(const std::string& name,
                    const std::vector<std::string>& tools,
                    bool systemd = true) {
    const std::string bin = dir_.File(name);
    // Clearing the directory lets a second call with the same name start from nothing.
    std::filesystem::remove_all(bin);
    EXPECT_TRUE(base::MkdirAll(bin, 0755));
    for (const auto& tool : tools) {
      auto path = proc::LookPath(tool);
      // The first missing tool is recorded and the rest are not linked. The caller then skips the
      // test with KELVO_MISSING_TOOL.
      if (!path) {
        missing_ = tool;
        return bin;
      }
      std::filesystem::create_symlink(*path, bin + "/" + tool);
    }
    if (systemd) {
      for (const char* stub : {"systemctl", "loginctl"})
        EXPECT_TRUE(base::WriteFile(bin + "/" + stub, kStub, 0755));
      // The stubs' own helpers.
      for (const char* tool : {"basename", "tr"}) {
        // basename or tr may already be linked from the tool list, and create_symlink throws when
        // the link exists.
        if (std::filesystem::exists(bin + "/" + tool)) continue;
        if (auto path = proc::LookPath(tool))
          std::filesystem::create_symlink(*path, bin + "/" + tool);
      }
    }
    return bin;
  }

  ScriptRun Run(const std::string& shell, const std::string& script,
                const std::string& path, std::vector<std::string> env,
                std::string_view cwd = "") {
    proc::Command cmd;
    cmd.argv = {shell};
    // The script goes to the shell on standard input.
    cmd.stdin_text = script;
    // The environment starts from this fixed set, not from the test's own, so nothing from the
    // host's environment reaches the script unasked.
    cmd.env = {"HOME=" + home_, "PATH=" + path, "STUB_LOG=" + stub_log_,
               "USER=tester", "LANG=C.UTF-8"};
    for (auto& e : env) {
      // A later entry replaces an earlier one of the same name; "NAME" alone
      // removes it.
      std::string name = e.substr(0, e.find('='));
      // Removes every existing entry with that name. Then "KELVO_TOKEN=x" replaces or adds a
      // value, "KELVO_TOKEN=" sets an empty one and a bare "USER" unsets USER=tester.
      std::erase_if(cmd.env, [&](const std::string& x) {
        return x.substr(0, x.find('=')) == name;
      });
      if (e.find('=') != std::string::npos) cmd.env.push_back(e);
    }
    cmd.dir = std::string(cwd);
    // Output is capped at 4 MiB (4 << 20 bytes).
    cmd.max_output = 4 << 20;
    // Five minutes leaves room for the coordinator installer's clone and build.
    auto [ctx, cancel] = base::WithTimeout(ctx_, std::chrono::minutes(5));
    auto out = proc::Run(ctx, cmd);
    // A process that could not be run gives a default ScriptRun with exit code -1.
    if (!out) {
      ADD_FAILURE() << out.error().text();
      return {};
    }
    return {out->exit_code, out->output};
  }

  // The script as the coordinator serves it, fetched with real curl.
  std::string Fetch(const std::string& route) {
    proc::Command cmd;
    // -f turns an HTTP error into a non-zero exit, and -sS hides progress but keeps errors. Unlike
    // Run, this uses the test's full environment.
    cmd.argv = {"curl", "-fsS", coordinator_ + route};
    cmd.env = proc::Environ();
    cmd.discard_stderr = true;
    auto out = proc::Run(ctx_, cmd);
    EXPECT_TRUE(out && out->exit_code == 0) << route;
    return out ? out->output : "";
  }

  std::string StubLog() { return Read(stub_log_); }

  const std::string kWork = "#!/bin/sh\necho 0.1.0+3.work\n";
  std::string work_bin_;
  std::string home_;
  std::string stub_log_;
  std::string coordinator_;
  std::string missing_;
};

// --- the worker installer ---------------------------------------------------

class WorkInstallerTest : public InstallerTest {
 protected:
  void SetUp() override {
    InstallerTest::SetUp();
    if (HasFatalFailure()) return;
    // The tools the worker installer may use. Any missing one skips the test.
    tools_ = Tools("work-tools",
                   {"curl", "sed", "sha256sum", "cut", "uname", "hostname",
                    "mkdir", "mktemp", "chmod", "mv", "rm", "cat", "id"});
    if (!missing_.empty()) KELVO_MISSING_TOOL(missing_ << " is not installed");
    // By default the Ollama probe goes to a port that refuses, so the installer sees no Ollama.
    ProbeOllamaAt(no_ollama_.address());
    script_ = Fetch("/install-work.sh");
    // The fetched script must carry this coordinator's real address.
    ASSERT_THAT(script_, HasSubstr("COORDINATOR=\"" + coordinator_ + "\""));
  }

  // The installer probes a local Ollama at its fixed port; the curl it
  // runs sends that probe to `address` instead, so no case depends on
  // what this machine has on that port.
  void ProbeOllamaAt(const std::string& address) {
    auto curl = proc::LookPath("curl");
    ASSERT_TRUE(curl) << curl.error().text();
    const std::string script = base::Sprintf(R"(#!/bin/sh
for arg do
  shift
  case $arg in
    http://localhost:11434/*) arg="http://%s/${arg#http://localhost:11434/}" ;;
  esac
  set -- "$@" "$arg"
done
exec '%s' "$@"
)",
                                             address, *curl);
    const std::string wrapper = tools_ + "/curl";
    // Removes the current curl entry, the symlink or an earlier wrapper, so that the new wrapper
    // takes its place.
    std::filesystem::remove(wrapper);
    ASSERT_TRUE(base::WriteFile(wrapper, script, 0755));
  }

  ScriptRun Install(std::vector<std::string> env,
                    const std::string& script = "") {
    // dash stands in for sh, and an empty script means the one the coordinator served.
    return Run("/bin/dash", script.empty() ? script_ : script, tools_,
               std::move(env));
  }

  // Where the installer puts the program and its configuration under HOME.
  std::string Bin() const { return home_ + "/.local/bin/kelvo-work"; }
  std::string Cfg() const { return home_ + "/.kelvo/work.json"; }

  // Bound before SetUp runs and held for the whole test, so the default probe target keeps
  // refusing.
  RefusingPort no_ollama_;
  std::string tools_;
  std::string script_;
};

TEST_F(WorkInstallerTest, PassesShellcheck) {
  auto shellcheck = proc::LookPath("shellcheck");
  if (!shellcheck) KELVO_MISSING_TOOL("shellcheck is not installed");
  for (const char* route : {"/install-work.sh", "/install.sh"}) {
    // route + 1 drops the leading '/', giving files such as "renderedinstall-work.sh".
    const std::string file = dir_.File(std::string("rendered") + (route + 1));
    ASSERT_TRUE(base::WriteFile(file, Fetch(route), 0644));
    proc::Command cmd;
    cmd.argv = {*shellcheck, file};
    cmd.env = proc::Environ();
    auto out = proc::Run(ctx_, cmd);
    ASSERT_TRUE(out) << out.error().text();
    // shellcheck exits 0 only when it reports nothing.
    EXPECT_EQ(out->exit_code, 0) << route << "\n" << out->output;
  }
}

TEST_F(WorkInstallerTest, RefusesWithoutTokenOrOnAnotherSystem) {
  // First with KELVO_TOKEN absent, then set but empty. Both are refused before anything is written
  // under HOME.
  auto run = Install({});
  EXPECT_NE(run.exit_code, 0);
  EXPECT_THAT(
      run.output,
      HasSubstr("set KELVO_TOKEN=klv_... (a runner-role token from your "
                "operator)"));
  run = Install({"KELVO_TOKEN="});
  EXPECT_NE(run.exit_code, 0);
  EXPECT_THAT(run.output, HasSubstr("set KELVO_TOKEN=klv_..."));
  EXPECT_FALSE(std::filesystem::exists(home_ + "/.local"));

  // A uname that reports Darwin.
  std::filesystem::remove(tools_ + "/uname");
  ASSERT_TRUE(
      base::WriteFile(tools_ + "/uname", "#!/bin/sh\necho Darwin\n", 0755));
  run = Install({"KELVO_TOKEN=klv_x"});
  EXPECT_EQ(run.exit_code, 1);
  // The whole output is exactly these two lines, so the check runs before any download.
  EXPECT_EQ(run.output,
            "This installer currently supports Linux only (you're on Darwin).\n"
            "Download kelvo-work from " +
                coordinator_ + "/update/work/binary and run it manually.\n");
  EXPECT_FALSE(std::filesystem::exists(home_ + "/.local"));
}

TEST_F(WorkInstallerTest, InstallsVerifiesConfiguresAndStarts) {
  // A local Ollama, on a port of its own.
  net::testkit::FakeServer ollama;
  // Answers the probe the installer sends, so a local Ollama is detected.
  ollama.On("GET /api/tags", {.body = R"({"models":[]})"});
  ProbeOllamaAt(ollama.Address());

  // A name with quotes, a backslash and spaces must still reach the config as one valid JSON
  // string; %q below gives its JSON-quoted form. The token holds one backslash, which the JSON
  // shows as "\\".
  const std::string name = "desk \"7\" \\ lab";
  auto run = Install({"KELVO_TOKEN=klv_tok\\en", "KELVO_WORKER_NAME=" + name});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  EXPECT_EQ(Read(Bin()), kWork);
  EXPECT_EQ(Mode(Bin()), 0755u);
  EXPECT_EQ(Mode(Cfg()), 0600u);
  // The ordered parse keeps key order, so the dump comparison pins the exact order the installer
  // writes.
  auto cfg = base::ParseOrderedJson(Read(Cfg()));
  ASSERT_TRUE(cfg) << Read(Cfg());
  EXPECT_EQ(
      base::DumpJson(*cfg),
      base::Sprintf(
          R"({"coordinator":%q,"token":"klv_tok\\en","name":%q,)"
          R"("capabilities":["can-execute"],"endpoints":[{"provider":"ollama",)"
          R"("baseURL":"http://localhost:11434"}],"autoDetectModels":true,)"
          R"("pollIntervalSec":3,"heartbeatIntervalSec":10,)"
          R"("updateCheckIntervalSec":86400})",
          coordinator_, name));
  EXPECT_EQ(Read(home_ + "/.config/systemd/user/kelvo-work.service"),
            "[Unit]\nDescription=KelvoVorsk Work (native worker app / runner)\n"
            "After=network-online.target\n\n[Service]\n"
            "ExecStart=%h/.local/bin/kelvo-work --no-browser --update-url " +
                coordinator_ +
                "/update/work\nRestart=always\nRestartSec=5\n\n[Install]\n"
                "WantedBy=default.target\n");
  // With USER=tester, linger is enabled for that name after the unit is reloaded and started, in
  // this order.
  EXPECT_EQ(StubLog(),
            "systemctl --user daemon-reload\nsystemctl --user enable --now "
            "kelvo-work.service\n"
            "loginctl enable-linger tester\n");
  EXPECT_EQ(
      run.output,
      "==> downloading kelvo-work from " + coordinator_ +
          "\n==> verified checksum\n"
          "==> detected a local Ollama — configured it as an endpoint\n"
          "==> wrote " +
          Cfg() +
          "\n==> installed + started the kelvo-work.service (systemd "
          "--user)\n\n"
          "kelvo-work is installed.\n  control page: http://127.0.0.1:7788\n"
          "  your board:   " +
          coordinator_ +
          "/app\n  this machine will now claim + run tasks — no SSH "
          "required.\n");
  // Nothing temporary is left beside the program or the configuration.
  int entries = 0;
  // Only kelvo-work may remain in the directory.
  for (const auto& e :
       std::filesystem::directory_iterator(home_ + "/.local/bin")) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);

  // A second run replaces the program and leaves the configuration alone,
  // even with another token.
  const std::string before = Read(Cfg());
  const std::string newer = "#!/bin/sh\necho 0.1.0+4.work\n";
  // Changes the binary the coordinator serves, so the re-run must download and install the new
  // content.
  ASSERT_TRUE(base::WriteFileAtomic(work_bin_, newer, 0755));
  run = Install({"KELVO_TOKEN=klv_other"});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  EXPECT_THAT(run.output,
              HasSubstr("==> " + Cfg() + " already exists — left untouched\n"));
  // The configuration keeps the first token even though the second run was given klv_other.
  EXPECT_EQ(Read(Cfg()), before);
  EXPECT_EQ(Read(Bin()), newer);
}

TEST_F(WorkInstallerTest, WithoutOllamaOrSystemd) {
  // Only systemctl is removed, so the installer must treat its absence as having no systemd.
  std::filesystem::remove(tools_ + "/systemctl");
  auto run = Install({"KELVO_TOKEN=klv_t", "USER"});  // USER unset as well
  ASSERT_EQ(run.exit_code, 0) << run.output;
  EXPECT_THAT(
      run.output,
      HasSubstr("==> no local Ollama detected — edit " + Cfg() +
                " to add what this machine offers (endpoints / executor / "
                "render)\n"));
  EXPECT_THAT(
      run.output,
      HasSubstr(
          "==> no systemd; start it yourself: ~/.local/bin/kelvo-work &\n"));
  auto cfg = base::ParseJson(Read(Cfg()));
  ASSERT_TRUE(cfg);
  // With no Ollama, neither the endpoint list nor model auto-detection is written.
  EXPECT_FALSE(cfg->contains("endpoints"));
  EXPECT_FALSE(cfg->contains("autoDetectModels"));
  // With no KELVO_WORKER_NAME, the worker name is the machine's host name.
  EXPECT_EQ(cfg->value("name", ""),
            std::string(base::TrimSpace(Read("/proc/sys/kernel/hostname"))));
  // Without systemctl no unit file is written.
  EXPECT_FALSE(std::filesystem::exists(home_ + "/.config/systemd"));
}

TEST_F(WorkInstallerTest, UnsetUserStillEnablesLinger) {
  auto run = Install({"KELVO_TOKEN=klv_t", "USER"});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  // id -un, run with the test's own environment, names the current account. The installer must
  // find the same name with USER unset.
  auto id = proc::Run(
      ctx_, proc::Command{.argv = {"id", "-un"}, .env = proc::Environ()});
  ASSERT_TRUE(id);
  EXPECT_THAT(StubLog(),
              HasSubstr("loginctl enable-linger " +
                        std::string(base::TrimSpace(id->output)) + "\n"));
}

TEST_F(WorkInstallerTest, FailingSystemctlStopsTheScript) {
  // Only systemctl fails; the stub log shows the script stopped after its first call.
  auto run = Install({"KELVO_TOKEN=klv_t", "SYSTEMCTL_STATUS=1"});
  EXPECT_NE(run.exit_code, 0);
  EXPECT_THAT(run.output, Not(HasSubstr("installed + started")));
  EXPECT_THAT(run.output, Not(HasSubstr("kelvo-work is installed.")));
  EXPECT_EQ(StubLog(), "systemctl --user daemon-reload\n");
}

TEST_F(WorkInstallerTest, ControlCharactersAreRefused) {
  // A newline in the worker name must be refused.
  auto run = Install({"KELVO_TOKEN=klv_t", "KELVO_WORKER_NAME=a\nb"});
  EXPECT_NE(run.exit_code, 0);
  EXPECT_THAT(run.output,
              HasSubstr("the worker name must not contain control characters"));
  // The installer did create ~/.kelvo, or the iterator below could not open it, but left nothing
  // in it.
  EXPECT_FALSE(std::filesystem::exists(Cfg()));
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(home_ + "/.kelvo")) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 0);
}

TEST_F(WorkInstallerTest, DigestMismatchKeepsTheOldProgram) {
  // A coordinator whose manifest does not match its binary.
  net::testkit::FakeServer bad;
  // This server's manifest gives the digest of other text, so the downloaded binary cannot match
  // it.
  bad.On("GET /update/work/binary", {.body = "#!/bin/sh\necho tampered\n"});
  bad.On("GET /update/work/manifest",
         {.body = base::Sprintf(R"({"sha256":"%s","version":"0.1.0+9.x"})",
                                base::Sha256Hex("something else"))});
  ASSERT_TRUE(base::MkdirAll(home_ + "/.local/bin", 0755));
  ASSERT_TRUE(base::WriteFile(Bin(), "old program", 0755));
  auto run = Install({"KELVO_TOKEN=klv_t"},
                     RenderInstallTemplate(kInstallWorkTemplate, bad.URL()));
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_THAT(run.output, HasSubstr(base::Sprintf(
                              "checksum mismatch (want %s got %s); aborting",
                              base::Sha256Hex("something else"),
                              base::Sha256Hex("#!/bin/sh\necho tampered\n"))));
  // The program already in place is kept, and no temporary file is left beside it.
  EXPECT_EQ(Read(Bin()), "old program");
  int entries = 0;
  for (const auto& e :
       std::filesystem::directory_iterator(home_ + "/.local/bin")) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

// --- the coordinator installer ----------------------------------------------

class CoordinatorInstallerTest : public InstallerTest {
 protected:
  void SetUp() override {
    InstallerTest::SetUp();
    if (HasFatalFailure()) return;
    script_ = Fetch("/install.sh");
  }

  std::vector<std::string> Toolchain() {
    // as and ld are linked as well, since the compiler driver runs them.
    return {"git", "cmake", "ninja", "c++", "as", "ld",   "mkdir",
            "cp",  "chmod", "mv",    "ls",  "id", "head", "cat"};
  }

  ScriptRun Install(const std::string& tools, std::vector<std::string> env) {
    // The coordinator installer runs under bash.
    return Run("/bin/bash", script_, tools, std::move(env));
  }

  // A repository with the two programs' source directories, each program
  // printing `word`.
  void MakeRepo(const std::string& repo, std::string_view word) {
    ASSERT_TRUE(base::MkdirAll(repo + "/cmd/kelvo-coordinator", 0755));
    ASSERT_TRUE(base::MkdirAll(repo + "/cmd/kelvo", 0755));
    ASSERT_TRUE(base::WriteFile(repo + "/CMakeLists.txt",
                                "cmake_minimum_required(VERSION 3.25)\n"
                                "project(fixture LANGUAGES CXX)\n"
                                "add_subdirectory(cmd/kelvo-coordinator)\n"
                                "add_subdirectory(cmd/kelvo)\n",
                                0644));
    for (const char* prog : {"kelvo-coordinator", "kelvo"}) {
      ASSERT_TRUE(base::WriteFile(
          repo + "/cmd/" + prog + "/CMakeLists.txt",
          base::Sprintf("add_executable(%s main.cpp)\n", prog), 0644));
      ASSERT_TRUE(base::WriteFile(
          repo + "/cmd/" + prog + "/main.cpp",
          base::Sprintf(
              "#include <cstdio>\nint main() { std::puts(\"%s %s\"); }\n", prog,
              word),
          0644));
    }
    // On a second call for the same directory, init only reinitialises, and the commit adds a new
    // commit on top.
    Git(repo, {"init", "-q"});
    Git(repo, {"add", "-A"});
    // The identity comes from -c options, so no git configuration on the host is needed.
    Git(repo, {"-c", "user.name=t", "-c", "user.email=t@example.com", "commit",
               "-q", "-m", std::string(word)});
  }

  void Git(const std::string& dir, std::vector<std::string> args) {
    proc::Command cmd;
    cmd.argv = {"git"};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.dir = dir;
    cmd.env = proc::Environ();
    auto out = proc::Run(ctx_, cmd);
    ASSERT_TRUE(out && out->exit_code == 0)
        << (out ? out->output : out.error().text());
  }

  std::string RunProgram(const std::string& path) {
    // The built fixture programs run with an empty environment.
    auto out = proc::Run(ctx_, proc::Command{.argv = {path}, .env = {}});
    return out ? out->output : out.error().text();
  }

  std::string script_;
};

TEST_F(CoordinatorInstallerTest, SetButEmptyValuesCreateNothing) {
  const std::string tools = Tools("c-tools", Toolchain());
  if (!missing_.empty()) KELVO_MISSING_TOOL(missing_ << " is not installed");
  struct Case {
    const char* var;
    const char* line;
  };
  // Each variable set to an empty string must stop the script with exactly its one line and exit
  // 1.
  const Case cases[] = {
      {"KELVO_REPO",
       "KELVO_REPO is set but empty; either unset it or provide a repository "
       "URL\n"},
      {"KELVO_HOME",
       "KELVO_HOME is set but empty; either unset it or provide a path\n"},
      {"KELVO_SRC",
       "KELVO_SRC is set but empty; either unset it or provide a path\n"},
      {"BIN_DIR",
       "BIN_DIR is set but empty; either unset it or provide a path\n"},
  };
  for (const auto& c : cases) {
    // "VAR=" sets the variable to an empty value instead of unsetting it.
    auto run = Install(tools, {std::string(c.var) + "="});
    EXPECT_EQ(run.exit_code, 1) << c.var;
    EXPECT_EQ(run.output, c.line);
    // Nothing may be created under HOME before the refusal.
    EXPECT_TRUE(std::filesystem::is_empty(home_)) << c.var;
  }
}

TEST_F(CoordinatorInstallerTest, MissingToolchainIsNamed) {
  // cmake, ninja and c++ are left out, and the message names all three.
  const std::string tools =
      Tools("git-only", {"git", "mkdir", "id", "head", "cat"});
  if (!missing_.empty()) KELVO_MISSING_TOOL(missing_ << " is not installed");
  auto run = Install(tools, {});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_THAT(
      run.output,
      HasSubstr(
          "This installer builds from source and needs: cmake ninja c++\n"));
  // Nothing is written under HOME when the toolchain is missing.
  EXPECT_TRUE(std::filesystem::is_empty(home_));
}

TEST_F(CoordinatorInstallerTest, ClonesBuildsThenPullsAndRebuilds) {
  const std::string tools = Tools("c-tools", Toolchain());
  if (!missing_.empty()) KELVO_MISSING_TOOL(missing_ << " is not installed");
  const std::string repo = dir_.File("repo");
  ASSERT_NO_FATAL_FAILURE(MakeRepo(repo, "one"));
  const std::string bin_dir = dir_.File("bin");
  // KELVO_COORDINATOR_URL only feeds the printed summary and next steps.
  const std::vector<std::string> env = {
      "KELVO_REPO=" + repo, "BIN_DIR=" + bin_dir,
      "KELVO_COORDINATOR_URL=http://kelvo.test:7080"};

  auto run = Install(tools, env);
  ASSERT_EQ(run.exit_code, 0) << run.output;
  EXPECT_THAT(run.output, HasSubstr("==> cloning " + repo + " into " + home_ +
                                    "/.kelvo/src\n"));
  EXPECT_THAT(run.output, HasSubstr("==> building kelvo-coordinator -> " +
                                    bin_dir + "/kelvo-coordinator\n"));
  EXPECT_THAT(run.output,
              HasSubstr("==> installed + started kelvo-coordinator.service "
                        "(systemd --user)\n"));
  EXPECT_THAT(
      run.output,
      HasSubstr("\nKelvoVorsk coordinator is installed.\n"
                "  binaries:      " +
                bin_dir + "/kelvo-coordinator, " + bin_dir +
                "/kelvo\n  data/home:     " + home_ +
                "/.kelvo\n"
                "  coordinator:   http://kelvo.test:7080\n\nNext steps:\n"));
  EXPECT_THAT(run.output,
              HasSubstr("curl -fsSL http://kelvo.test:7080/install-work.sh | "
                        "KELVO_TOKEN=klv_... sh\n"));
  // The freshly built programs print the word of the first commit.
  EXPECT_EQ(RunProgram(bin_dir + "/kelvo-coordinator"),
            "kelvo-coordinator one\n");
  EXPECT_EQ(RunProgram(bin_dir + "/kelvo"), "kelvo one\n");
  // The unit names the home's programs whatever BIN_DIR says.
  EXPECT_EQ(Read(home_ + "/.config/systemd/user/kelvo-coordinator.service"),
            "[Unit]\nDescription=KelvoVorsk Coordinator "
            "(server)\nAfter=network-online.target\n\n"
            "[Service]\nExecStart=%h/.local/bin/kelvo-coordinator --db "
            "%h/.kelvo/kelvo.db "
            "--addr 127.0.0.1:7080\nRestart=always\nRestartSec=5\n\n[Install]\n"
            "WantedBy=default.target\n");
  EXPECT_EQ(StubLog(),
            "systemctl --user daemon-reload\n"
            "systemctl --user enable --now kelvo-coordinator.service\n"
            "loginctl enable-linger tester\n");

  // A new commit upstream: the re-run pulls and rebuilds.
  ASSERT_NO_FATAL_FAILURE(MakeRepo(repo, "two"));
  // Overwrites the unit with junk so the re-run must rewrite it.
  ASSERT_TRUE(
      base::WriteFile(home_ + "/.config/systemd/user/kelvo-coordinator.service",
                      "stale", 0644));
  run = Install(tools, env);
  ASSERT_EQ(run.exit_code, 0) << run.output;
  EXPECT_THAT(run.output, HasSubstr("==> updating existing checkout in " +
                                    home_ + "/.kelvo/src\n"));
  EXPECT_THAT(run.output, Not(HasSubstr("cloning")));
  EXPECT_EQ(RunProgram(bin_dir + "/kelvo-coordinator"),
            "kelvo-coordinator two\n");
  EXPECT_THAT(Read(home_ + "/.config/systemd/user/kelvo-coordinator.service"),
              HasSubstr("ExecStart=%h/.local/bin/kelvo-coordinator"));
  // A full clone: every commit is there, so the build number is right.
  proc::Command count;
  // A count of 2 needs both commits, so the checkout is not a shallow clone.
  count.argv = {"git", "rev-list", "--count", "HEAD"};
  count.dir = home_ + "/.kelvo/src";
  count.env = proc::Environ();
  auto counted = proc::Run(ctx_, count);
  ASSERT_TRUE(counted);
  EXPECT_EQ(counted->output, "2\n");
}

TEST_F(CoordinatorInstallerTest, ForeignSourceDirectoryIsRefused) {
  const std::string tools = Tools("c-tools", Toolchain());
  if (!missing_.empty()) KELVO_MISSING_TOOL(missing_ << " is not installed");
  const std::string src = dir_.File("mine");
  ASSERT_TRUE(base::MkdirAll(src, 0755));
  ASSERT_TRUE(base::WriteFile(src + "/notes.txt", "keep", 0644));
  // The repository path does not exist, so the refusal must come from the check of the existing
  // source directory.
  auto run = Install(
      tools, {"KELVO_REPO=" + dir_.File("nowhere"), "KELVO_SRC=" + src});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_THAT(run.output,
              HasSubstr(src + " exists and is not a git checkout; refusing to "
                              "overwrite it."));
  // The foreign directory's contents are left untouched.
  EXPECT_EQ(Read(src + "/notes.txt"), "keep");
}

TEST_F(CoordinatorInstallerTest, FailedServiceIsReportedAndFails) {
  const std::string tools = Tools("c-tools", Toolchain());
  if (!missing_.empty()) KELVO_MISSING_TOOL(missing_ << " is not installed");
  const std::string repo = dir_.File("repo");
  ASSERT_NO_FATAL_FAILURE(MakeRepo(repo, "one"));
  // systemctl fails on every call and USER is unset. The script still installs the programs and
  // prints its summary, but exits 1.
  auto run =
      Install(tools, {"KELVO_REPO=" + repo, "SYSTEMCTL_STATUS=1", "USER"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_THAT(run.output, HasSubstr("note: systemctl daemon-reload failed\n"));
  EXPECT_THAT(
      run.output,
      HasSubstr("note: could not enable/start kelvo-coordinator.service\n"));
  EXPECT_THAT(run.output, Not(HasSubstr("installed + started")));
  EXPECT_THAT(
      run.output,
      HasSubstr("KelvoVorsk coordinator is installed."));  // the summary
  // Without BIN_DIR, the programs go to ~/.local/bin.
  EXPECT_EQ(RunProgram(home_ + "/.local/bin/kelvo"), "kelvo one\n");
  // USER was unset: the linger step names the account all the same.
  auto id = proc::Run(
      ctx_, proc::Command{.argv = {"id", "-un"}, .env = proc::Environ()});
  ASSERT_TRUE(id);
  EXPECT_THAT(StubLog(),
              HasSubstr("loginctl enable-linger " +
                        std::string(base::TrimSpace(id->output)) + "\n"));
}

TEST_F(CoordinatorInstallerTest, FailedBuildPointsToTheDependencyScript) {
  const std::string tools = Tools("c-tools", Toolchain());
  if (!missing_.empty()) KELVO_MISSING_TOOL(missing_ << " is not installed");
  const std::string repo = dir_.File("repo");
  ASSERT_NO_FATAL_FAILURE(MakeRepo(repo, "one"));
  // Breaks one program's source. -qam then commits the change to that tracked file.
  ASSERT_TRUE(base::WriteFile(repo + "/cmd/kelvo/main.cpp", "not C++\n", 0644));
  Git(repo, {"-c", "user.name=t", "-c", "user.email=t@example.com", "commit",
             "-qam", "broken"});
  auto run = Install(tools, {"KELVO_REPO=" + repo});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_THAT(
      run.output,
      HasSubstr("build of kelvo failed; install the build dependencies with " +
                home_ + "/.kelvo/src/scripts/install-deps and re-run"));
  // The failed build stops the script before any service step runs.
  EXPECT_EQ(StubLog(), "<missing>");  // no service for a failed build
}

}  // namespace
}  // namespace kelvo::api
