/*
 * Drives TrackerSync::Tick against FakeTracker providers held in a test-owned registry, with the
 * store from the IntegrationTest fixture. Each test connects projects, scripts the items a search
 * returns, runs passes, moves tasks with SetStatus and then checks the calls the fake recorded,
 * the tracker_link rows and the log lines. The fake can fail search, comment and move separately,
 * which is how the retry rules of outbound are pinned down.
 */
#include "coord/tracker_sync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "coord/integration_test_fixture.h"
#include "tracker/registry.h"

namespace kelvo::coord {
namespace {

// A tracker that answers from a script and records every comment and move
// as "<base url> comment <item> <text>" or "<base url> status <item> <status>".
class FakeTracker : public tracker::Provider {
 public:
  // Connections name this provider by the string given here, "jira" in most tests.
  explicit FakeTracker(std::string name) : name_(std::move(name)) {}

  std::string Name() const override { return name_; }

  // Returns the scripted items whatever the config, or the scripted search error.
  base::Result<std::vector<tracker::Item>> Search(
      const base::Context&, const tracker::Config&) const override {
    std::lock_guard lock(mu_);
    if (search_error) return base::Fail("%s", *search_error);
    return items;
  }
  base::Status AddComment(const base::Context&, const tracker::Config& cfg,
                          std::string_view item,
                          std::string_view body) const override {
    std::lock_guard lock(mu_);
    // Recorded before the error check, so a failed comment still shows up in Take.
    calls_.push_back(cfg.base_url + " comment " + std::string(item) + " " +
                     std::string(body));
    if (comment_error) return base::Fail("%s", *comment_error);
    return base::Ok();
  }
  base::Status SetStatus(const base::Context&, const tracker::Config& cfg,
                         std::string_view item,
                         std::string_view status) const override {
    std::lock_guard lock(mu_);
    // Likewise recorded even when the move then fails.
    calls_.push_back(cfg.base_url + " status " + std::string(item) + " " +
                     std::string(status));
    if (status_error) return base::Fail("%s", *status_error);
    return base::Ok();
  }

  // The calls since the last Take.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    // Swaps in an empty list, so each call returns only what came after the previous one.
    return std::exchange(calls_, {});
  }

  std::vector<tracker::Item> items;
  std::optional<std::string> search_error;
  std::optional<std::string> comment_error;
  std::optional<std::string> status_error;

 private:
  std::string name_;
  mutable std::mutex mu_;
  mutable std::vector<std::string> calls_;
};

// These must match the texts trackerReportFor sends, character for character.
constexpr std::string_view kStart =
    "KelvoVorsk picked up this item and started work.";
constexpr std::string_view kLanded =
    "KelvoVorsk landed the change for this item.";
constexpr std::string_view kFailed =
    "KelvoVorsk could not complete this item automatically — a human should "
    "take it.";

class TrackerSyncTest : public testing::IntegrationTest {
 protected:
  void SetUp() override {
    IntegrationTest::SetUp();
    // Registered as "jira", the provider Connect uses by default.
    fake_ = std::make_shared<FakeTracker>("jira");
    registry_.Register(fake_);
    sync_ = NewTrackerSync(store_, registry_);
  }

  void Connect(std::string project, std::string base_url,
               std::string provider = "jira", std::string status_start = "",
               std::string status_done = "") {
    // Fields in order: project, provider, base URL, email, token, query, an empty label, then the
    // two status overrides.
    record::TrackerConfig c{std::move(project),
                            std::move(provider),
                            std::move(base_url),
                            "me@example.com",
                            "tok",
                            "q",
                            "",
                            std::move(status_start),
                            std::move(status_done)};
    auto st = store_->SetTrackerConfig(ctx_, c);
    ASSERT_TRUE(st) << st.error().text();
  }

  void Pass() {
    // Unlike Take, a pass leaves the recorded calls in place.
    auto st = sync_->Tick(ctx_);
    ASSERT_TRUE(st) << st.error().text();
  }

