// Model detection, selection, providers per model and endpoint fallback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "fakes/fake_coordinator.h"
#include "fakes/fake_ollama.h"
#include "fakes/fake_openai.h"
#include "llm/llm.h"
#include "net/client_errors.h"
#include "net/testkit.h"
#include "runner/fallback.h"
#include "runner/harness_for_test.h"
#include "runner/runner.h"

namespace kelvo::runner {
namespace {

using testing::Harness;
using testing::LogCount;
using FC = fakes::FakeCoordinator;

// Builds a task carrying only what selectModel reads: its type and context refs.
record::Task Refs(std::string type, std::vector<std::string> refs) {
  record::Task t;
  t.type = std::move(type);
  t.context_refs = record::StrList(std::move(refs));
  return t;
}

// Every case uses "base" as the default model. Detected sets are empty unless a case lists one.
TEST(SelectModelTest, Table) {
  struct Case {
    const char* name;
    record::Task task;
    std::map<std::string, std::string> by_type;
    std::set<std::string> detected;
    std::string want;
  };
  // "review" maps to an empty value. A review task therefore stops at its own entry and gets
  // "base", while other types reach "d:1".
  const std::map<std::string, std::string> review_empty = {{"review", ""},
                                                           {"default", "d:1"}};
  // As traces: {"model=a", "model="} leaves an empty choice, so "plan" maps to "p:1". A "model=c"
  // that is not in {"a","b"} gives "base". "Model=b" fails the case-sensitive prefix.
  const Case cases[] = {
      {"last model= wins, trimmed",
       Refs("plan", {"model=a", "x.go", "model=  b:7b \t"}),
       {},
       {},
       "b:7b"},
      {"empty model= falls back to modelByType",
       Refs("plan", {"model=a", "model="}),
       {{"plan", "p:1"}},
       {},
       "p:1"},
      {"empty model= and nothing else: default",
       Refs("plan", {"model=a", "model=  "}),
       {},
       {},
       "base"},
      {"type entry",
       Refs("plan", {}),
       {{"plan", "p:1"}, {"default", "d:1"}},
       {},
       "p:1"},
      {"empty type entry stops the lookup",
       Refs("review", {}),
       review_empty,
       {},
       "base"},
      {"default entry", Refs("execute", {}), review_empty, {}, "d:1"},
      {"empty-key entry", Refs("execute", {}), {{"", "e:1"}}, {}, "e:1"},
      {"default before empty key",
       Refs("execute", {}),
       {{"", "e:1"}, {"default", "d:1"}},
       {},
       "d:1"},
      {"detected: a third model gets the default",
       Refs("plan", {"model=c"}),
       {},
       {"a", "b"},
       "base"},
      {"detected: a detected model",
       Refs("plan", {"model=b"}),
       {},
       {"a", "b"},
       "b"},
      {"detected: modelByType must be detected too",
       Refs("plan", {}),
       {{"plan", "c"}},
       {"a", "b"},
       "base"},
      {"case matters", Refs("plan", {"Model=b"}), {}, {}, "base"},
  };
  for (const auto& c : cases) {
    // A fresh Config per case, so no case's model_by_type leaks into the next.
    Config cfg;
    cfg.model_by_type = c.by_type;
    EXPECT_EQ(Runner::selectModel(c.task, "base", c.detected, cfg), c.want)
        << c.name;
  }
}

// Network failures, deadlines, refused, reset, timed-out or unresolved connections, and numeric
// 5xx statuses count as transport errors. A 4xx, the malformed "5xx" and "50", cancellation and
// decode errors do not.
TEST(IsTransportErrorTest, Table) {
  struct Case {
    base::Error err;
    bool want;
  };
  const Case cases[] = {
      {base::Errorf("runtools: %w", llm::ErrServerUnavailable), true},
      {net::NetworkFailure("POST", "http://h/x", base::Error("boom"), false),
       true},
      {base::Errorf("x: %w", base::ErrDeadlineExceeded), true},
      {base::Error("dial tcp: connect: connection refused"), true},
      {base::Error("read: i/o timeout"), true},
      {base::Error("lookup nohost: no such host"), true},
      {base::Error("read: connection reset by peer"), true},
      {base::Error("ollama: status 503: busy"), true},
      {base::Error("openai: status 500"), true},
      {base::Error("ollama: status 400: bad request"), false},
      {base::Error("status 5xx"), false},
      {base::Error("status 50"), false},
      {base::Errorf("x: %w", base::ErrCanceled), false},
      {base::Error("openai: decode response: unexpected end"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isTransportError(c.err), c.want) << c.err.text();
  }
}

TEST(DetectModelsTest, ListingErrors) {
  Harness h;
  auto r = NewRunner(h.BaseConfig(), h.Options());
  ASSERT_TRUE(r.has_value());
  net::testkit::FakeServer server;
  // The three replies are served to the three calls in order: a listing with one empty name, a
  // 500, and "models" as an object rather than a list.
  server.OnSequence(
      "GET /api/tags",
      {{.body = R"({"models":[{"name":"a"},{"name":""},{"name":"b"}]})"},
       {.status = 500, .body = "{}"},
       {.body = R"({"models":{}})"}});
  // The trailing "///" is trimmed by the constructor, so the request path is exactly /api/tags.
  auto ok = (*r)->detectOllamaModels(base::Context(), server.URL() + "///");
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  // The empty name in the middle is dropped and the server's order is kept.
  EXPECT_EQ(*ok, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(server.Requests()[0].path, "/api/tags");
  auto status = (*r)->detectOllamaModels(base::Context(), server.URL());
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().text(), "ollama /api/tags: status 500");
  auto decode = (*r)->detectOllamaModels(base::Context(), server.URL());
  ASSERT_FALSE(decode.has_value());
  EXPECT_THAT(decode.error().text(),
              ::testing::StartsWith("decode /api/tags: "));
}

// Endpoint 2 is an OpenAI one and is never listed. "OLLAMA" is listed despite its case. The held
// server makes its detection hit the 300 ms deadline.
TEST(DetectModelsTest, RegistersEachDetectedModel) {
  Harness h;
  fakes::FakeOllama one({{.name = "a:7b"}, {.name = "shared"}});
  fakes::FakeOllama two({{.name = "shared"}, {.name = "c:1b"}});
  fakes::FakeOllama hung({{.name = "never"}});
  hung.controls().Hold("/api/tags");
  Config cfg = h.BaseConfig();
  cfg.endpoints = {
      EndpointConfig{.provider = "ollama",
                     .base_url = one.URL(),
                     .model = "a:7b",
                     .tier = 10},
      EndpointConfig{.provider = "openai",
                     .base_url = "http://127.0.0.1:9",
                     .model = "gpt",
                     .tier = 60,
                     .cost_in_per_mtok = 3},
      EndpointConfig{.provider = "OLLAMA",
                     .base_url = two.URL(),
                     .model = "x",
                     .tier = 20,
                     .cost_in_per_mtok = 1,
                     .cost_out_per_mtok = 2},
      EndpointConfig{.provider = "ollama",
                     .base_url = hung.URL(),
                     .model = "y",
                     .tier = 5},
  };
  auto opts = h.Options();
  opts.detect_timeout = std::chrono::milliseconds(300);
  auto r = NewRunner(cfg, opts);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  (*r)->registerDetectedModels(base::Context(), "box");
  // Released only after registration returns, showing that registration did not wait on the held
  // listing.
  hung.controls().Release("/api/tags");

  EXPECT_EQ((*r)->availModels(),
            (std::set<std::string>{"a:7b", "shared", "c:1b"}));
  const auto& ids = (*r)->modelEndpointID();
  // Three names map to ids, although four registrations reached the coordinator.
  ASSERT_EQ(ids.size(), 3u);
  std::map<std::string, record::Endpoint> by_id;
  for (const auto& e : h.coord.Endpoints()) by_id[e.id] = e;
  ASSERT_EQ(by_id.size(), 4u);  // "shared" twice, once per server
  // The last registration of a model on two servers wins.
  EXPECT_EQ(by_id[ids.at("shared")].address, two.URL());
  EXPECT_EQ(by_id[ids.at("c:1b")].machine, "box");
  EXPECT_EQ(by_id[ids.at("c:1b")].capability_tier, 20);
  // Registered with their context size (a cpu runner's, no probe).
  EXPECT_EQ(by_id[ids.at("c:1b")].context, 65536);
  // Each carries the prices and locality of its configured endpoint.
  const auto& costs = (*r)->costs();
  // The price 2 and local flag come from the third configured endpoint, the one that listed
  // "c:1b".
  EXPECT_EQ(costs.at(ids.at("c:1b")).costOutPerMtok, 2);
  EXPECT_TRUE(costs.at(ids.at("c:1b")).local);

  EXPECT_EQ(LogCount(h.logs,
                     "detected 2 model(s) on " + one.URL() + ": a:7b, shared"),
            1);
  EXPECT_EQ(LogCount(h.logs,
                     "detected 2 model(s) on " + two.URL() + ": shared, c:1b"),
            1);
  EXPECT_EQ(LogCount(h.logs, "detect models @ " + hung.URL() + ": "), 1);
  // The held server is logged once, with the deadline error as its reason.
  EXPECT_EQ(LogCount(h.logs, "context deadline exceeded"), 1);
}

TEST(DetectModelsTest, RefusedRegistrationStillCountsTheModel) {
  Harness h;
  fakes::FakeOllama ollama({{.name = "a"}, {.name = "b"}});
  Config cfg = h.BaseConfig();
  cfg.endpoints = {EndpointConfig{
      .provider = "ollama", .base_url = ollama.URL(), .model = "a"}};
  auto r = NewRunner(cfg, h.Options());
  ASSERT_TRUE(r.has_value());
  // Fails one registration, the first, which is "a". "b" is still registered.
  h.coord.FailNext(FC::kEndpoints, {.status = 500, .body = "db down\n"}, 1);
  (*r)->registerDetectedModels(base::Context(), "box");
  EXPECT_EQ((*r)->availModels(), (std::set<std::string>{"a", "b"}));
  EXPECT_EQ((*r)->modelEndpointID().count("a"), 0u);
  EXPECT_EQ((*r)->modelEndpointID().count("b"), 1u);
  EXPECT_EQ(LogCount(h.logs, "register model endpoint a: "), 1);
  // The unregistered "a" falls back to the runner's own endpoint id.
  EXPECT_EQ((*r)->endpointForModel("a"), (*r)->endpointID());
  EXPECT_EQ((*r)->endpointForModel("b"), (*r)->modelEndpointID()["b"]);
}

TEST(ProviderForModelTest, CacheAndWrapping) {
  Harness h;
  fakes::FakeOllama ollama({{.name = "base"}, {.name = "other"}});
  Config cfg = h.BaseConfig();
  cfg.endpoints = {EndpointConfig{
      .provider = "ollama", .base_url = ollama.URL(), .model = "base"}};
  auto r = NewRunner(cfg, h.Options());
  ASSERT_TRUE(r.has_value());
  // One endpoint: no wrapper; the base model is the base provider.
  auto p = (*r)->providerForModel("base");
  ASSERT_TRUE(p.has_value());
  // With one endpoint there is no wrapper, so the same pointer comes back.
  EXPECT_EQ(*p, (*r)->provider());
  EXPECT_EQ((*r)->providerForModel("").value(), (*r)->provider());
  auto o1 = (*r)->providerForModel("other");
  auto o2 = (*r)->providerForModel("other");
  ASSERT_TRUE(o1.has_value() && o2.has_value());
  EXPECT_EQ(*o1, *o2);
  // Only "other" is cached; the base model never enters provCache.
  EXPECT_EQ((*r)->provCache.size(), 1u);
  // Asked of the base endpoint's server under its own name.
  ASSERT_TRUE((*o1)->Complete(base::Context(), "hi").has_value());
  auto gen = ollama.RequestsTo("/api/generate");
  ASSERT_EQ(gen.size(), 1u);
  // The request names "other" in its body.
  EXPECT_THAT(gen[0].body, ::testing::HasSubstr(R"("model":"other")"));

  // Two endpoints: wrapped, tool calls kept; the cache holds the bare one.
  Harness h2;
  Config two = cfg;
  two.coordinator = h2.coord.URL();
  // A second endpoint is enough for providerForModel to wrap.
  two.endpoints.push_back(EndpointConfig{
      .provider = "openai", .base_url = "http://127.0.0.1:9", .model = "g"});
  auto r2 = NewRunner(two, h2.Options());
  ASSERT_TRUE(r2.has_value());
  auto w = (*r2)->providerForModel("other");
  ASSERT_TRUE(w.has_value());
  // Ollama's provider calls tools, so the wrapper must be the tool-calling type.
  auto* tools = dynamic_cast<fallbackToolProvider*>(w->get());
  ASSERT_NE(tools, nullptr);
  EXPECT_EQ(tools->inner().model(), "other");
  // The cache keeps the bare provider, and the wrapper holds that same one.
  EXPECT_EQ(tools->inner().primary(), (*r2)->provCache.at("other"));
  auto wb = (*r2)->providerForModel("base");
  ASSERT_TRUE(wb.has_value());
  auto* tb = dynamic_cast<fallbackToolProvider*>(wb->get());
  ASSERT_NE(tb, nullptr);
  // The base model is wrapped with an empty model name around the runner's shared provider.
  EXPECT_EQ(tb->inner().model(), "");
  EXPECT_EQ(tb->inner().primary(), (*r2)->provider());

  // No base endpoint: no provider.
  Harness h3;
  Config render_only = h3.BaseConfig();
  render_only.endpoints.clear();
  // With no endpoints, the render config is what this runner is built with.
  render_only.render = RenderConfig{};
  auto r3 = NewRunner(render_only, h3.Options());
  ASSERT_TRUE(r3.has_value());
  auto none = (*r3)->providerForModel("x");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(), "no LLM endpoint configured");
  // Without a base endpoint, no model is chosen at all.
  EXPECT_EQ((*r3)->selectModelFor(record::Task{}), "");
}

// Two endpoints: a local Ollama server first, a paid OpenAI-compatible one
// second; the runner built but not run.
struct FallbackBench : testing::ModelBench {
  // Stays null if NewRunner fails; each test checks this before use.
  std::unique_ptr<Runner> runner;

