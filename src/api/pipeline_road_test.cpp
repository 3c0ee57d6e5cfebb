// One task's road from creation to landing, over real HTTP with
// authentication on, the reactor passing between the steps.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "api/pipeline_http_test_fixture.h"
#include "coord/reactor.h"

namespace kelvo::api {
namespace {

using testing::HTTPReply;

// Walks one pipeline through HTTP calls and explicit reactor ticks, while the fixture's scripted
// forge records the merge request.
class PipelineRoadTest : public testing::PipelineHTTPTest {
 protected:
  void SetUp() override {
    PipelineHTTPTest::SetUp();
    // The reactor works on the fixture's store, so each tick sees what the HTTP calls wrote.
    reactor_ = coord::NewReactor(store_, {"can-write"}, {"can-execute"}, 2, 2,
                                 coord::DefaultReviewChain(), false);
  }
  // The reactor advances only through this helper, and every tick must report success.
  void Tick() { ASSERT_TRUE(reactor_->Tick(ctx_)); }

  std::unique_ptr<coord::Reactor> reactor_;
};

TEST_F(PipelineRoadTest, DraftReviewLand) {
  const std::string draft_ref =
      "branch=task/x committed=true passed=true\n\nAdded the feature.";
  // 1. The administrator sets the fleet's forge and files the work.
  ASSERT_EQ(
      Call(
          "POST", "/integrations/forge/default", admin_,
          R"({"serverUrl":"https://forge.test","owner":"fleet","token":"tok"})")
          .status,
      200);
  // The project must exist before its land policy is set; the policy asks for one approver and
  // names no landers.
  ASSERT_TRUE(store_->CreateProject(ctx_, "web"));
  ASSERT_TRUE(store_->SetLandPolicy(ctx_, {"web", 1, {}}));
  const std::string parent = AddTask(
      admin_,
      R"({"brief":"add the feature","pipeline":"execute-review","project":"web"})");
  // This tick lets the reactor act on the new pipeline, so that the coder's /next can find a draft
  // task.
  Tick();

  // 2. A worker drafts the change.
  const std::string coder = MakeToken("runner");
  const std::string w1 = Register(coder, "coder", R"(["can-execute"])");
  // The draft task's id comes from the worker's /next reply, not from the parent.
  HTTPReply draft = Call("GET", "/next?worker=" + w1, coder);
  ASSERT_EQ(draft.status, 200) << draft.body;
  const std::string draft_id = draft.json()["id"];
  ASSERT_EQ(Call("POST", "/tasks/" + draft_id + "/complete", coder,
                 base::Sprintf(R"({"resultRef":%q})", draft_ref))
                .status,
            204);
  // After the draft completes, this tick moves the pipeline on to its review stage.
  Tick();

  // 3. A second worker reviews it.
  auto reviewer_token = store_->CreateToken(ctx_, "reviewer", "runner", "");
  ASSERT_TRUE(reviewer_token);
  const std::string reviewer = reviewer_token->token;
  const std::string w2 = Register(reviewer, "reviewer", R"(["can-review"])");
  // The reviewer reports itself idle before it asks for work.
  ASSERT_EQ(Call("POST", "/workers/" + w2 + "/heartbeat", reviewer,
                 R"({"status":"idle","maxTier":80})")
                .status,
            204);
  HTTPReply review = Call("GET", "/next?worker=" + w2, reviewer);
  ASSERT_EQ(review.status, 200) << review.body;
  EXPECT_EQ(review.json()["type"], "review");
  const std::string review_id = review.json()["id"];
  ASSERT_EQ(Call("POST", "/tasks/" + review_id + "/review", reviewer,
                 R"({"verdict":"approve"})")
                .status,
            204);
  // The reactor's review stage turns the approving verdict into an
  // "approved" pipeline waiting to land.
  Tick();
  ASSERT_EQ(Call("GET", "/pipelines/by-task/" + parent, admin_).json()["status"], "approved");

  // 4. The administrator lands it.
  HTTPReply landed = Call("POST", "/tasks/" + parent + "/land", admin_);
  ASSERT_EQ(landed.status, 200) << landed.body;
  EXPECT_EQ(landed.json()["merged"], "https://forge.test/acme/web/pulls/1");
  // The land reply's result is the draft's ref with a landed-branch line appended.
  EXPECT_EQ(landed.json()["result"], draft_ref + "\nlanded-branch=task/x");

  auto calls = fake_->Calls();
  // Exactly one forge call is made: a merge of task/x into main on fleet/web, with the repo
  // derived from the forge integration's owner and the project name.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].head, "task/x");
  EXPECT_EQ(calls[0].base, "main");
  EXPECT_EQ(calls[0].cfg.repo, "fleet/web");
  EXPECT_TRUE(calls[0].cfg.derived);
  EXPECT_EQ(calls[0].title, "Land " + parent);

  HTTPReply pipeline = Call("GET", "/pipelines/by-task/" + parent, admin_);
  EXPECT_EQ(pipeline.json()["status"], "done");
  EXPECT_EQ(pipeline.json()["draftTask"], draft_id);
  // The parent task ends done, and its stored result is the draft's ref without the landed-branch
  // line that the land reply added.
  record::Task done = Task(parent);
  EXPECT_EQ(done.status, "done");
  EXPECT_EQ(done.result_ref, draft_ref);
}

}  // namespace
}  // namespace kelvo::api