  // The task linked to the project's item; "" when none.
  std::string Linked(std::string_view project, std::string_view item) {
    auto rows = Rows("SELECT task FROM tracker_link WHERE project = '" +
                     std::string(project) + "' AND item_id = '" +
                     std::string(item) + "'");
    return rows.empty() ? "" : rows[0];
  }
  std::string LastStatus(std::string_view project, std::string_view item) {
    auto rows = Rows("SELECT last_status FROM tracker_link WHERE project = '" +
                     std::string(project) + "' AND item_id = '" +
                     std::string(item) + "'");
    return rows.empty() ? "<none>" : rows[0];
  }

  tracker::Registry registry_;
  std::shared_ptr<FakeTracker> fake_;
  std::unique_ptr<TrackerSync> sync_;
};

TEST_F(TrackerSyncTest, NewItemBecomesOneQueuedPipelineTaskAndNothingIsPosted) {
  Connect("web", "https://t.example");
  // Item fields in order: id, title, and a third field the sync does not read.
  fake_->items = {{"PROJ-7", "Fix login", "Open"}};
  Pass();

  const std::string task = Linked("web", "PROJ-7");
  ASSERT_FALSE(task.empty());
  record::Task t = Task(task);
  EXPECT_EQ(t.brief, "[PROJ-7] Fix login");
  EXPECT_EQ(t.type, "pipeline");
  EXPECT_EQ(t.pipeline, "execute-review");
  EXPECT_EQ(t.priority, 0);
  EXPECT_EQ(t.project, "web");
  EXPECT_EQ(t.status, "queued");
  // The import logs once with the provider name, item id and new task id.
  EXPECT_EQ(LogCount("tracker sync: jira item PROJ-7 -> task " + task), 1u);
  // Linked and examined in the same pass: queued reports nothing.
  EXPECT_TRUE(fake_->Take().empty());

  // A second pass finds the link and creates nothing, so one task and one task.created event
  // remain.
  Pass();
  EXPECT_EQ(TaskCount(), 1u);
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM events WHERE kind = 'task.created'"),
            std::vector<std::string>{"1"});
}

// Each row starts from empty tables, imports I-1 for a connection with base URL "u", moves the
// task to the row's status and checks what the next pass posts.
TEST_F(TrackerSyncTest, StatusTransitions) {
  struct Row {
    std::string status;
    std::string status_start, status_done;
    std::vector<std::string> want_calls;
    bool recorded;  // the link's last status becomes the task's
  };
  const std::vector<Row> rows = {
      {"queued", "", "", {}, false},
      {"claimed",
       "",
       "",
       {"u comment I-1 " + std::string(kStart), "u status I-1 In Progress"},
       true},
      {"blocked",
       "Doing",
       "",
       {"u comment I-1 " + std::string(kStart), "u status I-1 Doing"},
       true},
      {"done",
       "",
       "",
       {"u comment I-1 " + std::string(kLanded), "u status I-1 Done"},
       true},
      {"done",
       "",
       "Shipped",
       {"u comment I-1 " + std::string(kLanded), "u status I-1 Shipped"},
       true},
      {"failed", "", "", {"u comment I-1 " + std::string(kFailed)}, true},
      {"paused-by-hand", "", "", {}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.status + "/" + row.status_start + "/" + row.status_done);
    // Wiped per row so no link, task or connection leaks from the previous row.
    Sql("DELETE FROM tracker_link; DELETE FROM tasks; DELETE FROM "
        "tracker_config;");
    logs_.Clear();
    Connect("web", "u", "jira", row.status_start, row.status_done);
    fake_->items = {{"I-1", "t", ""}};
    Pass();
    // Discards the import pass, which posts nothing for a queued task.
    fake_->Take();
    SetStatus(Linked("web", "I-1"), row.status);

    Pass();
    EXPECT_EQ(fake_->Take(), row.want_calls);
    // A row that is not recorded keeps the empty last status the import wrote.
    EXPECT_EQ(LastStatus("web", "I-1"), row.recorded ? row.status : "");
    // Reported once: the next pass posts nothing.
    Pass();
    EXPECT_TRUE(fake_->Take().empty());
    const std::string unrecognised =
        "trackerReportFor: unrecognised task status \"" + row.status +
        "\" — not reporting";
    // "paused-by-hand" is never recorded, so the two passes after the move both log it; the import
    // pass saw a queued task and logged nothing.
    EXPECT_EQ(LogCount(unrecognised), row.status == "paused-by-hand" ? 2u : 0u);
  }
}

