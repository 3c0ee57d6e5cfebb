// The runner against the coordinator program of this tree, run as a child
// process on a free loopback port.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "fakes/cli_harness.h"
#include "fakes/fake_ollama.h"
#include "runner/harness_for_test.h"
#include "runner/runner.h"

namespace kelvo::runner {
namespace {

using testing::Harness;
using Json = nlohmann::json;

std::string CreateTask(const fakes::TestCoordinator& coord, const Json& task) {
  auto reply = coord.Call("POST", "/tasks", task.dump(), coord.AdminToken());
  EXPECT_TRUE(reply.has_value());
  if (!reply) return "";
  EXPECT_EQ(reply->status, 200) << reply->body;
  return Json::parse(reply->body, nullptr, false).value("id", "");
}

TEST(RealCoordinatorTest, RegistersReclaimsFailsAndBooks) {
  auto coord = fakes::TestCoordinator::Start();
  ASSERT_TRUE(coord.has_value()) << coord.error().text();
  const fakes::TestCoordinator& c = **coord;
  auto token = c.MintToken("runner-one", "runner");
  ASSERT_TRUE(token.has_value()) << token.error().text();
  fakes::FakeOllama ollama({{.name = "coder:7b"}});
  ollama.ScriptCompletions(
      {{.text = "hi from the model", .tokens_in = 2000, .tokens_out = 500}});

  Harness h;
  Config cfg = h.BaseConfig();
  cfg.coordinator = c.URL();
  cfg.token = *token;
  cfg.name = "real-runner";
  cfg.host = "";
  cfg.endpoints = {EndpointConfig{.provider = "ollama",
                                  .base_url = ollama.URL(),
                                  .model = "coder:7b",
                                  .api_key = "sk-never-sent",
                                  .tier = 30,
                                  .cost_in_per_mtok = 3,
                                  .cost_out_per_mtok = 15}};
  cfg.frontier_ref_in_per_mtok = 3;
  cfg.frontier_ref_out_per_mtok = 15;

  // An earlier life of this worker claimed a task by hand and never
  // finished it.
  auto wid =
      NewClient(c.URL(), *token)
          .RegisterWorker(base::Context(), cfg.name, record::StrList::Empty());
  ASSERT_TRUE(wid.has_value()) << wid.error().text();
  std::string draft = CreateTask(c, {{"brief", "say hi"}, {"type", "plan"}});
  auto claim = c.Call("POST", "/tasks/" + draft + "/claim",
                      Json{{"worker", cfg.name}}.dump(), c.AdminToken());
  ASSERT_TRUE(claim.has_value());
  ASSERT_EQ(claim->status, 204) << claim->body;
  std::string render = CreateTask(c, {{"brief", "frames"}, {"type", "render"}});

  // The draft is answered by the model server through the runner's own
  // draft path.
  auto opts = h.Options();
  // Stop once the queue is empty.
  h.cancel_after_sleeps = 1;
  auto r = NewRunner(cfg, opts);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  auto st = h.Run(**r);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "context canceled");
  EXPECT_EQ((*r)->workerID(), *wid);
  auto gen = ollama.RequestsTo("/api/generate");
  ASSERT_EQ(gen.size(), 1u) << c.Log();
  EXPECT_THAT(gen[0].body, ::testing::HasSubstr(R"("prompt":"say hi")"));

  auto done = c.Call("GET", "/tasks?status=done", "", c.AdminToken());
  ASSERT_TRUE(done.has_value());
  Json dl = Json::parse(done->body, nullptr, false);
  ASSERT_TRUE(dl.is_array() && dl.size() == 1) << done->body;
  EXPECT_EQ(dl[0].value("id", ""), draft);
  EXPECT_EQ(dl[0].value("resultRef", ""), "hi from the model");

  auto workers = c.Call("GET", "/workers", "", c.AdminToken());
  ASSERT_TRUE(workers.has_value());
  Json wl = Json::parse(workers->body, nullptr, false);
  ASSERT_TRUE(wl.is_array()) << workers->body;
  bool found = false;
  for (const auto& w : wl) {
    if (w.value("name", "") != cfg.name) continue;
    found = true;
    EXPECT_EQ(w["metadata"].value("role", ""), "worker") << w.dump();
    EXPECT_EQ(w["metadata"].value("host", ""), cfg.name);
    EXPECT_FALSE(w["metadata"].value("version", "").empty());
    EXPECT_EQ(w.value("status", ""), "idle");
  }
  EXPECT_TRUE(found) << workers->body;

  auto eps = c.Call("GET", "/endpoints", "", c.AdminToken());
  ASSERT_TRUE(eps.has_value());
  EXPECT_THAT(eps->body, ::testing::Not(::testing::HasSubstr("sk-never-sent")));
  Json el = Json::parse(eps->body, nullptr, false);
  // The detected model is the configured one: the same registration.
  ASSERT_TRUE(el.is_array() && el.size() == 1) << eps->body;
  EXPECT_EQ(el[0].value("machine", ""), cfg.name);
  EXPECT_EQ(el[0].value("id", ""), (*r)->endpointID());
  EXPECT_EQ((*r)->modelEndpointID().at("coder:7b"), (*r)->endpointID());
  EXPECT_EQ(el[0].value("context", 0), 65536);

  auto failed = c.Call("GET", "/tasks?status=failed", "", c.AdminToken());
  ASSERT_TRUE(failed.has_value());
  Json fl = Json::parse(failed->body, nullptr, false);
  ASSERT_TRUE(fl.is_array() && fl.size() == 1) << failed->body;
  EXPECT_EQ(fl[0].value("id", ""), render);
  EXPECT_EQ(fl[0].value("resultRef", ""),
            "render task requires a render target; this runner has none");

  auto runs = c.Call("GET", "/runs?task=" + draft, "", c.AdminToken());
  ASSERT_TRUE(runs.has_value());
  Json rl = Json::parse(runs->body, nullptr, false);
  ASSERT_TRUE(rl.is_array() && rl.size() == 1) << runs->body;
  EXPECT_EQ(rl[0].value("stage", ""), "draft");
  EXPECT_EQ(rl[0].value("endpointId", ""), (*r)->endpointID());
  EXPECT_EQ(rl[0].value("tokensIn", 0), 2000);
  EXPECT_EQ(rl[0].value("tokensOut", 0), 500);
  EXPECT_NEAR(rl[0].value("cost", 0.0), 0.0135, 1e-9) << rl[0].dump();
  EXPECT_NEAR(rl[0].value("frontierEquivCost", 0.0), 0.00864, 1e-9);
}

}  // namespace
}  // namespace kelvo::runner
