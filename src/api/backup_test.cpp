// POST /backup: snapshots, retention that a request can only widen, and
// tenants that keep their snapshots apart.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "api/chain_test_fixture.h"
#include "api/store_pool.h"
#include "base/json.h"

namespace kelvo::api {
namespace {

namespace fs = std::filesystem;
using testing::ChainTest;

// A missing directory counts as zero rather than letting directory_iterator throw.
size_t Snapshots(const std::string& dir) {
  if (!fs::exists(dir)) return 0;
  size_t n = 0;
  // The bool from the comparison adds 1 for each ".db" file and 0 for anything else.
  for (const auto& e : fs::directory_iterator(dir)) n += e.path().extension() == ".db";
  return n;
}

class BackupTest : public ChainTest {
 protected:
  int Backup(std::string_view query = "", net::HeaderMap headers = {}) {
    clock_.Advance(std::chrono::seconds(1));  // snapshot names order by second
    auto w = Do("POST", "/backup" + std::string(query), "", "", std::move(headers));
    return w.status();
  }
};

// The fixture's SetUp points backups at "backups" under the scratch directory, so the answered
// path must lie there.
TEST_F(BackupTest, WritesASnapshotAndAnswersItsPath) {
  auto w = Do("POST", "/backup");
  ASSERT_EQ(w.status(), 200) << w.body();
  auto j = base::ParseJson(w.body());
  ASSERT_TRUE(j);
  const std::string path = j->value("path", "");
  EXPECT_TRUE(path.starts_with(dir_.File("backups/kelvo-"))) << path;
  EXPECT_TRUE(fs::exists(path));
}

// Trace with the server keeping 2: three backups leave 2, and "keep=1" is narrower and ignored, so
// 2 remain. Two "keep=4" runs grow the count to 3 and then 4, and "keep=-1" prunes nothing,
// leaving 5. A non-integer keep is refused with 400 before any snapshot is taken.
TEST_F(BackupTest, RequestsWidenRetentionButNeverNarrowIt) {
  server_->SetBackups(dir_.File("backups"), 2);
  const std::string dir = dir_.File("backups");
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Backup(), 200);
  EXPECT_EQ(Snapshots(dir), 2u);
  ASSERT_EQ(Backup("?keep=1"), 200);  // narrower: the server's 2 stands
  EXPECT_EQ(Snapshots(dir), 2u);
  ASSERT_EQ(Backup("?keep=4"), 200);
  ASSERT_EQ(Backup("?keep=4"), 200);
  EXPECT_EQ(Snapshots(dir), 4u);
  ASSERT_EQ(Backup("?keep=-1"), 200);  // keeps all
  EXPECT_EQ(Snapshots(dir), 5u);
  EXPECT_EQ(Backup("?keep=abc"), 400);
  EXPECT_EQ(Do("POST", "/backup?keep=abc").body(), "keep must be an integer\n");
}

// The Host header selects the tenant. With a retention of 1, b's second backup prunes its first,
// a's single snapshot is untouched, and the server-wide backups directory receives nothing.
TEST_F(BackupTest, TenantsKeepTheirOwnSnapshots) {
  const std::string root = dir_.File("tenants");
  server_->SetTenancy(NewMultiPool(root), NewMultiResolver("example.test"));
  server_->SetBackups(dir_.File("backups"), 1);
  net::HeaderMap a, b;
  a.Set("Host", "a.example.test");
  b.Set("Host", "b.example.test");
  ASSERT_EQ(Backup("", a), 200);
  ASSERT_EQ(Backup("", b), 200);
  ASSERT_EQ(Backup("", b), 200);
  EXPECT_EQ(Snapshots(root + "/a/backups"), 1u);
  EXPECT_EQ(Snapshots(root + "/b/backups"), 1u);
  EXPECT_EQ(Snapshots(dir_.File("backups")), 0u);
}

}  // namespace
}  // namespace kelvo::api
