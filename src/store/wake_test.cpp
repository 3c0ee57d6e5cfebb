/*
 * Tests the wake log and the role wake policy on a task store fixture whose clock starts at kT0
 * and moves with SetUnix. Wakes go in through RecordWake, and worker rows carrying role metadata
 * go in as raw SQL on a connection of their own. QueryWakes, RecentWakes, TriggersForRole and
 * DueForScheduledWake are then checked against expected lists and exact error texts. Those texts
 * pin the wording of the store's refusals, so a changed message there must change here too.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "store/task_test_fixture.h"

namespace kelvo::store {
namespace {

using testing::RunSql;
using WakeTest = testing::TaskStoreTest;

// "role@ts:decision" for each record, in the order given.
std::vector<std::string> Brief(const std::vector<record::WakeRecord>& rows) {
  // Detail is left out so expectations compare role, time and decision only; the input order is
  // kept, so the tests also check the store's ordering.
  std::vector<std::string> out;
  for (const auto& w : rows) out.push_back(w.role + "@" + std::to_string(w.ts) + ":" + w.decision);
  return out;
}

TEST_F(WakeTest, RecordRefusesUnknownDecisionAndStampsTime) {
  // Decisions are matched exactly: "fired" is valid elsewhere in these tests, "Fired" is refused.
  auto bad = store_->RecordWake(ctx_, "planner", "Fired", "x");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "record wake: unrecognised wake decision: \"Fired\"");
  EXPECT_TRUE(base::Is(bad.error(), record::ErrUnrecognisedWakeDecision));
  // The refused call must not have written a row.
  EXPECT_EQ(Count("wake_log"), 0);

  // An empty role and an empty detail are accepted; only the decision is validated.
  ASSERT_TRUE(store_->RecordWake(ctx_, "", "skipped-nothing-claimable", ""));
  auto rows = store_->QueryWakes(ctx_, {});
  ASSERT_TRUE(rows.has_value()) << rows.error().text();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].role, "");
  // The stamp is the fixture clock's time, since RecordWake takes no time argument.
  EXPECT_EQ((*rows)[0].ts, kT0);
  EXPECT_EQ((*rows)[0].decision, "skipped-nothing-claimable");
}

TEST_F(WakeTest, QueryOrderAndFilters) {
  // Recorded in this order; the clock goes back for the last row, so the
  // order of recording and the order of time disagree.
  struct Rec {
    const char* role;
    int64_t ts;
    const char* decision;
  };
  // The last record has ts 50 but the highest id, so it heads every newest-first list that
  // includes it.
  const Rec recs[] = {
      {"a", 100, "fired"}, {"b", 200, "failed"}, {"a", 200, "skipped-busy"},
      {"a", 300, "fired"}, {"b", 50, "fired"},
  };
  for (const Rec& r : recs) {
    clock_.SetUnix(r.ts);
    ASSERT_TRUE(store_->RecordWake(ctx_, r.role, r.decision, "why"));
  }
  struct Case {
    record::WakeFilter filter;
    std::vector<std::string> want;
  };
  // Filter fields are role, since, until and limit in that order. The {"", -5, -5, 2} case shows
  // negative bounds ignored and a limit of 2 keeping the two rows recorded last.
  const Case cases[] = {
      {{}, {"b@50:fired", "a@300:fired", "a@200:skipped-busy", "b@200:failed", "a@100:fired"}},
      {{"a", 0, 0, 0}, {"a@300:fired", "a@200:skipped-busy", "a@100:fired"}},
      {{"", 200, 0, 0}, {"a@300:fired", "a@200:skipped-busy", "b@200:failed"}},
      {{"", 0, 200, 0}, {"b@50:fired", "a@200:skipped-busy", "b@200:failed", "a@100:fired"}},
      {{"", 200, 200, 0}, {"a@200:skipped-busy", "b@200:failed"}},
      {{"b", 100, 250, 0}, {"b@200:failed"}},
      {{"", -5, -5, 2}, {"b@50:fired", "a@300:fired"}},
      {{"nobody", 0, 0, 0}, {}},
  };
  for (const Case& c : cases) {
    auto got = store_->QueryWakes(ctx_, c.filter);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    // On failure the message prints the filter, since the cases are otherwise anonymous.
    EXPECT_EQ(Brief(*got), c.want)
        << c.filter.role << " " << c.filter.since << " " << c.filter.until << " " << c.filter.limit;
  }
}

TEST_F(WakeTest, SameSecondNewestFirstAndDefaultLimit) {
  // All 205 wakes share one clock second, so only id orders them; detail holds the insertion
  // index.
  for (int i = 0; i < 205; ++i) {
    ASSERT_TRUE(store_->RecordWake(ctx_, "r", "fired", std::to_string(i)));
  }
  auto all = store_->QueryWakes(ctx_, {"r", 0, 0, 0});
  ASSERT_TRUE(all.has_value());
  // A limit of 0 falls back to the default of 200, dropping the five oldest (details "0" to "4"),
  // so the last row kept is "5".
  ASSERT_EQ(all->size(), 200u);
  EXPECT_EQ(all->front().detail, "204");
  EXPECT_EQ(all->back().detail, "5");

  auto recent = store_->RecentWakes(ctx_, "r", 2);
  ASSERT_TRUE(recent.has_value());
  ASSERT_EQ(recent->size(), 2u);
  EXPECT_EQ((*recent)[0].detail, "204");
  EXPECT_EQ((*recent)[1].detail, "203");
  // 0 yields nothing and -1 yields all 205 rows, both passed straight through to LIMIT.
  EXPECT_EQ(store_->RecentWakes(ctx_, "r", 0)->size(), 0u);
  EXPECT_EQ(store_->RecentWakes(ctx_, "r", -1)->size(), 205u);
  EXPECT_EQ(store_->RecentWakes(ctx_, "other", 5)->size(), 0u);
}

// A worker row whose metadata declares the role with the given extras.
void AddWorker(const std::string& db, const std::string& id, const std::string& metadata) {
  // Values are pasted into the SQL as quoted literals, so ids and metadata used here must contain
  // no single quote.
  RunSql(db, "INSERT INTO workers (id, name, metadata) VALUES ('" + id + "', '" + id + "', '" +
                 metadata + "')");
}

TEST_F(WakeTest, TriggersForRole) {
  struct Case {
    const char* role;
    const char* metadata;
    std::vector<std::string> want;
    const char* err;  // "" for success
  };
  // r4 to r6 show that an empty last piece, a leading space and a capital letter are each refused;
  // r7 and r8 show that an empty and a missing trigger give the same text.
  const Case cases[] = {
      {"r1", R"({"role":"r1","trigger":"board+inbox"})", {"board", "inbox"}, ""},
      {"r2", R"({"role":"r2","trigger":"board+board"})", {"board", "board"}, ""},
      {"r3", R"({"role":"r3","trigger":"schedule"})", {"schedule"}, ""},
      {"r4",
       R"({"role":"r4","trigger":"board+"})",
       {},
       "role \"r4\" has unrecognised trigger class \"\""},
      {"r5",
       R"({"role":"r5","trigger":"board+ inbox"})",
       {},
       "role \"r5\" has unrecognised trigger class \" inbox\""},
      {"r6",
       R"({"role":"r6","trigger":"Board"})",
       {},
       "role \"r6\" has unrecognised trigger class \"Board\""},
      {"r7", R"({"role":"r7","trigger":""})", {}, "role \"r7\" declares no trigger class"},
      {"r8", R"({"role":"r8"})", {}, "role \"r8\" declares no trigger class"},
  };
  // Every worker is added before any lookup, so each role's query must find its own row among
  // several.
  for (const Case& c : cases) AddWorker(path(), std::string("w-") + c.role, c.metadata);
  for (const Case& c : cases) {
    auto got = store_->TriggersForRole(ctx_, c.role);
    // An empty err marks a case that must succeed.
    if (*c.err == '\0') {
      ASSERT_TRUE(got.has_value()) << c.role << ": " << got.error().text();
      EXPECT_EQ(*got, c.want) << c.role;
    } else {
      ASSERT_FALSE(got.has_value()) << c.role;
      EXPECT_EQ(got.error().text(), c.err);
    }
  }
}

TEST_F(WakeTest, UndeclaredRoleIsNotFound) {
  AddWorker(path(), "w1", R"({"role":"planner","trigger":"board","cadence":"1m"})");
  auto triggers = store_->TriggersForRole(ctx_, "ghost");
  ASSERT_FALSE(triggers.has_value());
  // The text keeps the lookup prefix around the no-rows error, and the wrapping still satisfies
  // IsNotFound.
  EXPECT_EQ(triggers.error().text(), "lookup role \"ghost\": sql: no rows in result set");
  EXPECT_TRUE(IsNotFound(triggers.error()));
  // DueForScheduledWake fails the same way, before any cadence is read.
  auto due = store_->DueForScheduledWake(ctx_, "ghost", clock_.Now());
  ASSERT_FALSE(due.has_value());
  EXPECT_TRUE(IsNotFound(due.error()));
  EXPECT_EQ(due.error().text(), "lookup role \"ghost\": sql: no rows in result set");
}

TEST_F(WakeTest, DueAtTheCadenceBoundary) {
  AddWorker(path(), "w1", R"({"role":"r","cadence":"10m"})");
  const base::SystemTime t0 = base::FromUnix(kT0);
  auto first = store_->DueForScheduledWake(ctx_, "r", t0);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  // With no wake recorded, the role is due whatever the time.
  EXPECT_TRUE(*first);  // never woken

  // Stamped at kT0, since the clock has not moved.
  ASSERT_TRUE(store_->RecordWake(ctx_, "r", "fired", ""));  // at kT0
  struct Case {
    std::chrono::nanoseconds after;
    bool want;
  };
  // Exactly 10m after the wake is due, and shortfalls of a second or a millisecond are not: now
  // keeps its full precision while the wake's ts is in whole seconds.
  const Case cases[] = {
      {std::chrono::minutes(10), true},
      {std::chrono::minutes(10) - std::chrono::seconds(1), false},
      {std::chrono::minutes(10) - std::chrono::milliseconds(1), false},
      {std::chrono::hours(1), true},
      {std::chrono::seconds(0), false},
  };
  for (const Case& c : cases) {
    auto got = store_->DueForScheduledWake(ctx_, "r", t0 + c.after);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, c.want) << c.after.count();
  }

  // A skipped wake restarts the wait like a fired one.
  clock_.SetUnix(kT0 + 300);
  // Recorded at kT0+300, so the wait now ends at kT0+15m and kT0+10m is no longer due.
  ASSERT_TRUE(store_->RecordWake(ctx_, "r", "skipped-busy", ""));
  EXPECT_FALSE(*store_->DueForScheduledWake(ctx_, "r", t0 + std::chrono::minutes(10)));
  EXPECT_TRUE(*store_->DueForScheduledWake(ctx_, "r", t0 + std::chrono::minutes(15)));
}

TEST_F(WakeTest, CadenceRefusals) {
  struct Case {
    const char* role;
    const char* metadata;
    const char* err;
  };
  // "0s", "0" and "-5m" parse but fail the positivity check; "abc" and "1d" fail in the parser,
  // whose message is wrapped after the role's text.
  const Case cases[] = {
      {"zero", R"({"role":"zero","cadence":"0s"})",
       "role \"zero\" has non-positive cadence \"0s\""},
      {"bare", R"({"role":"bare","cadence":"0"})", "role \"bare\" has non-positive cadence \"0\""},
      {"neg", R"({"role":"neg","cadence":"-5m"})", "role \"neg\" has non-positive cadence \"-5m\""},
      {"abc", R"({"role":"abc","cadence":"abc"})",
       "role \"abc\" has unparseable cadence \"abc\": time: invalid duration \"abc\""},
      {"days", R"({"role":"days","cadence":"1d"})",
       "role \"days\" has unparseable cadence \"1d\": time: unknown unit \"d\" in duration \"1d\""},
      {"none", R"({"role":"none","trigger":"schedule"})",
       "role \"none\" declares no cadence in metadata"},
  };
  // Added up front so each lookup picks its own role's row.
  for (const Case& c : cases) AddWorker(path(), std::string("w-") + c.role, c.metadata);
  for (const Case& c : cases) {
    auto got = store_->DueForScheduledWake(ctx_, c.role, clock_.Now());
    ASSERT_FALSE(got.has_value()) << c.role;
    EXPECT_EQ(got.error().text(), c.err);
  }
  // Fractions and compound texts are accepted.
  AddWorker(path(), "w-half", R"({"role":"half","cadence":"0.5h"})");
  // A failed wake restarts the wait too; 0.5h is 30 minutes, so 29 minutes after the wake is not
  // due and 30 is.
  clock_.SetUnix(kT0);
  ASSERT_TRUE(store_->RecordWake(ctx_, "half", "failed", "boom"));
  const base::SystemTime t0 = base::FromUnix(kT0);
  EXPECT_FALSE(*store_->DueForScheduledWake(ctx_, "half", t0 + std::chrono::minutes(29)));
  EXPECT_TRUE(*store_->DueForScheduledWake(ctx_, "half", t0 + std::chrono::minutes(30)));
}

}  // namespace
}  // namespace kelvo::store
