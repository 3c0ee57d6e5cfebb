/*
 * Table tests for the runner's routing: routeOf and routesToSession for each task type and
 * capability, and handle's guards and dispatch with every hook replaced by a recorder. It also
 * covers the catch-all for a hook that throws and failure reporting when the coordinator cannot be
 * reached. Each case builds a fresh Harness and runner through WithTargets, so no state crosses
 * cases. The harness's fake coordinator stores tasks, so a failure report can be read back as
 * status and result_ref.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/fake_coordinator.h"
#include "runner/harness_for_test.h"
#include "runner/runner.h"

namespace kelvo::runner {
namespace {

using ::testing::ElementsAre;
using testing::Harness;
using testing::LogCount;
using testing::NullTransport;

// All targets default to absent and the LLM endpoint to present, so a case only names what
// differs.
struct Targets {
  bool executor = false, render = false, sd = false, session = false,
       endpoint = true;
};

Config WithTargets(Harness& h, Targets t) {
  Config cfg = h.BaseConfig();
  if (t.executor) cfg.executor = ExecutorConfig{.repo_dir = "/r"};
  if (t.render) cfg.render = RenderConfig{};
  if (t.sd) cfg.sd = SDConfig{.endpoint = "http://127.0.0.1:9"};
  if (t.session) {
    cfg.session = SessionConfig{.transport = std::make_shared<NullTransport>()};
  }
  // Clearing the endpoints leaves the runner with no provider, which hits the no-LLM-endpoint
  // guard.
  if (!t.endpoint) cfg.endpoints.clear();
  return cfg;
}

// The task gets no id; tests that go through the fake coordinator get one from AddTask.
record::Task T(std::string type, std::vector<std::string> caps = {}) {
  record::Task t;
  t.brief = "b";
  t.type = std::move(type);
  t.required_caps = record::StrList(std::move(caps));
  return t;
}

TEST(RouteTest, RouteOf) {
  const Targets all{true, true, true, true};
  struct Case {
    Targets targets;
    record::Task task;
    route want;
  };
  // Capitalised types never match and fall to draft, and a task goes to draft when the runner
  // lacks its target. For example, review on an sd-only runner is a draft, while render with
  // can-execute on an executor-only runner routes to execute.
  const Case cases[] = {
      {all, T("render"), kRouteRender},
      {all, T("execute", {"gpu-render"}), kRouteRender},
      {all, T("plan", {"is-headed"}), kRouteRender},
      {{.executor = true}, T("render", {"can-execute"}), kRouteExecute},
      {{.executor = true}, T("Execute"), kRouteDraft},
      {all, T("review"), kRouteReview},
      {{.executor = true}, T("Review"), kRouteDraft},
      {all, T("image"), kRouteImage},
      {{.sd = true}, T("plan", {"image-gen"}), kRouteImage},
      {{.sd = true}, T("review"), kRouteDraft},
      {all, T("session"), kRouteSession},
      {{.session = true}, T("plan", {"can-session"}), kRouteSession},
      {{.session = true}, T("Session"), kRouteDraft},
      {all, T("plan"), kRouteDraft},
      {{}, T("execute"), kRouteDraft},
  };
  for (const auto& c : cases) {
    Harness h;
    auto r = NewRunner(WithTargets(h, c.targets), h.Options());
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ((*r)->routeOf(c.task), c.want)
        << c.task.type << " " << ::testing::PrintToString(c.task.required_caps);
    // routesToSession must agree with routeOf in every case, since reclaim relies on it.
    EXPECT_EQ((*r)->routesToSession(c.task), c.want == kRouteSession);
  }
}

// What handle does with a task: which hook ran, or the reason it failed.
TEST(RouteTest, HandleGuardsAndDispatch) {
  // Exactly one of ran and reason is non-empty in each row.
  struct Case {
    const char* name;
    Targets targets;
    record::Task task;
    const char* ran;     // hook that ran, or ""
    const char* reason;  // failure reason, or ""
  };
  const Case cases[] = {
      {"capital Execute is a draft",
       {.executor = true},
       T("Execute"),
       "draft",
       ""},
      {"render without render target",
       {.executor = true},
       T("render"),
       "",
       "render task requires a render target; this runner has none"},
      {"can-execute beats image",
       {},
       T("image", {"can-execute"}),
       "",
       "task requires an executor repo; this runner has none"},
      {"review without executor",
       {},
       T("review"),
       "",
       "task requires an executor repo; this runner has none"},
      {"image without target",
       {},
       T("plan", {"image-gen"}),
       "",
       "image task requires a Stable Diffusion target; this runner has none"},
      {"session without block",
       {},
       T("session"),
       "",
       "session task requires a session config; this runner has none"},
      {"plan on render-only runner",
       {.render = true, .endpoint = false},
       T("plan"),
       "",
       "no LLM endpoint configured on this runner"},
      {"brief is a draft", {}, T("brief"), "draft", ""},
      {"execute", {.executor = true}, T("execute"), "execute", ""},
      {"review", {.executor = true}, T("review"), "review", ""},
      {"render", {.render = true}, T("render"), "render", ""},
      {"image", {.sd = true}, T("image"), "image", ""},
      {"session", {.session = true}, T("session"), "session", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    std::vector<std::string> ran;
    auto opts = h.Options();
    // Each recorder appends its name, so the vector shows both which hooks ran and in what order.
    auto hook = [&ran](const char* name) {
      return [&ran, name](const base::Context&, Runner&, const record::Task&) {
        ran.push_back(name);
      };
    };
    opts.hooks.draft = hook("draft");
    opts.hooks.execute = hook("execute");
    opts.hooks.review = hook("review");
    opts.hooks.render = hook("render");
    opts.hooks.image = hook("image");
    opts.hooks.session = hook("session");
    // Arbitrate records itself too, proving that it runs before dispatch and before any guard
    // failure.
    opts.hooks.arbitrate = [&](const base::Context&, Runner&,
                               const record::Task&) {
      ran.push_back("arbitrate");
    };
    auto r = NewRunner(WithTargets(h, c.targets), opts);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    // Adding the task to the fake coordinator lets the failure report land and be read back.
    std::string id = h.coord.AddTask(c.task);
    auto task = h.coord.GetTask(id);
    (*r)->handle(base::Context(), *task);
    auto got = h.coord.GetTask(id);
    // A hook that ran reports nothing itself, so the task stays queued. A guard failure instead
    // marks it failed with the reason as result_ref and logs it exactly once.
    if (*c.ran != '\0') {
      EXPECT_THAT(ran, ElementsAre("arbitrate", c.ran));
      EXPECT_EQ(got->status, "queued");
    } else {
      EXPECT_THAT(ran, ElementsAre("arbitrate"));
      EXPECT_EQ(got->status, "failed");
      EXPECT_EQ(got->result_ref, c.reason);
      EXPECT_EQ(LogCount(h.logs, "task " + id + " failed: " + c.reason), 1);
    }
  }
}

// Throwing an int rather than a std::exception exercises the catch (...) branch and its fixed
// message.
TEST(RouteTest, ThrowingHookFailsTask) {
  Harness h;
  auto opts = h.Options();
  opts.hooks.arbitrate = [](const base::Context&, Runner&,
                            const record::Task&) { throw 42; };
  auto r = NewRunner(WithTargets(h, {.executor = true}), opts);
  ASSERT_TRUE(r.has_value());
  std::string id = h.coord.AddTask(T("execute"));
  (*r)->handle(base::Context(), *h.coord.GetTask(id));
  EXPECT_EQ(h.coord.GetTask(id)->result_ref,
            "internal error: unknown exception");
}

// The task is never added anywhere and the coordinator address cannot be reached. The base config
// has no session block, so the session guard fails the task and the report cannot be delivered.
TEST(RouteTest, ReportFailUnreachableCoordinatorLogsTwice) {
  Harness h;
  Config cfg = h.BaseConfig();
  cfg.coordinator = "http://127.0.0.1:1";
  auto r = NewRunner(cfg, h.Options());
  ASSERT_TRUE(r.has_value());
  record::Task t = T("session");
  t.id = "abc";
  (*r)->handle(base::Context(), t);
  EXPECT_EQ(LogCount(h.logs,
                     "task abc failed: session task requires a "
                     "session config; this runner has none"),
            1);
  EXPECT_EQ(LogCount(h.logs, "report failure for abc: "), 1);
  // Refused, so never received: kept for the sender of a running runner.
  EXPECT_EQ(LogCount(h.logs,
                     "(kept; sent again until the coordinator "
                     "answers)"),
            1);
  // The refused report stays in the outbox as the one pending report.
  EXPECT_EQ((*r)->pendingReports(), 1u);
}

}  // namespace
}  // namespace kelvo::runner