// A failed start comment records nothing; once the task reaches done, the next pass posts only the
// landed comment and move, never the stale start comment.
TEST_F(TrackerSyncTest, FailedCommentIsRetriedWithTheLaterStatus) {
  Connect("web", "u");
  fake_->items = {{"I-1", "t", ""}};
  Pass();
  const std::string task = Linked("web", "I-1");
  SetStatus(task, "blocked");
  fake_->comment_error = "tracker down";
  Pass();
  EXPECT_EQ(fake_->Take(),
            std::vector<std::string>{"u comment I-1 " + std::string(kStart)});
  EXPECT_EQ(LastStatus("web", "I-1"), "");
  EXPECT_EQ(LogCount("tracker sync: comment I-1: tracker down"), 1u);

  fake_->comment_error.reset();
  SetStatus(task, "done");
  Pass();
  EXPECT_EQ(fake_->Take(),
            (std::vector<std::string>{"u comment I-1 " + std::string(kLanded),
                                      "u status I-1 Done"}));
  EXPECT_EQ(LastStatus("web", "I-1"), "done");
}

TEST_F(TrackerSyncTest, FailedMoveIsNotRetried) {
  Connect("web", "u");
  fake_->items = {{"I-1", "t", ""}};
  Pass();
  SetStatus(Linked("web", "I-1"), "claimed");
  fake_->status_error = "no such transition";
  Pass();
  // Both the comment and the failed move were attempted.
  EXPECT_EQ(fake_->Take().size(), 2u);
  EXPECT_EQ(LogCount("tracker sync: set status I-1 -> \"In Progress\": no such "
                     "transition"),
            1u);
  // Recorded despite the failed move, so the following pass sends nothing.
  EXPECT_EQ(LastStatus("web", "I-1"), "claimed");
  Pass();
  EXPECT_TRUE(fake_->Take().empty());
}

TEST_F(TrackerSyncTest, FailingSearchStillReportsLinks) {
  Connect("web", "u");
  fake_->items = {{"I-1", "t", ""}};
  Pass();
  SetStatus(Linked("web", "I-1"), "failed");
  // Search fails on the second pass, yet outbound still posts the failed comment.
  fake_->search_error = "401 unauthorized";
  Pass();
  EXPECT_EQ(LogCount("tracker sync: search \"web\" (jira): 401 unauthorized"),
            1u);
  EXPECT_EQ(fake_->Take(),
            std::vector<std::string>{"u comment I-1 " + std::string(kFailed)});
}

TEST_F(TrackerSyncTest, UnknownProviderIsLoggedAndNothingIsImported) {
  Connect("web", "u", "nosuch");
  Pass();
  // The registry's error lists the names it has, here only the fake.
  EXPECT_EQ(
      LogCount(
          "tracker sync: search \"web\" (nosuch): tracker: unknown provider "
          "\"nosuch\" (have [jira])"),
      1u);
  EXPECT_EQ(TaskCount(), 0u);
}

