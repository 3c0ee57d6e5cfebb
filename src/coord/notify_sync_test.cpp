/*
 * Tests NotifySync against a scratch store with two recording fake targets registered as slack_
 * and webhook_. Helpers create targets, tasks, failed tasks and budgets, run one Tick, and list
 * the recorded dedupe keys from notify_sent. The cases check several things: each pending
 * announcement reaches each target of its project once, and a project without targets causes no
 * other reads. They also cover how FirstLine cuts text, the budget thresholds, and how reviews are
 * announced. Finally, a hanging or failing target must only delay the others and must not leak its
 * URL or token into the log.
 */
#include "coord/notify_sync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "coord/integration_test_fixture.h"
#include "notify/registry.h"

namespace kelvo::coord {
namespace {

// A target that records "<kind>|<title>|<body>|<severity>" per event, or
// fails with a text naming its URL and token, or never answers.
class FakeTarget : public notify::Target {
 public:
  // kRecord keeps each event, kFail returns an error naming the URL and token, and kHang blocks
  // until the context ends.
  enum class Mode { kRecord, kFail, kHang };
  FakeTarget(std::string name, Mode mode)
      : name_(std::move(name)), mode_(mode) {}

  std::string Name() const override { return name_; }
  base::Status Send(const base::Context& ctx, const notify::Config& cfg,
                    const notify::Event& ev) const override {
    // A hanging send returns only once its context is done, so it relies on the caller's deadline
    // to finish.
    if (mode_ == Mode::kHang) {
      while (!ctx.Done()) ctx.SleepFor(std::chrono::hours(1));
      return base::Fail("post %s: %v", cfg.url, *ctx.Err());
    }
    if (mode_ == Mode::kFail) {
      return base::Fail("post %s with token %s: status 500", cfg.url,
                        cfg.token);
    }
    // events_ and mu_ are mutable because Send is const; the same lock guards events_ in Send and
    // Take.
    std::lock_guard lock(mu_);
    // Each recorded line also ends with the project, after the severity.
    events_.push_back(ev.kind + "|" + ev.title + "|" + ev.body + "|" +
                      ev.severity + "|" + ev.project);
    return base::Ok();
  }
  // Returns the events recorded so far and empties the list.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(events_, {});
  }

 private:
  std::string name_;
  Mode mode_;
  mutable std::mutex mu_;
  mutable std::vector<std::string> events_;
};

class NotifySyncTest : public testing::IntegrationTest {
 protected:
  void SetUp() override {
    IntegrationTest::SetUp();
    slack_ = std::make_shared<FakeTarget>("slack", FakeTarget::Mode::kRecord);
    webhook_ =
        std::make_shared<FakeTarget>("webhook", FakeTarget::Mode::kRecord);
    // Both targets are registered before NewNotifySync, which keeps a reference to registry_.
    registry_.Register(slack_);
    registry_.Register(webhook_);
    sync_ = NewNotifySync(store_, registry_);
  }

  // The field after the URL is the token, as the broken target below shows, and min_severity is
  // the last field.
  void Target(std::string project, std::string target,
              std::string min_severity = "",
              std::string url = "https://hooks.example/x") {
    record::NotifyTarget t{
        std::move(project),     std::move(target), std::move(url), "", "", "",
        std::move(min_severity)};
    auto st = store_->SetNotifyTarget(ctx_, t);
    ASSERT_TRUE(st) << st.error().text();
  }
  std::string Add(std::string project, std::string brief,
                  std::string type = "execute") {
    record::Task t;
    t.project = std::move(project);
    t.brief = std::move(brief);
    t.type = std::move(type);
    auto id = store_->CreateTask(ctx_, t);
    EXPECT_TRUE(id) << id.error().text();
    return id ? *id : "";
  }
  std::string Failed(std::string project, std::string brief,
                     std::string reason) {
    const std::string id = Add(std::move(project), std::move(brief));
    auto st = store_->FailTask(ctx_, id, reason);
    EXPECT_TRUE(st) << st.error().text();
    return id;
  }
  void Budget(std::string project, double limit, int64_t alert_pct,
              bool hard_stop, double spend) {
    auto st = store_->SetBudget(ctx_, {project, limit, alert_pct, hard_stop});
    ASSERT_TRUE(st) << st.error().text();
    // The store keeps alert percentages below 1 as 80; older rows may hold 0.
    Sql("UPDATE budget SET alert_pct = " + std::to_string(alert_pct) +
        " WHERE project = '" + project + "'");
    // Spend is one ledger entry on a new task of the project; a spend of 0 adds no entry.
    if (spend > 0) {
      record::LedgerEntry e;
      e.task_id = Add(project, "spend");
      e.cost = spend;
      ASSERT_TRUE(store_->AddLedger(ctx_, e));
    }
  }
  void Pass() {
    auto st = sync_->Tick(ctx_);
    ASSERT_TRUE(st) << st.error().text();
  }
  // Keys come back sorted, which fixes the order the tests compare against.
  std::vector<std::string> Keys() {
    return Rows("SELECT key FROM notify_sent ORDER BY key");
  }

