/*
 * Exercises the roadmap store against a database file: appends, the midpoint and end rules of
 * moves, renumbering when a gap runs out, refusals with rollback, partial updates and removal.
 * RoadmapsTest refers to items by title through ids_, can insert rows at chosen positions, and
 * prints a roadmap's order as title:position strings. It can also log every position write through
 * an SQLite trigger, so tests check which rows a move touched and in what order.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "store/store.h"
#include "store/task_test_fixture.h"

namespace kelvo::store {
namespace {

using testing::Dump;
using testing::RunSql;

// Built on TaskStoreTest's store_, ctx_ and path(); since ids_ maps each title to one id, titles
// must be unique within a test.
class RoadmapsTest : public testing::TaskStoreTest {
 protected:
  // Appends an item titled `title` to roadmap "r"; returns its id.
  std::string Add(const std::string& title, const std::string& roadmap = "r") {
    // Every item appended this way has priority 3 and status planned; a failed append records
    // nothing and returns an empty id.
    auto item = store_->AddRoadmapItem(ctx_, roadmap, title, "", 3, "planned");
    EXPECT_TRUE(item.has_value()) << item.error().text();
    if (!item) return "";
    ids_[title] = item->id;
    return item->id;
  }
  // Inserts an item at a given position directly.
  void Place(const std::string& title, int64_t position, const std::string& roadmap = "r") {
    // Writes straight to the file, bypassing AddRoadmapItem, so tests can set positions appends
    // never produce, such as neighbours 1000 and 1001; the other columns take the schema defaults.
    ids_[title] = "id-" + title;
    RunSql(path(), base::Sprintf("INSERT INTO roadmap_items (id, roadmap_id, title, position) "
                                 "VALUES ('id-%s', '%s', '%s', %d);",
                                 title, roadmap, title, position));
  }
  // "title:position" for each item of the roadmap, in order.
  std::vector<std::string> Order(const std::string& roadmap = "r") {
    std::vector<std::string> out;
    auto items = store_->ListRoadmapItems(ctx_, roadmap);
    EXPECT_TRUE(items.has_value());
    if (!items) return out;
    for (const auto& i : *items) out.push_back(base::Sprintf("%s:%d", i.title, i.position));
    return out;
  }
  base::Status Move(const std::string& title, const std::string& after) {
    // An empty after passes an empty after_id, which moves the item to the front.
    return store_->MoveRoadmapItem(ctx_, ids_[title], after.empty() ? "" : ids_[after]);
  }
  // Every position written to an item from now on, as "title:position".
  void RecordWrites() {
    // The trigger fires on each update of position, temporaries included, and the autoincrement
    // key keeps entries in write order; inserts are not logged.
    RunSql(path(),
           "CREATE TABLE position_log (n INTEGER PRIMARY KEY AUTOINCREMENT, entry TEXT);"
           "CREATE TRIGGER log_position AFTER UPDATE OF position ON roadmap_items BEGIN "
           "INSERT INTO position_log (entry) VALUES (NEW.title || ':' || NEW.position); END;");
  }
  std::vector<std::string> Writes() {
    sqlite::Conn db(path());
    std::vector<std::string> out;
    auto rows = db.Query("SELECT entry FROM position_log ORDER BY n");
    EXPECT_TRUE(rows.has_value());
    if (rows) {
      for (const auto& r : *rows) out.push_back(r[0].AsText());
    }
    return out;
  }

  std::map<std::string, std::string> ids_;
};

using Strings = std::vector<std::string>;

TEST_F(RoadmapsTest, RoadmapsCreateListGet) {
  // An empty project is refused, while an empty title is accepted.
  auto bad = store_->CreateRoadmap(ctx_, "", "t");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "project is required");

  auto first = store_->CreateRoadmap(ctx_, "p", "");
  ASSERT_TRUE(first.has_value());
  // Ids are 16 characters and created comes from the fixture clock; advancing it one second puts
  // the second roadmap after the first.
  EXPECT_EQ(first->id.size(), 16u);
  EXPECT_EQ(first->created, kT0);
  clock_.Advance(std::chrono::seconds(1));
  auto second = store_->CreateRoadmap(ctx_, "p", "later");
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE(store_->CreateRoadmap(ctx_, "q", "other"));

  auto list = store_->ListRoadmaps(ctx_, "p");
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, first->id);
  EXPECT_EQ((*list)[1].title, "later");

  auto got = store_->GetRoadmap(ctx_, second->id);
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->project, "p");
  auto none = store_->GetRoadmap(ctx_, "nope");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

TEST_F(RoadmapsTest, AppendsGo1000AboveTheLargest) {
  auto bad = store_->AddRoadmapItem(ctx_, "r", "", "i", 3, "planned");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "title is required");
  EXPECT_EQ(One("SELECT COUNT(*) FROM roadmap_items"), "0");

  // The roadmap is not looked up.
  auto a = store_->AddRoadmapItem(ctx_, "r", "A", "why", 5, "odd-status");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->position, 1000);
  EXPECT_EQ(a->priority, 5);
  EXPECT_EQ(a->status, "odd-status");
  EXPECT_EQ(a->created, kT0);
  // B lands at 2000; after its removal the largest remaining position is A's 1000, so C reuses
  // 2000.
  std::string b = Add("B");
  EXPECT_EQ(Order(), (Strings{"A:1000", "B:2000"}));
  ASSERT_TRUE(store_->RemoveRoadmapItem(ctx_, b));
  Add("C");
  EXPECT_EQ(Order(), (Strings{"A:1000", "C:2000"}));

  auto got = store_->GetRoadmapItem(ctx_, a->id);
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->intent, "why");
  EXPECT_EQ((*got)->roadmap_id, "r");
  auto none = store_->GetRoadmapItem(ctx_, "nope");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  auto empty = store_->ListRoadmapItems(ctx_, "no-such-roadmap");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST_F(RoadmapsTest, ConcurrentAppendsGetDistinctPositions) {
  // Eight threads each append ten items; since positions are unique per roadmap, all eighty
  // succeeding with exactly 1000 through 80000 shows that no two appends read the same maximum.
  constexpr int kThreads = 8;
  constexpr int kEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) {
        auto item = store_->AddRoadmapItem(ctx_, "r", base::Sprintf("t%d-%d", t, i), "", 3,
                                           "planned");
        EXPECT_TRUE(item.has_value()) << item.error().text();
      }
    });
  }
  for (auto& t : threads) t.join();
  auto items = store_->ListRoadmapItems(ctx_, "r");
  ASSERT_TRUE(items.has_value());
  ASSERT_EQ(items->size(), size_t{kThreads * kEach});
  for (size_t i = 0; i < items->size(); ++i) {
    EXPECT_EQ((*items)[i].position, static_cast<int64_t>(i + 1) * 1000);
  }
}

// Each case empties the table and restarts from A, B, C at 1000, 2000, 3000. B after itself skips
// its own row, so its next neighbour is C and it lands at 2500. Moving the first item to the front
// still lowers it by 1000.
TEST_F(RoadmapsTest, MovesTakeMidpointsAndEnds) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> moves;  // item, after ("" = front)
    Strings want;
  };
  const Case cases[] = {
      {"C after A", {{"C", "A"}}, {"A:1000", "C:1500", "B:2000"}},
      {"C to front, then B", {{"C", ""}, {"B", ""}}, {"B:-1000", "C:0", "A:1000"}},
      {"A after the last", {{"A", "C"}}, {"B:2000", "C:3000", "A:4000"}},
      {"B after itself", {{"B", "B"}}, {"A:1000", "B:2500", "C:3000"}},
      {"A to front when first", {{"A", ""}}, {"A:0", "B:2000", "C:3000"}},
      {"back and forth", {{"C", "A"}, {"C", "B"}}, {"A:1000", "B:2000", "C:3000"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunSql(path(), "DELETE FROM roadmap_items;");
    Add("A");
    Add("B");
    Add("C");
    for (const auto& [item, after] : c.moves) {
      auto st = Move(item, after);
      ASSERT_TRUE(st.has_value()) << st.error().text();
    }
    EXPECT_EQ(Order(), c.want);
  }
}

// A and B take 1000 and 2000, and X1 to X10 take 3000 to 12000. Each Xi moved after A halves the
// gap above A with truncation, as in 1000 + (1007 - 1000) / 2 = 1003 for X8, until X9 sits at
// 1001.
TEST_F(RoadmapsTest, ExhaustedGapRenumbersThenMoves) {
  Add("A");
  Add("B");
  for (int i = 1; i <= 10; ++i) Add(base::Sprintf("X%d", i));
  RecordWrites();
  const int64_t halves[] = {1500, 1250, 1125, 1062, 1031, 1015, 1007, 1003, 1001};
  for (int i = 1; i <= 9; ++i) {
    std::string x = base::Sprintf("X%d", i);
    ASSERT_TRUE(Move(x, "A"));
    auto got = store_->GetRoadmapItem(ctx_, ids_[x]);
    ASSERT_TRUE(got.has_value() && got->has_value());
    EXPECT_EQ((*got)->position, halves[i - 1]) << x;
  }
  EXPECT_EQ(Writes().size(), 9u);  // one row per move while the gap lasts

  RunSql(path(), "DELETE FROM position_log;");
  // X10 after A now meets a gap of one, so the roadmap is renumbered. With twelve items and base
  // 0, the first pass runs from A at -13000 to X10 at -2000, the second from A at 1000 to X10 at
  // 12000, and the move puts X10 at 1500.
  ASSERT_TRUE(Move("X10", "A"));
  EXPECT_EQ(Order(), (Strings{"A:1000", "X10:1500", "X9:2000", "X8:3000", "X7:4000", "X6:5000",
                              "X5:6000", "X4:7000", "X3:8000", "X2:9000", "X1:10000", "B:11000"}));
  // Two passes over all twelve items, then the move itself.
  Strings writes = Writes();
  ASSERT_EQ(writes.size(), 25u);
  EXPECT_EQ(writes[0], "A:-13000");
  EXPECT_EQ(writes[11], "X10:-2000");
  EXPECT_EQ(writes[12], "A:1000");
  EXPECT_EQ(writes[23], "X10:12000");
  EXPECT_EQ(writes[24], "X10:1500");
}

TEST_F(RoadmapsTest, RenumberPassesBelowEveryPosition) {
  struct Case {
    int64_t first, second, third;
    Strings want_writes;
  };
  // In the first case the minimum of -1000 is itself the base, so temporaries start at -5000; in
  // the second the minimum of 1000 is clamped to 0 and they start at -4000. Both have a gap of one
  // after P, forcing a renumbering before R moves to 1500.
  const Case cases[] = {
      {-1000, -999, 0,
       {"P:-5000", "Q:-4000", "R:-3000", "P:1000", "Q:2000", "R:3000", "R:1500"}},
      {1000, 1001, 2000,
       {"P:-4000", "Q:-3000", "R:-2000", "P:1000", "Q:2000", "R:3000", "R:1500"}},
  };
  RecordWrites();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    RunSql(path(), "DELETE FROM roadmap_items; DELETE FROM position_log;");
    Place("P", c.first);
    Place("Q", c.second);
    Place("R", c.third);
    auto st = Move("R", "P");
    ASSERT_TRUE(st.has_value()) << st.error().text();
    EXPECT_EQ(Writes(), c.want_writes);
    EXPECT_EQ(Order(), (Strings{"P:1000", "R:1500", "Q:2000"}));
  }
}

TEST_F(RoadmapsTest, FailedMoveUndoesTheRenumbering) {
  Place("P", 1000);
  Place("Q", 1001);
  Place("R", 2000);
  // The final write of the move is refused after the renumbering ran.
  RunSql(path(),
         "CREATE TRIGGER refuse BEFORE UPDATE OF position ON roadmap_items "
         "WHEN NEW.position = 1500 BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  // Renumbering writes only other values, so the trigger first fires on the final write of 1500;
  // the original positions afterwards show the renumbering went back with the transaction.
  auto st = Move("R", "P");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "move roadmap item: refused");
  EXPECT_EQ(Order(), (Strings{"P:1000", "Q:1001", "R:2000"}));
}

TEST_F(RoadmapsTest, MoveRefusals) {
  Add("A");
  Add("B");
  Add("Z", "other");
  // A snapshot of the whole file, compared at the end to show that no refusal changed anything.
  const std::string before = Dump(path());

  auto cross = Move("A", "Z");
  ASSERT_FALSE(cross.has_value());
  EXPECT_EQ(cross.error().text(), "after item belongs to a different roadmap");
  EXPECT_FALSE(IsNotFound(cross.error()));

  auto no_after = store_->MoveRoadmapItem(ctx_, ids_["A"], "zz");
  ASSERT_FALSE(no_after.has_value());
  EXPECT_TRUE(IsNotFound(no_after.error()));
  EXPECT_EQ(no_after.error().text(), "move roadmap item after \"zz\": sql: no rows in result set");

  // The item is looked up before after_id, so a missing item gives the same message whether after
  // is empty or also missing.
  for (const char* after : {"", "zz"}) {
    auto no_item = store_->MoveRoadmapItem(ctx_, "yy", after);
    ASSERT_FALSE(no_item.has_value());
    EXPECT_TRUE(IsNotFound(no_item.error()));
    EXPECT_EQ(no_item.error().text(), "move roadmap item \"yy\": sql: no rows in result set");
  }
  EXPECT_EQ(Dump(path()), before);
}

TEST_F(RoadmapsTest, UpdateSetsOnlyWhatIsGiven) {
  std::string a = Add("A");
  // Nothing given: success without a look at the database.
  EXPECT_TRUE(store_->UpdateRoadmapItem(ctx_, "nope", "", "", "", "", 0, false));
  // A priority of -4 counts as not given, so this call changes nothing either.
  EXPECT_TRUE(store_->UpdateRoadmapItem(ctx_, a, "", "", "", "", -4, false));

  auto missing = store_->UpdateRoadmapItem(ctx_, "nope", "T", "", "", "", 0, false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotFound(missing.error()));
  EXPECT_EQ(missing.error().text(), "update roadmap item \"nope\": sql: no rows in result set");

  struct Case {
    std::string title, intent, status, task_id;
    int64_t priority;
    bool clear;
    std::string want;  // title|intent|status|priority|task
  };
  // Cases run in order on the same item, each expected string building on the state left by the
  // one before. clear_task wins over the t2 given with it, and the status is not validated.
  const Case cases[] = {
      {"A2", "", "", "", 0, false, "A2||planned|3|"},
      {"", "goal", "in_progress", "t1", 0, false, "A2|goal|in_progress|3|t1"},
      {"", "", "", "", 1, false, "A2|goal|in_progress|1|t1"},
      {"", "", "", "t2", 0, true, "A2|goal|in_progress|1|"},
      {"", "", "whatever", "t3", 0, false, "A2|goal|whatever|1|t3"},
  };
  for (const Case& c : cases) {
    auto st = store_->UpdateRoadmapItem(ctx_, a, c.title, c.intent, c.status, c.task_id,
                                        c.priority, c.clear);
    ASSERT_TRUE(st.has_value()) << st.error().text();
    auto got = store_->GetRoadmapItem(ctx_, a);
    ASSERT_TRUE(got.has_value() && got->has_value());
    const record::RoadmapItem& i = **got;
    EXPECT_EQ(base::Sprintf("%s|%s|%s|%d|%s", i.title, i.intent, i.status, i.priority, i.task_id),
              c.want);
    EXPECT_EQ(i.position, 1000);
  }
}

TEST_F(RoadmapsTest, Removal) {
  auto missing = store_->RemoveRoadmapItem(ctx_, "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotFound(missing.error()));
  EXPECT_EQ(missing.error().text(), "remove roadmap item \"nope\": sql: no rows in result set");

  // Items filed under an id that names no roadmap survive its failed removal.
  Add("orphan", "ghost");
  auto ghost = store_->RemoveRoadmap(ctx_, "ghost");
  ASSERT_FALSE(ghost.has_value());
  EXPECT_TRUE(IsNotFound(ghost.error()));
  EXPECT_EQ(ghost.error().text(), "remove roadmap \"ghost\": sql: no rows in result set");
  EXPECT_EQ(Order("ghost"), (Strings{"orphan:1000"}));

  auto keep = store_->CreateRoadmap(ctx_, "p", "keep");
  auto gone = store_->CreateRoadmap(ctx_, "p", "gone");
  ASSERT_TRUE(keep.has_value() && gone.has_value());
  Add("K", keep->id);
  Add("G1", gone->id);
  Add("G2", gone->id);
  // Removing gone deletes its two items and its row, while the item under keep stays at 1000.
  ASSERT_TRUE(store_->RemoveRoadmap(ctx_, gone->id));
  EXPECT_EQ(One("SELECT COUNT(*) FROM roadmap_items WHERE roadmap_id = '" + gone->id + "'"), "0");
  EXPECT_EQ(One("SELECT COUNT(*) FROM roadmaps WHERE id = '" + gone->id + "'"), "0");
  EXPECT_EQ(Order(keep->id), (Strings{"K:1000"}));
}

}  // namespace
}  // namespace kelvo::store
