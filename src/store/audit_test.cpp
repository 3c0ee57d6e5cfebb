/*
 * Tests the hash-chained audit log through a Store opened on a scratch database with a fake clock.
 * The tests cover the exact hash input, verification counts, and detection of edited, removed and
 * blanked rows. They also cover chain restarts after rows without hashes, serialised concurrent
 * appends, a failed read of the newest hash, and query filters. Several tests change the table
 * with raw SQL behind the store's back, then expect VerifyAudit to report the first row whose
 * stored hash or predecessor no longer matches.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/format.h"
#include "base/text.h"
#include "store/store.h"
#include "store/test_util.h"

namespace kelvo::store::audit_test {
namespace {

using testing::RunSql;
using testing::ScratchDir;

// The fake clock's start time; an entry appended with ts 0 is stamped with it.
constexpr int64_t kStart = 1700000000;

// Leaves id, prev_hash and hash at their defaults; the store sets id, prev_hash and hash itself on
// append.
record::AuditEntry Entry(int64_t ts, std::string actor, std::string action,
                         std::string target, int status, std::string project) {
  record::AuditEntry e;
  e.ts = ts;
  e.actor = std::move(actor);
  e.action = std::move(action);
  e.target = std::move(target);
  e.status = status;
  e.project = std::move(project);
  return e;
}

record::AuditFilter Filter(std::string actor, std::string action, int64_t since,
                           int limit) {
  record::AuditFilter f;
  f.actor = std::move(actor);
  f.action = std::move(action);
  f.since = since;
  f.limit = limit;
  return f;
}

class AuditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the store opens so that every unstamped append in a test gets kStart.
    clock_.SetUnix(kStart);
    auto s = testing::OpenStore(path_, &clock_);
    ASSERT_TRUE(s.has_value()) << s.error().text();
    store_ = std::move(*s);
  }

  void Append(const std::string& actor, const std::string& action,
              int64_t ts = 0) {
    // ts 0 lets the store stamp the time; target and status are fixed because most tests vary only
    // actor and action.
    auto st =
        store_->AppendAudit(ctx_, Entry(ts, actor, action, "/tasks", 200, ""));
    ASSERT_TRUE(st.has_value()) << st.error().text();
  }

  // Every row, oldest first, read around the store.
  std::vector<record::AuditEntry> Rows() {
    // QueryAudit returns newest first, so the rows are reversed; the limit is far above any test's
    // row count, so nothing is cut off.
    auto rows = store_->QueryAudit(ctx_, Filter("", "", 0, 1000000));
    EXPECT_TRUE(rows.has_value());
    std::vector<record::AuditEntry> out(rows->rbegin(), rows->rend());
    return out;
  }

  record::AuditVerification Verify() {
    auto v = store_->VerifyAudit(ctx_);
    EXPECT_TRUE(v.has_value()) << v.error().text();
    // On failure the expectation is recorded and a default verification is returned, so the
    // caller's own checks still run.
    return v.value_or(record::AuditVerification{});
  }

  // dir_ comes before path_, whose initializer uses it, and store_ comes last, so the store is
  // destroyed before the clock and directory it was opened with.
  ScratchDir dir_;
  std::string path_ = dir_.File("kelvo.db");
  base::FakeClock clock_;
  base::Context ctx_;
  std::unique_ptr<Store> store_;
};

TEST_F(AuditTest, ChainHashCoversThePreviousHashAndTheFields) {
  // The caller's id, prev_hash and hash are ignored: the row gets id 1, an empty prev_hash as the
  // log's first entry, and a hash of its own fields.
  record::AuditEntry e = Entry(42, "admin", "POST", "/tokens", 200, "");
  e.id = 99;
  e.prev_hash = "junk";
  e.hash = "junk";
  ASSERT_TRUE(store_->AppendAudit(ctx_, e));
  ASSERT_TRUE(
      store_->AppendAudit(ctx_, Entry(0, "bot\nx", "DELETE", "/a,b", -1, "p")));

  auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  // Empty previous hash, then ts, actor, action, target and status, each followed by a line feed,
  // and the empty project last: 1+3+6+5+8+4 = 27 bytes.
  const std::string first = "\n42\nadmin\nPOST\n/tokens\n200\n";
  ASSERT_EQ(first.size(), 27u);
  EXPECT_EQ(rows[0].id, 1);
  EXPECT_EQ(rows[0].prev_hash, "");
  EXPECT_EQ(rows[0].hash, base::Sha256Hex(first));
  EXPECT_EQ(rows[1].ts, kStart) << "ts 0 is now";
  EXPECT_EQ(rows[1].prev_hash, rows[0].hash);
  // Fields are not escaped, so the line feed in the actor and the comma in the target enter the
  // hash as they are, after the first row's hash.
  EXPECT_EQ(rows[1].hash,
            base::Sha256Hex(rows[0].hash +
                            "\n1700000000\nbot\nx\nDELETE\n/a,b\n-1\np"));

  auto v = Verify();
  EXPECT_TRUE(v.ok);
  EXPECT_EQ(v.entries, 2);
  EXPECT_EQ(v.legacy, 0);
  // broken_at stays 0 when the chain verifies.
  EXPECT_EQ(v.broken_at, 0);
}

TEST_F(AuditTest, EmptyLogVerifies) {
  auto v = Verify();
  EXPECT_TRUE(v.ok);
  EXPECT_EQ(v.entries, 0);
  EXPECT_EQ(v.legacy, 0);
  EXPECT_EQ(v.broken_at, 0);
}

// Each change of a hashed row's stored fields is found at that row.
TEST_F(AuditTest, TamperingIsFoundAtTheRow) {
  // Each change runs on a fresh three-row store, since the previous change leaves its database
  // tampered; the upper-cased hash differs because hashes are stored as lower-case hex.
  const char* changes[] = {
      "UPDATE audit_log SET ts = ts + 1 WHERE id = 2",
      "UPDATE audit_log SET actor = 'root' WHERE id = 2",
      "UPDATE audit_log SET action = 'GET' WHERE id = 2",
      "UPDATE audit_log SET target = '/tasks ' WHERE id = 2",
      "UPDATE audit_log SET status = 500 WHERE id = 2",
      "UPDATE audit_log SET project = 'p' WHERE id = 2",
      "UPDATE audit_log SET prev_hash = '' WHERE id = 2",
      "UPDATE audit_log SET hash = upper(hash) WHERE id = 2",
  };
  for (const char* change : changes) {
    ScratchDir dir;
    base::FakeClock clock;
    clock.SetUnix(kStart);
    auto s = testing::OpenStore(dir.File("kelvo.db"), &clock);
    ASSERT_TRUE(s.has_value());
    for (const char* actor : {"a", "b", "c"}) {
      ASSERT_TRUE(
          (*s)->AppendAudit(ctx_, Entry(0, actor, "POST", "", 200, "")));
    }
    // Edits the file directly, around the store.
    RunSql(dir.File("kelvo.db"), change);
    auto v = (*s)->VerifyAudit(ctx_);
    ASSERT_TRUE(v.has_value());
    EXPECT_FALSE(v->ok) << change;
    EXPECT_EQ(v->broken_at, 2) << change;
    // entries counts rows checked up to and including the broken one: row 1 passes and row 2
    // fails, so 2.
    EXPECT_EQ(v->entries, 2) << change;
  }
}

TEST_F(AuditTest, RemovedRows) {
  for (const char* actor : {"a", "b", "c", "d"}) Append(actor, "POST");
  RunSql(path_, "DELETE FROM audit_log WHERE id = 4");  // the newest: not found
  // Rows 1 to 3 still form a consistent chain, so verification cannot see a cut at the tail.
  EXPECT_TRUE(Verify().ok);

  RunSql(path_, "DELETE FROM audit_log WHERE id = 2");
  auto v = Verify();
  EXPECT_FALSE(v.ok);
  // Row 3's prev_hash still names row 2's hash, not row 1's, so the break shows at row 3 after
  // rows 1 and 3 were counted as entries.
  EXPECT_EQ(v.broken_at, 3);
  EXPECT_EQ(v.entries, 2);
}

TEST_F(AuditTest, BlankedHashBecomesLegacyAndBreaksItsSuccessor) {
  for (const char* actor : {"a", "b", "c"}) Append(actor, "POST");
  // An empty hash marks a legacy row, which resets the running hash; row 3's prev_hash is not
  // empty, so it breaks, with rows 1 and 3 counted as entries.
  RunSql(path_, "UPDATE audit_log SET hash = '' WHERE id = 2");
  auto v = Verify();
  EXPECT_FALSE(v.ok);
  EXPECT_EQ(v.legacy, 1);
  EXPECT_EQ(v.entries, 2);
  EXPECT_EQ(v.broken_at, 3);
}

TEST_F(AuditTest, LegacyRowsRestartTheChain) {
  // Rows inserted without prev_hash and hash are counted as legacy and are not checked.
  RunSql(path_,
         "INSERT INTO audit_log (ts, actor, action, target, status) VALUES "
         "(1, 'old', 'POST', '/x', 200), (2, 'old', 'PUT', '/y', 204)");
  auto v = Verify();
  EXPECT_TRUE(v.ok);
  EXPECT_EQ(v.entries, 0);
  EXPECT_EQ(v.legacy, 2);

  // The newest row is legacy with an empty hash, so this append starts a chain from an empty
  // prev_hash.
  Append("a", "POST");
  Append("b", "POST");
  RunSql(path_,
         "INSERT INTO audit_log (ts, actor, action, target, status) VALUES "
         "(3, 'old', 'POST', '/z', 200)");
  Append("c", "POST");
  auto rows = Rows();
  // Oldest first: legacy, legacy, a, b, legacy, c.
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[2].prev_hash, "")
      << "first row after legacy rows starts a chain";
  EXPECT_EQ(rows[3].prev_hash, rows[2].hash);
  EXPECT_EQ(rows[5].prev_hash, "")
      << "and again after a legacy row in the middle";
  v = Verify();
  EXPECT_TRUE(v.ok);
  EXPECT_EQ(v.entries, 3);
  EXPECT_EQ(v.legacy, 3);
}

TEST_F(AuditTest, ConcurrentAppendsFormOneChain) {
  // 8 threads of 25 appends give 200 rows; audit_mu_ must keep each read of the newest hash
  // together with its insert.
  constexpr int kThreads = 8, kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto st = store_->AppendAudit(
            ctx_, Entry(0, base::Sprintf("w%d", t), "POST", "", i, ""));
        EXPECT_TRUE(st.has_value()) << st.error().text();
      }
    });
  }
  for (auto& t : threads) t.join();
  auto v = Verify();
  EXPECT_TRUE(v.ok);
  EXPECT_EQ(v.entries, kThreads * kEach);
  // Two appends that read the same newest hash would share a prev_hash; 200 distinct values,
  // including the first row's empty one, show each row has its own predecessor.
  std::set<std::string> prevs;
  for (const auto& r : Rows()) prevs.insert(r.prev_hash);
  EXPECT_EQ(prevs.size(), static_cast<size_t>(kThreads * kEach))
      << "no fork in the chain";
}

// When the newest hash cannot be read, appending must not start a new
// chain that would make everything before it unverifiable.
TEST_F(AuditTest, UnreadableNewestHashFailsTheAppend) {
  Append("a", "POST");
  // Swap the table for a view whose hash column fails to read, while
  // inserts still land in the real table.
  RunSql(path_,
         "ALTER TABLE audit_log RENAME TO audit_real;"
         "CREATE VIEW audit_log AS SELECT id, ts, actor, action, target, "
         "status, project, "
         "prev_hash, json(hash) AS hash FROM audit_real;"
         "CREATE TRIGGER audit_insert INSTEAD OF INSERT ON audit_log BEGIN "
         "INSERT INTO audit_real (ts, actor, action, target, status, project, "
         "prev_hash, hash) "
         "VALUES (NEW.ts, NEW.actor, NEW.action, NEW.target, NEW.status, "
         "NEW.project, "
         "NEW.prev_hash, NEW.hash); END;");
  // The view's json(hash) fails on the stored hash, so reading the newest hash fails instead of
  // finding no rows.
  auto st = store_->AppendAudit(ctx_, Entry(0, "b", "POST", "", 200, ""));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(
      base::HasPrefix(st.error().text(), "append audit: read newest hash: "))
      << st.error().text();
  // Counted on the real table over a separate connection: a second row would mean the append
  // inserted a new chain start despite the failed read.
  sqlite::Conn db(path_);
  auto n = db.QueryRow("SELECT COUNT(*) FROM audit_real");
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ((*n)[0].AsInt(), 1);
}

TEST_F(AuditTest, QueryFiltersAndLimits) {
  // Row i has id i and ts 1000 + i; even i is alice, odd is bob; i divisible by 3 is DELETE, which
  // gives 40 DELETE rows and 20 alice DELETE rows (i divisible by 6).
  for (int i = 1; i <= 120; ++i) {
    Append(i % 2 == 0 ? "alice" : "bob", i % 3 == 0 ? "DELETE" : "POST",
           1000 + i);
  }
  struct Case {
    record::AuditFilter filter;
    size_t want_count;
    int64_t want_first_id;
  };
  // Worked counts: since 1115 keeps ids 115 to 120, six rows, of which bob has 115, 117 and 119,
  // newest 119; the quote-laden actor is bound as a parameter and matches nothing.
  const Case cases[] = {
      {Filter("", "", 0, 0), 100, 120},  // the 100 newest when no limit is set
      {Filter("", "", 0, -5), 100, 120},
      {Filter("", "", 0, 500), 120, 120},  // no upper bound
      {Filter("alice", "", 0, 0), 60, 120},
      {Filter("alice", "DELETE", 0, 0), 20, 120},
      {Filter("", "DELETE", 0, 3), 3, 120},
      {Filter("", "", 1115, 0), 6, 120},  // ts at or after
      {Filter("bob", "", 1115, 0), 3, 119},
      {Filter("Alice", "", 0, 0), 0, 0},  // exact match
      {Filter("alice' OR '1'='1", "", 0, 0), 0, 0},
  };
  for (const auto& c : cases) {
    auto rows = store_->QueryAudit(ctx_, c.filter);
    ASSERT_TRUE(rows.has_value()) << rows.error().text();
    EXPECT_EQ(rows->size(), c.want_count)
        << c.filter.actor << " " << c.filter.since;
    if (!rows->empty()) {
      EXPECT_EQ(rows->front().id, c.want_first_id);
      // Ids must fall strictly, newest first.
      for (size_t i = 1; i < rows->size(); ++i)
        EXPECT_GT((*rows)[i - 1].id, (*rows)[i].id);
    }
  }
  auto listed = store_->ListAudit(ctx_, 7);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 7u);
  // The seven newest rows are ids 120 down to 114.
  EXPECT_EQ(listed->back().id, 114);
}

}  // namespace
}  // namespace kelvo::store::audit_test