  explicit FallbackBench(bool two_endpoints = true)
      : ModelBench(two_endpoints) {
    auto r = NewRunner(cfg, h.Options());
    EXPECT_TRUE(r.has_value()) << r.error().text();
    if (r) runner = std::move(*r);
  }
};

TEST(FallbackTest, WalksOnlyOnTransportFailures) {
  FallbackBench b;
  ASSERT_NE(b.runner, nullptr);
  // One scripted answer: 7 tokens in, 3 out.
  b.paid.Script({{.text = "from paid", .tokens_in = 7, .tokens_out = 3}});
  auto log = std::make_shared<AnswerLog>();
  auto p = b.runner->providerForModel("", log);
  ASSERT_TRUE(p.has_value());

  // A server error moves on to the second endpoint, with its own model.
  b.ollama.controls().Fail("/api/generate", 503, R"({"error":"busy"})", 1);
  // A single 503 on the primary: the walk reaches the paid endpoint.
  auto got = (*p)->Complete(base::Context(), "hi");
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->text, "from paid");
  ASSERT_EQ(b.paid.Requests().size(), 1u);
  // The fallback asks under its own configured model, not the primary's.
  EXPECT_THAT(b.paid.Requests()[0].body, ::testing::HasSubstr("gpt-paid"));
  // One share for endpoint 1, carrying the scripted 7 and 3 tokens.
  EXPECT_EQ(log->Shares(), (std::vector<AnswerLog::Share>{{1, 7, 3, 1}}));

