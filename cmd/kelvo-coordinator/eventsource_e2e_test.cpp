// A standard server-sent-events client against the built coordinator: the
// npm `eventsource` package, run by Node from tests/js, reads GET /events
// of a coordinator started on 127.0.0.1 while it makes events of its own
// over HTTP. It shows that such a client parses our framing and chunking,
// skips the ": connected" comment, and gets each event made after it
// connected exactly once, as JSON, a result of several lines included.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "fakes/cli_harness.h"
#include "testsupport/tools.h"
#include "testsupport/wait.h"

namespace kelvo::coordinator {
namespace {

namespace fs = std::filesystem;

TEST(EventSourceClientTest, ReadsEachNewEventOnceAsJSON) {
  const fs::path js = KELVO_JS_DIR;
  if (!fs::exists(js / "node_modules" / "eventsource")) {
    KELVO_MISSING_TOOL("no " << (js / "node_modules").string()
                             << ": run scripts/install-deps");
  }
  auto coord = fakes::TestCoordinator::Start();
  ASSERT_TRUE(coord) << coord.error().text();
  const fakes::TestCoordinator& c = **coord;
  auto user = c.MintToken("stream-user", "user");
  auto runner = c.MintToken("stream-runner", "runner");
  ASSERT_TRUE(user && runner);

  // Made before the client connects: never sent to it. No worker of the
  // run can claim it, so nothing happens to it afterwards either.
  auto before = c.Call(
      "POST", "/tasks",
      R"({"brief":"before the stream","type":"plan","requiredCaps":["gpu-render"]})",
      *user);
  ASSERT_TRUE(before) << before.error().text();
  ASSERT_EQ(before->status, 200) << before->body;
  const std::string before_id = base::ParseJson(before->body)->value("id", "");

  const std::string result_ref =
      "approve\n\ndata: {\"kind\":\"forged\"}\r\nid: 999\n";
  const char* path = std::getenv("PATH");
  auto run = fakes::RunProgram(
      {"node", (js / "event_stream_client.mjs").string()},
      {"PATH=" + std::string(path != nullptr ? path : "/usr/bin:/bin"),
       "HOME=" + c.DataDir(), "KELVO_URL=" + c.URL(),
       "KELVO_USER_TOKEN=" + *user, "KELVO_RUNNER_TOKEN=" + *runner,
       "KELVO_RESULT_REF=" + result_ref},
      std::nullopt, testsupport::kArrivalDeadline);
  ASSERT_TRUE(run) << run.error().text() << "\n" << c.Log();
  ASSERT_EQ(run->exit_code, 0) << *run << c.Log();
  auto report = base::ParseJson(run->out);
  ASSERT_TRUE(report && report->value("ok", false)) << *run;
  const std::string task = report->value("task", "");
  const std::string worker = report->value("worker", "");

  // Every message is a plain "message" whose data is one event's JSON, in
  // increasing id order, with no id line ever sent.
  std::map<std::string, int> kinds_of_task;
  int64_t last_id = 0;
  int registered = 0;
  for (const auto& m : (*report)["messages"]) {
    EXPECT_EQ(m["type"], "message");
    EXPECT_EQ(m["lastEventId"], "");
    auto event = base::ParseJson(m["data"].get<std::string>());
    ASSERT_TRUE(event && event->is_object()) << m.dump();
    EXPECT_GT((*event)["id"].get<int64_t>(), last_id) << m.dump();
    last_id = (*event)["id"].get<int64_t>();
    EXPECT_NE((*event)["taskId"], before_id)
        << "an event from before the client connected";
    if ((*event)["taskId"] == task) {
      ++kinds_of_task[(*event)["kind"].get<std::string>()];
      if ((*event)["kind"] == "task.completed") {
        EXPECT_EQ((*event)["data"], result_ref);
      }
    }
    if ((*event)["kind"] == "worker.registered" &&
        (*event)["workerId"] == worker)
      ++registered;
  }
  EXPECT_EQ(registered, 1);
  EXPECT_EQ(kinds_of_task, (std::map<std::string, int>{{"task.created", 1},
                                                       {"task.assigned", 1},
                                                       {"task.completed", 1}}))
      << *run;
}

}  // namespace
}  // namespace kelvo::coordinator
