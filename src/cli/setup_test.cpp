/*
 * Exercises the set-up helpers directly. renderRunnerUnit is checked both for its exact ExecStart
 * text and against systemd-analyze verify, with paths created under a private temporary directory.
 * installService runs against a scripted SetupHost with output captured through StreamsOverride,
 * covering the command order, the file modes and each warning. resolveExec's lookup order is
 * checked against the real search path and this program's own location. DetectOllamaModels is
 * checked against a scripted model server for success, status, decode and connection errors.
 */
#include "cli/setup.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "cli/cmd_test_util.h"
#include "proc/proc.h"

namespace kelvo::cli::setup_test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::string TempDir(const std::string& tag) {
  std::string tmpl =
      (fs::temp_directory_path() / ("kelvo-setup-" + tag + "-XXXXXX")).string();
  // mkdtemp replaces the XXXXXX in tmpl's own buffer and returns that buffer, which is then copied
  // into the result.
  return mkdtemp(tmpl.data());
}

// Runs `systemd-analyze --user verify` on `unit` as kelvo-runner.service,
// from a temporary home and a private runtime directory: passing means exit
// 0 and no output at all.
std::string VerifyUnit(const std::string& unit) {
  const std::string tmp = TempDir("verify");
  const std::string home = tmp + "/home";
  const std::string runtime = tmp + "/run";
  fs::create_directories(home);
  fs::create_directories(runtime);
  // The runtime directory is restricted to its owner.
  fs::permissions(runtime, fs::perms::owner_all);
  const std::string path = tmp + "/kelvo-runner.service";
  std::ofstream(path) << unit;
  proc::Command cmd;
  cmd.argv = {"systemd-analyze", "--user", "verify", path};
  // Gives systemd-analyze the private home and runtime directories and a fixed PATH and locale.
  cmd.env = {"HOME=" + home, "XDG_RUNTIME_DIR=" + runtime,
             "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8"};
  auto out = proc::Run(base::Context(), cmd);
  // Removed before the result is examined, so every return path cleans up.
  fs::remove_all(tmp);
  if (!out) return "could not run systemd-analyze: " + out.error().text();
  // Any output at all, even with exit code 0, counts as a failure.
  if (out->exit_code != 0 || !out->output.empty()) {
    return "exit " + std::to_string(out->exit_code) + ": " + out->output;
  }
  return "";
}

// An executable file at `path`, directories made.
void MakeExecutable(const std::string& path) {
  // systemd-analyze verify looks for the ExecStart program, so each case creates it first.
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << "#!/bin/sh\nexit 0\n";
  fs::permissions(path, fs::perms::owner_all);
}

// The complete expected unit; only the ExecStart value varies between cases.
std::string UnitText(const std::string& exec_start) {
  return "[Unit]\nDescription=KelvoVorsk runner\nAfter=network-online.target\n"
         "\n[Service]\nExecStart=" +
         exec_start +
         "\nRestart=always\nRestartSec=5\n\n[Install]\nWantedBy=default."
         "target\n";
}

