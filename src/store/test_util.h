// Helpers shared by the store's tests: scratch directories and a textual
// dump of a whole database file for before/after comparisons.
#ifndef KELVO_STORE_TEST_UTIL_H_
#define KELVO_STORE_TEST_UTIL_H_

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "store/sqlite.h"
#include "store/store.h"

namespace kelvo::store::testing {

// A fresh directory under the test temp dir, removed at destruction.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = ::testing::TempDir() + "kelvo-store-XXXXXX";
    char* made = mkdtemp(tmpl.data());
    if (made == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Open, in the sync mode the suite runs in: shared journal syncs, or every
// commit syncing itself when KELVO_TEST_SHARED_SYNCS is "0". The suite is
// registered with ctest once in each mode.
inline base::Result<std::unique_ptr<Store>> OpenStore(const std::string& path,
                                                      const base::Clock* clock = nullptr) {
  StoreOptions options;
  const char* mode = std::getenv("KELVO_TEST_SHARED_SYNCS");
  options.shared_syncs = mode == nullptr || std::string_view(mode) != "0";
  return Open(path, clock, std::move(options));
}

// Runs `sql` on its own connection to the file (for building fixtures).
inline void RunSql(const std::string& path, const std::string& sql) {
  sqlite::Conn db(path);
  auto st = db.ExecScript(sql);
  ASSERT_TRUE(st.has_value()) << st.error().text() << "\n" << sql;
}

// The rows of `sql` on a connection of its own, columns joined by "|".
inline std::vector<std::string> Rows(const std::string& path, const std::string& sql) {
  sqlite::Conn db(path);
  auto rows = db.Query(sql);
  EXPECT_TRUE(rows.has_value()) << sql;
  std::vector<std::string> out;
  if (!rows) return out;
  for (const auto& r : *rows) {
    std::string line;
    for (size_t i = 0; i < r.size(); ++i) line += (i ? "|" : "") + r[i].AsText();
    out.push_back(line);
  }
  return out;
}

// Every schema object and every row of every table, with value types, in a
// stable order.
inline std::string Dump(const std::string& path) {
  sqlite::Conn db(path);
  std::string out;
  auto objects = db.Query(
      "SELECT type, name, tbl_name, COALESCE(sql, '') FROM sqlite_master ORDER BY type, name");
  if (!objects) return "error: " + objects.error().text();
  for (const auto& o : *objects) {
    out += o[0].AsText() + " " + o[1].AsText() + ": " + o[3].AsText() + "\n";
    if (o[0].AsText() != "table") continue;
    auto rows = db.Query("SELECT * FROM \"" + o[1].AsText() + "\" ORDER BY rowid");
    if (!rows) return "error: " + rows.error().text();
    for (const auto& r : *rows) {
      out += "  |";
      for (size_t i = 0; i < r.size(); ++i) {
        static const char* kTypes[] = {"null", "int", "real", "text", "blob"};
        out += kTypes[static_cast<int>(r[i].type())];
        out += ":" + r[i].AsText() + "|";
      }
      out += "\n";
    }
  }
  return out;
}

}  // namespace kelvo::store::testing

#endif  // KELVO_STORE_TEST_UTIL_H_
