// An execute task and its review end to end: runner A makes the change
// with the real executor in its clone and pushes it; runner B, on another
// clone that never saw the branch, reviews it. One coordinator, one model
// server, real git.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "executor/git_test_util.h"
#include "fakes/fake_coordinator.h"
#include "fakes/fake_openai.h"
#include "runner/exreview.h"
#include "runner/harness_for_test.h"
#include "runner/runner.h"

namespace kelvo::runner {
namespace {

using ::testing::ElementsAre;
using testing::Harness;
using ::testing::HasSubstr;

// Runs the runner of `cfg` until its queue is empty.
void RunOnce(Harness& h, const Config& cfg) {
  h.cancel_after_sleeps = 1;
  auto r = NewRunner(cfg, h.Options());
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_FALSE(h.Run(**r).has_value());
}

Config MachineConfig(Harness& h, const std::string& coordinator,
                     const std::string& model_url, const std::string& name,
                     ExecutorConfig executor) {
  Config cfg = h.BaseConfig();
  cfg.coordinator = coordinator;
  cfg.name = name;
  cfg.endpoints = {EndpointConfig{
      .provider = "openai", .base_url = model_url, .model = "m0", .tier = 30}};
  cfg.auto_detect_models = false;
  cfg.executor = std::move(executor);
  return cfg;
}

// A model turn that calls one tool.
fakes::ScriptedTurn Tool(std::string name, std::string args, int64_t in) {
  return {.calls = {{.id = "c-" + name,
                     .name = std::move(name),
                     .arguments = std::move(args)}},
          .tokens_in = in,
          .tokens_out = 5};
}

TEST(ExecuteReviewE2ETest, ChangeThenApproval) {
  executor::Repos repos;  // origin.git and clone A (repos.work)
  const std::string clone_b = repos.root() + "/b";
  repos.In(repos.root(), "git clone -q origin.git b");

  fakes::FakeOpenAI model;
  model.Script({
      Tool("write_file", R"({"path":"hello.txt","content":"hello\n"})", 50),
      Tool("done", R"({"summary":"added hello.txt"})", 60),
      {.text = "approve", .tokens_in = 300, .tokens_out = 1},
  });

  Harness a;
  const std::string exec_id = a.coord.AddTask(
      {.id = "0123456789abcdef", .brief = "add hello.txt", .type = "execute"});
  RunOnce(a, MachineConfig(
                 a, a.coord.URL(), model.URL(), "runner-a",
                 {.repo_dir = repos.work, .build_test = "test -f hello.txt"}));
  auto exec = a.coord.GetTask(exec_id);
  ASSERT_EQ(exec->status, "done") << exec->result_ref;
  const std::string branch = "co/runner-a/01234567";
  EXPECT_EQ(machineLine(exec->result_ref),
            "branch=" + branch + " committed=true passed=true");
  EXPECT_EQ(repos.In(repos.origin, "git show " + branch + ":hello.txt"),
            "hello");

  // The pipeline's review task: the execute stage's result, then its
  // subject.
  const std::string review_id = a.coord.AddTask(
      {.brief = "add hello.txt",
       .type = "review",
       .context_refs = {exec->result_ref, "subject=" + exec_id}});
  {
    Harness b;
    RunOnce(b, MachineConfig(b, a.coord.URL(), model.URL(), "runner-b",
                             {.repo_dir = clone_b}));
  }
  auto review = a.coord.GetTask(review_id);
  EXPECT_EQ(review->status, "done");
  EXPECT_EQ(review->result_ref, "approve");

  auto reqs = model.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  auto j = base::ParseJson(reqs[2].body);
  ASSERT_TRUE(j.has_value());
  const std::string prompt = (*j)["messages"][0]["content"];
  EXPECT_THAT(prompt, HasSubstr("diff --git a/hello.txt b/hello.txt"));
  EXPECT_THAT(prompt, HasSubstr("\n+hello\n"));

  // Reports, diagnostics and bookings in order: the execute task's entry
  // before its completion, the review's after.
  std::vector<std::string> order;
  for (const auto& req : a.coord.Requests()) {
    if (req.method != "POST") continue;
    if (req.path == "/ledger" || req.path == "/diag" ||
        base::HasSuffix(req.path, "/complete") ||
        base::HasSuffix(req.path, "/fail")) {
      order.push_back(req.path);
    }
  }
  EXPECT_THAT(order, ElementsAre("/diag", "/tasks/" + exec_id + "/complete",
                                 "/ledger", "/tasks/" + review_id + "/complete",
                                 "/diag", "/ledger"));
  auto diag = a.coord.Diag();
  ASSERT_EQ(diag.size(), 2u);
  EXPECT_EQ(diag[0].event, "execute_ok");
  EXPECT_EQ(diag[0].worker, "runner-a");
  EXPECT_EQ(diag[0].tokens_in, 110);
  EXPECT_EQ(diag[1].event, "review_ok");
  EXPECT_EQ(diag[1].worker, "runner-b");
  auto ledger = a.coord.Ledger();
  ASSERT_EQ(ledger.size(), 2u);
  EXPECT_EQ(ledger[0].stage, "execute");
  EXPECT_EQ(ledger[0].tokens_in, 110);
  EXPECT_EQ(ledger[0].tokens_out, 10);
  EXPECT_EQ(ledger[1].stage, "review");
  EXPECT_EQ(ledger[1].tokens_in, 300);
}

// A model that answers without calling a tool changes nothing: the task
// fails and the spent tokens are booked.
TEST(ExecuteReviewE2ETest, ModelWithoutToolCalls) {
  executor::Repos repos;
  fakes::FakeOpenAI model;
  model.Script(
      {{.text = "I would add the file.", .tokens_in = 40, .tokens_out = 6}});
  Harness a;
  const std::string id = a.coord.AddTask(
      {.id = "fedcba9876543210", .brief = "add hello.txt", .type = "execute"});
  RunOnce(a, MachineConfig(a, a.coord.URL(), model.URL(), "runner-a",
                           {.repo_dir = repos.work}));
  auto t = a.coord.GetTask(id);
  EXPECT_EQ(t->status, "failed");
  EXPECT_THAT(t->result_ref,
              ::testing::StartsWith("execute: no change produced (branch="
                                    "co/runner-a/fedcba98 committed=false "
                                    "passed=false)"));
  auto ledger = a.coord.Ledger();
  ASSERT_EQ(ledger.size(), 1u);
  EXPECT_EQ(ledger[0].tokens_in, 40);
  EXPECT_EQ(ledger[0].tokens_out, 6);
  EXPECT_EQ(a.coord.Diag()[0].detail, "no change produced");
}

}  // namespace
}  // namespace kelvo::runner
