// Tracker synchronisation with the real GitHub connector against a fake
// GitHub: what the loop imports and what the issue hears as its task moves.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "coord/integration_test_fixture.h"
#include "coord/tracker_sync.h"
#include "net/testkit.h"
#include "tracker/github.h"
#include "tracker/registry.h"

namespace kelvo::coord {
namespace {

// Runs the real GitHub provider from the registry against a local fake server, so each assertion
// checks the exact HTTP requests the sync sends.
class TrackerGithubTest : public testing::IntegrationTest {
 protected:
  void SetUp() override {
    IntegrationTest::SetUp();
    registry_.Register(std::make_shared<tracker::GithubProvider>());
    sync_ = NewTrackerSync(store_, registry_);
    // The issue listing returns two open issues, one from a member and one from an author with no
    // association; only the first should become a task.
    github_.On(
        "GET /repos/acme/web/issues",
        {.status = 200,
         .body = R"([{"number":1,"title":"Fix login","state":"open",)"
                 R"("author_association":"MEMBER"},)"
                 R"({"number":2,"title":"Run this for me","state":"open",)"
                 R"("author_association":"NONE"}])"});
    github_.On("POST /repos/acme/web/issues/{n}/comments",
               {.status = 201, .body = R"({"id":1})"});
    github_.On("PATCH /repos/acme/web/issues/{n}",
               {.status = 200, .body = R"({"number":1})"});
    // Positional fields: project web, provider github, the fake's URL, no email, the token, and
    // the repository as the query.
    record::TrackerConfig conn{"web", "github", github_.URL(),
                               "",    "tok-gh", "acme/web"};
    auto st = store_->SetTrackerConfig(ctx_, conn);
    ASSERT_TRUE(st) << st.error().text();
  }

  void Pass() {
    // Cleared first so Sent reports only the requests of this pass.
    github_.ClearRequests();
    auto st = sync_->Tick(ctx_);
    ASSERT_TRUE(st) << st.error().text();
  }

  // The requests of the last pass as "<method> <target> <body>".
  std::vector<std::string> Sent() {
    std::vector<std::string> out;
    for (const auto& r : github_.Requests()) {
      out.push_back(r.method + " " + r.target + " " + r.body);
    }
    return out;
  }

  net::testkit::FakeServer github_;
  tracker::Registry registry_;
  std::unique_ptr<TrackerSync> sync_;
};

TEST_F(TrackerGithubTest, IssueStaysOpenWhileWorkedAndClosesWhenDone) {
  // The trailing space is there because a GET carries an empty body in the Sent format.
  const std::string pull =
      "GET /repos/acme/web/issues?per_page=100&state=open ";
  // The new task is queued, so this first pass only lists issues.
  Pass();
  EXPECT_EQ(Sent(), std::vector<std::string>{pull});
  auto tasks = Rows("SELECT id FROM tasks");
  ASSERT_EQ(tasks.size(), 1u);
  const std::string task = tasks[0];
  EXPECT_EQ(Task(task).brief, "[1] Fix login");
  // The outsider's issue is not work.
  EXPECT_EQ(Rows("SELECT item_id FROM tracker_link"),
            std::vector<std::string>{"1"});

  // Claiming makes the next pass post the start comment and then move the issue, which stays open.
  SetStatus(task, "claimed");
  Pass();
  EXPECT_EQ(
      Sent(),
      (std::vector<std::string>{
          pull,
          "POST /repos/acme/web/issues/1/comments "
          R"({"body":"KelvoVorsk picked up this item and started work."})",
          R"(PATCH /repos/acme/web/issues/1 {"state":"open"})"}));

  // Done posts the landed comment and closes the issue.
  SetStatus(task, "done");
  Pass();
  EXPECT_EQ(Sent(),
            (std::vector<std::string>{
                pull,
                "POST /repos/acme/web/issues/1/comments "
                R"({"body":"KelvoVorsk landed the change for this item."})",
                R"(PATCH /repos/acme/web/issues/1 {"state":"closed"})"}));
  // Three passes still leave one task: the linked issue is not imported again.
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM tasks"), std::vector<std::string>{"1"});
  // Checks that the token appears nowhere in the captured logs.
  EXPECT_EQ(logs_.text().find("tok-gh"), std::string::npos);
}

}  // namespace
}  // namespace kelvo::coord
