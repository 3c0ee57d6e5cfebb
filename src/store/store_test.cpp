/*
 * Tests the store against a real database file: model capability writes and lookups, transaction
 * commit and rollback, parameter binding, LIKE escaping, context cancellation, concurrent writers
 * and closing. StoreTestPeer reaches Store's statement helpers and its connection gate, so tests
 * can run raw SQL, open transactions and see queued callers. Each StoreTest opens a fresh store in
 * its own scratch directory with a fake clock. Count runs on the store's single connection, so it
 * also waits for the connection like any other caller.
 */
#include "store/store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/format.h"
#include "store/test_util.h"

namespace kelvo::store {

// Reaches the statement helpers that the concern files use.
class StoreTestPeer {
 public:
  explicit StoreTestPeer(Store& s) : s_(s) {}
  base::Result<Tx> BeginTx(const base::Context& ctx) { return s_.BeginTx(ctx); }
  base::Status WithTx(const base::Context& ctx, const std::function<base::Status(Tx&)>& fn) {
    return s_.WithTx(ctx, fn);
  }
  // Number of callers currently blocked waiting for the connection. The cancellation test polls
  // this to know its waiter is really queued.
  int waiting() const { return s_.gate_.waiting(); }
  template <typename... A>
  base::Result<sqlite::Row> QueryRow(const base::Context& ctx, std::string_view sql,
                                     const A&... args) {
    return s_.QueryRow(ctx, sql, args...);
  }
  base::Result<sqlite::ExecResult> Exec(const base::Context& ctx, std::string_view sql,
                                        std::string_view arg) {
    return s_.Exec(ctx, sql, arg);
  }

 private:
  // Held by reference and not owned, so a peer must not outlive the store it wraps.
  Store& s_;
};

namespace {

using testing::ScratchDir;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fixed start time makes the stored updated timestamps exact, so ModelCapability can compare
    // them to 1700000000 and 1700000100.
    clock_.SetUnix(1700000000);
    auto s = testing::OpenStore(dir_.File("kelvo.db"), &clock_);
    ASSERT_TRUE(s.has_value()) << s.error().text();
    store_ = std::move(*s);
  }

  int64_t Count(const char* table) {
    // The table name is concatenated rather than bound, because SQL identifiers cannot be
    // parameters. Callers pass only literal table names.
    auto row = StoreTestPeer(*store_).QueryRow(ctx_, std::string("SELECT COUNT(*) FROM ") + table);
    EXPECT_TRUE(row.has_value());
    // Returns -1 when the query fails, so the count check fails as well as the EXPECT above.
    return row ? (*row)[0].AsInt() : -1;
  }

  ScratchDir dir_;
  base::FakeClock clock_;
  base::Context ctx_;
  std::unique_ptr<Store> store_;
};

