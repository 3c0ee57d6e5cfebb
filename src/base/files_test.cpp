/*
 * Tests for the file helpers, each in a fresh temporary directory. The fixture makes the directory
 * with mkdtemp and sets umask 022 so that modes are predictable. Afterwards it restores the umask
 * and removes the tree. Mode reads permission bits and Names lists entries, so tests can check
 * that no temporary file is left behind.
 */
#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

namespace kelvo::base {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "/files_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // umask returns the previous mask, which is kept for TearDown. Tests may change the mask
    // further, and the original is still restored.
    old_umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_umask_);
    fs::remove_all(dir_);
  }

  static mode_t Mode(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type.
    return st.st_mode & 07777;
  }
  std::set<std::string> Names(const std::string& dir) const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename());
    return names;
  }

  std::string dir_;
  mode_t old_umask_ = 0;
};

TEST_F(FilesTest, AtomicReplaceSetsExactModeAndLeavesNoTemp) {
  std::string path = dir_ + "/kelvo";
  ASSERT_TRUE(WriteFile(path, "old contents that are longer", 0600));
  ::umask(077);  // must not narrow the requested mode
  // 0755 must come out exactly even though umask 077 would clear the group and other bits.
  ASSERT_TRUE(WriteFileAtomic(path, "new", 0755));
  EXPECT_EQ(ReadFile(path).value_or(""), "new");
  EXPECT_EQ(Mode(path), 0755u);
  EXPECT_EQ(Names(dir_), std::set<std::string>{"kelvo"});

  // An empty payload also replaces the file and resets its mode.
  ASSERT_TRUE(WriteFileAtomic(path, "", 0600));
  EXPECT_EQ(ReadFile(path).value_or("x"), "");
  EXPECT_EQ(Mode(path), 0600u);

  // A directory is never replaced, and its temporary file goes too.
  ASSERT_TRUE(MkdirAll(dir_ + "/sub", 0755));
  // The trailing slash makes SplitPath yield base "sub" in dir_. So the temporary file is created
  // in dir_, and the rename onto the directory fails.
  EXPECT_FALSE(WriteFileAtomic(dir_ + "/sub/", "x", 0644));
  EXPECT_EQ(Names(dir_), (std::set<std::string>{"kelvo", "sub"}));
  EXPECT_EQ(Names(dir_ + "/sub"), std::set<std::string>{});
}

TEST_F(FilesTest, AtomicReplaceFailuresLeaveNothingBehind) {
  std::string missing = dir_ + "/nodir/receipt.json";
  // There is no parent directory, so mkostemp fails first, and the error names the template with
  // "*".
  auto s = WriteFileAtomic(missing, "x", 0644);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(),
            "createtemp " + dir_ + "/nodir/.receipt.json.tmp-*: no such file or directory");
  EXPECT_TRUE(Is(s.error(), ErrNotExist));
  EXPECT_EQ(Names(dir_), std::set<std::string>{});

  // The rename fails when the target is a non-empty directory; the old
  // contents stay and the temporary file is removed.
  std::string target = dir_ + "/busy";
  ASSERT_TRUE(MkdirAll(target + "/inner", 0755));
  s = WriteFileAtomic(target, "x", 0644);
  ASSERT_FALSE(s);
  // Only the prefix is checked because the temporary name ends in a random suffix.
  EXPECT_NE(s.error().text().find("rename " + dir_ + "/.busy.tmp-"), std::string::npos)
      << s.error().text();
  EXPECT_EQ(Names(dir_), std::set<std::string>{"busy"});
  EXPECT_EQ(Names(target), std::set<std::string>{"inner"});
}

TEST_F(FilesTest, ReadFileErrorsReadLikeGo) {
  std::string path = dir_ + "/absent";
  auto r = ReadFile(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "open " + path + ": no such file or directory");
  EXPECT_TRUE(Is(r.error(), ErrNotExist));
  EXPECT_FALSE(Is(r.error(), ErrExist));
  // Opening a directory for reading succeeds, and the failure comes from read, so the op word is
  // "read".
  r = ReadFile(dir_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "read " + dir_ + ": is a directory");

  // 200 KiB is larger than ReadFile's 64 KiB buffer, so the contents arrive over several appended
  // reads.
  std::string big(200 * 1024, 'z');
  ASSERT_TRUE(WriteFile(path, big, 0644));
  EXPECT_EQ(Mode(path), 0644u);
  EXPECT_EQ(ReadFile(path).value_or(""), big);
}

TEST_F(FilesTest, MkdirPrivateMakesParentsAndTightensMode) {
  std::string nested = dir_ + "/a/b/c";
  ASSERT_TRUE(MkdirPrivate(nested));
  EXPECT_EQ(Mode(nested), 0700u);
  EXPECT_EQ(Mode(dir_ + "/a"), 0700u);

  std::string loose = dir_ + "/loose";
  ASSERT_TRUE(MkdirAll(loose, 0755));
  EXPECT_EQ(Mode(loose), 0755u);
  ASSERT_TRUE(MkdirPrivate(loose));
  EXPECT_EQ(Mode(loose), 0700u);

  ASSERT_TRUE(WriteFile(dir_ + "/file", "x", 0644));
  auto s = MkdirAll(dir_ + "/file", 0755);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "mkdir " + dir_ + "/file: not a directory");
  // The failure names the ancestor that is a file, not the requested path.
  s = MkdirAll(dir_ + "/file/sub", 0755);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "mkdir " + dir_ + "/file: not a directory");
}

TEST_F(FilesTest, CreatePrivateFile) {
  std::string key = dir_ + "/secrets.key";
  ::umask(0);
  ASSERT_TRUE(CreatePrivateFile(key, "k1", /*exclusive=*/true));
  EXPECT_EQ(Mode(key), 0600u);
  EXPECT_EQ(ReadFile(key).value_or(""), "k1");

  // The second exclusive create fails at open, before anything is written or unlinked, so the
  // first contents stay.
  auto s = CreatePrivateFile(key, "k2", /*exclusive=*/true);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "open " + key + ": file exists");
  EXPECT_TRUE(Is(s.error(), ErrExist));
  EXPECT_EQ(ReadFile(key).value_or(""), "k1");

  // The mode is loosened by hand so that the non-exclusive create must tighten an existing file
  // back to 0600.
  ASSERT_TRUE(::chmod(key.c_str(), 0644) == 0);
  ASSERT_TRUE(CreatePrivateFile(key, "k3"));
  EXPECT_EQ(Mode(key), 0600u);
  EXPECT_EQ(ReadFile(key).value_or(""), "k3");
}

TEST_F(FilesTest, FsyncDir) {
  EXPECT_TRUE(FsyncDir(dir_));
  // ENOENT from open maps to ErrNotExist.
  auto s = FsyncDir(dir_ + "/none");
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrNotExist));
}

}  // namespace
}  // namespace kelvo::base