TEST(RenderRunnerUnit, PathsBecomeOneWordEach) {
  const std::string tmp = TempDir("unit");
  struct Case {
    std::string name;
    std::string exec;  // relative ones are taken from `tmp`
    std::string config;
    std::string want_exec_start;  // "" when only systemd's verdict counts
  };
  const std::vector<Case> cases = {
      {"plain absolute paths", tmp + "/bin/kelvo-runner",
       tmp + "/cfg/runner.json",
       tmp + "/bin/kelvo-runner --config " + tmp + "/cfg/runner.json"},
      {"blanks", tmp + "/my bin/kelvo-runner", tmp + "/my cfg/runner.json",
       "\"" + tmp + "/my bin/kelvo-runner\" --config \"" + tmp +
           "/my cfg/runner.json\""},
      {"percent signs", tmp + "/100%d/kelvo-runner", tmp + "/%h/runner.json",
       "\"" + tmp + "/100%%d/kelvo-runner\" --config \"" + tmp +
           "/%%h/runner.json\""},
      {"double quotes", tmp + "/a b/kelvo-runner", tmp + "/c\"d/runner.json",
       "\"" + tmp + "/a b/kelvo-runner\" --config \"" + tmp +
           "/c\\\"d/runner.json\""},
      {"backslashes", tmp + "/a b/kelvo-runner", tmp + "/c\\nd/runner.json",
       "\"" + tmp + "/a b/kelvo-runner\" --config \"" + tmp +
           "/c\\\\nd/runner.json\""},
      {"dollar signs", tmp + "/$HOME/kelvo-runner", tmp + "/${X}/runner.json",
       "\"" + tmp + "/$HOME/kelvo-runner\" --config \"" + tmp +
           "/$${X}/runner.json\""},
      {"relative paths", "rel bin/kelvo-runner", "cfg dir/runner.json",
       "\"" + tmp + "/rel bin/kelvo-runner\" --config \"" + tmp +
           "/cfg dir/runner.json\""},
  };
  const fs::path before = fs::current_path();
  // Relative cases resolve against tmp; the previous directory is restored after the bare-name
  // check.
  fs::current_path(tmp);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // fs::absolute resolves against tmp, matching where renderRunnerUnit looks.
    MakeExecutable(fs::absolute(c.exec).string());
    auto unit = renderRunnerUnit(c.exec, c.config);
    ASSERT_TRUE(unit) << unit.error().text();
    if (!c.want_exec_start.empty()) {
      EXPECT_EQ(*unit, UnitText(c.want_exec_start));
    }
    EXPECT_EQ(VerifyUnit(*unit), "") << *unit;
  }
  // A bare program name stays bare: systemd looks it up itself.
  auto bare = renderRunnerUnit("kelvo-runner", tmp + "/runner.json");
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, UnitText("kelvo-runner --config " + tmp + "/runner.json"));
  fs::current_path(before);

  // A line feed would add directives of its own; a control character is
  // refused whichever path holds it.
  for (auto [exec, config] : {std::pair<std::string, std::string>{
                                  "/bin/x\nExecStartPre=/bin/evil", "/c.json"},
                              {"/bin/x", "/c\n[Service]"},
                              {"/bin/x\t", "/c.json"}}) {
    // Newlines and tabs are refused in either path, with an error naming a control character.
    auto unit = renderRunnerUnit(exec, config);
    ASSERT_FALSE(unit) << *unit;
    EXPECT_NE(unit.error().text().find("control character"), std::string::npos);
  }
  // systemd will not run a program whose path holds a quote or a
  // backslash, however it is written.
  for (const std::string exec : {"/opt/a\"b/kelvo-runner", "/opt/a\\b/kr"}) {
    // In the executable path, a quote or backslash is refused outright; in the config path it is
    // escaped instead, as the double-quote and backslash cases show.
    auto unit = renderRunnerUnit(exec, "/c.json");
    ASSERT_FALSE(unit) << *unit;
    EXPECT_NE(unit.error().text().find("systemd refuses"), std::string::npos);
  }
  fs::remove_all(tmp);
}

// A machine whose service managers answer as scripted.
class FakeMachine {
 public:
  explicit FakeMachine(std::string home, std::string hostname = "box1")
      : home_(std::move(home)), hostname_(std::move(hostname)) {}
  SetupHost Host() {
    SetupHost h;
    h.home = [this] { return home_; };
    h.hostname = [this] { return hostname_; };
    // Records each command joined by spaces. The first registered prefix that matches decides the
    // failure, and its text becomes the error.
    h.run = [this](const base::Context&,
                   const std::vector<std::string>& argv) -> base::Status {
      std::string line = base::Join(argv, " ");
      calls_.push_back(line);
      for (const auto& [prefix, err] : failures_) {
        // The error text is passed as an argument rather than as the format, so a % in it is
        // printed as is.
        if (line.rfind(prefix, 0) == 0) return base::Fail("%s", err);
      }
      return base::Ok();
    };
    return h;
  }
  void Fail(std::string prefix, std::string error) {
    failures_.emplace_back(std::move(prefix), std::move(error));
  }
  const std::vector<std::string>& calls() const { return calls_; }

