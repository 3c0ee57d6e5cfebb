/*
 * Exercises the runner's construction and its Run loop against a fake coordinator and a fake
 * Ollama server, with handlers plugged in through RunnerHooks that record which tasks reach them
 * and when. Each case builds a Harness whose pacer records the durations it is asked to sleep
 * instead of waiting. A run is therefore stepped by counting sleeps: cancel_after_sleeps or an
 * on_sleep hook ends it, or changes the fakes, at a chosen sleep. Assertions then read back what
 * the fakes kept: requests, heartbeats, task states, endpoint availability and log lines. The
 * cases cover construction, start-up, the claim loop's pacing, pausing while Ollama is down,
 * reclaiming claims, resending kept reports and a throwing handler.
 */
#include "runner/runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "base/host.h"
#include "base/text.h"
#include "fakes/fake_coordinator.h"
#include "fakes/fake_ollama.h"
#include "runner/harness_for_test.h"

namespace kelvo::runner {
namespace {

using testing::Count;
using ::testing::ElementsAre;
using testing::Harness;
using ::testing::HasSubstr;
using testing::LogCount;
using testing::NullTransport;

// Covers the three construction errors named in NewRunner's contract, then shows that a render
// target alone is enough to build a runner; such a runner has neither a provider nor a base
// endpoint.
TEST(NewRunnerTest, Failures) {
  Harness h;
  Config none = h.BaseConfig();
  // With no endpoints and no render target there is nothing for the runner to serve.
  none.endpoints.clear();
  auto r = NewRunner(none, h.Options());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(),
            "runner has no endpoints and no render target: nothing to do");

  Config bad = h.BaseConfig();
  // An unknown provider name fails provider creation, and the error quotes the name.
  bad.endpoints[0].provider = "mystery";
  r = NewRunner(bad, h.Options());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "create provider: unknown provider \"mystery\"");

  Config session = h.BaseConfig();
  // A session block without a transport fails the session check. Only the "runner config: " prefix
  // belongs to NewRunner; the rest is the check's own text.
  session.session = SessionConfig{};  // block without a transport
  r = NewRunner(session, h.Options());
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().text(), ::testing::StartsWith("runner config: "));

  Config render_only = h.BaseConfig();
  // Removing every endpoint but adding a render block must succeed, unlike the first case.
  render_only.endpoints.clear();
  render_only.render = RenderConfig{};
  r = NewRunner(render_only, h.Options());
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ((*r)->provider(), nullptr);
  EXPECT_FALSE((*r)->baseEndpoint().has_value());
}

// Intervals of zero or below fall back to a 3 s poll and a 30 s heartbeat, with one warning for
// each replaced value that names it. Positive values such as 7 and 11 pass through with no
// warning.
TEST(NewRunnerTest, NonPositiveIntervalsUseDefaults) {
  struct Case {
    int64_t poll, beat;
    base::Duration want_poll, want_beat;
    int warnings;
  };
  const Case cases[] = {
      {0, 0, std::chrono::seconds(3), std::chrono::seconds(30), 2},
      {-1, -5, std::chrono::seconds(3), std::chrono::seconds(30), 2},
      {7, 11, std::chrono::seconds(7), std::chrono::seconds(11), 0},
  };
  for (const auto& c : cases) {
    Harness h;
    Config cfg = h.BaseConfig();
    cfg.poll_interval_sec = c.poll;
    cfg.heartbeat_interval_sec = c.beat;
    auto r = NewRunner(cfg, h.Options());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ((*r)->pollInterval(), c.want_poll) << c.poll;
    EXPECT_EQ((*r)->heartbeatInterval(), c.want_beat) << c.beat;
    // Counts all replacement warnings at once: 2 when both values are replaced, 0 when neither is.
    // The two checks below pin the text of each, e.g. "heartbeatIntervalSec -5 is not positive;
    // using 30" in the second case.
    EXPECT_EQ(LogCount(h.logs, "is not positive"), c.warnings);
    if (c.warnings > 0) {
      EXPECT_EQ(LogCount(h.logs, base::Sprintf("runner config: pollIntervalSec "
                                               "%d is not positive; using 3",
                                               c.poll)),
                1);
      EXPECT_EQ(
          LogCount(h.logs, base::Sprintf("runner config: heartbeatIntervalSec "
                                         "%d is not positive; using 30",
                                         c.beat)),
          1);
    }
    // The configuration itself keeps the file's value.
    EXPECT_EQ((*r)->cfg().poll_interval_sec, c.poll);
  }
}

