// role-wake in-process on a temporary home, with the payload compiled into
// this build and the client's clock standing still until moved.
#include "cli/role_wake.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "apiclient/client.h"
#include "base/clock.h"
#include "base/files.h"
#include "cli/common.h"
#include "rolewake/rolewake.h"
#include "version/version.h"
#include "wakeconverge/wakeconverge.h"

namespace kelvo::cli {
namespace {

namespace fs = std::filesystem;

// What one in-process run returned and wrote to standard output and standard error.
struct WakeRun {
  base::Status status;
  std::string out;
  std::string err;
  std::string Error() const { return status ? "" : status.error().text(); }
};

class RoleWakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills the XXXXXX in place, so tmpl becomes the created directory's path.
    std::string tmpl = ::testing::TempDir() + "kelvo-rolewake-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    home_ = tmpl;
    // HOME is pointed at the temporary directory because CmdRoleWake resolves the home itself. The
    // old value, or its absence, is restored in TearDown.
    if (const char* old = getenv("HOME")) old_home_ = old;
    setenv("HOME", home_.c_str(), 1);
    // Built the same way CmdRoleWake builds its options, so Dest, Note and receipt_path name the
    // files the command uses.
    opts_ = wakeconverge::DefaultOptions(home_, version::String());
    // The fake clock stays at this instant until a test advances it, so the re-report window can
    // be stepped through exactly.
    clock_.SetUnix(1'800'000'000);
  }
  void TearDown() override {
    if (old_home_) {
      setenv("HOME", old_home_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
    fs::remove_all(home_);
  }

  WakeRun RoleWake(const Args& args) {
    // The address is never contacted, because role-wake only touches local files.
    apiclient::Client client = apiclient::NewClient("http://127.0.0.1:1", "");
    std::ostringstream os, es;
    // Both overrides last only for this call. They capture the command's output and make clock_
    // its Clock().
    StreamsOverride io(nullptr, &os, &es);
    ClockOverride clock(&clock_);
    base::Status st = CmdRoleWake(base::Context(), client, args);
    return WakeRun{std::move(st), os.str(), es.str()};
  }

  std::string Dest(const rolewake::File& f) const {
    return wakeconverge::destOf(opts_, f);
  }
  // Every payload file as another build stamped it.
  void InstallAll(const std::string& version) {
    // Writes each payload file stamped with `version`, creating parent directories first, so a
    // later converge sees them as present.
    for (const rolewake::File& f : rolewake::Files()) {
      fs::create_directories(fs::path(Dest(f)).parent_path());
      ASSERT_TRUE(base::WriteFile(Dest(f), wakeconverge::stamp(f.Data, version),
                                  f.Mode));
    }
  }
  const rolewake::File& Nth(size_t i) {
    // Copies the list into files_ so the returned reference does not point into a temporary
    // vector.
    files_ = rolewake::Files();
    return files_.at(i);
  }
  std::string Note() const {
    auto text = base::ReadFile(wakeconverge::OutcomePath(opts_));
    // A readable marker instead of an empty string, so a failed find() shows why.
    return text ? *text : "<missing>";
  }

  std::string home_;
  std::optional<std::string> old_home_;
  wakeconverge::ConvergeOptions opts_;
  base::FakeClock clock_;
  std::vector<rolewake::File> files_;
};

constexpr char kWarnOne[] =
    "⛔ 1 file(s) differ from every version this build has shipped and were "
    "LEFT ALONE.\n   They stop receiving fixes until the difference is "
    "folded in or the file is deleted.\n";

TEST_F(RoleWakeTest, StatusIsTheDefaultAndReadsOnly) {
  InstallAll("0.1.0+1.other");
  // Replacing file 0's content makes it locally modified, so the output ends with kWarnOne.
  ASSERT_TRUE(base::WriteFile(Dest(Nth(0)), "# my own edit\n", 0755));
  // No words, "status" and "status --dry-run" must all give the same output.
  for (const Args& args :
       {Args{}, Args{"status"}, Args{"status", "--dry-run"}}) {
    WakeRun run = RoleWake(args);
    ASSERT_TRUE(run.status) << run.Error();
    std::vector<wakeconverge::StatusLine> rows = wakeconverge::Status(opts_);
    EXPECT_EQ(run.out, "role-wake payload on this seat (kelvo build " +
                           version::String() + "):\n" +
                           wakeconverge::StatusReport(rows) + kWarnOne);
    EXPECT_EQ(run.err, "");
  }
  // Status writes neither the outcome note nor the receipt, and it leaves the other files with the
  // older stamp.
  EXPECT_FALSE(fs::exists(wakeconverge::OutcomePath(opts_)));
  EXPECT_FALSE(fs::exists(opts_.receipt_path));
  EXPECT_EQ(*base::ReadFile(Dest(Nth(1))),
            wakeconverge::stamp(Nth(1).Data, "0.1.0+1.other"));
}

TEST_F(RoleWakeTest, ConvergeReportsChangesOnceOnStandardError) {
  InstallAll("0.1.0+1.other");
  // Every file carries another build's stamp, so all 5 are written. With no note yet the outcome
  // is new, so the summary also goes to standard error.
  WakeRun run = RoleWake({"converge"});
  ASSERT_TRUE(run.status) << run.Error();
  const std::string line = "role-wake converge (" + version::String() +
                           "): 5 written, 0 up-to-date, 0 absent, 0 locally "
                           "modified, 0 failed";
  EXPECT_TRUE(run.out.ends_with(line + "\n")) << run.out;
  EXPECT_EQ(run.err, line + "\n");
  for (const rolewake::File& f : rolewake::Files()) {
    EXPECT_EQ(*base::ReadFile(Dest(f)),
              wakeconverge::stamp(f.Data, version::String()));
  }

  // Up to date now: a new outcome, told once, then silence.
  run = RoleWake({"converge"});
  ASSERT_TRUE(run.status) << run.Error();
  const std::string steady = "role-wake converge (" + version::String() +
                             "): 0 written, 5 up-to-date, 0 absent, 0 locally "
                             "modified, 0 failed";
  EXPECT_EQ(run.err, steady + "\n");
  // 48 h is past kReReport, yet nothing is told again: the daily repeat applies only while a file
  // is locally modified.
  clock_.Advance(std::chrono::hours(48));
  run = RoleWake({"converge"});
  ASSERT_TRUE(run.status) << run.Error();
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(run.out.ends_with(steady + "\n")) << run.out;
}

TEST_F(RoleWakeTest, AModifiedFileIsRetoldOncePerDay) {
  InstallAll(version::String());
  // File 2 is edited after everything was stamped with this build, so it counts as locally
  // modified and stays unwritten.
  ASSERT_TRUE(base::WriteFile(Dest(Nth(2)), "# my own unit\n", 0644));
  WakeRun run = RoleWake({"converge"});
  ASSERT_TRUE(run.status) << run.Error();
  ASSERT_NE(run.err, "");
  EXPECT_TRUE(run.out.ends_with(kWarnOne)) << run.out;

  struct Step {
    std::chrono::hours advance;
    bool told;
  };
  // 23 h after the report: quiet; 25 h: told again; 23 h after that: quiet.
  for (const Step& s :
       {Step{std::chrono::hours(23), false}, Step{std::chrono::hours(2), true},
        Step{std::chrono::hours(23), false}}) {
    // Advances accumulate, so the second step lands at 25 h and the third is measured from that
    // retelling.
    clock_.Advance(s.advance);
    run = RoleWake({"converge"});
    ASSERT_TRUE(run.status) << run.Error();
    // Only whether standard error got anything is checked; the warning on standard output appears
    // on every run.
    EXPECT_EQ(!run.err.empty(), s.told) << run.err;
    EXPECT_TRUE(run.out.ends_with(kWarnOne));
  }
  EXPECT_EQ(*base::ReadFile(Dest(Nth(2))), "# my own unit\n");
}

TEST_F(RoleWakeTest, APaddedSummaryWithoutATimeIsNotRetold) {
  InstallAll(version::String());
  ASSERT_TRUE(base::WriteFile(Dest(Nth(0)), "# mine\n", 0755));
  std::vector<wakeconverge::Result> results;
  {
    // A dry run yields the results the real converge will have without writing anything, so the
    // key matches what the command computes.
    auto dry = opts_;
    dry.dry_run = true;
    ASSERT_TRUE(wakeconverge::Converge(dry, &results));
  }
  const std::string key = wakeconverge::OutcomeKey(version::String(), results);
  fs::create_directories(
      fs::path(wakeconverge::OutcomePath(opts_)).parent_path());
  // A hand-written note: the key wrapped in spaces and an escaped newline, with no time field.
  std::ofstream(wakeconverge::OutcomePath(opts_))
      << R"({"summary":"  )" << key << R"(\n "})";
  // 30 days with a modified file is far past the window. Silence means the padded key is taken as
  // this outcome and a note without a time is not told again.
  clock_.Advance(std::chrono::hours(24 * 30));
  WakeRun run = RoleWake({"converge"});
  ASSERT_TRUE(run.status) << run.Error();
  EXPECT_EQ(run.err, "");
}

TEST_F(RoleWakeTest, AFailedFileOutweighsAModifiedOne) {
  InstallAll(version::String() + "-old");
  fs::remove(Dest(Nth(1)));
  fs::create_directories(Dest(Nth(1)));  // a directory where a file goes
  ASSERT_TRUE(base::WriteFile(Dest(Nth(3)), "# edited\n", 0644));
  WakeRun run = RoleWake({"converge"});
  ASSERT_FALSE(run.status);
  EXPECT_EQ(run.Error(), "1 payload file(s) could not be written");
  // The edited-file warning is absent because the failure returns first. The summary still reaches
  // both streams.
  EXPECT_EQ(run.out.find("LEFT ALONE"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("1 locally modified, 1 failed\n"), std::string::npos)
      << run.out;
  EXPECT_NE(run.err.find("1 locally modified, 1 failed\n"), std::string::npos);
}

TEST_F(RoleWakeTest, AnUnwritableNoteWarnsAndSucceeds) {
  InstallAll(version::String());
  fs::create_directories(wakeconverge::OutcomePath(opts_));
  for (int i = 0; i < 2; ++i) {
    WakeRun run = RoleWake({"converge"});
    ASSERT_TRUE(run.status) << run.Error();
    // Told on every run, since nothing remembers it was told.
    EXPECT_NE(run.err.find("): 0 written, 5 up-to-date"), std::string::npos);
    EXPECT_NE(run.err.find("⚠ role-wake: could not record the converge "
                           "outcome ("),
              std::string::npos)
        << run.err;
    EXPECT_TRUE(run.err.ends_with(
        ") — this line will repeat every tick until it can be written, which "
        "is the intended noise\n"));
  }
}

TEST_F(RoleWakeTest, DryRunWritesOnlyTheNote) {
  InstallAll("0.1.0+1.other");
  for (const char* word : {"-dry-run", "--dry-run"}) {
    SCOPED_TRACE(word);
    // Removing the note makes each word's run start with a new outcome.
    fs::remove(wakeconverge::OutcomePath(opts_));
    WakeRun run = RoleWake({"converge", word});
    ASSERT_TRUE(run.status) << run.Error();
    EXPECT_NE(run.out.find("dry run — not written"), std::string::npos);
    for (const rolewake::File& f : rolewake::Files()) {
      EXPECT_EQ(*base::ReadFile(Dest(f)),
                wakeconverge::stamp(f.Data, "0.1.0+1.other"));
    }
    EXPECT_FALSE(fs::exists(opts_.receipt_path));
    // The note records what would have been written, so dry runs take part in the outcome
    // bookkeeping.
    EXPECT_NE(Note().find("5 written"), std::string::npos) << Note();
  }
}

TEST_F(RoleWakeTest, WordsAndAbsentPayload) {
  // A flag in sub-command position is refused, and nothing is created under the home directory.
  WakeRun run = RoleWake({"-dry-run"});
  EXPECT_EQ(run.Error(),
            "unknown role-wake subcommand \"-dry-run\"\n  usage: kelvo "
            "role-wake [status|converge] [-dry-run]");
  EXPECT_FALSE(fs::exists(home_ + "/.local"));

  // With no payload installed every file is absent and converge creates none: only present files
  // are brought up to date.
  run = RoleWake({"converge"});
  ASSERT_TRUE(run.status) << run.Error();
  EXPECT_TRUE(
      run.out.ends_with("0 written, 0 up-to-date, 5 absent, 0 locally "
                        "modified, 0 failed\n"));
  for (const rolewake::File& f : rolewake::Files()) {
    EXPECT_FALSE(fs::exists(Dest(f))) << f.Name;
  }

  // Without HOME the home directory cannot be resolved, and the error names the variable.
  unsetenv("HOME");
  run = RoleWake({"status"});
  EXPECT_EQ(run.Error(),
            "role-wake: cannot resolve home dir: $HOME is not defined");
}

}  // namespace
}  // namespace kelvo::cli
