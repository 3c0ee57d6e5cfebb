// The diagnostic log, wake log and statistics routes: what POST /diag
// stores, and how every query number of the three listings is read.
#include <gtest/gtest.h>

#include <string>

#include "api/http_test_fixture.h"
#include "base/format.h"
#include "base/json.h"
#include "record/diag.h"
#include "record/task.h"

namespace kelvo::api {
namespace {

using testing::HTTPReply;
using testing::HTTPTest;

// The fixture clock is expected to read this: a diag entry posted with ts 0 comes back stamped
// with it, and wakes recorded before any advance carry it.
constexpr int64_t kNow = 1700000000;

// Adds a user token and a runner token to the fixture's admin token, store and clock.
class DiagRoutesTest : public HTTPTest {
 protected:
  void SetUp() override {
    HTTPTest::SetUp();
    user_ = MakeToken("user");
    runner_ = MakeToken("runner");
  }

  // Fills in a brief and project when the caller leaves them empty. On failure it records the
  // error and returns "", so the test goes on.
  std::string NewTask(record::Task t) {
    if (t.brief.empty()) t.brief = "work";
    if (t.project.empty()) t.project = "default";
    auto id = store_->CreateTask(ctx_, t);
    EXPECT_TRUE(id) << id.error().text();
    return id ? *id : "";
  }

  // A finished pipeline whose draft `draft` (already done) was judged by a
  // review with `verdict`.
  void Judge(const std::string& draft, std::string_view verdict) {
    // The verdict's text decides the draft worker's counts: "approve: tidy" below counts as
    // approved and "reject:escalate: ..." as rejected.
    const std::string parent =
        NewTask({.type = "pipeline", .pipeline = "execute-review"});
    ASSERT_TRUE(store_->StartPipeline(ctx_, parent, "execute-review"));
    ASSERT_TRUE(store_->SetDraftTask(ctx_, parent, draft));
    const std::string review = NewTask({.type = "review"});
    ASSERT_TRUE(store_->SetReviewTask(ctx_, parent, review));
    ASSERT_TRUE(store_->CompleteTask(ctx_, review, verdict));
  }

  // The one queued task the worker can take, claimed by it.
  void ClaimBy(const std::string& worker, const std::string& task) {
    // ASSERT here leaves only this helper on failure; the test body carries on, with the failure
    // already recorded.
    auto claimed = store_->ClaimNext(ctx_, worker, "");
    ASSERT_TRUE(claimed) << claimed.error().text();
    ASSERT_TRUE(claimed->has_value());
    ASSERT_EQ((*claimed)->id, task);
  }

