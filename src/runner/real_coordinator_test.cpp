// The runner against the coordinator program of this tree, run as a child
// process on a free loopback port.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/format.h"
#include "base/text.h"
#include "fakes/cli_harness.h"
#include "fakes/fake_ollama.h"
#include "net/client.h"
#include "net/client_test_server.h"
#include "runner/harness_for_test.h"
#include "runner/runner.h"
#include "testsupport/wait.h"

namespace kelvo::runner {
namespace {

using testing::Harness;
using testing::LogCount;
using Json = nlohmann::json;
using namespace std::chrono_literals;

std::string CreateTask(const fakes::TestCoordinator& coord, const Json& task) {
  auto reply = coord.Call("POST", "/tasks", task.dump(), coord.AdminToken());
  EXPECT_TRUE(reply.has_value());
  if (!reply) return "";
  EXPECT_EQ(reply->status, 200) << reply->body;
  return Json::parse(reply->body, nullptr, false).value("id", "");
}

// A runner named `name` of the coordinator at `url` with one model of
// `ollama`, at a fixed context size and without detection.
Config OllamaRunner(Harness& h, const std::string& url,
                    const std::string& token, const std::string& name,
                    const fakes::FakeOllama& ollama) {
  Config cfg = h.BaseConfig();
  cfg.coordinator = url;
  cfg.token = token;
  cfg.name = name;
  cfg.endpoints = {EndpointConfig{.provider = "ollama",
                                  .base_url = ollama.URL(),
                                  .model = "coder:7b",
                                  .num_ctx = 8192}};
  cfg.auto_detect_models = false;
  return cfg;
}

// Stands between the runner and the coordinator on 127.0.0.1 and passes
// every request on, except that the answer of the first GET /next that
// claimed a task is read from the coordinator and never passed back: the
// claim is committed and the runner sees its connection close. Every
// answer closes its connection, so the runner's HTTP library never sends a
// request again by itself (it does so, unseen, when a connection it reused
// closes without a byte).
class ClaimAnswerDropper {
 public:
  explicit ClaimAnswerDropper(std::string coordinator)
      : coordinator_(std::move(coordinator)),
        server_([this](const net::testing::SeenRequest& req,
                       net::testing::Conn& conn) { Forward(req, conn); }) {}

  std::string URL() const { return server_.URL(""); }
  // The claimed task whose answer was dropped ("" before that).
  std::string Dropped() const {
    std::lock_guard<std::mutex> lock(mu_);
    return dropped_;
  }

 private:
  void Forward(const net::testing::SeenRequest& in, net::testing::Conn& conn) {
    net::Request out(in.method, coordinator_ + in.target);
    for (const auto& h : in.headers) {
      if (base::EqualFoldASCII(h.name, "Authorization") ||
          base::EqualFoldASCII(h.name, "Content-Type")) {
        out.headers.push_back(h);
      }
    }
    out.body = in.body;
    net::Options opts;
    opts.redirects = net::Redirects::kNone;
    auto resp = http_.Do(base::Context(), out, opts);
    if (resp && in.method == "GET" && in.target.starts_with("/next?") &&
        resp->status == 200) {
      std::lock_guard<std::mutex> lock(mu_);
      if (dropped_.empty()) {
        dropped_ = Json::parse(resp->body, nullptr, false).value("id", "?");
        conn.Close();
        return;
      }
    }
    if (!resp) {
      conn.Close();
      return;
    }
    net::Headers headers = {{"Connection", "close"}};
    if (auto type = resp->Header("Content-Type"); !type.empty()) {
      headers.push_back({"Content-Type", std::string(type)});
    }
    conn.Reply(resp->status, headers, resp->body);
    conn.Close();
  }

