/*
 * Tests the admin route POST /tasks/{id}/land, which merges a pipeline's approved branch on a
 * forge, here a scripted fake the fixture registers in place of the real providers. SetUp gives
 * project "own" a forge of its own and sets two land policies, one needing an approver and one
 * allowing only "alice" to land. Each test builds a pipeline with MakePipeline, lands its parent,
 * then checks the forge calls made, the exact reply and the statuses of pipeline and parent
 * afterwards. Cases cover refusals, forced and unforced lands, forges derived from the default,
 * unreadable settings or tasks, two concurrent lands and a cancel while a merge is held.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "api/pipeline_http_test_fixture.h"
#include "base/format.h"
#include "store/test_util.h"

namespace kelvo::api {
namespace {

using testing::HTTPReply;
using testing::kDraftRef;

class LandRouteTest : public testing::PipelineHTTPTest {
 protected:
  void SetUp() override {
    PipelineHTTPTest::SetUp();
    // Project "own" gets repository acme/own and token tok-own, which every merge call in Table is
    // checked against.
    ASSERT_TRUE(store_->SetForgeConfig(
        ctx_,
        {"own", "GitHub", "https://gh.test", "acme/own", "tok-own", false}));
    // "gated" needs one approver and names no landers; "alice-only" needs none but names alice as
    // its only lander, so the admin principal is refused.
    ASSERT_TRUE(store_->SetLandPolicy(ctx_, {"gated", 1, {}}));
    ASSERT_TRUE(store_->SetLandPolicy(ctx_, {"alice-only", 0, {"alice"}}));
  }

  // Lands as the fixture's admin; OnlyAdminsLand calls the route with a runner token instead.
  HTTPReply Land(const std::string& id, std::string_view body = "") {
    return Call("POST", "/tasks/" + id + "/land", admin_, body);
  }
};

// One row per refusal or outcome: what the client hears, what reached the
// forge, and where the pipeline and its parent are afterwards.
TEST_F(LandRouteTest, Table) {
  struct Row {
    std::string name;
    // By default a row is an approved pipeline whose draft and review both name branch task/x in
    // project "own".
    std::string status = "approved";
    std::string draft_ref = kDraftRef;
    std::vector<std::string> review_refs = {"branch=task/x"};
    std::string project = "own";
    std::string body;
    int want_status = 200;
    std::string want_text;  // the error text, %s standing for the parent id
    bool want_call = false;
    std::string want_base = "main", want_head = "task/x";
    bool want_squash = false;
    // The reply's "merged" field: the forge's URL after a merge, empty when no forge exists, or
    // the already-merged text.
    std::string want_merged;
    std::string want_branch = "task/x";
    // Scripts the fake to report the branch as already merged; a call is still made.
    bool already_merged = false;
  };
  // The URL the scripted forge answers for a merge.
  const std::string url = "https://forge.test/acme/web/pulls/1";
  // Only the first passed= on the draft counts, so a later note claiming a pass still blocks;
  // "force" is honoured only when the whole body parses, so a string "squash" drops it;
  // passed=maybe does not block; a body "branch" is used as head when the draft names none.
  const Row rows[] = {
      {.name = "active",
       .status = "active",
       .want_status = 409,
       .want_text = "land refused: pipeline for \"%s\" is \"active\", not "
                    "approved; nothing was "
                    "merged"},
      {.name = "failed tests",
       .draft_ref = "branch=task/x committed=true passed=false",
       .want_status = 409,
       .want_text = "land blocked: execute reported passed=false for branch "
                    "task/x; re-run the "
                    "tests or land with force"},
      {.name = "failed tests, a note that claims a pass",
       .draft_ref = "branch=task/x passed=false\n\nfixed it, passed=true now",
       .want_status = 409,
       .want_text = "land blocked: execute reported passed=false for branch "
                    "task/x; re-run the "
                    "tests or land with force"},
      {.name = "failed tests, forced",
       .draft_ref = "branch=task/x committed=true passed=false",
       .body = R"({"force":true})",
       .want_call = true,
       .want_merged = url},
      {.name = "force lost with an unreadable body",
       .draft_ref = "branch=task/x committed=true passed=false",
       .body = R"({"force":true,"squash":"yes"})",
       .want_status = 409,
       .want_text = "land blocked: execute reported passed=false for branch "
                    "task/x; re-run the "
                    "tests or land with force"},
      {.name = "draft replaced after review",
       .draft_ref = "branch=y passed=true",
       .want_status = 409,
       .want_text = "land blocked: the reviewed branch task/x is not the "
                    "branch that would be "
                    "merged y; the draft was replaced after review. Re-review, "
                    "or land with "
                    "force."},
      {.name = "unknown test result lands",
       .draft_ref = "branch=task/x passed=maybe",
       .body = R"({"base":"release","squash":true})",
       .want_call = true,
       .want_base = "release",
       .want_squash = true,
       .want_merged = url},
      {.name = "request branch without a draft branch",
       .draft_ref = "committed=true passed=true",
       .review_refs = {"branch=x"},
       .body = R"({"branch":"z"})",
       .want_call = true,
       .want_head = "z",
       .want_merged = url,
       .want_branch = "z"},
      {.name = "no forge anywhere", .project = "default", .want_merged = ""},
      {.name = "already merged",
       .want_call = true,
       .want_merged = "already merged into main; nothing to do",
       .already_merged = true},
      {.name = "needs an approver",
       .project = "gated",
       .want_status = 403,
       .want_text = "land blocked by policy: needs 1 approver(s), has 0"},
      {.name = "not a lander",
       .project = "alice-only",
       .want_status = 403,
       .want_text = "land blocked by policy: principal \"bootstrap-admin\" is "
                    "not permitted to "
                    "land in project \"alice-only\""},
  };
  // Each row gets a fresh fake registered under all three provider names, so calls from earlier
  // rows are not counted.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fake_ = std::make_shared<forge::ScriptedForge>();
    for (const char* name : {"forgejo", "github", "gitlab"})
      forge::Register(name, fake_);
    if (row.already_merged) fake_->AnswerAlreadyMerged();
    // Each row builds its own pipeline, so a row that lands cannot affect the next one.
    auto b =
        MakePipeline(row.status, row.draft_ref, row.review_refs, row.project);

    HTTPReply reply = Land(b.parent, row.body);
    EXPECT_EQ(reply.status, row.want_status) << reply.body;
    const auto calls = fake_->Calls();
    // Refusals and the no-forge row reach the forge zero times; every other row makes exactly one
    // merge call.
    ASSERT_EQ(calls.size(), row.want_call ? 1u : 0u);
    if (row.want_call) {
      EXPECT_EQ(calls[0].op, "merge");
      EXPECT_EQ(calls[0].base, row.want_base);
      EXPECT_EQ(calls[0].head, row.want_head);
      EXPECT_EQ(calls[0].title, "Land " + b.parent);
      EXPECT_EQ(calls[0].squash, row.want_squash);
      EXPECT_EQ(calls[0].cfg.repo, "acme/own");
      EXPECT_EQ(calls[0].cfg.token, "tok-own");
      // The project's own forge is used as configured, not derived from a default.
      EXPECT_FALSE(calls[0].cfg.derived);
    }
    // On a refusal, the %s in want_text becomes the parent id; the pipeline keeps its status and
    // the parent stays "queued", so nothing was marked landed.
    if (row.want_status != 200) {
      std::string want = row.want_text;
      if (auto at = want.find("%s"); at != std::string::npos)
        want.replace(at, 2, b.parent);
      EXPECT_EQ(reply.body, want + "\n");
      EXPECT_EQ(PipelineStatus(b.parent), row.status);
      EXPECT_EQ(Task(b.parent).status, "queued");
      continue;
    }
    // On success, "result" is the draft ref plus a landed-branch line, for example "branch=task/x
    // ...\nlanded-branch=task/x", while the stored parent keeps the draft ref alone.
    base::Json got = reply.json();
    EXPECT_EQ(got["merged"], row.want_merged);
    EXPECT_EQ(got["branch"], row.want_branch);
    EXPECT_EQ(got["mergeError"], "");
    EXPECT_EQ(got["result"],
              row.draft_ref + "\nlanded-branch=" + row.want_branch);
    // A successful land moves both the pipeline and its parent task to "done".
    EXPECT_EQ(PipelineStatus(b.parent), "done");
    record::Task parent = Task(b.parent);
    EXPECT_EQ(parent.status, "done");
    EXPECT_EQ(parent.result_ref,
              row.draft_ref);  // no landed-branch line stored
  }
}

// A plain task with no pipeline and an id that names no task get the same 409, with the id quoted
// by %q.
TEST_F(LandRouteTest, NoPipeline) {
  const std::string lone = NewTask({.type = "execute"});
  for (const std::string& id : {lone, std::string("no-such-task")}) {
    HTTPReply reply = Land(id);
    EXPECT_EQ(reply.status, 409);
    EXPECT_EQ(
        reply.body,
        base::Sprintf(
            "land refused: %q has no pipeline, so nothing approved it; nothing "
            "was merged\n",
            id));
  }
  // Neither refusal makes a forge call.
  EXPECT_TRUE(fake_->Calls().empty());
}

// A land policy of one approver is met by a runner's approving verdict.
TEST_F(LandRouteTest, ApproverRecordedThroughReview) {
  auto b = MakePipeline("approved", kDraftRef, {"branch=task/x"}, "gated");
  // The review task is put in "claimed" before the runner posts its verdict on it.
  ASSERT_TRUE(store_->SetTaskStatus(ctx_, b.review, "claimed"));
  const std::string runner = MakeToken("runner");
  ASSERT_EQ(Call("POST", "/tasks/" + b.review + "/review", runner,
                 R"({"verdict":"approve"})")
                .status,
            204);
  HTTPReply reply = Land(b.parent);
  EXPECT_EQ(reply.status, 200) << reply.body;
  // "gated" has no forge of its own and this test sets no default forge, so the land succeeds with
  // nothing merged.
  EXPECT_EQ(reply.json()["merged"], "");
  EXPECT_EQ(PipelineStatus(b.parent), "done");
}

// A project without its own forge lands on one derived from the default:
// the repository is the default owner and the project's name.
TEST_F(LandRouteTest, DerivedForge) {
  // The default forge has owner "fleet", so project "web" is derived as repository "fleet/web".
  ASSERT_TRUE(store_->SetDefaultForge(
      ctx_, {"gitlab", "https://gl.test", "fleet", "tok-fleet"}));
  auto ok = MakePipeline("approved", kDraftRef, {}, "web");
  HTTPReply reply = Land(ok.parent);
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto calls = fake_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].cfg.repo, "fleet/web");
  EXPECT_EQ(calls[0].cfg.provider, "gitlab");
  EXPECT_TRUE(calls[0].cfg.derived);

  // The fake answers this error to every following merge, whichever provider name is called,
  // including the "own" land below.
  fake_->AnswerError("gitlab merge: status 405");
  auto bad = MakePipeline("approved", kDraftRef, {}, "web");
  reply = Land(bad.parent);
  // A failed merge answers 409 with a note that the repository path was derived; the pipeline
  // stays approved and the parent stays queued.
  EXPECT_EQ(reply.status, 409);
  EXPECT_EQ(reply.body,
            "merge failed for branch \"task/x\": gitlab merge: status 405\n"
            "note: the repository path \"fleet/web\" was not configured but "
            "derived from the "
            "default forge owner and project name — set it explicitly for this "
            "project\n");
  EXPECT_EQ(PipelineStatus(bad.parent), "approved");
  EXPECT_EQ(Task(bad.parent).status, "queued");

  // The project's own forge failing carries no note.
  auto own = MakePipeline("approved", kDraftRef, {}, "own");
  // The "own" forge is configured, so its failure carries no derived-path note.
  reply = Land(own.parent);
  EXPECT_EQ(reply.status, 409);
  EXPECT_EQ(reply.body,
            "merge failed for branch \"task/x\": gitlab merge: status 405\n");
}

// A default forge that cannot be read is not "no forge": nothing is
// merged and nothing is marked landed.
TEST_F(LandRouteTest, UnreadableForgeSettings) {
  // Writes truncated JSON straight into the settings table as the default forge.
  store::testing::RunSql(dir_.File("kelvo.db"),
                         "INSERT INTO settings (key, value) VALUES "
                         "('default_forge', '{\"owner\": ')");
  auto b = MakePipeline("approved", kDraftRef, {}, "web");
  HTTPReply reply = Land(b.parent);
  // An unreadable default forge answers 500 before any merge, rather than landing as if no forge
  // existed.
  EXPECT_EQ(reply.status, 500);
  EXPECT_TRUE(reply.body.starts_with(base::Sprintf(
      "land refused: cannot read forge settings for %q: ", b.parent)))
      << reply.body;
  EXPECT_TRUE(fake_->Calls().empty());
  EXPECT_EQ(PipelineStatus(b.parent), "approved");
}

// A parent that cannot be read never skips the land policy.
TEST_F(LandRouteTest, UnreadableParentFailsClosed) {
  auto b = MakePipeline("approved", kDraftRef, {}, "gated");
  // Corrupts the parent's deps column, so the task cannot be read and the "gated" policy cannot be
  // checked.
  store::testing::RunSql(
      dir_.File("kelvo.db"),
      "UPDATE tasks SET deps = '{bad' WHERE id = '" + b.parent + "'");
  HTTPReply reply = Land(b.parent);
  EXPECT_EQ(reply.status, 500);
  EXPECT_TRUE(reply.body.starts_with(
      base::Sprintf("land refused: cannot read task %q: ", b.parent)))
      << reply.body;
  EXPECT_TRUE(fake_->Calls().empty());
  EXPECT_EQ(PipelineStatus(b.parent), "approved");
}

// Two lands of one pipeline: only one reaches the forge.
TEST_F(LandRouteTest, ConcurrentLandsMergeOnce) {
  auto b = MakePipeline("approved", kDraftRef, {}, "own");
  // Merge calls wait until Release, so the first land stays in progress while the second is sent.
  fake_->HoldMerges();
  HTTPReply first;
  std::thread lander([&] { first = Land(b.parent); });
  // Waits until the first land has reached the forge, so the second finds it in progress rather
  // than racing it.
  fake_->WaitForCalls(1);
  HTTPReply second = Land(b.parent);
  fake_->Release();
  lander.join();
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, base::Sprintf("land refused: a land of %q is already "
                                       "in progress; nothing was merged\n",
                                       b.parent));
  // After the first land finishes the pipeline is "done", so a third land is refused for status,
  // and the forge still saw one call.
  HTTPReply third = Land(b.parent);
  EXPECT_EQ(third.status, 409);
  EXPECT_EQ(third.body, base::Sprintf("land refused: pipeline for %q is "
                                      "\"done\", not approved; nothing was "
                                      "merged\n",
                                      b.parent));
  EXPECT_EQ(fake_->Calls().size(), 1u);
}

// A cancel while the merge is on the forge: the merge stands, the pipeline
// is not marked landed, and the client learns what was merged.
TEST_F(LandRouteTest, CancelDuringMerge) {
  auto b = MakePipeline("approved", kDraftRef, {}, "own");
  // Holds the merge on the forge so the cancel arrives while it is in flight.
  fake_->HoldMerges();
  HTTPReply landed;
  std::thread lander([&] { landed = Land(b.parent); });
  fake_->WaitForCalls(1);
  HTTPReply cancel = Call("POST", "/tasks/" + b.parent + "/cancel", admin_);
  fake_->Release();
  lander.join();
  EXPECT_EQ(cancel.body, "{\"cancelled\":true,\"previous\":\"approved\"}\n");
  // The land answers 400 with the cancelled status and a note giving the merged branch and its
  // URL; the pipeline stays cancelled, not done.
  EXPECT_EQ(landed.status, 400);
  EXPECT_EQ(
      landed.body,
      base::Sprintf(
          "pipeline for %q is \"cancelled\", not approved — nothing to land\n"
          "note: branch \"task/x\" was merged on the forge: "
          "https://forge.test/acme/web/pulls/1\n",
          b.parent));
  EXPECT_EQ(PipelineStatus(b.parent), "cancelled");
}

TEST_F(LandRouteTest, OnlyAdminsLand) {
  auto b = MakePipeline("approved", kDraftRef, {}, "own");
  // A runner token gets 403 with no forge call, and the admin land that follows still succeeds on
  // the untouched pipeline.
  EXPECT_EQ(
      Call("POST", "/tasks/" + b.parent + "/land", MakeToken("runner")).status,
      403);
  EXPECT_TRUE(fake_->Calls().empty());
  EXPECT_EQ(Land(b.parent).status, 200);
}

}  // namespace
}  // namespace kelvo::api