// effectiveCaps keeps the configured words in their order and drops repeats and empty strings.
// Traced through the cases: can-review survives with an executor and goes without one. An executor
// alone does not add can-execute (the "frontier" case). gpu-render is kept without a render block,
// and a render block appends it after the configured words.
TEST(RunnerTest, EffectiveCaps) {
  struct Case {
    std::vector<std::string> caps;
    bool executor, render;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{"can-review", "gpu-render", "can-review"},
       true,
       false,
       {"can-review", "gpu-render", "can-execute"}},
      {{"can-review", "gpu-render", "can-review"},
       false,
       false,
       {"gpu-render"}},
      {{"frontier"}, true, false, {"frontier"}},
      {{"odd-word", "", "can-test"},
       false,
       true,
       {"odd-word", "can-test", "gpu-render"}},
  };
  for (const auto& c : cases) {
    Harness h;
    Config cfg = h.BaseConfig();
    // Capabilities come from the case; the executor and render blocks are set only where the case
    // asks for them.
    cfg.capabilities = record::StrList(c.caps);
    if (c.executor) cfg.executor = ExecutorConfig{.repo_dir = "/r"};
    if (c.render) cfg.render = RenderConfig{};
    auto r = NewRunner(cfg, h.Options());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ((*r)->effectiveCaps(), c.want);
  }
}

// With an SD target and a session transport, the image hook's capabilities join the configured
// ones. The result lists image-gen before image-model:sdxl although the hook returns them the
// other way round.
TEST(RunnerTest, ImageAndSessionCaps) {
  Harness h;
  Config cfg = h.BaseConfig();
  cfg.sd = SDConfig{.endpoint = "http://127.0.0.1:1"};
  cfg.session = SessionConfig{.transport = std::make_shared<NullTransport>()};
  cfg.capabilities = {"can-session"};
  auto opts = h.Options();
  opts.hooks.image_model_caps = [](const base::Context& ctx, Runner&) {
    // The hook must be called with a context that carries a deadline.
    EXPECT_TRUE(ctx.Deadline().has_value());
    return std::vector<std::string>{"image-model:sdxl", "image-gen"};
  };
  auto r = NewRunner(cfg, opts);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ((*r)->effectiveCaps(),
            (std::vector<std::string>{"can-session", "image-gen",
                                      "image-model:sdxl"}));
}

// guaranteedTier is the lowest tier among the configured endpoints (60, 20 and 45 give 20), and 0
// for a runner with a render target only.
TEST(RunnerTest, GuaranteedTierAndLocality) {
  Harness h;
  Config cfg = h.BaseConfig();
  cfg.endpoints = {h.Endpoint("openai", 60), h.Endpoint("openai", 20),
                   h.Endpoint("openai", 45)};
  auto r = NewRunner(cfg, h.Options());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)->guaranteedTier(), 20);
  cfg.endpoints.clear();
  cfg.render = RenderConfig{};
  r = NewRunner(cfg, h.Options());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)->guaranteedTier(), 0);

  struct Case {
    const char* provider;
    double in, out;
    std::optional<bool> local;
    bool want;
  };
  // isLocalEndpoint cases. An explicit local flag decides either way, even for Ollama or a priced
  // endpoint. Without one, an Ollama provider in any letter case is local whatever its prices.
  // Another provider is local at prices 0 and 0 but not at 1 and 0.
  const Case cases[] = {
      {"OLLAMA", 5, 5, std::nullopt, true},
      {"openai", 0, 0, std::nullopt, true},
      {"openai", 1, 0, std::nullopt, false},
      {"ollama", 0, 0, false, false},
      {"anthropic", 3, 15, true, true},
  };
  for (const auto& c : cases) {
    EndpointConfig ep{.provider = c.provider,
                      .cost_in_per_mtok = c.in,
                      .cost_out_per_mtok = c.out,
                      .local = c.local};
    EXPECT_EQ((*r)->isLocalEndpoint(ep), c.want) << c.provider;
  }
}

// The host check accepts the machine's own name in a different letter case. A mismatched host
// makes Run refuse before any request, with an error naming both hosts and how to rebind.
TEST(RunnerTest, CheckHost) {
  auto name = base::Hostname();
  ASSERT_TRUE(name.has_value());
  Harness h;
  Config cfg = h.BaseConfig();
  // Upper-casing the real hostname still passes, so the comparison ignores case; hostLabel keeps
  // the configured spelling.
  cfg.host = base::ToUpper(*name);
  auto r = NewRunner(cfg, h.Options());
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE((*r)->checkHost().has_value());
  EXPECT_EQ((*r)->hostLabel(), cfg.host);

  cfg.host = "some-other-machine.invalid";
  r = NewRunner(cfg, h.Options());
  ASSERT_TRUE(r.has_value());
  auto st = (*r)->Run(base::Context());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(),
            base::Sprintf("runner is bound to host %q but is running on %q — "
                          "refusing to start (run `kelvo runner join` on %s, "
                          "or fix the config's host)",
                          cfg.host, *name, cfg.host));
  // Not even the worker registration was sent: the host check comes first in Run.
  EXPECT_TRUE(h.coord.Requests().empty());
}

