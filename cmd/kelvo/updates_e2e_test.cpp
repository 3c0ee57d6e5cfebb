// runner update, self-update and role-wake with the built kelvo. The real
// coordinator serves a runner program and a client build of its own and
// advertises an update channel (a FakeServer) on GET /version, without an
// update loop of its own; systemctl is a stub on the search path that logs
// its arguments.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/files.h"
#include "base/text.h"
#include "fakes/cli_harness.h"
#include "net/testkit.h"
#include "rolewake/rolewake.h"
#include "wakeconverge/wakeconverge.h"

namespace kelvo::fakes::updates_e2e_test {
namespace {

namespace fs = std::filesystem;

// The two runner scripts differ only in the version they print, so their SHA-256 prefixes tell
// them apart in the update message.
constexpr char kServedRunner[] = "#!/bin/sh\necho 0.1.0+5.served\n";
constexpr char kLocalRunner[] = "#!/bin/sh\necho 0.1.0+9.local\n";
// The client build the channel offers: a script answering every word.
constexpr char kNewKelvo[] = "#!/bin/sh\necho 0.1.0+999999999.script\n";

// "<missing>" makes a missing file compare unequal to any expected content.
std::string Slurp(const std::string& path) {
  auto text = base::ReadFile(path);
  return text ? *text : "<missing>";
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Writes text exactly as given, with no shebang added, and leaves the file at 0700.
void WriteScript(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms::owner_all);
}

// One coordinator and one fake update channel are shared by every test in the suite. They are
// created in SetUpTestSuite and freed in TearDownTestSuite, and they are held through static raw
// pointers.
class UpdatesE2ETest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp replaces the XXXXXX in place, so tmpl becomes the path of the new directory.
    std::string tmpl = ::testing::TempDir() + "kelvo-updates-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = new std::string(tmpl);
    WriteScript(*dir_ + "/served-runner", kServedRunner);
    WriteScript(*dir_ + "/served-kelvo", kNewKelvo);
    channel_ = new net::testkit::FakeServer();
    // The manifest carries kNewKelvo's SHA-256, matching the bytes served at /cli/binary.
    channel_->On("GET /cli/manifest",
                 {.body = R"({"version":"0.1.0+999999999.script","sha256":")" +
                          base::Sha256Hex(kNewKelvo) + R"("})"});
    channel_->On("GET /cli/binary", {.body = kNewKelvo});
    // Port 0 is passed, with the coordinator serving the two scripts as its runner and client
    // builds and advertising the fake channel; the update interval is 0.
    auto started = TestCoordinator::Start(
        0, {"--runner-bin", *dir_ + "/served-runner", "--cli-bin",
            *dir_ + "/served-kelvo", "--update-url", channel_->URL(),
            "--update-interval", "0"});
    ASSERT_TRUE(started) << started.error().text();
    // Ownership moves out of the returned pointer into the static one, which TearDownTestSuite
    // deletes.
    coordinator_ = started->release();
  }
  static void TearDownTestSuite() {
    // The coordinator is deleted before the channel it advertises.
    delete coordinator_;
    coordinator_ = nullptr;
    delete channel_;
    channel_ = nullptr;
    // dir_ is null when mkdtemp failed in SetUpTestSuite.
    if (dir_ != nullptr) fs::remove_all(*dir_);
    delete dir_;
    dir_ = nullptr;
  }
  // When the suite setup failed, each test stops here.
  void SetUp() override { ASSERT_NE(coordinator_, nullptr); }
  // Only after a failure are the seat's last run and the coordinator log dumped to stderr.
  void TearDown() override {
    if (!HasFailure()) return;
    if (seat_ && seat_->Last()) std::cerr << *seat_->Last();
    std::cerr << "--- coordinator log ---\n" << coordinator_->Log() << "\n";
  }

  // A seat with a systemctl stub and the runner program at ~/bin.
  Seat& NewSeat(const std::string& role = "runner") {
    // Each call replaces seat_ and resets the stub and log paths, so a test works with a single
    // seat.
    auto seat = Seat::Create(*coordinator_, role);
    EXPECT_TRUE(seat) << seat.error().text();
    seat_ = std::move(*seat);
    stubs_ = seat_->Home() + "/stubs";
    fs::create_directories(stubs_);
    log_ = seat_->Home() + "/stub.log";
    WriteScript(stubs_ + "/systemctl",
                "#!/bin/sh\necho \"systemctl $*\" >> '" + log_ + "'\n");
    return *seat_;
  }
  // Only PATH is set, with the stubs first. The runner-update test puts a bad token in KELVO_TOKEN
  // itself, to show that the token must come from runner.json.
  RunOptions Opts() {
    RunOptions o;
    o.env["PATH"] = stubs_ + ":" + seat_->BaseEnv()["PATH"];
    return o;
  }
  // A minimal runner.json holding only the coordinator URL, the token and a name.
  void WriteRunnerJSON(const std::string& token) {
    const std::string dir = seat_->Home() + "/.kelvo";
    fs::create_directories(dir);
    std::ofstream(dir + "/runner.json")
        << R"({"coordinator":")" << coordinator_->URL() << R"(","token":")"
        << token << R"(","name":"e2e-runner"})";
  }

  static std::string* dir_;
  static net::testkit::FakeServer* channel_;
  static TestCoordinator* coordinator_;
  std::unique_ptr<Seat> seat_;
  std::string stubs_;
  std::string log_;
};

