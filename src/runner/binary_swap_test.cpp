/*
 * Tests RunVersion and KeepBackup against small shell scripts. Each test gets a fresh directory
 * from mkdtemp, and TearDown removes it.
 */
#include "runner/binary_swap.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "base/files.h"
#include "testsupport/wait.h"

namespace kelvo::runner {
namespace {

namespace fs = std::filesystem;

class BinarySwapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "kelvo-binary-swap-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Written 0700 and then changed to 0710, so the backup's mode can only match if KeepBackup
  // copies the mode itself.
  std::string Script(const std::string& name, const std::string& body) {
    const std::string path = dir_ + "/" + name;
    EXPECT_TRUE(base::WriteFile(path, "#!/bin/sh\n" + body, 0700));
    EXPECT_EQ(::chmod(path.c_str(), 0710), 0);
    return path;
  }
  std::string dir_;
};

TEST_F(BinarySwapTest, RunVersion) {
  // The spaces around the output show the trimming, and "$1" shows that the argument passed is
  // "--version".
  auto out = RunVersion(base::Context(), Script("ok", "echo \"  v1 $1 \"\n"),
                        testsupport::kArrivalDeadline);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out, "v1 --version");

  // The script prints "v2" but exits 3, and the exit status decides the result.
  out = RunVersion(base::Context(), Script("bad", "echo v2; exit 3\n"),
                   testsupport::kArrivalDeadline);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "exit status 3");

  out = RunVersion(base::Context(), dir_ + "/missing",
                   testsupport::kArrivalDeadline);
  EXPECT_FALSE(out);
}

// A symlink at ".bak.tmp" points at another file. KeepBackup must remove the link rather than copy
// through it, and must replace the older ".bak" with the script's text.
TEST_F(BinarySwapTest, KeepBackupCopiesWholeWithTheModeAndNeverThroughALink) {
  const std::string exe = Script("prog", "echo new\n");
  const std::string victim = dir_ + "/victim";
  ASSERT_TRUE(base::WriteFile(victim, "precious", 0644));
  fs::create_symlink(victim, exe + ".bak.tmp");
  ASSERT_TRUE(base::WriteFile(exe + ".bak", "an older backup", 0600));

  ASSERT_TRUE(KeepBackup(exe));
  EXPECT_EQ(*base::ReadFile(exe + ".bak"), "#!/bin/sh\necho new\n");
  struct stat st {};
  ASSERT_EQ(::stat((exe + ".bak").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0710u);
  EXPECT_EQ(*base::ReadFile(victim), "precious");
  EXPECT_FALSE(fs::exists(exe + ".bak.tmp"));

  // The stat failure comes first, so nothing is copied and the error names the path.
  auto missing = KeepBackup(dir_ + "/none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "stat " + dir_ + "/none: no such file or directory");
}

}  // namespace
}  // namespace kelvo::runner