// Start-up against a coordinator that refuses one route: registration is
// fatal, everything else is logged and survived.
TEST(RunTest, StartupFailures) {
  using FC = fakes::FakeCoordinator;
  // Each case makes one coordinator route fail on every call (count -1). Only a failed
  // registration ends Run with its own error; every other route's failure is logged and the run
  // goes on to a normal stop.
  struct Case {
    const char* route;
    bool fatal;
    const char* log;
  };
  const Case cases[] = {
      {FC::kRegister, true, ""},
      {FC::kMetadata, false, "set worker metadata: "},
      {FC::kEndpoints, false, "register endpoint openai/m0: "},
      {FC::kHeartbeat, false, "heartbeat (working): "},
      {FC::kTasks, false, "reclaim: "},
      {FC::kNext, false, "claim next: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    Harness h;
    h.coord.FailNext(c.route, {.status = 500, .body = "boom"}, -1);
    h.coord.AddTask({.brief = "b", .type = "plan"});
    // The run is ended at its first sleep, after the queued task has had its chance to be handled.
    h.cancel_after_sleeps = 1;
    std::vector<std::string> drafts;
    auto opts = h.Options();
    opts.hooks.draft = [&](const base::Context&, Runner&,
                           const record::Task& t) { drafts.push_back(t.id); };
    auto r = NewRunner(h.BaseConfig(), opts);
    ASSERT_TRUE(r.has_value());
    auto st = h.Run(**r);
    ASSERT_FALSE(st.has_value());
    if (c.fatal) {
      EXPECT_THAT(st.error().text(),
                  ::testing::StartsWith("register worker: "));
      // The registration is the only request: nothing else starts once it fails.
      EXPECT_EQ(h.coord.Requests().size(), 1u);
      EXPECT_TRUE(drafts.empty());
      continue;
    }
    // A survived failure leaves the run to end as any stop does, with the context's error.
    EXPECT_EQ(st.error().text(), "context canceled");
    EXPECT_GE(LogCount(h.logs, c.log), 1)
        << ::testing::PrintToString(h.logs.lines());
    // The claim route is the only one that keeps the task from running.
    if (std::string_view(c.route) != FC::kNext) {
      EXPECT_EQ(drafts.size(), 1u);
    }
  }
}

// A stop that comes while the worker registers (a SIGTERM at start-up)
// ends the run as any stop does: with the context's own error, which the
// program reads as a clean exit.
TEST(RunTest, StopDuringRegistrationIsAStop) {
  // The context is cancelled before Run starts, so the stop is seen before the registration
  // request is built. Run returns the context's own error (SameAs), not a wrapped one, and sends
  // no registration.
  Harness h;
  auto r = NewRunner(h.BaseConfig(), h.Options());
  ASSERT_TRUE(r.has_value());
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  auto st = (*r)->Run(ctx);
  ASSERT_FALSE(st.has_value());
  ASSERT_TRUE(ctx.Err().has_value());
  EXPECT_TRUE(st.error().SameAs(*ctx.Err())) << st.error().text();
  EXPECT_EQ(Count(h.coord, "POST", "/workers/register"), 0);
}

// With an empty host the name serves as host label in the worker's metadata. Endpoints are
// registered in configuration order: the first id becomes endpointID and costs are kept under each
// registered id. No request body may carry the configured API key.
TEST(RunTest, RegistersWorkerAndEndpoints) {
  Harness h;
  Config cfg = h.BaseConfig();
  cfg.host = "";
  cfg.name = "box-1";
  cfg.endpoints = {h.Endpoint("openai", 40), h.Endpoint("anthropic", 70)};
  cfg.endpoints[1].api_key = "secret-key";
  cfg.endpoints[1].cost_in_per_mtok = 3;
  h.cancel_after_sleeps = 1;
  auto r = NewRunner(cfg, h.Options());
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(h.Run(**r).has_value());
  auto w = h.coord.WorkerByName("box-1");
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->metadata.at("role"), "worker");
  EXPECT_EQ(w->metadata.at("host"), "box-1");
  EXPECT_FALSE(w->metadata.at("version").empty());
  auto eps = h.coord.Endpoints();
  ASSERT_EQ(eps.size(), 2u);
  EXPECT_EQ((*r)->endpointID(), eps[0].id);
  EXPECT_EQ((*r)->endpointIDs(),
            (std::vector<std::string>{eps[0].id, eps[1].id}));
  EXPECT_EQ((*r)->costs().at(eps[1].id).costInPerMtok, 3);
  for (const auto& req : h.coord.Requests()) {
    EXPECT_THAT(req.body, ::testing::Not(HasSubstr("secret-key")));
  }
}