std::string* UpdatesE2ETest::dir_ = nullptr;
net::testkit::FakeServer* UpdatesE2ETest::channel_ = nullptr;
TestCoordinator* UpdatesE2ETest::coordinator_ = nullptr;

TEST_F(UpdatesE2ETest, RunnerUpdateWithTheRunnerConfigsToken) {
  Seat& seat = NewSeat();
  auto token = coordinator_->MintToken("e2e runner", "runner");
  ASSERT_TRUE(token) << token.error().text();
  WriteRunnerJSON(*token);
  const std::string exe = seat.Home() + "/bin/kelvo-runner";
  fs::create_directories(seat.Home() + "/bin");
  WriteScript(exe, kLocalRunner);
  // The client's own token is no good: only runner.json's can succeed.
  RunOptions opts = Opts();
  opts.env["KELVO_TOKEN"] = "not-a-token";

  auto run = seat.Run({"runner", "update", "--runner-bin", exe}, opts);
  ASSERT_TRUE(run) << run.error().text();
  ASSERT_EQ(run->exit_code, 0) << *run;
  // The update message names each build by the first 12 hex digits of its SHA-256.
  const std::string from = base::Sha256Hex(kLocalRunner).substr(0, 12);
  const std::string to = base::Sha256Hex(kServedRunner).substr(0, 12);
  EXPECT_EQ(run->out, "updated kelvo-runner " + exe + ": " + from + " -> " +
                          to +
                          "\n✓ restarted the kelvo-runner service on the new "
                          "binary\n");
  // The served build replaced the file at 0755, the old build was kept as .bak, and no .new
  // temporary file was left behind.
  EXPECT_EQ(Slurp(exe), kServedRunner);
  EXPECT_EQ(ModeOf(exe), 0755u);
  EXPECT_EQ(Slurp(exe + ".bak"), kLocalRunner);
  EXPECT_FALSE(fs::exists(exe + ".new"));
  EXPECT_EQ(Slurp(log_), "systemctl --user restart kelvo-runner\n");

  // A second update finds the same hash and does not restart again, so the log still holds exactly
  // one line.
  run = seat.Run({"runner", "update", "--runner-bin", exe}, opts);
  ASSERT_TRUE(run) << run.error().text();
  ASSERT_EQ(run->exit_code, 0) << *run;
  EXPECT_EQ(run->out, "kelvo-runner already up to date (" + to + ")\n");
  EXPECT_EQ(Slurp(log_), "systemctl --user restart kelvo-runner\n");

  // A user's token may not fetch runner builds.
  auto user = coordinator_->MintToken("e2e user", "user");
  ASSERT_TRUE(user) << user.error().text();
  WriteRunnerJSON(*user);
  WriteScript(exe, kLocalRunner);
  run = seat.Run({"runner", "update", "--runner-bin", exe}, opts);
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->exit_code, 1) << *run;
  EXPECT_EQ(run->err.rfind("kelvo runner: runner version: GET /runner/version: "
                           "403: ",
                           0),
            0u)
      << run->err;
  EXPECT_EQ(Slurp(exe), kLocalRunner);
}

