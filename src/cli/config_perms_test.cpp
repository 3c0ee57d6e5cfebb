/*
 * Exercises checkConfigPermissions against a throwaway directory that SetConfigDirOverride
 * installs as the configuration directory for each test and TearDown clears again. Each test sets
 * modes with chmod, calls Check, and compares the findings as "<kind> <path> <octal mode>"
 * strings. A single assertion therefore covers which paths were judged, in what order, and with
 * what mode.
 */
#include "cli/config_perms.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/config.h"

namespace kelvo::cli {
namespace {

namespace fs = std::filesystem;

class ConfigPermsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl =
        (fs::temp_directory_path() / "kelvo-perms-XXXXXX").string();
    // mkdtemp fills in the XXXXXX of the buffer in place. cfg is a subdirectory so that root_ can
    // hold link targets outside the judged directory.
    root_ = mkdtemp(tmpl.data());
    dir_ = root_ + "/cfg";
    fs::create_directory(dir_);
    SetConfigDirOverride(dir_);
  }
  void TearDown() override {
    // An empty override is passed so that later tests resolve the configuration directory normally
    // again.
    SetConfigDirOverride("");
    fs::remove_all(root_);
  }
  void File(const std::string& path, mode_t mode) {
    std::ofstream(path) << "{}";
    // The mode is set with chmod after creation because the mode a new file gets depends on the
    // umask.
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  }
  void Mode(const std::string& path, mode_t mode) {
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  }
  // The findings as "<kind> <path> <mode>", and what was printed.
  std::vector<std::string> Check(std::string* printed = nullptr) {
    std::ostringstream out;
    std::vector<std::string> got;
    for (const configPermProblem& p : checkConfigPermissions(out)) {
      std::ostringstream s;
      // Masking with 0777 drops the file-type bits that the reported mode carries, e.g.
      // S_IFDIR|0755 prints as 755.
      s << p.kind << " " << p.path << " " << std::oct << (p.mode & 0777);
      got.push_back(s.str());
    }
    if (printed != nullptr) *printed = out.str();
    return got;
  }

  std::string root_, dir_;
};

TEST_F(ConfigPermsTest, TheCasesOfAFinding) {
  const std::string cfg = dir_ + "/config.json";
  const std::string runner = dir_ + "/runner.json";
  using V = std::vector<std::string>;

  Mode(dir_, 0777);
  EXPECT_EQ(Check(), V{});  // nothing to protect, nothing judged

  Mode(dir_, 0700);
  File(cfg, 0600);
  EXPECT_EQ(Check(), V{});
  // 0400 grants nothing beyond the owner, so a mode tighter than 0600 passes.
  File(cfg, 0400);
  EXPECT_EQ(Check(), V{});

  Mode(dir_, 0755);
  File(cfg, 0644);
  std::string printed;
  EXPECT_EQ(Check(&printed),
            (V{"directory " + dir_ + " 755", "file " + cfg + " 644"}));
  EXPECT_EQ(printed,
            "insecure config permissions: directory " + dir_ +
                " is mode 0755 — readable beyond its owner (want 0700 or "
                "tighter); run: chmod 700 " +
                dir_ +
                "\n"
                "insecure config permissions: file " +
                cfg +
                " is mode 0644 — readable beyond its owner (want 0600 or "
                "tighter); run: chmod 600 " +
                cfg + "\n");

  // Any group or other bit counts, not only read.
  Mode(dir_, 0700);
  for (mode_t m : {0602, 0610, 0601}) {
    File(cfg, m);
    EXPECT_EQ(Check().size(), 1u) << std::oct << m;
  }

  // Only runner.json: the directory is judged too.
  fs::remove(cfg);
  Mode(dir_, 0750);
  File(runner, 0640);
  EXPECT_EQ(Check(),
            (V{"directory " + dir_ + " 750", "file " + runner + " 640"}));
}

TEST_F(ConfigPermsTest, LinksAreJudgedByTheirTarget) {
  const std::string cfg = dir_ + "/config.json";
  const std::string target = root_ + "/real.json";
  using V = std::vector<std::string>;
  fs::permissions(dir_, fs::perms::owner_all);
  File(target, 0600);
  fs::create_symlink(target, cfg);
  EXPECT_EQ(Check(), V{});  // the link's own 0777 is not the file's mode
  Mode(target, 0644);
  EXPECT_EQ(Check(), V{"file " + cfg + " 644"});

  // A dangling link and a directory in the file's place are not judged.
  fs::remove(target);
  // With the link dangling, config.json is not judged, and since no file is present the 0777
  // directory is not judged either.
  Mode(dir_, 0777);
  EXPECT_EQ(Check(), V{});
  fs::remove(cfg);
  fs::create_directory(cfg);
  EXPECT_EQ(Check(), V{});
}

TEST(ConfigPermProblemTest, Text) {
  // The mode carries S_IFDIR, yet String prints only the permission bits, as 0755.
  configPermProblem dir{"/h/.kelvo", S_IFDIR | 0755, "directory"};
  EXPECT_EQ(dir.wantMode(), 0700u);
  EXPECT_EQ(dir.chmodArg(), "700");
  EXPECT_EQ(dir.String(),
            "directory /h/.kelvo is mode 0755 — readable beyond its owner "
            "(want 0700 or tighter); run: chmod 700 /h/.kelvo");
  configPermProblem file{"/h/.kelvo/runner.json", S_IFREG | 0604, "file"};
  EXPECT_EQ(file.String(),
            "file /h/.kelvo/runner.json is mode 0604 — readable beyond its "
            "owner (want 0600 or tighter); run: chmod 600 "
            "/h/.kelvo/runner.json");
}

}  // namespace
}  // namespace kelvo::cli
