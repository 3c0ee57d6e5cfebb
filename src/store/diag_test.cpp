/*
 * Tests AppendDiag and ListDiag on a fresh store whose fake clock is fixed at kNow. SetUp opens
 * the store in a scratch directory. Append writes a row with only level, task and ts set. List
 * returns the rows, or records a failure and returns an empty list. The tests cover the defaults
 * for ts and level, scrubbing of detail, each filter combination and its newest-first id order,
 * the 200-row default limit, and the operation-name prefix on errors from a closed store.
 */
#include "record/diag.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "store/store.h"
#include "store/test_util.h"

namespace kelvo::store::diag_test {
namespace {

using testing::ScratchDir;

// Fixed start time for the fake clock; rows appended with ts 0 read back with exactly this value.
constexpr int64_t kNow = 1772323200;

class DiagTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_.SetUnix(kNow);
    auto s = testing::OpenStore(path_, &clock_);
    ASSERT_TRUE(s.has_value()) << s.error().text();
    store_ = std::move(*s);
  }

  void Append(const std::string& level, const std::string& task, int64_t ts) {
    record::DiagEntry e;
    e.level = level;
    e.task_id = task;
    e.ts = ts;
    ASSERT_TRUE(store_->AppendDiag(ctx_, e).has_value());
  }

  // Failure is recorded with EXPECT rather than ASSERT, and an empty list is returned so the
  // caller's own checks still run.
  std::vector<record::DiagEntry> List(const record::DiagFilter& f) {
    auto rows = store_->ListDiag(ctx_, f);
    EXPECT_TRUE(rows.has_value()) << rows.error().text();
    return rows ? *rows : std::vector<record::DiagEntry>{};
  }

  ScratchDir dir_;
  std::string path_ = dir_.File("kelvo.db");
  base::FakeClock clock_;
  base::Context ctx_;
  std::unique_ptr<Store> store_;
};

TEST_F(DiagTest, AppendFillsDefaultsAndScrubsDetail) {
  record::DiagEntry e;
  e.id = 999;  // ignored
  e.component = "runner";
  e.event = "execute.fail";
  e.task_id = "t1";
  e.task_type = "execute";
  e.project = "p";
  e.worker = "w1";
  e.model = "m";
  e.stage = "draft";
  e.dur_ms = -5;  // stored as sent
  e.tokens_in = 11;
  e.tokens_out = 22;
  e.err_class = "timeout";
  // Checked below both against ScrubDetail of this same input and against a fixed length of 243,
  // so any change in scrubbing shows up here.
  e.detail = "  exit status 1\n\n\tkilled  " + std::string(300, 'z');
  ASSERT_TRUE(store_->AppendDiag(ctx_, e).has_value());

  auto rows = List({});
  ASSERT_EQ(rows.size(), 1u);
  const record::DiagEntry& got = rows[0];
  // The first row of a fresh table gets id 1 whatever e.id held.
  EXPECT_EQ(got.id, 1);
  // ts was left 0, so the store clock's kNow is stored.
  EXPECT_EQ(got.ts, kNow);
  EXPECT_EQ(got.level, "info");
  EXPECT_EQ(got.detail, record::ScrubDetail(e.detail));
  EXPECT_EQ(got.detail.size(), 243u);
  EXPECT_EQ(got.component, "runner");
  EXPECT_EQ(got.event, "execute.fail");
  EXPECT_EQ(got.task_id, "t1");
  EXPECT_EQ(got.task_type, "execute");
  EXPECT_EQ(got.project, "p");
  EXPECT_EQ(got.worker, "w1");
  EXPECT_EQ(got.model, "m");
  EXPECT_EQ(got.stage, "draft");
  EXPECT_EQ(got.dur_ms, -5);
  EXPECT_EQ(got.tokens_in, 11);
  EXPECT_EQ(got.tokens_out, 22);
  EXPECT_EQ(got.err_class, "timeout");

  // A given ts and level are kept.
  Append("warn", "t2", 42);
  // The warn row has the higher id, so it lists first despite its older ts of 42.
  rows = List({});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].ts, 42);
  EXPECT_EQ(rows[0].level, "warn");
}

TEST_F(DiagTest, ListFiltersNewestFirst) {
  Append("info", "a", 100);   // id 1
  Append("error", "a", 200);  // id 2
  Append("error", "b", 300);  // id 3
  Append("info", "b", 50);    // id 4: ordered by id, not ts

  struct Case {
    record::DiagFilter filter;
    std::vector<int64_t> want_ids;
  };
  // Filter fields are level, task_id, since, limit in that order; since -1 adds no condition and
  // limit -3 falls back to the 200-row default.
  const Case cases[] = {
      {{}, {4, 3, 2, 1}},
      {{"error", "", 0, 0}, {3, 2}},
      {{"", "a", 0, 0}, {2, 1}},
      {{"error", "b", 0, 0}, {3}},
      {{"", "", 200, 0}, {3, 2}},
      {{"", "", -1, 0}, {4, 3, 2, 1}},
      {{"", "", 0, 2}, {4, 3}},
      {{"", "", 0, -3}, {4, 3, 2, 1}},
      {{"debug", "", 0, 0}, {}},
      // A value that would change the statement is only ever a value.
      {{"' OR 1=1 --", "", 0, 0}, {}},
  };
  for (const Case& c : cases) {
    std::vector<int64_t> ids;
    for (const auto& e : List(c.filter)) ids.push_back(e.id);
    EXPECT_EQ(ids, c.want_ids)
        << c.filter.level << "/" << c.filter.task_id << "/" << c.filter.since
        << "/" << c.filter.limit;
  }
}

TEST_F(DiagTest, ListLimitsToTwoHundredByDefault) {
  // With ts 0 every row takes kNow, so only the ids tell the rows apart.
  for (int i = 0; i < 205; ++i) Append("info", "t", 0);
  auto rows = List({});
  ASSERT_EQ(rows.size(), 200u);
  EXPECT_EQ(rows.front().id, 205);
  // The newest 200 of 205 ids run from 205 down to 6.
  EXPECT_EQ(rows.back().id, 6);
  EXPECT_EQ(List({"", "", 0, 1000}).size(), 205u);  // no upper bound
}

TEST_F(DiagTest, ClosedStoreFailsWithOperationName) {
  ASSERT_TRUE(store_->Close().has_value());
  auto st = store_->AppendDiag(ctx_, {});
  ASSERT_FALSE(st.has_value());
  // The message is the operation name followed by the underlying SQL error.
  EXPECT_EQ(st.error().text(), "append diag: sql: database is closed");
  auto rows = store_->ListDiag(ctx_, {});
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error().text(), "list diag: sql: database is closed");
}

}  // namespace
}  // namespace kelvo::store::diag_test
