// HTTPTest with what the review, land and forge-settings tests share: a
// secrets key, a scripted forge registered under every provider name of
// the process registry, and pipelines built with the store's setters.
#ifndef KELVO_API_PIPELINE_HTTP_TEST_FIXTURE_H_
#define KELVO_API_PIPELINE_HTTP_TEST_FIXTURE_H_

#include <memory>
#include <string>
#include <vector>

#include "api/http_test_fixture.h"
#include "forge/registry.h"
#include "forge/scripted_forge_for_test.h"
#include "record/task.h"

namespace kelvo::api::testing {

inline constexpr char kDraftRef[] =
    "branch=task/x committed=true passed=true\n\nAll tests pass.";

class PipelineHTTPTest : public HTTPTest {
 protected:
  void Configure(Server&) override {
    store_->SetSecretKey(std::string(32, 'k'));
    for (const char* name : {"forgejo", "github", "gitlab"})
      forge::Register(name, fake_);
  }

  struct Built {
    std::string parent, draft, review;
  };

  std::string NewTask(record::Task t) {
    if (t.brief.empty()) t.brief = "work";
    if (t.project.empty()) t.project = "default";
    auto id = store_->CreateTask(ctx_, t);
    EXPECT_TRUE(id) << id.error().text();
    return id ? *id : "";
  }

  // A pipeline in `status` whose draft finished with `draft_ref` and whose
  // review carries `review_refs`. An empty `draft_ref` leaves no draft.
  Built MakePipeline(std::string_view status,
                     std::string_view draft_ref = kDraftRef,
                     std::vector<std::string> review_refs = {"branch=task/x"},
                     std::string project = "default") {
    Built b;
    b.parent = NewTask(
        {.type = "pipeline", .pipeline = "execute-review", .project = project});
    EXPECT_TRUE(store_->StartPipeline(ctx_, b.parent, "execute-review"));
    if (!draft_ref.empty()) {
      b.draft = NewTask({.type = "execute", .project = project});
      EXPECT_TRUE(store_->CompleteTask(ctx_, b.draft, draft_ref));
      EXPECT_TRUE(store_->SetDraftTask(ctx_, b.parent, b.draft));
    }
    record::Task review{.type = "review", .project = project};
    review.context_refs = record::StrList(std::move(review_refs));
    b.review = NewTask(std::move(review));
    EXPECT_TRUE(store_->SetReviewTask(ctx_, b.parent, b.review));
    EXPECT_TRUE(store_->SetPipelineStatus(ctx_, b.parent, status));
    return b;
  }

  std::string PipelineStatus(const std::string& parent) {
    auto p = store_->PipelineFor(ctx_, parent);
    return p ? p->status : "<" + p.error().text() + ">";
  }
  record::Task Task(const std::string& id) {
    auto t = store_->GetTask(ctx_, id);
    EXPECT_TRUE(t) << t.error().text();
    return t ? *t : record::Task{};
  }

  std::shared_ptr<forge::ScriptedForge> fake_ =
      std::make_shared<forge::ScriptedForge>();
};

}  // namespace kelvo::api::testing

#endif  // KELVO_API_PIPELINE_HTTP_TEST_FIXTURE_H_