  notify::Registry registry_;
  std::shared_ptr<FakeTarget> slack_, webhook_;
  std::unique_ptr<NotifySync> sync_;
};

TEST_F(NotifySyncTest, EachPendingAnnouncementOncePerTargetOfItsProject) {
  // alpha: an approved change, a failed run, an open review and a budget
  // past its alert; beta: a failed run and no target yet.
  const std::string approved = Add("alpha", "ship \"it\"", "pipeline");
  // The approved pipeline yields the land event; the second pipeline carries an open review.
  ASSERT_TRUE(store_->StartPipeline(ctx_, approved, "execute-review"));
  ASSERT_TRUE(store_->SetPipelineStatus(ctx_, approved, "approved"));
  const std::string failed =
      Failed("alpha", "fix build", "compile error\nat line 3");
  const std::string parent = Add("alpha", "add search", "pipeline");
  ASSERT_TRUE(store_->StartPipeline(ctx_, parent, "execute-review"));
  const std::string review = Add("alpha", "review search", "review");
  ASSERT_TRUE(store_->SetReviewTask(ctx_, parent, review));
  // 85 spent of 100 with the alert at 80 gives the 85% alert.
  Budget("alpha", 100, 80, false, 85);
  // beta has no target yet, so the first pass records no key for this failure.
  const std::string beta_failed = Failed("beta", "beta work", "oom");
  Target("alpha", "slack");
  Target("alpha", "webhook", "warn");

  Pass();
  // %q quotes the brief and escapes its inner quotes, and only 8 characters of the id appear.
  const std::string land =
      "land-waiting|A change is approved and waiting to land|\"ship "
      "\\\"it\\\"\" "
      "passed review. Run `kelvo land " +
      approved.substr(0, 8) + "` to merge it.|warn|alpha";
  const std::string fail =
      "run-failed|A run failed|\"fix build\" failed: compile error|error|alpha";
  const std::string rev =
      "review-needed|A change is ready for review|\"add search\" has a draft "
      "awaiting review "
      "(`kelvo review`).|info|alpha";
  const std::string budget =
      "budget-alert|Budget 85% used|Frontier spend this month is $85.00 of the "
      "$100.00 "
      "budget.|warn|alpha";
  // slack_ receives events in the order Tick walks them: land, fail, review, budget.
  EXPECT_EQ(slack_->Take(),
            (std::vector<std::string>{land, fail, rev, budget}));
  // Below the target's lowest severity: recorded, never sent.
  EXPECT_EQ(webhook_->Take(), (std::vector<std::string>{land, fail, budget}));
  // The key for the info review is recorded even though the webhook target skipped it. The month
  // follows the fixture's fake clock.
  EXPECT_EQ(Keys(), (std::vector<std::string>{
                        "budget:alpha:2023-11:alert", "fail:" + failed,
                        "land:" + approved, "review:" + review}));

  // A second pass sends nothing because every key is already recorded.
  Pass();
  EXPECT_TRUE(slack_->Take().empty());
  EXPECT_TRUE(webhook_->Take().empty());

  // beta was pending all along and is announced once it has a target.
  Target("beta", "slack");
  // Once beta has a target, its earlier failure is announced and becomes the fifth key.
  Pass();
  EXPECT_EQ(
      slack_->Take(),
      std::vector<std::string>{
          "run-failed|A run failed|\"beta work\" failed: oom|error|beta"});
  auto keys = Keys();
  EXPECT_EQ(keys.size(), 5u);
  EXPECT_NE(std::find(keys.begin(), keys.end(), "fail:" + beta_failed),
            keys.end());
}

TEST_F(NotifySyncTest, WithoutTargetsNothingIsRead) {
  Failed("alpha", "x", "y");
  Sql("DROP TABLE pipelines;");  // a read of it would fail the pass
  // The pass succeeds because, with no targets, Tick returns before the dropped table would be
  // read.
  Pass();
  EXPECT_TRUE(Keys().empty());
}

TEST_F(NotifySyncTest, FirstLineCuts) {
  const std::string long_line(200, 'a');
  struct Row {
    std::string in, want;
  };
  // Rows cover the exact 160-byte edge, the cut with an ellipsis, and a line feed taking
  // precedence over the cut.
  const std::vector<Row> rows = {
      {"", ""},
      {"short", "short"},
      {std::string(160, 'b'), std::string(160, 'b')},
      {long_line, std::string(160, 'a') + "…"},
      {long_line + "\nsecond", long_line},
      {"first\n" + long_line, "first"},
  };
  for (const Row& row : rows)
    EXPECT_EQ(FirstLine(row.in), row.want) << row.in.size();
}

TEST_F(NotifySyncTest, Budgets) {
  struct Row {
    std::string project;
    double limit;
    int64_t alert_pct;
    bool hard_stop;
    double spend;
    std::string want;  // "" for no announcement
    std::string key_suffix;
  };
  // zero-limit is skipped and below-alert stays under 80%. alert-off and negative-alert alert on
  // any spend. at-limit reaches exactly 100% and adds the hard-stop sentence, while over-soft
  // reaches 125% without it.
  const std::vector<Row> rows = {
      {"zero-limit", 0, 80, false, 50, "", ""},
      {"below-alert", 100, 80, false, 50, "", ""},
      {"alert-off", 100, 0, false, 0,
       "budget-alert|Budget 0% used|Frontier spend this month is $0.00 of the "
       "$100.00 budget.|warn",
       ":alert"},
      {"negative-alert", 100, -5, false, 1,
       "budget-alert|Budget 1% used|Frontier spend this month is $1.00 of the "
       "$100.00 budget.|warn",
       ":alert"},
      {"at-limit", 20, 80, true, 20,
       "budget-alert|Monthly budget reached|Frontier spend this month is "
       "$20.00 of the $20.00 "
       "budget (100%). New frontier-cost work is being HELD until next month "
       "or a raised "
       "limit.|error",
       ":over"},
      {"over-soft", 10, 80, false, 12.5,
       "budget-alert|Monthly budget reached|Frontier spend this month is "
       "$12.50 of the $10.00 "
       "budget (125%).|error",
       ":over"},
  };
  // Each row uses its own project, so keys recorded for earlier rows never suppress a later one.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.project);
    Target(row.project, "slack");
    Budget(row.project, row.limit, row.alert_pct, row.hard_stop, row.spend);
    Pass();
    auto got = slack_->Take();
    if (row.want.empty()) {
      EXPECT_TRUE(got.empty());
    } else {
      EXPECT_EQ(got, std::vector<std::string>{row.want + "|" + row.project});
      auto keys = Keys();
      EXPECT_NE(
          std::find(keys.begin(), keys.end(),
                    "budget:" + row.project + ":2023-11" + row.key_suffix),
          keys.end());
    }
    // Clearing budgets and spend keeps earlier rows from being judged again in later passes.
    Sql("DELETE FROM budget; DELETE FROM ledger;");
  }
}

