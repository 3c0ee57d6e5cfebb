// The built kelvo-runner against the built coordinator: a plain task is
// claimed, answered by a model stand-in and completed, its run booked, and
// a SIGTERM ends the runner cleanly.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "fakes/cli_harness.h"
#include "fakes/fake_openai.h"
#include "proc/child.h"
#include "runner/config.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait.h"

namespace kelvo::runner {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// The task's JSON as the administrator lists it; null when absent.
Json TaskById(const fakes::TestCoordinator& c, const std::string& id) {
  // Any failed call or non-200 status yields null, so callers keep polling instead of failing at
  // once.
  auto reply = c.Call("GET", "/tasks", "", c.AdminToken());
  if (!reply || reply->status != 200) return nullptr;
  // Parsed with exceptions turned off, so a malformed body does not throw; the first task whose
  // "id" matches is returned.
  for (const Json& t : Json::parse(reply->body, nullptr, false)) {
    if (t.value("id", "") == id) return t;
  }
  return nullptr;
}

TEST(RunnerProgramE2ETest, CompletesATaskAndStopsOnSigterm) {
  auto coord = fakes::TestCoordinator::Start();
  ASSERT_TRUE(coord) << coord.error().text();
  const fakes::TestCoordinator& c = **coord;
  // The token written into the runner's config below, so the child can call the coordinator.
  auto token = c.MintToken("runner-e2e", "runner");
  ASSERT_TRUE(token) << token.error().text();

  fakes::FakeOpenAI model;
  // One scripted reply; its tokens_in of 1200 is looked for later in the booked run.
  model.Script({{.text = "hello from the model",
                 .tokens_in = 1200,
                 .tokens_out = 300}});

  auto made = c.Call("POST", "/tasks", R"({"brief":"say hello"})",
                     c.AdminToken());
  ASSERT_TRUE(made && made->status == 200)
      << (made ? made->body : made.error().text());
  // The new task's id is what both polling loops below search for.
  const std::string id = Json::parse(made->body).value("id", "");
  ASSERT_FALSE(id.empty());

  // The temporary directory serves as the child's HOME and holds both its config and its log.
  testsupport::TempDir home("kelvo-runner-e2e");
  ASSERT_FALSE(home.path().empty());
  Config cfg;
  cfg.coordinator = c.URL();
  cfg.token = *token;
  cfg.name = "e2e-runner";
  cfg.capabilities = record::StrList::Empty();
  cfg.endpoints = {EndpointConfig{.provider = "openai-compatible",
                                  .base_url = model.URL(),
                                  .model = "m0",
                                  .tier = 30}};
  // A one-second poll keeps the claim well inside the arrival deadline.
  cfg.poll_interval_sec = 1;
  cfg.auto_detect_models = false;
  const std::string config_path = home.path() + "/runner.json";
  // The config is serialised with ToJson and written with mode 0600.
  ASSERT_TRUE(base::WriteFile(config_path, base::DumpJson(ToJson(cfg)), 0600));

  const std::string log = home.path() + "/runner.log";
  // The child gets only the listed environment variables, and its output goes to the log file read
  // by runner_log.
  auto child = proc::Child::Start(
      {.argv = {KELVO_RUNNER_BIN, "-config", config_path},
       .env = {"HOME=" + home.path(), "PATH=/usr/bin:/bin", "LANG=C.UTF-8"}},
      log);
  ASSERT_TRUE(child) << child.error().text();
  auto runner_log = [&] {
    auto text = base::ReadFile(log);
    return text ? *text : std::string("(no log)");
  };

  // Polled with a deadline: the runner claims within its poll interval.
  Json task;
  const auto until =
      std::chrono::steady_clock::now() + testsupport::kArrivalDeadline;
  while (std::chrono::steady_clock::now() < until) {
    task = TaskById(c, id);
    if (task.is_object() && task.value("status", "") == "done") break;
    // The 200 ms wait both spaces out the polls and checks the child: an error fails the test, and
    // a filled inner value means the runner exited before finishing.
    auto ended = child->Wait(200ms);
    ASSERT_TRUE(ended);
    ASSERT_FALSE(ended->has_value()) << "the runner ended early:\n"
                                     << runner_log();
  }
  // Reached either on "done" or when the deadline ran out, so the status is checked again here.
  ASSERT_TRUE(task.is_object());
  ASSERT_EQ(task.value("status", ""), "done")
      << task.dump() << "\n" << runner_log();
  // The completion's resultRef must carry the scripted model text.
  EXPECT_NE(task.value("resultRef", "").find("hello from the model"),
            std::string::npos)
      << task.dump();

  // The run's record is sent after the completion, so it may land a
  // moment later: polled with a deadline too.
  std::string runs_body;
  Json rows;
  const auto runs_until =
      std::chrono::steady_clock::now() + testsupport::kArrivalDeadline;
  while (std::chrono::steady_clock::now() < runs_until) {
    auto runs = c.Call("GET", "/runs?task=" + id, "", c.AdminToken());
    ASSERT_TRUE(runs && runs->status == 200);
    runs_body = runs->body;
    rows = Json::parse(runs_body, nullptr, false);
    if (rows.is_array() && !rows.empty()) break;
    auto ended = child->Wait(100ms);
    ASSERT_TRUE(ended);
    ASSERT_FALSE(ended->has_value()) << "the runner ended early:\n"
                                     << runner_log();
  }
  ASSERT_TRUE(rows.is_array()) << runs_body;
  ASSERT_FALSE(rows.empty()) << runs_body;
  // Finding 1200 shows the scripted input-token count reached the booked run.
  EXPECT_NE(runs_body.find("1200"), std::string::npos) << runs_body;

  ASSERT_TRUE(child->Signal(SIGTERM));
  auto ended = child->Wait(testsupport::kArrivalDeadline);
  ASSERT_TRUE(ended) << ended.error().text();
  // An empty inner value after the wait means the runner ignored SIGTERM.
  ASSERT_TRUE(ended->has_value()) << "still running after SIGTERM\n"
                                  << runner_log();
  // A clean stop means exit code 0 and no "fatal" anywhere in the log.
  EXPECT_EQ((*ended)->exit_code, 0) << runner_log();
  EXPECT_EQ(runner_log().find("fatal"), std::string::npos) << runner_log();
}

}  // namespace
}  // namespace kelvo::runner