  std::string user_, runner_;
};

TEST_F(DiagRoutesTest, PostStoresWithDefaultsAndScrubbedDetail) {
  // 300 characters, so the stored detail is cut to 240 plus an ellipsis.
  const std::string detail(300, 'x');
  auto posted =
      Call("POST", "/diag", runner_,
           base::Sprintf(R"({"id":77,"ts":0,"level":"","component":"runner",)"
                         R"("event":"execute.done","taskId":"t1","durMs":12,)"
                         R"("detail":"%s"})",
                         detail));
  // 204 with an empty body. Malformed JSON gives 400, and a user token gives 403, so only runners
  // may post.
  ASSERT_EQ(posted.status, 204) << posted.body;
  EXPECT_EQ(posted.body, "");
  EXPECT_EQ(Call("POST", "/diag", runner_, "{").status, 400);
  EXPECT_EQ(Call("POST", "/diag", user_, "{}").status, 403);

  auto listed = Call("GET", "/diag", admin_);
  ASSERT_EQ(listed.status, 200) << listed.body;
  auto rows = listed.json();
  ASSERT_EQ(rows.size(), 1u) << listed.body;
  // The client's id 77 is discarded, because the handler zeroes it before the store appends.
  EXPECT_NE(rows[0]["id"], 77);
  EXPECT_EQ(rows[0]["ts"], kNow);
  // The empty level posted is expected back as "info".
  EXPECT_EQ(rows[0]["level"], "info");
  EXPECT_EQ(rows[0]["component"], "runner");
  EXPECT_EQ(rows[0]["taskId"], "t1");
  EXPECT_EQ(rows[0]["durMs"], 12);
  EXPECT_EQ(rows[0]["detail"], std::string(240, 'x') + "…");
  EXPECT_EQ(Call("GET", "/diag", user_).status, 403);
}

// Each listing with no rows answers "[]\n" as JSON, never null or an empty body.
TEST_F(DiagRoutesTest, EmptyListsAreArrays) {
  for (const char* target : {"/diag", "/wakes", "/stats"}) {
    auto reply = Call("GET", target, admin_);
    EXPECT_EQ(reply.status, 200) << target;
    EXPECT_EQ(reply.body, "[]\n") << target;
    EXPECT_EQ(reply.content_type, "application/json") << target;
  }
}

// 205 diagnostic rows (ts 1000 to 1204, the last five at level "error" for
// task "t9"), 205 wake rows (200 at kNow for role "mgr", then 5 at
// kNow + 100 for role "ops") and the statistics of two workers' tasks.
TEST_F(DiagRoutesTest, QueryNumbersFallBackToTheirDefaults) {
  for (int i = 0; i < 205; ++i) {
    record::DiagEntry e{.ts = 1000 + i,
                        .level = i >= 200 ? "error" : "info",
                        .task_id = i >= 200 ? "t9" : "t1"};
    ASSERT_TRUE(store_->AppendDiag(ctx_, e));
  }
  for (int i = 0; i < 205; ++i) {
    // The clock moves 100 seconds before the 201st wake, so the five "ops" wakes and every later
    // task carry kNow + 100.
    if (i == 200) clock_.Advance(std::chrono::seconds(100));
    ASSERT_TRUE(store_->RecordWake(ctx_, i < 200 ? "mgr" : "ops", "fired", ""));
  }
  // Worker w takes two tasks: the first is done and later approved, the second fails. A third task
  // is completed without ever being claimed, so it belongs to "(unassigned)" and is later
  // rejected.
  const std::string w = Register(runner_, "w");
  const std::string first = NewTask({.type = "execute"});
  ClaimBy(w, first);
  ASSERT_TRUE(store_->CompleteTask(ctx_, first, "branch=a"));
  const std::string second = NewTask({.type = "execute"});
  ClaimBy(w, second);
  ASSERT_TRUE(store_->FailTask(ctx_, second, "broke"));
  const std::string unassigned = NewTask({.type = "execute"});
  ASSERT_TRUE(store_->CompleteTask(ctx_, unassigned, "branch=b"));
  Judge(first, "approve: tidy");
  Judge(unassigned, "reject:escalate: needs a stronger model");

  struct Case {
    std::string target;
    size_t rows;
  };
  // Traces: limit=-5 and limit=abc read as 0, the 200-row default. The 20-digit since overflows,
  // so /diag and /wakes ignore it, while /stats saturates it to the maximum and finds none.
  // since=1200 keeps ts 1200 to 1204, giving 5. until=kNow keeps only the 200 "mgr" wakes.
  const Case cases[] = {
      {"/diag", 200},
      {"/diag?limit=0", 200},
      {"/diag?limit=abc", 200},
      {"/diag?limit=-5", 200},
      {"/diag?limit=5", 5},
      {"/diag?limit=1000", 205},
      {"/diag?since=-5&limit=1000", 205},
      {"/diag?since=abc&limit=1000", 205},
      {"/diag?since=99999999999999999999&limit=1000", 205},
      {"/diag?since=1200&limit=1000", 5},
      {"/diag?level=error", 5},
      {"/diag?task=t9&level=info", 0},
      {"/wakes", 200},
      {"/wakes?limit=0", 200},
      {"/wakes?limit=abc", 200},
      {"/wakes?limit=-5", 200},
      {"/wakes?limit=5", 5},
      {"/wakes?since=-5&limit=1000", 205},
      {"/wakes?since=abc&limit=1000", 205},
      {"/wakes?since=99999999999999999999&limit=1000", 205},
      {base::Sprintf("/wakes?since=%d&limit=1000", kNow + 100), 5},
      {base::Sprintf("/wakes?until=%d&limit=1000", kNow), 200},
      {"/wakes?role=ops", 5},
      {"/stats", 2},
      {"/stats?since=-5", 2},
      {"/stats?since=abc", 2},
      {"/stats?since=99999999999999999999", 0},
      {"/stats?since=-99999999999999999999", 2},
      {base::Sprintf("/stats?since=%d", kNow + 101),
       0},  // tasks came at kNow + 100
      {"/stats?worker=" + w, 1},
      {"/stats?project=elsewhere", 0},
  };
  // No malformed number may fail a request; each answer must be 200 and an array.
  for (const Case& c : cases) {
    auto reply = Call("GET", c.target, admin_);
    ASSERT_EQ(reply.status, 200) << c.target << ": " << reply.body;
    auto rows = reply.json();
    ASSERT_TRUE(rows.is_array()) << c.target << ": " << reply.body;
    EXPECT_EQ(rows.size(), c.rows) << c.target;
  }

  // Newest first, and the wake log's own keys.
  auto diag = Call("GET", "/diag?limit=2", admin_).json();
  // Rows are newest first: limit=2 returns the last two entries posted.
  EXPECT_EQ(diag[0]["ts"], 1204);
  EXPECT_EQ(diag[1]["ts"], 1203);
  // Wake rows use capitalised keys, unlike the camelCase diag rows. With limit=1 the newest row is
  // the ops wake at kNow + 100.
  EXPECT_EQ(
      Call("GET", "/wakes?limit=1", admin_).body,
      base::Sprintf(R"([{"Role":"ops","Ts":%d,"Decision":"fired","Detail":""}])"
                    "\n",
                    kNow + 100));

  // Verdicts go to the draft's worker, "(unassigned)" when it had none.
  auto stats = Call("GET", "/stats?since=abc", user_);
  // A user token may read /stats, though /diag refused it. since=abc reads as 0, which means all
  // time.
  ASSERT_EQ(stats.status, 200) << stats.body;
  // Rows are keyed by worker name, so the check does not depend on row order.
  base::Json by_worker;
  for (const auto& row : stats.json())
    by_worker[row["worker"].get<std::string>()] = row;
  EXPECT_EQ(by_worker[w], (base::Json{{"worker", w},
                                      {"attempted", 2},
                                      {"done", 1},
                                      {"failed", 1},
                                      {"approved", 1},
                                      {"rejected", 0},
                                      {"other", 0}}));
  EXPECT_EQ(by_worker["(unassigned)"], (base::Json{{"worker", "(unassigned)"},
                                                   {"attempted", 1},
                                                   {"done", 1},
                                                   {"failed", 0},
                                                   {"approved", 0},
                                                   {"rejected", 1},
                                                   {"other", 0}}));
}

}  // namespace
}  // namespace kelvo::api