TEST_F(NotifySyncTest,
       AHangingOrFailingTargetCostsOnlyItsDeadlineAndLeaksNoSecret) {
  registry_.Register(
      std::make_shared<FakeTarget>("hang", FakeTarget::Mode::kHang));
  registry_.Register(
      std::make_shared<FakeTarget>("broken", FakeTarget::Mode::kFail));
  // A 20 ms deadline lets the hanging send give up quickly.
  sync_->set_send_timeout(std::chrono::milliseconds(20));
  // This URL carries secret parts in its path and query; the log must show only host and port
  // followed by an ellipsis.
  Target("alpha", "hang", "",
         "https://hooks.example:8443/services/SECRET-PATH?sig=SECRET-Q");
  record::NotifyTarget broken{
      "alpha", "broken", "https://hooks.example/SECRET-B", "SECRET-TOKEN", "",
      "",      ""};
  ASSERT_TRUE(store_->SetNotifyTarget(ctx_, broken));
  Target("alpha", "slack");
  Failed("alpha", "x", "y");
  Failed("alpha", "z", "w");

  // Two failed tasks give two events, so each bad target logs twice.
  Pass();
  // The hanging and the failing target come first by name; both events
  // still reach slack.
  EXPECT_EQ(slack_->Take().size(), 2u);
  EXPECT_EQ(
      LogCount(
          "notify sync: send alpha/hang: post https://hooks.example:8443/…: "),
      2u);
  EXPECT_EQ(LogCount("notify sync: send alpha/broken: post "
                     "https://hooks.example/… with token "
                     "***: status 500"),
            2u);
  // No secret part of any URL or token may reach the log.
  EXPECT_EQ(logs_.text().find("SECRET"), std::string::npos) << logs_.text();
}

TEST_F(NotifySyncTest, FailedReviewIsStillAnnouncedOnceAndADoneReviewIsNot) {
  Target("alpha", "slack");
  const std::string p1 = Add("alpha", "one", "pipeline");
  ASSERT_TRUE(store_->StartPipeline(ctx_, p1, "execute-review"));
  // A failed task used as a review gets both a fail key and a review key.
  const std::string r1 = Failed("alpha", "r1", "crashed");
  ASSERT_TRUE(store_->SetReviewTask(ctx_, p1, r1));
  const std::string p2 = Add("alpha", "two", "pipeline");
  ASSERT_TRUE(store_->StartPipeline(ctx_, p2, "execute-review"));
  const std::string r2 = Add("alpha", "r2", "review");
  // A done review is not announced, and being done rather than failed it gets no fail key either.
  ASSERT_TRUE(store_->CompleteTask(ctx_, r2, "approve"));
  ASSERT_TRUE(store_->SetReviewTask(ctx_, p2, r2));
  Pass();
  auto keys = Keys();
  EXPECT_EQ(keys, (std::vector<std::string>{"fail:" + r1, "review:" + r1}));
}

}  // namespace
}  // namespace kelvo::coord