  const std::string coordinator_;
  const net::Client http_;
  mutable std::mutex mu_;
  std::string dropped_;
  // Last: its threads call Forward, and it stops first.
  net::testing::TestServer server_;
};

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

// The coordinator goes away (a crash, its own update) after the model
// answered and before the completion arrives, and comes back on the same
// address and database: the same runner, never restarted, delivers the
// completion and books the run once.
TEST(RealCoordinatorTest, CompletionOutlivesACoordinatorRestart) {
  auto coord = fakes::TestCoordinator::Start();
  ASSERT_TRUE(coord.has_value()) << coord.error().text();
  fakes::TestCoordinator& c = **coord;
  auto token = c.MintToken("runner-two", "runner");
  ASSERT_TRUE(token.has_value()) << token.error().text();
  const std::string id = CreateTask(c, {{"brief", "say hi"}, {"type", "plan"}});
  ASSERT_FALSE(id.empty());

  fakes::FakeOllama ollama({{.name = "coder:7b"}});
  ollama.ScriptCompletions(
      {{.text = "kept through the restart", .tokens_in = 700, .tokens_out = 70}});
  const std::string generate = "/api/generate";
  ollama.controls().Hold(generate);

  Harness h;
  Config cfg = OllamaRunner(h, c.URL(), *token, "restart-runner", ollama);
  auto opts = h.Options();
  // Once the task is handled the claim loop waits for the end of the run.
  opts.pacer.sleep = [](const base::Context& ctx, base::Duration) {
    while (!ctx.Done()) ctx.SleepFor(1h);
  };
  // The sender's first back-off is where the coordinator comes back.
  std::promise<base::Status> restarted;
  h.on_retry_wait = [&](size_t n) {
    if (n == 1) restarted.set_value(c.Restart());
  };
  auto r = NewRunner(cfg, opts);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  base::Status ran = base::Ok();
  std::thread run([&] { ran = h.Run(**r); });
  struct StopOnExit {
    Harness& h;
    std::thread& run;
    ~StopOnExit() {
      h.cancel();
      if (run.joinable()) run.join();
    }
  } stop{h, run};

  ASSERT_TRUE(
      ollama.controls().WaitHeld(generate, 1, testsupport::kArrivalDeadline));
  const pid_t first = c.pid();
  c.Kill();
  ollama.controls().Release(generate);
  auto back = restarted.get_future();
  ASSERT_EQ(back.wait_for(testsupport::kArrivalDeadline),
            std::future_status::ready)
      << "the completion was never sent again";
  auto st = back.get();
  ASSERT_TRUE(st.has_value()) << st.error().text();
  ASSERT_NE(c.pid(), first);

  // Polled with a deadline: the completion and its row follow the
  // restart on the runner's sender thread, which has settled them once
  // nothing is pending.
  auto runs_of_task = [&] {
    auto runs = c.Call("GET", "/runs?task=" + id, "", c.AdminToken());
    EXPECT_TRUE(runs.has_value() && runs->status == 200);
    return runs ? Json::parse(runs->body, nullptr, false) : Json();
  };
  const auto until =
      std::chrono::steady_clock::now() + testsupport::kArrivalDeadline;
  while (std::chrono::steady_clock::now() < until) {
    Json rows = runs_of_task();
    if (rows.is_array() && !rows.empty() && (*r)->pendingReports() == 0) {
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  h.cancel();
  run.join();
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error().text(), "context canceled");

  auto done = c.Call("GET", "/tasks?status=done", "", c.AdminToken());
  ASSERT_TRUE(done.has_value());
  Json dl = Json::parse(done->body, nullptr, false);
  ASSERT_TRUE(dl.is_array() && dl.size() == 1) << done->body << c.Log();
  EXPECT_EQ(dl[0].value("id", ""), id);
  EXPECT_EQ(dl[0].value("resultRef", ""), "kept through the restart");
  Json rows = runs_of_task();
  ASSERT_TRUE(rows.is_array() && rows.size() == 1) << rows.dump();
  EXPECT_EQ(rows[0].value("stage", ""), "draft");
  EXPECT_EQ(rows[0].value("tokensIn", 0), 700);
  EXPECT_EQ(rows[0].value("tokensOut", 0), 70);
  // The model was asked once; nothing is left to send.
  EXPECT_EQ(ollama.RequestsTo(generate).size(), 1u);
  EXPECT_EQ((*r)->pendingReports(), 0u);
  EXPECT_EQ(LogCount(h.logs, "report completion for " + id + ": "), 2);
  EXPECT_EQ(LogCount(h.logs, "report completion for " + id + ": delivered on attempt 2"), 1);
}

// The coordinator commits the claim of a poll whose answer never reaches
// the runner: the same runner, never restarted, takes the task back once
// the coordinator answers again, and runs it to its end.
TEST(RealCoordinatorTest, ClaimWhoseAnswerIsLostEndsDone) {
  auto coord = fakes::TestCoordinator::Start();
  ASSERT_TRUE(coord.has_value()) << coord.error().text();
  const fakes::TestCoordinator& c = **coord;
  auto token = c.MintToken("runner-three", "runner");
  ASSERT_TRUE(token.has_value()) << token.error().text();
  const std::string id = CreateTask(c, {{"brief", "say hi"}, {"type", "plan"}});
  ASSERT_FALSE(id.empty());
  fakes::FakeOllama ollama({{.name = "coder:7b"}});
  ollama.ScriptCompletions(
      {{.text = "done after a lost claim", .tokens_in = 30, .tokens_out = 3}});
  ClaimAnswerDropper relay(c.URL());

  Harness h;
  Config cfg =
      OllamaRunner(h, relay.URL(), *token, "lost-claim-runner", ollama);
  // The first poll interval follows the lost claim, the second the empty
  // queue.
  h.cancel_after_sleeps = 2;
  auto r = NewRunner(cfg, h.Options());
  ASSERT_TRUE(r.has_value()) << r.error().text();
  auto st = h.Run(**r);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "context canceled");
  ASSERT_EQ(relay.Dropped(), id) << c.Log();
  EXPECT_EQ(LogCount(h.logs, "claim next: "), 1)
      << ::testing::PrintToString(h.logs.lines());

  auto done = c.Call("GET", "/tasks?status=done", "", c.AdminToken());
  ASSERT_TRUE(done.has_value());
  Json dl = Json::parse(done->body, nullptr, false);
  ASSERT_TRUE(dl.is_array() && dl.size() == 1) << done->body << c.Log();
  EXPECT_EQ(dl[0].value("id", ""), id);
  EXPECT_EQ(dl[0].value("resultRef", ""), "done after a lost claim");
  EXPECT_EQ(dl[0].value("assignedWorker", ""), (*r)->workerID());
  EXPECT_EQ(ollama.RequestsTo("/api/generate").size(), 1u);
  auto runs = c.Call("GET", "/runs?task=" + id, "", c.AdminToken());
  ASSERT_TRUE(runs.has_value());
  Json rows = Json::parse(runs->body, nullptr, false);
  ASSERT_TRUE(rows.is_array() && rows.size() == 1) << runs->body;
  EXPECT_EQ(rows[0].value("endpointId", ""), (*r)->endpointID());
  EXPECT_EQ(LogCount(h.logs, "reclaim: resuming task " + id + " (plan)"), 1);
}

}  // namespace
}  // namespace kelvo::runner