// Two queued tasks are claimed back to back with no sleep between them (zero sleeps seen by both).
// Only the third, empty claim is followed by a sleep, of the 3 s default poll. Each task is
// bracketed by a "working" and an "idle" heartbeat, and busy is true only while a handler runs.
TEST(RunTest, TwoTasksBackToBackThenOnePoll) {
  Harness h;
  std::string a = h.coord.AddTask({.brief = "a", .type = "plan"});
  std::string b = h.coord.AddTask({.brief = "b", .type = "plan"});
  h.cancel_after_sleeps = 1;
  std::vector<std::pair<std::string, size_t>> seen;  // id, sleeps so far
  auto opts = h.Options();
  opts.hooks.draft = [&](const base::Context&, Runner& r,
                         const record::Task& t) {
    // busy is set before the handler is entered.
    EXPECT_TRUE(r.busy());
    seen.emplace_back(t.id, h.sleeps.size());
  };
  auto r = NewRunner(h.BaseConfig(), opts);
  ASSERT_TRUE(r.has_value());
  auto st = h.Run(**r);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled));
  EXPECT_THAT(seen,
              ElementsAre(std::pair{a, size_t{0}}, std::pair{b, size_t{0}}));
  EXPECT_THAT(h.sleeps, ElementsAre(std::chrono::seconds(3)));
  EXPECT_FALSE((*r)->busy());
  std::vector<std::string> beats;
  for (const auto& hb : h.coord.Heartbeats()) {
    beats.push_back(hb.status);
    EXPECT_EQ(hb.max_tier, 30);
  }
  EXPECT_THAT(beats, ElementsAre("working", "idle", "working", "idle"));
  // Three claims: the two tasks and the empty answer that leads to the sleep.
  EXPECT_EQ(Count(h.coord, "GET", "/next"), 3);
}

// Two 503 answers on /next each cost one poll sleep, as does the empty third answer, so three
// polls make three sleeps. Each failure is logged with the status and body; the third sleep ends
// the run.
TEST(RunTest, FailedClaimSleepsOnePoll) {
  Harness h;
  h.coord.FailNext(fakes::FakeCoordinator::kNext, {.status = 503, .body = "x"},
                   2);
  h.cancel_after_sleeps = 3;
  auto r = NewRunner(h.BaseConfig(), h.Options());
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(h.Run(**r).has_value());
  EXPECT_EQ(h.sleeps.size(), 3u);
  EXPECT_EQ(LogCount(h.logs, "claim next: next: 503: x"), 2)
      << ::testing::PrintToString(h.logs.lines());
  EXPECT_EQ(Count(h.coord, "GET", "/next"), 3);
}

// Ollama is down at start, so the first two turns only probe, report "paused" and sleep, and the
// endpoints are marked unavailable once. At the second sleep the server comes up and a task is
// queued. The third turn then marks the endpoints available, claims the task before any further
// sleep and finds the queue empty; the third sleep cancels.
TEST(RunTest, PauseAndResumeWithOllama) {
  Harness h;
  fakes::FakeOllama ollama({{.name = "m0"}, {.name = "m1"}});
  Config cfg = h.BaseConfig();
  cfg.endpoints = {h.Endpoint("ollama", 30), h.Endpoint("openai", 50)};
  cfg.endpoints[0].base_url = ollama.URL() + "/";
  // Down before construction, so the runner starts in the paused state.
  ollama.GoDown();
  std::string task;
  // Down for two polls; up (with a task queued) before the third turn.
  h.on_sleep = [&](size_t n) {
    if (n == 2) {
      ollama.ComeUp();
      task = h.coord.AddTask({.brief = "a", .type = "plan"});
    }
    if (n == 3) h.cancel();
  };
  std::vector<std::string> handled;
  auto opts = h.Options();
  // Registers m1 as a detected endpoint and adds "ghost" with an empty id. The availability calls
  // show the empty id is skipped and only the base and detected endpoints are marked.
  opts.hooks.register_detected_models = [&](const base::Context& ctx, Runner& r,
                                            std::string_view host) {
    EndpointConfig ep = h.Endpoint("ollama", 10);
    ep.model = "m1";
    ep.base_url = ollama.URL();
    auto id = r.client().RegisterEndpoint(ctx, ep, host, 0);
    ASSERT_TRUE(id.has_value());
    r.modelEndpointID()["m1"] = *id;
    r.modelEndpointID()["ghost"] = "";
  };
  opts.hooks.draft = [&](const base::Context&, Runner&, const record::Task& t) {
    // Two sleeps so far: the task is claimed in the resuming turn, not after another sleep.
    EXPECT_EQ(h.sleeps.size(), 2u);  // claimed in the resuming turn
    handled.push_back(t.id);
  };
  auto r = NewRunner(cfg, opts);
  ASSERT_TRUE(r.has_value());
  // Requests made while building the runner are dropped, so the counts below are Run's own.
  h.coord.ClearRequests();
  ASSERT_FALSE(h.Run(**r).has_value());

  EXPECT_THAT(handled, ElementsAre(task));
  EXPECT_EQ(LogCount(h.logs,
                     "local LLM backend unreachable — pausing claims, "
                     "marking endpoints unavailable"),
            1);
  EXPECT_EQ(LogCount(h.logs,
                     "local LLM backend recovered — resuming claims, "
                     "marking endpoints available"),
            1);
  // One pass each way, for the first configured and the detected endpoint
  // only.
  const std::string first = (*r)->endpointID();
  const std::string detected = (*r)->modelEndpointID()["m1"];
  std::vector<std::string> avail;
  for (const auto& req : h.coord.Requests()) {
    if (req.method == "POST" && base::HasSuffix(req.path, "/available")) {
      avail.push_back(req.path + " " + req.body);
    }
  }
  // Four availability calls: one false and one true for each of the two ids, and none for the
  // second configured endpoint.
  EXPECT_EQ(avail.size(), 4u);
  for (const auto& id : {first, detected}) {
    EXPECT_EQ(std::count_if(avail.begin(), avail.end(),
                            [&](const std::string& s) {
                              return base::HasPrefix(s, "/endpoints/" + id +
                                                            "/available") &&
                                     s.find("false") != std::string::npos;
                            }),
              1)
        << id;
  }
  std::vector<std::string> beats;
  for (const auto& hb : h.coord.Heartbeats()) beats.push_back(hb.status);
  EXPECT_THAT(beats, ElementsAre("paused", "paused", "working", "idle"));
  // No claim while paused: the only claims are the resuming turn's and the
  // empty one after it.
  EXPECT_EQ(Count(h.coord, "GET", "/next"), 2);
  // Endpoints are back.
  for (const auto& ep : h.coord.Endpoints()) EXPECT_TRUE(ep.available);
}