  std::string home_;
  std::string hostname_;

 private:
  std::vector<std::string> calls_;
  std::vector<std::pair<std::string, std::string>> failures_;
};

class InstallServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { tmp_ = TempDir("install"); }
  void TearDown() override { fs::remove_all(tmp_); }
  struct Outcome {
    bool ok;
    std::string out;
  };
  // Captures both output streams. Every warning is expected on standard output, so standard error
  // must stay empty.
  Outcome Install(FakeMachine& m, const std::string& exec,
                  const std::string& config) {
    std::ostringstream out, err;
    StreamsOverride io(nullptr, &out, &err);
    SetupHost host = m.Host();
    bool ok = installService(base::Context(), host, exec, config);
    EXPECT_EQ(err.str(), "");
    return {ok, out.str()};
  }
  std::string tmp_;
};

TEST_F(InstallServiceTest, InstallsEnablesAndStarts) {
  FakeMachine m(tmp_ + "/home");
  const std::string unit_path =
      tmp_ + "/home/.config/systemd/user/kelvo-runner.service";
  // An older unit with a looser mode is replaced whole.
  fs::create_directories(fs::path(unit_path).parent_path());
  std::ofstream(unit_path) << "old";
  // The older unit starts world-writable.
  fs::permissions(unit_path, fs::perms::owner_all | fs::perms::others_write);
  Outcome r = Install(m, "/opt/kelvo-runner", "/cfg/runner.json");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(m.calls(),
            (std::vector<std::string>{
                "loginctl enable-linger", "systemctl --user daemon-reload",
                "systemctl --user enable --now kelvo-runner"}));
  EXPECT_EQ(Slurp(unit_path),
            UnitText("/opt/kelvo-runner --config /cfg/runner.json"));
  // The rewritten unit ends at 0644 and the directory created for it at 0755.
  EXPECT_EQ(ModeOf(unit_path), 0644u);
  EXPECT_EQ(ModeOf(tmp_ + "/home/.config/systemd/user") & 0777, 0755u);
}

TEST_F(InstallServiceTest, FailuresWarnAndReportFalse) {
  {
    SCOPED_TRACE("no home directory");
    // An empty home gives false, prints nothing and runs no commands.
    FakeMachine m("");
    Outcome r = Install(m, "/opt/r", "/c.json");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(m.calls().empty());
  }
  {
    SCOPED_TRACE("lingering refused: ignored");
    FakeMachine m(tmp_ + "/h1");
    // A failed linger command is ignored and the install still succeeds.
    m.Fail("loginctl", "exit status 1");
    EXPECT_TRUE(Install(m, "/opt/r", "/c.json").ok);
  }
  {
    SCOPED_TRACE("no systemctl");
    FakeMachine m(tmp_ + "/h2");
    m.Fail("systemctl --user daemon-reload",
           "exec: \"systemctl\": executable file not found in $PATH");
    Outcome r = Install(m, "/opt/r", "/c.json");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.out,
              "systemd not available (exec: \"systemctl\": executable file "
              "not found in $PATH); run manually:\n  systemctl --user "
              "daemon-reload && systemctl --user enable --now kelvo-runner\n");
    // Only linger and reload ran; enable is not attempted after the reload fails.
    EXPECT_EQ(m.calls().size(), 2u);
  }
  {
    SCOPED_TRACE("enable fails");
    FakeMachine m(tmp_ + "/h3");
    m.Fail("systemctl --user enable", "exit status 1");
    Outcome r = Install(m, "/opt/r", "/c.json");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.out,
              "could not start service (exit status 1); run:\n  systemctl "
              "--user enable --now kelvo-runner\n");
  }
  {
    SCOPED_TRACE("a control character in a path");
    FakeMachine m(tmp_ + "/h4");
    // A newline in the config path is refused before any command runs and before the unit file
    // exists.
    Outcome r = Install(m, "/opt/r", "/c\n.json");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.out.rfind("warning: write service unit: ", 0), 0u) << r.out;
    EXPECT_TRUE(m.calls().empty());
    EXPECT_FALSE(
        fs::exists(tmp_ + "/h4/.config/systemd/user/kelvo-runner.service"));
  }
  {
    SCOPED_TRACE("the unit directory cannot be made");
    std::ofstream(tmp_ + "/file") << "x";
    // This home is a regular file, so creating .config/systemd/user beneath it fails.
    FakeMachine m(tmp_ + "/file");
    Outcome r = Install(m, "/opt/r", "/c.json");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.out.rfind("warning: create systemd user dir: ", 0), 0u)
        << r.out;
  }
}

