/*
 * Tests the store's recurring entries and the tasks minted from them, on the TaskStoreTest base
 * that supplies store_, ctx_, clock_ and helpers such as One, Seed, Status and Ref. Entry builds a
 * fully populated record, so each test changes only the fields it checks. JsonOf compares whole
 * records through their JSON form. RecurringInstancesTest seeds tasks whose pipeline is
 * "recurring:<entry>", using entry names that hold LIKE wildcards, a backslash or other letter
 * case. Against those tasks, counting, listing and cancelling are shown to match only the named
 * entry.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/json.h"
#include "store/task_test_fixture.h"

namespace kelvo::store {
namespace {

using testing::Dump;
using testing::RunSql;
using RecurringTest = testing::TaskStoreTest;

// Every field gets a value that is not its default (last_minted 1234, tier_strict true, a schedule
// window, "queue" policy), so a field dropped on write or read shows up as a difference. Only id
// and cadence vary per caller; project is left unset.
record::RecurringEntry Entry(const std::string& id, const std::string& cadence) {
  record::RecurringEntry e;
  e.id = id;
  e.brief = "sweep the logs";
  e.type = "execute";
  e.priority = 2;
  e.required_caps = {"can-execute"};
  e.complexity = 1;
  e.tier_strict = true;
  e.schedule = "22:00-06:00";
  e.cadence = cadence;
  e.pileup_policy = "queue";
  e.last_minted = 1234;
  e.enabled = true;
  return e;
}

// Comparing serialized JSON checks every field in one assertion, and a failure prints both whole
// records.
std::string JsonOf(const record::RecurringEntry& e) { return base::DumpJson(record::ToJson(e)); }

TEST_F(RecurringTest, UpsertGetListRoundTrip) {
  // Accepted even though the refusal text in a later test lists only lowercase "@daily".
  record::RecurringEntry b = Entry("b", "@Daily");  // stored unchanged
  ASSERT_TRUE(store_->UpsertRecurring(ctx_, b));
  record::RecurringEntry a = Entry("a", "every 6h");
  a.project = "web";
  a.required_caps = record::StrList();  // absent: stored as []
  ASSERT_TRUE(store_->UpsertRecurring(ctx_, a));

  auto got = store_->GetRecurring(ctx_, "b");
  ASSERT_TRUE(got.has_value()) << got.error().text();
  // b was written with no project and reads back as "default", so the expected record gets that
  // value before the comparison.
  b.project = "default";
  EXPECT_EQ(JsonOf(*got), JsonOf(b));
  // One reads the raw column text, which shows that the nil list was written as the JSON text "[]"
  // and not as NULL.
  EXPECT_EQ(One("SELECT required_caps FROM recurring WHERE id = 'a'"), "[]");

  // "a" comes first although it was upserted after "b".
  auto list = store_->ListRecurring(ctx_);
  ASSERT_TRUE(list.has_value()) << list.error().text();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, "a");
  EXPECT_EQ((*list)[0].project, "web");
  // The stored "[]" decodes to an empty list that is not nil.
  EXPECT_FALSE((*list)[0].required_caps.nil());
  EXPECT_EQ((*list)[1].id, "b");

  // An unknown id gives a not-found error whose text wraps the SQL no-rows message with the
  // operation and the quoted id.
  auto missing = store_->GetRecurring(ctx_, "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotFound(missing.error()));
  EXPECT_EQ(missing.error().text(), "get recurring \"nope\": sql: no rows in result set");
}

TEST_F(RecurringTest, NullColumnsReadAsDefaults) {
  // Raw SQL skips the upsert's checks, so NULLs and out-of-range integers reach the columns
  // directly.
  RunSql(path(),
         "INSERT INTO recurring (id, brief, cadence, tier_strict, schedule, pileup_policy, "
         "last_minted, enabled) VALUES ('n', 'b', '@hourly', NULL, NULL, NULL, NULL, NULL); "
         "INSERT INTO recurring (id, cadence, tier_strict, enabled) VALUES ('f', '@hourly', 7, 0)");
  // For "n", a NULL tier_strict reads as false, while a NULL enabled reads as true. A NULL
  // pileup_policy reads as "skip", and a NULL schedule or last_minted reads as empty or 0.
  auto n = store_->GetRecurring(ctx_, "n");
  ASSERT_TRUE(n.has_value()) << n.error().text();
  EXPECT_FALSE(n->tier_strict);
  EXPECT_EQ(n->schedule, "");
  EXPECT_EQ(n->pileup_policy, "skip");
  EXPECT_EQ(n->last_minted, 0);
  EXPECT_TRUE(n->enabled);
  auto f = store_->GetRecurring(ctx_, "f");
  ASSERT_TRUE(f.has_value()) << f.error().text();
  EXPECT_TRUE(f->tier_strict);  // any value but 0
  EXPECT_FALSE(f->enabled);

  // One undecodable row fails the whole list, with the "scan recurring: " prefix, rather than
  // being skipped.
  RunSql(path(), "UPDATE recurring SET required_caps = 'not json' WHERE id = 'f'");
  auto list = store_->ListRecurring(ctx_);
  ASSERT_FALSE(list.has_value());
  EXPECT_TRUE(list.error().text().starts_with("scan recurring: ")) << list.error().text();
}

TEST_F(RecurringTest, UpsertOverwritesAndRefusedCadenceWritesNothing) {
  // The second upsert under the same id replaces every field, including turning enabled off and
  // resetting last_minted to 0.
  ASSERT_TRUE(store_->UpsertRecurring(ctx_, Entry("e", "@hourly")));
  record::RecurringEntry off = Entry("e", "07:30 daily");
  off.enabled = false;
  off.last_minted = 0;
  off.brief = "new brief";
  ASSERT_TRUE(store_->UpsertRecurring(ctx_, off));
  auto got = store_->GetRecurring(ctx_, "e");
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->enabled);
  EXPECT_EQ(got->last_minted, 0);
  EXPECT_EQ(got->brief, "new brief");
  EXPECT_EQ(got->cadence, "07:30 daily");

  // The snapshot is equal after the refused call, which shows that the cadence is checked before
  // anything is written.
  const std::string before = Dump(path());
  // "@weekly" is not one of the four accepted cadence shapes that the error lists.
  auto bad = store_->UpsertRecurring(ctx_, Entry("e", "@weekly"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(),
            "recurring \"e\": unparseable cadence \"@weekly\": accepted: @hourly, @daily, "
            "HH:MM daily, every <N>h");
  EXPECT_EQ(Dump(path()), before);
}

TEST_F(RecurringTest, SetLastMinted) {
  ASSERT_TRUE(store_->UpsertRecurring(ctx_, Entry("e", "@hourly")));
  // Only last_minted is changed on the existing row.
  ASSERT_TRUE(store_->SetRecurringLastMinted(ctx_, "e", 99));
  EXPECT_EQ(store_->GetRecurring(ctx_, "e")->last_minted, 99);
  // An unknown id is reported as not-found, with the id quoted in the message.
  auto missing = store_->SetRecurringLastMinted(ctx_, "x", 1);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotFound(missing.error()));
  EXPECT_EQ(missing.error().text(), "set recurring last_minted \"x\": sql: no rows in result set");
}

// Seeds nine recurring tasks, plus one that is not recurring, so each query can be checked against
// names that differ only slightly.
class RecurringInstancesTest : public RecurringTest {
 protected:
  // A task of entry `entry` (pipeline "recurring:<entry>") in `status`.
  void Instance(const std::string& id, const std::string& entry, const std::string& status) {
    // Only id, type, status and pipeline are set. The pipeline string alone ties the task to its
    // entry.
    record::Task t;
    t.id = id;
    t.type = "execute";
    t.status = status;
    t.pipeline = "recurring:" + entry;
    auto got = store_->CreateTask(ctx_, t);
    ASSERT_TRUE(got.has_value()) << got.error().text();
  }
  void SetUp() override {
    RecurringTest::SetUp();
    // "a1" is a prefix of "a10". As LIKE patterns, "a_1" would also match "ab1", and "a%" would
    // also match "a1", "a10" and "ab1". "a\\" holds a backslash, and Seed adds a queued task
    // "plain" outside any recurring pipeline.
    Instance("t1", "a1", "queued");
    Instance("t2", "a1", "claimed");
    Instance("t3", "a1", "done");
    Instance("t4", "a10", "queued");
    Instance("t5", "ab1", "queued");
    Instance("t6", "a_1", "blocked");
    Instance("t7", "a%", "queued");
    Instance("t8", "a\\", "in_progress");
    Instance("t9", "A1", "queued");  // letter case is ignored for ASCII
    Seed("plain", "queued");
  }
};

TEST_F(RecurringInstancesTest, CountsMatchOnlyTheirEntry) {
  struct Case {
    const char* entry;
    std::vector<std::string> statuses;
    int64_t want;
  };
  // Each case names an entry, the statuses to count and the expected number. The comments name the
  // tasks that must and must not match.
  const Case cases[] = {
      {"a1", {"queued", "claimed"}, 3},  // t1, t2, t9; not a10's t4
      {"a1", {"done"}, 1},
      {"a10", {"queued", "claimed"}, 1},
      {"a_1", {"queued", "blocked"}, 1},  // t6 only, not ab1's t5
      {"a%", {"queued"}, 1},              // t7 only, not a1, a10, ab1
      {"a\\", {"in_progress"}, 1},
      {"a", {"queued"}, 0},
      {"%", {"queued"}, 0},
      {"a1", {"failed"}, 0},
  };
  // Each case runs against the same seeded rows, since counting writes nothing.
  for (const Case& c : cases) {
    auto got = store_->CountRecurringInstances(ctx_, c.entry, c.statuses);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, c.want) << c.entry;
  }
  // The entry argument plays no part here. Queued t1, t4, t5, t7 and t9 make 5, blocked t6 and
  // in_progress t8 add 2, giving 7. "plain" is queued but adds nothing.
  auto all = store_->CountTaskInstances(ctx_, "ignored", {"queued", "blocked", "in_progress"});
  ASSERT_TRUE(all.has_value()) << all.error().text();
  EXPECT_EQ(*all, 7);  // every instance but t2 (claimed) and t3 (done); never "plain"
}

TEST_F(RecurringInstancesTest, EmptyStatusListNeedsNoDatabase) {
  // With the database closed, an empty status list still returns 0, so both counts return before
  // any query. A non-empty list fails with the "count recurring instances: " prefix.
  ASSERT_TRUE(store_->Close());
  EXPECT_EQ(store_->CountTaskInstances(ctx_, "", {}).value(), 0);
  EXPECT_EQ(store_->CountRecurringInstances(ctx_, "a1", {}).value(), 0);
  auto closed = store_->CountRecurringInstances(ctx_, "a1", {"queued"});
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(closed.error().text().starts_with("count recurring instances: "));
}

TEST_F(RecurringInstancesTest, ListUnfinished) {
  struct Case {
    const char* entry;
    std::vector<std::string> want;  // ids, sorted
  };
  // For "a1", queued and claimed tasks count as unfinished but done t3 does not. Blocked t6 and
  // in_progress t8 are listed for their own entries, and an entry with no tasks gives an empty
  // list.
  const Case cases[] = {
      {"a1", {"t1", "t2", "t9"}}, {"a_1", {"t6"}}, {"a%", {"t7"}}, {"a\\", {"t8"}}, {"zz", {}},
  };
  for (const Case& c : cases) {
    auto got = store_->ListUnfinishedRecurringInstances(ctx_, c.entry);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    std::vector<std::string> ids;
    for (const auto& t : *got) ids.push_back(t.id);
    // The ids are sorted before comparing because the test does not rely on the order the store
    // returns.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, c.want) << c.entry;
  }
}

// Collects "task.cancelled" events from the whole log (since 0), in log order. If the read fails
// it records a test failure and returns an empty list.
std::vector<record::Event> Cancelled(Store& s, const base::Context& ctx) {
  std::vector<record::Event> out;
  auto events = s.EventsSince(ctx, 0);
  EXPECT_TRUE(events.has_value());
  if (!events) return out;
  for (const auto& e : *events) {
    if (e.kind == "task.cancelled") out.push_back(e);
  }
  return out;
}

// The clock is moved so that the cancel's updated stamp can be told apart from the seed time.
TEST_F(RecurringInstancesTest, CancelTask) {
  clock_.SetUnix(kT0 + 60);
  // A done task cannot be cancelled. It reports not-found, its status stays "done", and, like the
  // unknown id below, it appends no event.
  auto done = store_->CancelTask(ctx_, "t3", "superseded");
  ASSERT_FALSE(done.has_value());
  EXPECT_TRUE(IsNotFound(done.error()));
  EXPECT_EQ(done.error().text(), "cancel task \"t3\": sql: no rows in result set");
  EXPECT_EQ(Status("t3"), "done");
  EXPECT_TRUE(IsNotFound(store_->CancelTask(ctx_, "nosuch", "x").error()));
  EXPECT_TRUE(Cancelled(*store_, ctx_).empty());

  // Cancelling sets the status to "failed", stores the reason as result_ref and stamps updated
  // with the current time.
  ASSERT_TRUE(store_->CancelTask(ctx_, "t1", "pile-up: replaced"));
  auto t1 = store_->GetTask(ctx_, "t1");
  ASSERT_TRUE(t1.has_value());
  EXPECT_EQ(t1->status, "failed");
  EXPECT_EQ(t1->result_ref, "pile-up: replaced");
  EXPECT_EQ(t1->updated, kT0 + 60);
  // A failed task is failed again with the new reason.
  ASSERT_TRUE(store_->CancelTask(ctx_, "t1", "again"));
  EXPECT_EQ(Ref("t1"), "again");

  // Each successful cancel appends one event with the reason as its data and an empty worker id.
  auto events = Cancelled(*store_, ctx_);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].task_id, "t1");
  EXPECT_EQ(events[0].worker_id, "");
  EXPECT_EQ(events[0].data, "pile-up: replaced");
  EXPECT_EQ(events[1].data, "again");
}

}  // namespace
}  // namespace kelvo::store