  // A client error is returned at once.
  b.ollama.controls().Fail("/api/generate", 400, R"({"error":"bad"})", 1);
  auto refused = (*p)->Complete(base::Context(), "hi");
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().text(),
              ::testing::StartsWith("ollama: status 400"));
  // The paid request count stays at 1: a 400 does not walk.
  EXPECT_EQ(b.paid.Requests().size(), 1u);

  // The primary answering is noted as endpoint 0.
  auto local = (*p)->Complete(base::Context(), "hi");
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(log->Shares().front().endpoint, 0u);

  // Tool turns walk the same way.
  b.ollama.controls().Fail("/api/chat", 502, R"({"error":"gateway"})", 1);
  auto* tools = llm::AsToolCaller(p->get());
  ASSERT_NE(tools, nullptr);
  // A 502 on /api/chat takes the same walk as the generate path.
  auto turn = tools->RunTools(
      base::Context(), {llm::Message{.role = "user", .content = "x"}}, {});
  ASSERT_TRUE(turn.has_value()) << turn.error().text();
  EXPECT_EQ(turn->message.content, "from paid");
  EXPECT_EQ(b.paid.Requests().size(), 2u);
}

TEST(FallbackTest, AllFailingJoinsEveryReason) {
  FallbackBench b;
  ASSERT_NE(b.runner, nullptr);
  b.ollama.controls().Fail("/api/generate", 500, R"({"error":"oom"})");
  b.paid.controls().Fail(fakes::FakeOpenAI::kPath, 503, "overloaded");
  // The texts each endpoint gives on its own.
  auto e0 = b.runner->buildProvider("local:7b", b.runner->cfg().endpoints[0])
                .value()
                ->Complete(base::Context(), "hi");
  auto e1 = b.runner->buildProvider("gpt-paid", b.runner->cfg().endpoints[1])
                .value()
                ->Complete(base::Context(), "hi");
  ASSERT_FALSE(e0.has_value());
  ASSERT_FALSE(e1.has_value());

  auto p = b.runner->providerForModel("local:7b");
  ASSERT_TRUE(p.has_value());
  auto got = (*p)->Complete(base::Context(), "hi");
  ASSERT_FALSE(got.has_value());
  // Reasons are joined by "; " in endpoint order, each tagged with its index and base URL.
  EXPECT_EQ(
      got.error().text(),
      base::Sprintf("all 2 endpoints failed: endpoint 0 (%s): %v; "
                    "endpoint 1 (%s): %v",
                    b.ollama.URL(), e0.error(), b.paid.URL(), e1.error()));

  // A fallback endpoint whose client cannot be built is skipped with its
  // reason.
  Harness h;
  fakes::FakeOllama down;
  down.GoDown();
  Config cfg = h.BaseConfig();
  cfg.endpoints = {
      EndpointConfig{
          .provider = "ollama", .base_url = down.URL(), .model = "m"},
      EndpointConfig{.provider = "mystery",
                     .base_url = "http://127.0.0.1:9",
                     .model = "m"}};
  // Detection is off here.
  cfg.auto_detect_models = false;
  auto r = NewRunner(cfg, h.Options());
  ASSERT_TRUE(r.has_value());
  auto walk =
      (*r)->providerForModel("m").value()->Complete(base::Context(), "hi");
  ASSERT_FALSE(walk.has_value());
  EXPECT_THAT(walk.error().text(),
              ::testing::StartsWith("all 2 endpoints failed: endpoint 0 (" +
                                    down.URL() + "): "));
  EXPECT_THAT(walk.error().text(),
              ::testing::EndsWith("; endpoint 1 (http://127.0.0.1:9): "
                                  "provider build: unknown provider "
                                  "\"mystery\""));
}

TEST(FallbackTest, OneEndpointFailsTheDraftDirectly) {
  // With one endpoint the provider is unwrapped, so the 503 reaches the task handler unchanged.
  FallbackBench b(/*two_endpoints=*/false);
  ASSERT_NE(b.runner, nullptr);
  b.ollama.controls().Fail("/api/generate", 503, R"({"error":"busy"})");
  std::string id = b.h.coord.AddTask({.brief = "say hi", .type = "plan"});
  b.runner->handle(base::Context(), *b.h.coord.GetTask(id));
  auto t = b.h.coord.GetTask(id);
  EXPECT_EQ(t->status, "failed");
  // The task fails with the provider's own error as its result.
  EXPECT_THAT(t->result_ref, ::testing::StartsWith("ollama: status 503"));
}

}  // namespace
}  // namespace kelvo::runner