TEST(GenIDTest, SixteenLowerHexAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    // Over 100 draws, each id must be 16 lowercase hex characters. The set must end with 100
    // entries, meaning no duplicates.
    std::string id = genID();
    ASSERT_EQ(id.size(), 16u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST_F(StoreTest, ModelCapability) {
  auto empty = store_->SetModelCapability(ctx_, "", 0.5);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().text(), "model is required");
  EXPECT_EQ(Count("model_capability"), 0);

  // An unknown model scores 0 rather than failing.
  EXPECT_EQ(store_->ModelCapabilityScore(ctx_, "qwen:32b"), 0);
  ASSERT_TRUE(store_->SetModelCapability(ctx_, "qwen:32b", 0.4));
  ASSERT_TRUE(store_->SetModelCapability(ctx_, "  ", 1.7));  // neither trimmed nor clamped
  clock_.SetUnix(1700000100);
  // Setting the same model again replaces its row, keeping one entry. The list below shows 3 rows,
  // and qwen's timestamp moves to the advanced clock, 1700000100.
  ASSERT_TRUE(store_->SetModelCapability(ctx_, "qwen:32b", 0.9));
  ASSERT_TRUE(store_->SetModelCapability(ctx_, "small", 0.1));

  EXPECT_EQ(store_->ModelCapabilityScore(ctx_, "qwen:32b"), 0.9);
  // Lookup is case-sensitive: "Qwen:32b" is a different, unknown model.
  EXPECT_EQ(store_->ModelCapabilityScore(ctx_, "Qwen:32b"), 0);
  auto list = store_->ListModelCapability(ctx_);
  ASSERT_TRUE(list.has_value()) << list.error().text();
  ASSERT_EQ(list->size(), 3u);
  // Rows come back ordered by model name, and the space-only name sorts before letters. It was
  // written before the clock moved, so it keeps 1700000000.
  EXPECT_EQ((*list)[0].model, "  ");
  EXPECT_EQ((*list)[0].score, 1.7);
  EXPECT_EQ((*list)[0].updated, 1700000000);
  EXPECT_EQ((*list)[1].model, "qwen:32b");
  EXPECT_EQ((*list)[1].updated, 1700000100);
  EXPECT_EQ((*list)[2].model, "small");
}

TEST_F(StoreTest, TransactionsStandOrFallTogether) {
  StoreTestPeer peer(*store_);
  const base::Error kStop("stop");
  // When fn returns an error, WithTx rolls back the insert and passes that same error out, so Is
  // still matches kStop.
  auto failed = peer.WithTx(ctx_, [&](Tx& tx) -> base::Status {
    auto r = tx.Exec("INSERT INTO settings (key, value) VALUES (?, ?)", "a", "1");
    if (!r) return base::Unexpected(r.error());
    return base::Unexpected(kStop);
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(base::Is(failed.error(), kStop));
  EXPECT_EQ(Count("settings"), 0);

  {
    // The transaction holds the connection until Commit or destruction.
    auto tx = peer.BeginTx(ctx_);
    ASSERT_TRUE(tx.has_value()) << tx.error().text();
    ASSERT_TRUE(tx->Exec("INSERT INTO settings (key, value) VALUES (?, ?)", "b", "2"));
    // Dropped without Commit: rolled back, connection free again.
  }
  EXPECT_EQ(Count("settings"), 0);

  auto ok = peer.WithTx(ctx_, [&](Tx& tx) -> base::Status {
    for (const char* key : {"c", "d"}) {
      auto r = tx.Exec("INSERT INTO settings (key, value) VALUES (?, ?)", key, "v");
      if (!r) return base::Unexpected(r.error());
    }
    // Uncommitted rows are visible inside their own transaction: the count is 2 before the commit.
    auto row = tx.QueryRow("SELECT COUNT(*) FROM settings");
    if (!row) return base::Unexpected(row.error());
    EXPECT_EQ((*row)[0].AsInt(), 2);
    return base::Ok();
  });
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_EQ(Count("settings"), 2);
}

TEST_F(StoreTest, NoRowsAndValuesAreBound) {
  StoreTestPeer peer(*store_);
  auto missing = peer.QueryRow(ctx_, "SELECT value FROM settings WHERE key = 'none'");
  ASSERT_FALSE(missing.has_value());
  // IsNotFound looks through %w wrapping to the no-rows error. The next check shows that a new
  // error with the same text does not match, so the match is on error identity, not text.
  EXPECT_TRUE(IsNotFound(base::Errorf("get setting %q: %w", "none", missing.error())));
  EXPECT_EQ(missing.error().text(), "sql: no rows in result set");
  EXPECT_FALSE(IsNotFound(base::Error("sql: no rows in result set")));

  // A value that looks like SQL stays a value.
  const std::string hostile = "x'); DROP TABLE settings; --";
  // The value is bound as a parameter, so it is stored verbatim and the table survives.
  ASSERT_TRUE(peer.Exec(ctx_, "INSERT INTO settings (key, value) VALUES ('k', ?)", hostile));
  auto row = peer.QueryRow(ctx_, "SELECT value FROM settings WHERE key = 'k'");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ((*row)[0].AsText(), hostile);
}

TEST_F(StoreTest, EmptyViewsBindAsEmptyNotNull) {
  StoreTestPeer peer(*store_);
  // A default string_view has no data pointer; it must still compare equal
  // to '' (a poll without a project matches tasks of no project).
  auto row = peer.QueryRow(ctx_, "SELECT ? IS NULL, ? = '', typeof(?)", std::string_view(),
                           std::string_view(), std::string_view());
  ASSERT_TRUE(row.has_value()) << row.error().text();
  // The three results: not NULL (0), equal to '' (1), and SQLite type "text".
  EXPECT_EQ((*row)[0].AsInt(), 0);
  EXPECT_EQ((*row)[1].AsInt(), 1);
  EXPECT_EQ((*row)[2].AsText(), "text");
}

TEST(EscapeLikeTest, LiteralPatterns) {
  sqlite::Conn db(":memory:");
  struct Case {
    const char* text;
    const char* pattern;
    bool want;
  };
  const Case cases[] = {
      {"recurring:ab", "recurring:ab", true},
      {"recurring:aXb", "recurring:a_b", false},  // "_" is literal
      {"recurring:abc", "recurring:a%", false},   // "%" is literal
      {"recurring:a%", "recurring:a%", true},
      {"RECURRING:A\\b", "recurring:a\\b", true},  // ASCII case ignored, "\" literal
  };
  for (const auto& c : cases) {
    // The escaped pattern is used with ESCAPE '\', so "_", "%" and "\" in the input match only
    // themselves. For example, "recurring:a_b" does not match "recurring:aXb".
    const std::string pattern = sqlite::EscapeLike(c.pattern);
    auto row = db.QueryRow("SELECT ? LIKE ? ESCAPE '\\'",
                           {{sqlite::Arg(c.text), sqlite::Arg(pattern)}});
    ASSERT_TRUE(row.has_value()) << row.error().text();
    EXPECT_EQ((*row)[0].AsInt() == 1, c.want) << c.text << " LIKE " << c.pattern;
  }
}

// A caller waiting for the connection gives up when its context ends; the
// holder is not disturbed.
TEST_F(StoreTest, WaitingCallerGivesUpWithItsContext) {
  StoreTestPeer peer(*store_);
  auto tx = peer.BeginTx(ctx_);
  ASSERT_TRUE(tx.has_value());

  auto [ctx, cancel] = base::WithCancel(ctx_);
  std::atomic<bool> done{false};
  base::Status got = base::Ok();
  // Structured bindings cannot be captured directly, so the context is copied in with an
  // init-capture.
  std::thread waiter([&, ctx = ctx] {
    got = store_->SetModelCapability(ctx, "m", 1);
    done = true;
  });
  // The waiter cannot finish while the transaction holds the connection;
  // cancelling is what releases it.
  while (peer.waiting() == 0) std::this_thread::yield();
  // The write must still be blocked, because the open transaction holds the connection.
  EXPECT_FALSE(done.load());
  cancel();
  waiter.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled)) << got.error().text();
  // The cancellation error is wrapped with the operation name as a prefix.
  EXPECT_EQ(got.error().text(), "set model capability: context canceled");

  // The holder's transaction is unaffected and commits normally. model_capability stays at 0, so
  // the cancelled write never ran.
  ASSERT_TRUE(tx->Exec("INSERT INTO settings (key, value) VALUES ('held', '1')"));
  ASSERT_TRUE(tx->Commit());
  EXPECT_EQ(Count("settings"), 1);
  EXPECT_EQ(Count("model_capability"), 0);
}

// The end of the holder's context interrupts its running statement, and the
// connection serves the next caller normally.
TEST_F(StoreTest, RunningStatementStopsWithItsContext) {
  StoreTestPeer peer(*store_);
  auto [ctx, cancel] = base::WithTimeout(ctx_, std::chrono::milliseconds(50));
  // This recursive query has no end condition, so only the 50 ms deadline can stop it. An
  // interrupt is the only way this check can pass.
  auto row = peer.QueryRow(ctx,
                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) "
                           "SELECT COUNT(*) FROM n");
  ASSERT_FALSE(row.has_value());
  EXPECT_TRUE(base::Is(row.error(), base::ErrDeadlineExceeded)) << row.error().text();
  EXPECT_EQ(Count("settings"), 0);
  // After the interrupt the connection serves the next caller normally.
  ASSERT_TRUE(store_->SetModelCapability(ctx_, "after", 1));
}

// Statements from many threads are serialized on the one connection.
TEST_F(StoreTest, ConcurrentWriters) {
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // The loop counter i is passed as the score. Each of the 4×50 names is distinct, so every
        // call inserts a new row and the final count must be 200.
        auto st = store_->SetModelCapability(ctx_, base::Sprintf("m%d-%d", t, i), i);
        EXPECT_TRUE(st.has_value()) << st.error().text();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(Count("model_capability"), kThreads * kEach);
}

TEST_F(StoreTest, ClosedStore) {
  ASSERT_TRUE(store_->Close());
  ASSERT_TRUE(store_->Close());  // idempotent
  auto st = store_->SetModelCapability(ctx_, "m", 1);
  ASSERT_FALSE(st.has_value());
  // Writes after Close fail with sqlite::ErrClosed, wrapped with the operation name.
  EXPECT_TRUE(base::Is(st.error(), sqlite::ErrClosed));
  EXPECT_EQ(st.error().text(), "set model capability: sql: database is closed");
  // A score lookup on a closed store returns 0, the same as for a missing model, rather than
  // reporting an error.
  EXPECT_EQ(store_->ModelCapabilityScore(ctx_, "m"), 0);
}

}  // namespace
}  // namespace kelvo::store