// localOllamaURLs keeps Ollama endpoints, with the provider matched in any letter case, that have
// a base URL, once per distinct URL. The health check therefore probes /api/tags once for two
// endpoints sharing a server. A runner with no Ollama endpoint counts as healthy without any
// probe.
TEST(RunTest, OllamaURLsProbedOnceOrNever) {
  Harness h;
  fakes::FakeOllama ollama;
  Config cfg = h.BaseConfig();
  cfg.endpoints = {h.Endpoint("ollama", 1), h.Endpoint("Ollama", 1),
                   h.Endpoint("ollama", 1), h.Endpoint("openai", 1)};
  cfg.endpoints[0].base_url = ollama.URL();
  cfg.endpoints[1].base_url = ollama.URL();
  cfg.endpoints[2].base_url = "";
  cfg.endpoints[3].base_url = "http://127.0.0.1:1";
  auto r = NewRunner(cfg, h.Options());
  ASSERT_TRUE(r.has_value());
  EXPECT_THAT((*r)->localOllamaURLs(), ElementsAre(ollama.URL()));
  ollama.ClearRequests();
  EXPECT_TRUE((*r)->inferenceBackendHealthy(base::Context()));
  EXPECT_EQ(ollama.RequestsTo("/api/tags").size(), 1u);

  Config plain = h.BaseConfig();
  auto p = NewRunner(plain, h.Options());
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE((*p)->localOllamaURLs().empty());
  EXPECT_TRUE((*p)->inferenceBackendHealthy(base::Context()));

  // A server that answers something other than 200 is not reachable.
  ollama.controls().Fail("/api/tags", 500);
  EXPECT_FALSE((*r)->endpointReachable(base::Context(), ollama.URL()));
}

// Uses the real sleep with an hour-long poll interval. Run can only return promptly if cancelling
// wakes the sleep, which the join then shows.
TEST(RunTest, CancelDuringSleepReturnsAtOnce) {
  Harness h;
  Config cfg = h.BaseConfig();
  cfg.poll_interval_sec = 3600;
  auto opts = h.Options();
  // A missing sleep function makes the runner fall back to the real pacer.
  opts.pacer.sleep = nullptr;  // the real sleep
  auto r = NewRunner(cfg, opts);
  ASSERT_TRUE(r.has_value());
  auto [ctx, cancel] = base::WithCancel(base::Context());
  base::Status st;
  std::thread run([&, c = ctx] { st = (*r)->Run(c); });
  // Waits until the first claim poll has gone out, so the cancel comes after start-up rather than
  // during it.
  ASSERT_TRUE(h.coord.WaitForRequests(4));  // register, metadata, endpoint...
  while (Count(h.coord, "GET", "/next") == 0) {
    ASSERT_TRUE(h.coord.WaitForRequests(h.coord.Requests().size() + 1));
  }
  cancel();
  run.join();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "context canceled");
}

// The ticker is fired by hand, once while the task runs and once while the loop sleeps, giving
// working, working, idle, idle. The tick source is made with the configured 17 s as both first
// delay and period, and its loop has stopped by the time Run returns.
TEST(RunTest, BackgroundHeartbeat) {
  Harness h;
  Config cfg = h.BaseConfig();
  cfg.heartbeat_interval_sec = 17;
  std::string task = h.coord.AddTask({.brief = "a", .type = "plan"});
  auto opts = h.Options();
  opts.hooks.draft = [&](const base::Context&, Runner&, const record::Task&) {
    ASSERT_TRUE(h.ticker.Fire());  // a beat while the task runs
  };
  h.on_sleep = [&](size_t) {
    ASSERT_TRUE(h.ticker.Fire());  // a beat while idle
    h.cancel();
  };
  auto r = NewRunner(cfg, opts);
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(h.Run(**r).has_value());
  EXPECT_EQ(h.ticker.first_delay(), std::chrono::seconds(17));
  EXPECT_EQ(h.ticker.period(), std::chrono::seconds(17));
  EXPECT_EQ(h.ticker.loops_stopped(), 1);  // joined before Run returned
  std::vector<std::string> beats;
  for (const auto& hb : h.coord.Heartbeats()) beats.push_back(hb.status);
  EXPECT_THAT(beats, ElementsAre("working", "working", "idle", "idle"));
}

