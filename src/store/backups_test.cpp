/*
 * Tests Store::Backup and pruneBackups on a scratch directory with a fake clock. The tests cover
 * the snapshot's name, mode and contents, and a backup directory whose name holds quotes. They
 * also check keep values that prune nothing, pruning by name order that skips directories and
 * other files, and errors labelled by the step that failed. The clock moves one second after each
 * snapshot, so snapshots taken in a row sort oldest first by name.
 */
#include "store/backups.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/files.h"
#include "base/text.h"
#include "store/store.h"
#include "store/test_util.h"

namespace kelvo::store::backups_test {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

// Fake clock time; it becomes the seconds part of the first snapshot's name.
constexpr int64_t kNow = 1772323200;

// Every entry's file name, directories included, so tests see what pruning left; the iterator
// throws if dir does not exist.
std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    out.insert(e.path().filename().string());
  return out;
}

// A one-byte file, for shapes the store must prune or skip.
void Touch(const std::string& path) {
  ASSERT_TRUE(base::WriteFile(path, "x", 0644).has_value()) << path;
}

class BackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_.SetUnix(kNow);
    auto s = testing::OpenStore(path_, &clock_);
    ASSERT_TRUE(s.has_value()) << s.error().text();
    store_ = std::move(*s);
  }

  // keep is passed through to Backup; the clock then advances one second, so the next snapshot's
  // name carries a later time and sorts after this one. Returns an empty path on failure.
  std::string Snapshot(const std::string& dir, int64_t keep) {
    auto path = store_->Backup(ctx_, dir, keep);
    EXPECT_TRUE(path.has_value()) << path.error().text();
    clock_.Advance(std::chrono::seconds(1));
    return path ? *path : "";
  }

  ScratchDir dir_;
  std::string path_ = dir_.File("kelvo.db");
  base::FakeClock clock_;
  base::Context ctx_;
  std::unique_ptr<Store> store_;
};

TEST_F(BackupTest, SnapshotIsAPrivateCompleteDatabase) {
  record::DiagEntry e;
  e.event = "before-backup";
  ASSERT_TRUE(store_->AppendDiag(ctx_, e).has_value());

  const std::string backups = dir_.File("nested/backups");
  // Missing parent directories are created; keep 0 skips pruning.
  const std::string path = Snapshot(backups, 0);
  const std::string name = fs::path(path).filename().string();
  EXPECT_EQ(fs::path(path).parent_path().string(), backups);
  // kelvo-<unix seconds>-<16 hex>.db
  ASSERT_EQ(name.size(),
            std::string("kelvo-1772323200-0123456789abcdef.db").size())
      << name;
  EXPECT_TRUE(base::HasPrefix(name, "kelvo-1772323200-")) << name;
  EXPECT_TRUE(base::HasSuffix(name, ".db")) << name;

  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The owner-only mode comes from the empty private file made before VACUUM INTO fills it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The copy opens as a store of its own, schema and rows included.
  auto copy = testing::OpenStore(path, &clock_);
  ASSERT_TRUE(copy.has_value()) << copy.error().text();
  auto rows = (*copy)->ListDiag(ctx_, {});
  ASSERT_TRUE(rows.has_value()) << rows.error().text();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].event, "before-backup");
}

TEST_F(BackupTest, DirectoryWithQuoteInItsName) {
  // The path is bound as a parameter of VACUUM INTO, so quotes in it cannot end a string in the
  // statement.
  const std::string backups = dir_.File("it's a 'dir'");
  const std::string path = Snapshot(backups, 1);
  ASSERT_FALSE(path.empty());
  EXPECT_TRUE(fs::is_regular_file(path)) << path;
  sqlite::Conn copy(path);
  auto row = copy.QueryRow(
      "SELECT count(*) FROM sqlite_master WHERE name = 'diag_log'");
  ASSERT_TRUE(row.has_value()) << row.error().text();
  EXPECT_EQ((*row)[0].AsInt(), 1);
}

TEST_F(BackupTest, KeepZeroRemovesNothing) {
  const std::string backups = dir_.File("b");
  for (int i = 0; i < 3; ++i) Snapshot(backups, 0);
  // A negative keep also prunes nothing, so four files remain.
  Snapshot(backups, -1);
  EXPECT_EQ(Names(backups).size(), 4u);
}

TEST_F(BackupTest, PruneKeepsNewestByNameAndSkipsOthers) {
  const std::string backups = dir_.File("b");
  ASSERT_TRUE(base::MkdirAll(backups, 0755).has_value());
  // Shaped like a snapshot but older than any the store writes now.
  Touch(backups + "/kelvo-1000000000-foreign.db");
  // Never touched: a directory of snapshot shape, and unrelated files.
  ASSERT_TRUE(fs::create_directory(backups + "/kelvo-0000000000-dir.db"));
  Touch(backups + "/notes.txt");
  Touch(backups + "/kelvo-1000000000.db.bak");

  // Store snapshots are named from kNow onward, so by name the foreign file is the oldest
  // candidate; the directory would sort first but is not a candidate.
  const std::string first = Snapshot(backups, 2);
  // foreign + first = 2 candidates: nothing to remove yet.
  EXPECT_TRUE(Names(backups).count("kelvo-1000000000-foreign.db"));
  // Three candidates with keep 2: the foreign file, oldest by name, is removed.
  const std::string second = Snapshot(backups, 2);
  EXPECT_FALSE(Names(backups).count("kelvo-1000000000-foreign.db"));
  // The candidates are now first, second and third, so first goes.
  const std::string third = Snapshot(backups, 2);

  const std::set<std::string> want = {
      "kelvo-0000000000-dir.db",           "notes.txt",
      "kelvo-1000000000.db.bak",           fs::path(second).filename().string(),
      fs::path(third).filename().string(),
  };
  EXPECT_EQ(Names(backups), want);
  EXPECT_FALSE(fs::exists(first));
}

TEST(PruneBackupsTest, Failures) {
  ScratchDir dir;
  // keep <= 0 reads nothing, so a missing directory is no error.
  EXPECT_TRUE(pruneBackups(dir.File("missing"), 0).has_value());
  // With keep 1 the directory is opened, and the open error comes back with its path and keeps its
  // not-exist kind.
  auto st = pruneBackups(dir.File("missing"), 1);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(),
            "open " + dir.File("missing") + ": no such file or directory");
  EXPECT_TRUE(base::Is(st.error(), base::ErrNotExist));
}

TEST_F(BackupTest, FailuresNameTheStep) {
  // A file where the directory should be.
  Touch(dir_.File("plain"));
  // MkdirAll cannot make a directory over a plain file, so the first step fails.
  auto r = store_->Backup(ctx_, dir_.File("plain"), 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::HasPrefix(r.error().text(), "backup dir: "))
      << r.error().text();

  ASSERT_TRUE(store_->Close().has_value());
  // The checkpoint is the first database step; it fails on the closed store before any snapshot
  // file is created.
  r = store_->Backup(ctx_, dir_.File("b"), 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "wal checkpoint: sql: database is closed");
  // MkdirAll already made b, so it exists and is empty: no partial snapshot was left.
  EXPECT_TRUE(Names(dir_.File("b")).empty());
}

}  // namespace
}  // namespace kelvo::store::backups_test