TEST_F(UpdatesE2ETest, SelfUpdateFromTheAdvertisedChannel) {
  Seat& seat = NewSeat();
  // A copy of the built program is the one replaced.
  const std::string copy = seat.Home() + "/bin/kelvo";
  fs::create_directories(seat.Home() + "/bin");
  fs::copy_file(CliBinary(), copy);
  const std::string original = Slurp(CliBinary());
  std::vector<std::string> env;
  // The seat's environment is flattened into KEY=VALUE strings for RunProgram.
  for (const auto& [k, v] : seat.BaseEnv()) env.push_back(k + "=" + v);

  // -check only reports: the channel's build number is ahead of the built one, so the status is
  // BEHIND.
  auto check = RunProgram({copy, "self-update", "-check"}, env);
  ASSERT_TRUE(check) << check.error().text();
  ASSERT_EQ(check->exit_code, 0) << *check;
  EXPECT_NE(
      check->out.find("channel  build 999999999 (0.1.0+999999999.script)\n"
                      "endpoint " +
                      channel_->URL() +
                      "/cli (advertised update URL)\n"
                      "status   BEHIND"),
      std::string::npos)
      << check->out;
  EXPECT_EQ(check->err, "");  // the mirror serves the same build

  // The flag reader's refusal ends the program through the dispatcher.
  auto help = RunProgram({copy, "self-update", "-h"}, env);
  ASSERT_TRUE(help) << help.error().text();
  // -h makes the flag reader return an error, which the dispatcher turns into exit 1.
  EXPECT_EQ(help->exit_code, 1) << *help;
  EXPECT_TRUE(help->err.ends_with("kelvo self-update: flag: help requested\n"))
      << help->err;

  auto run = RunProgram({copy, "self-update"}, env);
  ASSERT_TRUE(run) << run.error().text();
  ASSERT_EQ(run->exit_code, 0) << *run;
  EXPECT_EQ(run->out,
            "updated — the next `kelvo` invocation runs the new build\n");
  EXPECT_NE(run->err.find("self-update: installed 0.1.0+999999999.script; not "
                          "re-exec'ing (the next invocation runs it)\n"),
            std::string::npos)
      << run->err;
  EXPECT_EQ(Slurp(copy), kNewKelvo);
  // The .bak file holds the built program that was replaced.
  EXPECT_TRUE(Slurp(copy + ".bak") == original);
  EXPECT_FALSE(fs::exists(copy + ".new"));

  // The installed script prints its version for any argument, which shows the replacement took
  // effect.
  auto next = RunProgram({copy, "anything"}, env);
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ(next->out, "0.1.0+999999999.script\n");
}

TEST_F(UpdatesE2ETest, RoleWakeOnASeat) {
  Seat& seat = NewSeat();
  auto version = seat.Run({"--version"});
  ASSERT_TRUE(version) << version.error().text();
  // The built version feeds both the default destinations and the expected summary lines.
  const std::string built(base::TrimSpace(version->out));
  const auto opts = wakeconverge::DefaultOptions(seat.Home(), built);

  // No payload on this seat: every file absent, none created.
  auto run = seat.Run({"role-wake", "converge"});
  ASSERT_TRUE(run) << run.error().text();
  ASSERT_EQ(run->exit_code, 0) << *run;
  // Splitting on "ABSENT" yields one more piece than there are matches, so 6 pieces means five
  // ABSENT lines, matching the five files.
  EXPECT_EQ(base::Split(run->out, "ABSENT").size(), 6u) << run->out;
  for (const rolewake::File& f : rolewake::Files()) {
    EXPECT_FALSE(fs::exists(wakeconverge::destOf(opts, f))) << f.Name;
  }

  // Files another build stamped: refreshed, then up to date.
  for (const rolewake::File& f : rolewake::Files()) {
    const std::string dest = wakeconverge::destOf(opts, f);
    fs::create_directories(fs::path(dest).parent_path());
    // Each file is written at its destination and mode with another build's stamp.
    ASSERT_TRUE(base::WriteFile(
        dest, wakeconverge::stamp(f.Data, "0.1.0+1.another"), f.Mode));
  }
  run = seat.Run({"role-wake", "converge"});
  ASSERT_TRUE(run) << run.error().text();
  ASSERT_EQ(run->exit_code, 0) << *run;
  const std::string written = "role-wake converge (" + built +
                              "): 5 written, 0 up-to-date, 0 absent, 0 "
                              "locally modified, 0 failed\n";
  // The summary ends stdout and is also the whole of stderr.
  EXPECT_TRUE(run->out.ends_with(written)) << run->out;
  EXPECT_EQ(run->err, written);
  for (const rolewake::File& f : rolewake::Files()) {
    EXPECT_EQ(Slurp(wakeconverge::destOf(opts, f)),
              wakeconverge::stamp(f.Data, built));
  }
  // A third run finds all five files already carrying the built stamp.
  run = seat.Run({"role-wake", "converge"});
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_TRUE(
      run->out.ends_with("): 0 written, 5 up-to-date, 0 absent, 0 "
                         "locally modified, 0 failed\n"))
      << run->out;

  run = seat.Run({"role-wake"});
  ASSERT_TRUE(run) << run.error().text();
  ASSERT_EQ(run->exit_code, 0) << *run;
  EXPECT_EQ(
      run->out.rfind(
          "role-wake payload on this seat (kelvo build " + built + "):\n", 0),
      0u);
  // Six pieces means " shipped " appears five times, once for each file.
  EXPECT_EQ(base::Split(run->out, " shipped ").size(), 6u) << run->out;

  // --dry-run as the first word is taken as a subcommand and refused; the usage line spells the
  // flag as -dry-run.
  run = seat.Run({"role-wake", "--dry-run"});
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->exit_code, 1);
  EXPECT_EQ(run->err,
            "kelvo role-wake: unknown role-wake subcommand "
            "\"--dry-run\"\n  usage: kelvo role-wake "
            "[status|converge] [-dry-run]\n");
}

}  // namespace
}  // namespace kelvo::fakes::updates_e2e_test