// An earlier life of the worker holds an execute claim and a session claim. At start the execute
// task is resumed before any claim poll, and the queued execute task comes only after polling. The
// session task is never handed to its hook; it is failed for good with a reason that explains how
// to unblock its dependents.
TEST(ReclaimTest, ResumesExecuteAndFailsSessionTasks) {
  Harness h;
  Config cfg = h.BaseConfig();
  cfg.executor = ExecutorConfig{.repo_dir = "/r"};
  cfg.session = SessionConfig{.transport = std::make_shared<NullTransport>()};
  // The worker exists from an earlier life and holds two claims.
  auto wid = NewClient(h.coord.URL(), "")
                 .RegisterWorker(base::Context(), cfg.name, {});
  ASSERT_TRUE(wid.has_value());
  std::string exec = h.coord.AddTask({.brief = "e",
                                      .type = "execute",
                                      .status = "claimed",
                                      .assigned_worker = *wid});
  std::string sess = h.coord.AddTask({.brief = "s",
                                      .type = "plan",
                                      .required_caps = {"can-session"},
                                      .status = "claimed",
                                      .assigned_worker = *wid});
  std::string fresh = h.coord.AddTask({.brief = "q", .type = "execute"});
  h.cancel_after_sleeps = 1;
  std::vector<std::string> order;
  auto opts = h.Options();
  opts.hooks.execute = [&](const base::Context&, Runner&,
                           const record::Task& t) {
    order.push_back(
        t.id + (Count(h.coord, "GET", "/next") == 0 ? " before" : " after"));
  };
  bool delivered = false;
  opts.hooks.session = [&](const base::Context&, Runner&, const record::Task&) {
    delivered = true;
  };
  auto r = NewRunner(cfg, opts);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  ASSERT_FALSE(h.Run(**r).has_value());
  // "before" means no /next had been sent when the handler ran.
  EXPECT_THAT(order, ElementsAre(exec + " before", fresh + " after"));
  EXPECT_FALSE(delivered);
  auto s = h.coord.GetTask(sess);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->status, "failed");
  EXPECT_EQ(s->result_ref,
            base::Sprintf(
                "session task %s was still claimed after a runner restart; "
                "not re-delivered, because the runner cannot tell an "
                "undelivered brief from one the agent is halfway through. "
                "This failure is TERMINAL — the task will not return to the "
                "queue and its dependents are blocked. To unblock them, "
                "COMPLETE this task with a note that preserves this reason: "
                "`kelvo task done %s -note \"unblocking after session "
                "reclaim failure\"` — the default note overwrites this text. "
                "Re-creating it does not help: a new task gets a new id and "
                "the dependents still name this one",
                sess, sess));
  EXPECT_EQ(LogCount(h.logs,
                     "reclaim: 2 task(s) still claimed by this "
                     "worker after restart"),
            1);
  EXPECT_EQ(LogCount(h.logs, "reclaim: resuming task " + exec + " (execute)"),
            1);
  EXPECT_EQ(LogCount(h.logs, "reclaim: NOT re-delivering session task " + sess +
                                 " (plan) — re-running it would type"),
            1);
}

