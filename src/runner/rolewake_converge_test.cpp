/*
 * Drives ConvergeRoleWakeAt against a scratch home and checks exactly which lines it logs and
 * which files it leaves. Nothing is logged when no payload is installed or all of it matches the
 * build. A rewrite logs a summary plus a per-file report, a hand-edited file draws a warning on
 * every start, and a missing home dir or a failed converge logs one line. The fixture's logger
 * drops the time prefix and collects each printed line into lines_, trailing newline included, so
 * expectations compare whole strings.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "rolewake/rolewake.h"
#include "runner/runner.h"
#include "runner/test_util.h"
#include "wakeconverge/wakeconverge.h"

namespace kelvo::runner {
namespace {

namespace fs = std::filesystem;

class ConvergeAtStartTest : public ::testing::Test {
 protected:
  // Without the time prefix a logged line is byte-for-byte predictable, which is what the
  // EXPECT_EQ checks below rely on.
  ConvergeAtStartTest() {
    log_.SetTimePrefix(false);
    log_.SetSink([this](std::string_view line) { lines_.emplace_back(line); });
    // Creates the destination directories under the scratch home so that InstallAll can write the
    // payload files straight away.
    fs::create_directories(home_.File(".local/bin"));
    fs::create_directories(home_.File(".config/systemd/user"));
  }

  // Clears lines_ first, so each call's assertions see only that start's output; the default
  // version matches what InstallAll stamps in the up-to-date test.
  void Start(std::string_view version = "2000-abc") {
    lines_.clear();
    ConvergeRoleWakeAt(home_.path(), version, log_);
  }
  // Asks the converge's own destination rule where file f lands under the scratch home, so the
  // tests write and read exactly where a start looks.
  std::string PathOf(const rolewake::File& f) {
    return wakeconverge::destOf(wakeconverge::DefaultOptions(home_.path(), "v"),
                                f);
  }
  // Writes every payload file stamped with the given version; an older stamp makes each file due
  // for a rewrite, while the start's own stamp makes it up to date.
  void InstallAll(std::string_view version) {
    for (const auto& f : rolewake::Files()) {
      ASSERT_TRUE(base::WriteFile(PathOf(f),
                                  wakeconverge::stamp(f.Data, version), 0644));
    }
  }

  testing::ScratchDir home_;
  base::Logger log_;
  std::vector<std::string> lines_;
};

// With nothing installed every file counts as absent, which triggers no summary, yet the converge
// still leaves its receipt under .local/state/kelvo.
TEST_F(ConvergeAtStartTest, NoPayloadWritesTheReceiptAndLogsNothing) {
  Start();
  EXPECT_TRUE(lines_.empty()) << lines_[0];
  EXPECT_TRUE(
      fs::exists(home_.File(".local/state/kelvo/role-wake.receipt.json")));
}

TEST_F(ConvergeAtStartTest, UpToDatePayloadLogsNothing) {
  InstallAll("2000-abc");
  Start();
  EXPECT_TRUE(lines_.empty()) << lines_[0];
}

// Every file carries an older stamp, so each one is counted as written: the summary reads 5
// written, followed by one report line listing every file in payload order.
TEST_F(ConvergeAtStartTest, NewBuildRewritesAllFiveAndReportsThem) {
  InstallAll("1999-old");
  Start();
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[0],
            "role-wake converge (2000-abc): 5 written, 0 up-to-date, 0 "
            "absent, 0 LOCALLY MODIFIED, 0 failed\n");
  std::string want = "\n";
  for (const auto& f : rolewake::Files()) {
    // A report row is the name padded to 26 columns, then the outcome padded to 16 columns, then
    // the note.
    want += "  role-wake " + base::PadRight(f.Name, 26) + " " +
            base::PadRight("written", 16) +
            " refreshed from the embedded payload\n";
  }
  EXPECT_EQ(lines_[1], want);
  for (const auto& f : rolewake::Files()) {
    EXPECT_EQ(*base::ReadFile(PathOf(f)),
              wakeconverge::stamp(f.Data, "2000-abc"));
  }
}

// Payload file 1 is replaced with content no build has shipped, so that start must count it as
// locally modified and must not touch it.
TEST_F(ConvergeAtStartTest, HandEditedFileIsReportedAndWarnedOnEveryStart) {
  InstallAll("2000-abc");
  const rolewake::File edited = rolewake::Files()[1];
  ASSERT_TRUE(
      base::WriteFile(PathOf(edited), "#!/bin/bash\necho mine\n", 0755));
  // Two starts in a row show that the warning repeats on each start rather than being logged once.
  for (int start = 0; start < 2; ++start) {
    Start();
    ASSERT_EQ(lines_.size(), 3u) << start;
    EXPECT_EQ(lines_[0],
              "role-wake converge (2000-abc): 0 written, 4 up-to-date, 0 "
              "absent, 1 LOCALLY MODIFIED, 0 failed\n");
    // role-wake.sh is 12 characters, so PadRight to 26 adds 14 spaces, and the separator makes 15
    // before the outcome; LOCALLY MODIFIED is already 16 wide and gets no padding.
    EXPECT_NE(lines_[1].find("role-wake role-wake.sh               LOCALLY "
                             "MODIFIED on-disk sha256 "),
              std::string::npos)
        << lines_[1];
    EXPECT_EQ(lines_[2],
              "⛔ role-wake: 1 file(s) differ from every version this build "
              "has shipped and were LEFT ALONE. They will not receive fixes "
              "until the difference is folded in or the file is deleted.\n");
  }
  // After both starts the hand edit is still on disk byte for byte.
  EXPECT_EQ(*base::ReadFile(PathOf(edited)), "#!/bin/bash\necho mine\n");
}

// Covers both early exits, each of which logs a single line and never reaches the summary.
TEST_F(ConvergeAtStartTest, MissingHomeAndFailedConvergeAreLoggedOnly) {
  ConvergeRoleWakeAt(base::Unexpected(base::Error("$HOME is not defined")),
                     "2000-abc", log_);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0],
            "role-wake converge: cannot resolve home dir: $HOME is not defined "
            "(skipping)\n");
  // A file where the receipt's directory should be: the converge fails.
  ASSERT_TRUE(base::MkdirAll(home_.File(".local/state"), 0755));
  // A plain file where the receipt's directory belongs makes the converge fail before any summary
  // is logged.
  ASSERT_TRUE(base::WriteFile(home_.File(".local/state/kelvo"), "x", 0644));
  Start();
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_TRUE(lines_[0].starts_with("role-wake converge: mkdir ") ||
              lines_[0].starts_with("role-wake converge: "))
      << lines_[0];
  // A summary line would contain "role-wake converge (", so its absence shows the function
  // returned on the converge error.
  EXPECT_EQ(lines_[0].find("role-wake converge ("), std::string::npos);
}

}  // namespace
}  // namespace kelvo::runner
