/*
 * Tests the store methods that create a task together with a link row: to a tracker item per
 * project, to a report promoted for auto-fix, and to a forge issue URL. Each test checks that the
 * link, the task and its task.created event are written together, or that none of them is. Results
 * are read back by path through testing::Rows. The fake clock fixes the store's current time.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "store/store.h"
#include "store/test_util.h"

namespace kelvo::store {
namespace {

using testing::ScratchDir;

class LinkedTasksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = testing::OpenStore(path_, &clock_);
    ASSERT_TRUE(s.has_value()) << s.error().text();
    store_ = std::move(*s);
  }
  std::vector<std::string> Rows(const std::string& sql) {
    return testing::Rows(path_, sql);
  }
  // Builds a pipeline task whose only varying field is its project.
  record::Task Task(std::string project) {
    record::Task t;
    t.brief = "b";
    t.type = "pipeline";
    t.project = std::move(project);
    return t;
  }

  base::Context ctx_;
  ScratchDir dir_;
  std::string path_ = dir_.File("kelvo.db");
  base::FakeClock clock_{base::FromUnix(1700000000)};
  std::unique_ptr<Store> store_;
};

// A second create for the same item and project returns an empty id and adds nothing. Another
// project gets its own link and task. last_status starts empty.
TEST_F(LinkedTasksTest, ItemIsLinkedOncePerProject) {
  auto a = store_->CreateTaskForItem(ctx_, Task("alpha"), "12");
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_FALSE(a->empty());
  auto again = store_->CreateTaskForItem(ctx_, Task("alpha"), "12");
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, "");
  auto b = store_->CreateTaskForItem(ctx_, Task("beta"), "12");
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(Rows("SELECT project || ' ' || item_id || ' ' || task || ' [' || "
                 "last_status || ']' "
                 "FROM tracker_link ORDER BY project"),
            (std::vector<std::string>{"alpha 12 " + *a + " []",
                                      "beta 12 " + *b + " []"}));
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM tasks"), std::vector<std::string>{"2"});
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM events WHERE kind = 'task.created'"),
            std::vector<std::string>{"2"});
}

// Two ways to fail. First, a task refused for an unknown required capability. Second, a trigger
// that aborts the event insert after the task insert. Neither leaves a link or a task behind.
TEST_F(LinkedTasksTest, RefusedTaskLeavesNoLink) {
  record::Task bad = Task("alpha");
  bad.required_caps = {"no-such-capability"};
  EXPECT_FALSE(store_->CreateTaskForItem(ctx_, bad, "12"));
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM tracker_link"),
            std::vector<std::string>{"0"});
  testing::RunSql(path_,
                  "CREATE TRIGGER no_events BEFORE INSERT ON events "
                  "BEGIN SELECT RAISE(ABORT, 'events refused'); END;");
  EXPECT_FALSE(store_->CreateTaskForItem(ctx_, Task("alpha"), "12"));
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM tracker_link"),
            std::vector<std::string>{"0"});
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM tasks"), std::vector<std::string>{"0"});
}

// Creating the auto-fix task marks the report promoted with the new task's id. An unknown report
// id returns not-found and leaves the task count at 1.
TEST_F(LinkedTasksTest, AutoFixTaskPromotesItsReportOrNothingHappens) {
  record::Report r;
  r.kind = "bug";
  r.title = "t";
  auto report = store_->CreateReport(ctx_, r);
  ASSERT_TRUE(report);
  auto id = store_->CreateAutoFixTask(ctx_, Task("sandbox"), *report);
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(Rows("SELECT triage_status || ' ' || autofix_task_id FROM reports"),
            std::vector<std::string>{"promoted " + *id});

  auto missing = store_->CreateAutoFixTask(ctx_, Task("sandbox"), "nosuch");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error()));
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM tasks"), std::vector<std::string>{"1"});
}

// While delabel_ok is 0, a link blocks a new task for the same URL and the create returns "".
// After MarkDelabelOK, the next create replaces the linked task, sets delabel_ok back to 0 and
// raises attempts from 1 to 2.
TEST_F(LinkedTasksTest, BriefTaskFollowsTheLinkRules) {
  const std::string url = "https://git.example/a/b/issues/1";
  auto first = store_->CreateBriefTask(ctx_, Task("web"), url);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(Rows("SELECT task || ' ' || delabel_ok || ' ' || attempts FROM "
                 "forge_issue_link"),
            std::vector<std::string>{*first + " 0 1"});

  // Removal unconfirmed: the link stays and nothing is created.
  auto blocked = store_->CreateBriefTask(ctx_, Task("web"), url);
  ASSERT_TRUE(blocked) << blocked.error().text();
  EXPECT_EQ(*blocked, "");
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM tasks"), std::vector<std::string>{"1"});

  ASSERT_TRUE(store_->MarkDelabelOK(ctx_, url));
  auto second = store_->CreateBriefTask(ctx_, Task("web"), url);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(Rows("SELECT task || ' ' || delabel_ok || ' ' || attempts FROM "
                 "forge_issue_link"),
            std::vector<std::string>{*second + " 0 2"});
}

}  // namespace
}  // namespace kelvo::store
