/*
 * Checks the event log's cursor contract: a MaxEventID mark taken after one append makes
 * EventsSince return only later events in rising id order, and empty strings are stored as text
 * rather than NULL. It also checks ledger rows read back per task, ordered by ts then id, with an
 * unset local flag stored as NULL and left out of the JSON. Both tests use the TaskStoreTest
 * fixture's store, context, kT0 and One query helper.
 */
#include <gtest/gtest.h>

#include "base/json.h"
#include "store/task_test_fixture.h"

namespace kelvo::store {
namespace {

using EventsTest = testing::TaskStoreTest;

TEST_F(EventsTest, SinceAndMax) {
  auto empty = store_->MaxEventID(ctx_);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, 0);

  // Appended before the mark is taken, so it must not appear in the EventsSince result below.
  ASSERT_TRUE(store_->AppendEvent(ctx_, "worker.heartbeat", "", "w1", "idle"));
  auto mark = store_->MaxEventID(ctx_);
  ASSERT_TRUE(mark.has_value());
  auto none = store_->EventsSince(ctx_, *mark);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store_->AppendEvent(ctx_, "message.sent", "", "s", "all"));
  auto after = store_->EventsSince(ctx_, *mark);
  ASSERT_TRUE(after.has_value());
  ASSERT_EQ(after->size(), 3u);
  int64_t prev = *mark;
  for (const auto& e : *after) {
    EXPECT_GT(e.id, prev);
    prev = e.id;
  }
  // Empty texts are stored as texts, never NULL.
  EXPECT_EQ(One("SELECT COUNT(*) FROM events WHERE task_id IS NULL OR data IS NULL"), "0");
}

TEST_F(EventsTest, LedgerInsertAndRead) {
  record::LedgerEntry a;
  a.id = 99;  // ignored
  a.task_id = "t";
  a.stage = "draft";
  a.tokens_in = 10;
  a.tokens_out = 20;
  a.model = "m";
  a.cost = 0.25;
  a.ts = 0;  // now
  record::LedgerEntry b = a;
  b.ts = kT0 - 100;
  b.local = false;
  record::LedgerEntry c = a;
  c.ts = kT0;
  c.local = true;
  c.cache_read_tokens = 5;
  // a's ts of 0 is stored as the fixture clock's now, which the read below expects to equal kT0.
  for (const auto& e : {a, b, c}) ASSERT_TRUE(store_->AddLedger(ctx_, e));
  record::LedgerEntry other;
  other.task_id = "u";
  ASSERT_TRUE(store_->AddLedger(ctx_, other));

  auto got = store_->LedgerForTask(ctx_, "t");
  ASSERT_TRUE(got.has_value()) << got.error().text();
  ASSERT_EQ(got->size(), 3u);
  // By ts, then id: b (earlier), then a and c at the same second.
  EXPECT_EQ((*got)[0].local, std::optional<bool>(false));
  EXPECT_EQ((*got)[1].ts, kT0);
  EXPECT_EQ((*got)[1].local, std::nullopt);
  EXPECT_LT((*got)[1].id, (*got)[2].id);
  EXPECT_EQ((*got)[2].cache_read_tokens, 5);
  EXPECT_EQ((*got)[2].local, std::optional<bool>(true));
  // An unset local is omitted from the JSON, not written as null.
  EXPECT_EQ(base::DumpJson(record::ToJson((*got)[1])).find("\"local\""), std::string::npos);
  // a and other never set local, hence two NULL rows.
  EXPECT_EQ(One("SELECT COUNT(*) FROM ledger WHERE local IS NULL"), "2");
  EXPECT_NE((*got)[0].id, 99);
}

}  // namespace
}  // namespace kelvo::store