TEST_F(TrackerSyncTest, FailedLinkLeavesNoTaskAndTheNextPassCreatesOne) {
  Connect("web", "u");
  fake_->items = {{"I-1", "t", ""}};
  // The trigger makes every tracker_link insert abort, so CreateTaskForItem fails as a whole: no
  // task and no event survive, and each pass retries and logs.
  Sql("CREATE TRIGGER no_links BEFORE INSERT ON tracker_link "
      "BEGIN SELECT RAISE(ABORT, 'links refused'); END;");
  Pass();
  Pass();
  EXPECT_EQ(TaskCount(), 0u);
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM events"), std::vector<std::string>{"0"});
  EXPECT_EQ(LogCount("tracker sync: create task for I-1: link item: "), 2u);
  EXPECT_EQ(LogCount("links refused"), 2u);

  // With inserts allowed again, the next pass imports the item and the one after finds it linked.
  Sql("DROP TRIGGER no_links;");
  Pass();
  Pass();
  EXPECT_EQ(TaskCount(), 1u);
  EXPECT_EQ(Linked("web", "I-1"), Rows("SELECT id FROM tasks")[0]);
}

TEST_F(TrackerSyncTest, NoConnectionsDoNothing) {
  Pass();
  // With no connections a pass logs nothing at all.
  EXPECT_EQ(logs_.text(), "");
  EXPECT_TRUE(fake_->Take().empty());
}

TEST_F(TrackerSyncTest, ListingFailureEndsThePass) {
  // Without the table the listing fails, which is the one error Tick returns.
  Sql("DROP TABLE tracker_config;");
  auto st = sync_->Tick(ctx_);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("list tracker configs: "),
            std::string::npos);
}

// Two projects tracking two repositories whose issue numbers overlap: each
// project imports its own issue 12, once, and hears about its own task.
TEST_F(TrackerSyncTest, TwoProjectsEachImportTheirOwnItemWithTheSameNumber) {
  // A second fake registered under "github"; the two projects differ only in base URL.
  auto github = std::make_shared<FakeTracker>("github");
  registry_.Register(github);
  Connect("alpha", "https://api.example/repos/acme/alpha", "github");
  Connect("beta", "https://api.example/repos/acme/beta", "github");
  github->items = {{"12", "Crash on save", "open"}};
  Pass();

  const std::string a = Linked("alpha", "12");
  const std::string b = Linked("beta", "12");
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  EXPECT_NE(a, b);
  EXPECT_EQ(Task(a).project, "alpha");
  EXPECT_EQ(Task(b).project, "beta");
  EXPECT_EQ(Task(a).brief, "[12] Crash on save");

  Pass();
  EXPECT_EQ(TaskCount(), 2u);

  SetStatus(a, "done");
  SetStatus(b, "failed");
  github->Take();
  Pass();
  const std::vector<std::string> want = {
      "https://api.example/repos/acme/alpha comment 12 " + std::string(kLanded),
      "https://api.example/repos/acme/alpha status 12 Done",
      "https://api.example/repos/acme/beta comment 12 " + std::string(kFailed),
  };
  auto calls = github->Take();
  // Sorted, so the check does not depend on the order the store lists connections.
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, want);
  EXPECT_EQ(LastStatus("alpha", "12"), "done");
  EXPECT_EQ(LastStatus("beta", "12"), "failed");
}

TEST_F(TrackerSyncTest, RunReturnsAtOnceForANonPositivePeriod) {
  // Zero counts as not positive: Run returns Ok without looping.
  EXPECT_TRUE(sync_->Run(ctx_, base::Duration::zero()));
}

TEST_F(TrackerSyncTest, RunPassesOnEveryTickAndLogsAFailedPass) {
  // The dropped table makes every pass fail, so the log shows each tick Run passed on.
  Sql("DROP TABLE tracker_config;");
  base::ManualTicker ticker;
  auto source = ticker.Source();
  auto [ctx, cancel] = base::WithCancel(ctx_);
  // The loop runs on its own thread because Run blocks until the context ends.
  std::thread loop([&, c = ctx] { sync_->Run(c, *source); });
  ASSERT_TRUE(ticker.Fire());
  // Cancelled and joined before the logs are read.
  cancel();
  loop.join();
  EXPECT_EQ(LogCount("tracker sync: list tracker configs: "), 1u);
}

}  // namespace
}  // namespace kelvo::coord