// A claim poll whose outcome is open (a gateway's 502, 503 or 504; a failed
// exchange is the real coordinator's test) may have claimed a task all the
// same: the next turn takes back what the coordinator holds for this
// worker. Any other answer claimed nothing.
TEST(ReclaimTest, AfterAClaimPollWithoutAnswer) {
  // A 502, 503 or 504 on the claim poll makes the next turn list /tasks again, which finds the
  // task added meanwhile and drafts it. A 500 or 401 does not, so the only listing is the one at
  // start and nothing is drafted.
  struct Case {
    int status;
    bool reclaims;
  };
  const Case cases[] = {
      {502, true}, {503, true}, {504, true}, {500, false}, {401, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    Harness h;
    h.coord.FailNext(fakes::FakeCoordinator::kNext,
                     {.status = c.status, .body = "x"});
    // Declared before the hook so the hook can read the worker id, which exists only once Run has
    // registered.
    std::unique_ptr<Runner> r;
    std::string lost;
    // The poll's claim was committed all the same.
    h.on_sleep = [&](size_t n) {
      // Only at the first sleep, which follows the failed poll.
      if (n != 1) return;
      lost = h.coord.AddTask({.brief = "l",
                              .type = "plan",
                              .status = "claimed",
                              .assigned_worker = r->workerID()});
    };
    h.cancel_after_sleeps = 2;
    std::vector<std::string> drafts;
    auto opts = h.Options();
    opts.hooks.draft = [&](const base::Context&, Runner&,
                           const record::Task& t) { drafts.push_back(t.id); };
    auto made = NewRunner(h.BaseConfig(), opts);
    ASSERT_TRUE(made.has_value());
    r = std::move(*made);
    ASSERT_FALSE(h.Run(*r).has_value());
    EXPECT_EQ(Count(h.coord, "GET", "/tasks"), c.reclaims ? 2 : 1);
    if (!c.reclaims) {
      EXPECT_TRUE(drafts.empty());
      continue;
    }
    EXPECT_THAT(drafts, ElementsAre(lost));
    EXPECT_EQ(LogCount(h.logs,
                       "reclaim: 1 task(s) claimed by this worker that it is "
                       "not working on"),
              1)
        << ::testing::PrintToString(h.logs.lines());
    EXPECT_EQ(LogCount(h.logs, "reclaim: resuming task " + lost + " (plan)"),
              1);
  }
}

// A session task claimed for this runner and not working on it is
// delivered only when no brief of it can have gone out: claimed by a poll
// whose answer was lost, after the claims of earlier lives were settled.
// Otherwise it is failed for good, as at start.
TEST(ReclaimTest, SessionTaskOfAClaimWithoutAnswer) {
  // Traces per case. "never received": the start listing succeeded and the poll's answer was lost,
  // so the task found at the next turn is delivered. "earlier life not yet listed": both listings
  // fail, so the first successful one cannot tell the claim from an earlier life's. "handled in
  // this run": the task is claimed and delivered, its completion is refused, and the next poll
  // loses its answer, so the listing finds it again and fails it.
  struct Case {
    const char* name;
    int list_failures;         // the reclaim at start and at the first turn
    bool handled_before;       // its completion was refused
    const char* failed_after;  // "" when it is delivered
  };
  const Case cases[] = {
      {"never received", 0, false, ""},
      {"earlier life not yet listed", 2, false, "a runner restart"},
      {"handled in this run", 0, true, "this runner had handled it"},
  };
  using FC = fakes::FakeCoordinator;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    Config cfg = h.BaseConfig();
    cfg.session = SessionConfig{.transport = std::make_shared<NullTransport>()};
    record::Task sess{
        .brief = "s", .type = "plan", .required_caps = {"can-session"}};
    std::string id;
    if (c.handled_before) {
      id = h.coord.AddTask(sess);
      // A 500 refuses the completion, which leaves the task claimed for the reclaim to find.
      h.coord.FailNext(FC::kComplete, {.status = 500, .body = "boom"});
    } else {
      // Otherwise the first claim poll gets a 503, and the task appears, claimed for this worker,
      // at the first sleep.
      h.coord.FailNext(FC::kNext, {.status = 503});
    }
    if (c.list_failures > 0) {
      // Two failures cover the listing at start and the one at the first turn.
      h.coord.FailNext(FC::kTasks, {.status = 503}, c.list_failures);
    }
    std::unique_ptr<Runner> r;
    h.on_sleep = [&](size_t n) {
      if (n == 1 && !c.handled_before) {
        sess.status = "claimed";
        sess.assigned_worker = r->workerID();
        id = h.coord.AddTask(sess);
      }
    };
    h.cancel_after_sleeps = 2;
    int delivered = 0;
    auto opts = h.Options();
    opts.hooks.session = [&](const base::Context& ctx, Runner& rr,
                             const record::Task& t) {
      EXPECT_EQ(t.id, id);
      ++delivered;
      (void)rr.completeTask(ctx, t.id, "delivered");
      // The poll after it claims without an answer.
      if (c.handled_before) h.coord.FailNext(FC::kNext, {.status = 503});
    };
    auto made = NewRunner(cfg, opts);
    ASSERT_TRUE(made.has_value()) << made.error().text();
    r = std::move(*made);
    ASSERT_FALSE(h.Run(*r).has_value());
    auto t = h.coord.GetTask(id);
    ASSERT_TRUE(t.has_value());
    // An empty failed_after marks the case where the task is delivered.
    if (*c.failed_after == '\0') {
      EXPECT_EQ(delivered, 1);
      EXPECT_EQ(t->status, "done");
      EXPECT_EQ(
          LogCount(h.logs,
                   "reclaim: delivering session task " + id +
                       " (plan): claimed for this worker and never received"),
          1)
          << ::testing::PrintToString(h.logs.lines());
      continue;
    }
    // Delivered once only when this run had handled it before; otherwise never.
    EXPECT_EQ(delivered, c.handled_before ? 1 : 0);
    EXPECT_EQ(t->status, "failed");
    EXPECT_THAT(t->result_ref, ::testing::StartsWith(base::Sprintf(
                                   "session task %s was still claimed after "
                                   "%s; not re-delivered, because the runner "
                                   "cannot tell",
                                   id, c.failed_after)));
    EXPECT_EQ(LogCount(h.logs, "reclaim: NOT re-delivering session task " + id),
              1);
  }
}