TEST(ResolveExec, SearchPathThenOwnDirectory) {
  // A name containing a slash is returned unchanged without any lookup.
  EXPECT_EQ(resolveExec("./x/kelvo-runner"), "./x/kelvo-runner");
  EXPECT_EQ(resolveExec("sh"), *proc::LookPath("sh"));
  // This test program's own directory is searched after the path.
  auto self = fs::read_symlink("/proc/self/exe");
  // /proc/self/exe gives this program's path, so its bare name is found through the program's own
  // directory.
  EXPECT_EQ(resolveExec(self.filename().string()), self.string());
  // A name found nowhere is returned unchanged.
  EXPECT_EQ(resolveExec("no-such-program-kelvo"), "no-such-program-kelvo");
}

// A local model server listing `models` on /api/tags.
void ServeModels(net::testkit::FakeServer& server,
                 const std::vector<std::string>& models) {
  json list = json::array();
  // Each entry also carries a size; only the names end up in the result.
  for (const auto& m : models) list.push_back({{"name", m}, {"size", 1}});
  server.On("GET /api/tags", {.body = json{{"models", list}}.dump()});
}

TEST(DetectOllamaModels, ListsNamesInOrder) {
  net::testkit::FakeServer ollama;
  ServeModels(ollama, {"qwen:7b", "llama3:70b"});
  auto got = DetectOllamaModels(base::Context(), ollama.URL());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, (std::vector<std::string>{"qwen:7b", "llama3:70b"}));

  // A trailing slash is kept: the request path doubles it.
  ollama.ClearRequests();
  // The doubled path does not match the scripted route, so the default answer serves it.
  ollama.SetDefault({.body = R"({"models":[]})"});
  got = DetectOllamaModels(base::Context(), ollama.URL() + "/");
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_FALSE(ollama.Requests().empty());
  EXPECT_EQ(ollama.Requests()[0].target, "//api/tags");

  ollama.On("GET /api/tags", {.status = 500});
  got = DetectOllamaModels(base::Context(), ollama.URL());
  ASSERT_FALSE(got);
  // A non-200 status is reported with its code alone.
  EXPECT_EQ(got.error().text(), "ollama /api/tags: status 500");

  ollama.On("GET /api/tags", {.body = "{not json"});
  got = DetectOllamaModels(base::Context(), ollama.URL());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text().rfind("decode /api/tags: ", 0), 0u);

  const std::string gone = ollama.URL();
  // Once the server is stopped, the connection error is prefixed with "reach ollama at <url>: ".
  ollama.Stop();
  got = DetectOllamaModels(base::Context(), gone);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text().rfind("reach ollama at " + gone + ": ", 0), 0u)
      << got.error().text();
}

}  // namespace
}  // namespace kelvo::cli::setup_test