// The reclaim at start waits for a coordinator that is away while the
// claim loop goes on; a task claimed meanwhile whose report is kept is not
// taken back.
TEST(ReclaimTest, StartReclaimTriedAgainWhileClaiming) {
  Harness h;
  Config cfg = h.BaseConfig();
  auto wid = NewClient(h.coord.URL(), "")
                 .RegisterWorker(base::Context(), cfg.name, {});
  ASSERT_TRUE(wid.has_value());
  std::string earlier = h.coord.AddTask({.brief = "e",
                                         .type = "plan",
                                         .status = "claimed",
                                         .assigned_worker = *wid});
  std::string fresh = h.coord.AddTask({.brief = "f", .type = "plan"});
  using FC = fakes::FakeCoordinator;
  // At start and at the first turn.
  h.coord.FailNext(FC::kTasks, {.status = 503}, 2);
  // Every completion is kept.
  h.coord.FailNext(FC::kComplete, {.status = 503}, -1);
  h.cancel_after_sleeps = 1;
  std::vector<std::string> drafts;
  auto opts = h.Options();
  opts.hooks.draft = [&](const base::Context& ctx, Runner& r,
                         const record::Task& t) {
    drafts.push_back(t.id);
    EXPECT_TRUE(r.completeTask(ctx, t.id, "ok").has_value());
  };
  auto r = NewRunner(cfg, opts);
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(h.Run(**r).has_value());
  EXPECT_THAT(drafts, ElementsAre(fresh, earlier));
  // Three listings: at start, at the first turn, and at the turn after the fresh task, which
  // succeeds.
  EXPECT_EQ(Count(h.coord, "GET", "/tasks"), 3);
  EXPECT_EQ(LogCount(h.logs, "reclaim: list claimed tasks: "), 2);
  EXPECT_EQ(
      LogCount(h.logs,
               "reclaim: 1 task(s) still claimed by this worker after restart"),
      1)
      << ::testing::PrintToString(h.logs.lines());
  // Both completions are still in the outbox, since every completion is refused.
  EXPECT_EQ((*r)->pendingReports(), 2u);
}

// A report kept while the coordinator was away goes out as soon as another
// call finds the coordinator back, not after the rest of its back-off.
TEST(RunTest, KeptReportGoesOutOnceACallSucceeds) {
  Harness h;
  std::string id = h.coord.AddTask({.brief = "a", .type = "plan"});
  // Only the first completion fails; the second post is the sender's resend.
  h.coord.FailNext(fakes::FakeCoordinator::kComplete, {.status = 503});
  auto opts = h.Options();
  opts.hooks.draft = [&](const base::Context& ctx, Runner& r,
                         const record::Task& t) {
    EXPECT_TRUE(r.completeTask(ctx, t.id, "ok").has_value());
  };
  auto r = NewRunner(h.BaseConfig(), opts);
  ASSERT_TRUE(r.has_value());
  // The sender's back-off lasts until the run ends unless cut short: the
  // run ends once the sender has settled the report, or after minutes.
  h.on_sleep = [&](size_t) {
    // The sender runs on its own thread, so the sleep hook waits in real time for the outbox to
    // empty, with two minutes as a ceiling, before cancelling.
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while ((*r)->pendingReports() > 0 &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    h.cancel();
  };
  ASSERT_FALSE(h.Run(**r).has_value());
  EXPECT_EQ(h.coord.GetTask(id)->status, "done");
  // Two posts, the refused one and the resent one, and the log names the delivery as attempt 2.
  EXPECT_EQ(Count(h.coord, "POST", "/tasks/" + id + "/complete"), 2);
  EXPECT_EQ(LogCount(h.logs, "report completion for " + id +
                                 ": delivered on attempt 2"),
            1);
  EXPECT_EQ((*r)->pendingReports(), 0u);
}

// A handler that throws does not end the loop. The task is failed with "internal error: " followed
// by the exception's message, the next task still runs, and busy is cleared afterwards.
TEST(RunTest, ThrowingHandlerFailsTaskAndLoopGoesOn) {
  Harness h;
  std::string bad = h.coord.AddTask({.brief = "a", .type = "plan"});
  std::string good = h.coord.AddTask({.brief = "b", .type = "plan"});
  h.cancel_after_sleeps = 1;
  std::vector<std::string> done;
  auto opts = h.Options();
  opts.hooks.draft = [&](const base::Context&, Runner&, const record::Task& t) {
    if (t.id == bad) throw std::runtime_error("malformed reference");
    done.push_back(t.id);
  };
  auto r = NewRunner(h.BaseConfig(), opts);
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(h.Run(**r).has_value());
  EXPECT_THAT(done, ElementsAre(good));
  auto t = h.coord.GetTask(bad);
  EXPECT_EQ(t->status, "failed");
  EXPECT_EQ(t->result_ref, "internal error: malformed reference");
  EXPECT_FALSE((*r)->busy());
}

}  // namespace
}  // namespace kelvo::runner
