#include "cli/sessions.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/host.h"
#include "cli/cmd_test_util.h"
#include "cli/config.h"
#include "version/version.h"

namespace kelvo::cli {
namespace {

using nlohmann::json;

class SessionsTest : public CmdTest {
 protected:
  void SetUp() override {
    CmdTest::SetUp();
    clock_.SetUnix(100000);
    server_.On("POST /workers/register",
               {.body = R"({"id":"w-9","name":"ignored"})"});
    server_.On("POST /workers/{id}/heartbeat", {.status = 204});
    auto host = base::Hostname();
    host_ = host ? *host : "";
  }
  json ReadSavedConfig() const {
    std::ifstream f(dir_ + "/config.json");
    std::stringstream ss;
    ss << f.rdbuf();
    return json::parse(ss.str(), nullptr, false);
  }

  base::FakeClock clock_;
  ClockOverride clock_override_{&clock_};
  std::string host_;
};

TEST_F(SessionsTest, Register) {
  const std::string ver = version::String();
  struct Case {
    std::string name;
    std::string config;  // config.json before the command
    Args args;
    std::string want_error;  // "" for success
    json want_body;          // the registration sent; null: nothing sent
    json want_heartbeat;     // null: no heartbeat
  };
  const json host_meta = {{"role", ""}, {"host", host_}, {"version", ver}};
  const std::vector<Case> cases = {
      {.name = "fresh seat takes the host name",
       .config = R"({"project":"proj"})",
       .want_body = {{"name", host_},
                     {"capabilities", nullptr},
                     {"pipelines", nullptr},
                     {"metadata", host_meta}}},
      {.name = "configured under another name",
       .config = R"({"worker":"w-1","workerName":"build7:lead"})",
       .want_error = "refused: your session is build7:lead but --name is " +
                     host_ +
                     "; registering does not grant a capability to another "
                     "seat, it adopts that seat's identity"},
      {.name = "the configured name again",
       .config = R"({"worker":"w-1","workerName":"build7:lead"})",
       .args = {"--name", "build7:lead", "--role", "lead"},
       .want_body = {{"name", "build7:lead"},
                     {"capabilities", nullptr},
                     {"pipelines", nullptr},
                     {"metadata",
                      {{"role", "lead"}, {"host", host_}, {"version", ver}}}}},
      {.name = "meta pairs replace the flags, untrimmed",
       .config = "{}",
       .args = {"-name", "n", "--role", "r", "--host", "h", "--meta",
                "role=lead,host=vm,broken,=x,k=a=b"},
       .want_body = {{"name", "n"},
                     {"capabilities", nullptr},
                     {"pipelines", nullptr},
                     {"metadata",
                      {{"", "x"},
                       {"host", "vm"},
                       {"k", "a=b"},
                       {"role", "lead"},
                       {"version", ver}}}}},
      {.name = "lists untrimmed; a plain argument is ignored",
       .config = "{}",
       .args = {"--caps", "can-execute, can-review", "--pipelines",
                "execute-review", "stray"},
       .want_body = {{"name", host_},
                     {"capabilities", {"can-execute", " can-review"}},
                     {"pipelines", {"execute-review"}},
                     {"metadata", host_meta}}},
      {.name = "max tier reported after registering",
       .config = "{}",
       .args = {"--name", "n", "--max-tier", "60"},
       .want_body = {{"name", "n"},
                     {"capabilities", nullptr},
                     {"pipelines", nullptr},
                     {"metadata",
                      {{"role", ""}, {"host", host_}, {"version", ver}}}},
       .want_heartbeat = {{"status", "idle"},
                          {"maxTier", 60},
                          {"expectedName", "n"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.ClearRequests();
    WriteConfig(c.config);
    CmdRun run = Call(CmdSessionRegister, c.args);
    EXPECT_EQ(run.Error(), c.want_error);
    auto sent = Sent("POST", "/workers/register");
    if (c.want_body.is_null()) {
      EXPECT_TRUE(server_.Requests().empty());
      EXPECT_EQ(run.out, "");
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    json body = json::parse(sent[0].body, nullptr, false);
    // Key order of the metadata object is the encoder's; compare as values.
    EXPECT_EQ(body, c.want_body) << sent[0].body;
    std::string name = c.want_body["name"];
    EXPECT_EQ(run.out, "registered session " + name + " as worker w-9\n");
    json saved = ReadSavedConfig();
    EXPECT_EQ(saved["worker"], "w-9");
    EXPECT_EQ(saved["workerName"], name);
    auto beats = Sent("POST", "/workers/w-9/heartbeat");
    if (c.want_heartbeat.is_null()) {
      EXPECT_TRUE(beats.empty());
    } else {
      ASSERT_EQ(beats.size(), 1u);
      EXPECT_EQ(json::parse(beats[0].body, nullptr, false), c.want_heartbeat);
    }
  }
}

TEST_F(SessionsTest, RegisterFailures) {
  WriteConfig("{}");
  server_.On("POST /workers/{id}/heartbeat",
             {.status = 404, .body = "no such worker\n"});
  CmdRun run = Call(CmdSessionRegister, {"--name", "n", "--max-tier", "5"});
  EXPECT_EQ(run.out, "registered session n as worker w-9\n");
  EXPECT_EQ(run.Error().rfind("report max-tier: ", 0), 0u) << run.Error();

  server_.ClearRequests();
  server_.On("POST /workers/register",
             {.status = 500, .body = "database is locked\n"});
  run = Call(CmdSessionRegister, {"--name", "n"});
  EXPECT_NE(run.Error().find("database is locked"), std::string::npos)
      << run.Error();
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(Sent("POST", "/workers/w-9/heartbeat").empty());

  server_.ClearRequests();
  run = Call(CmdSessionRegister, {"--max-tier", "x"});
  EXPECT_FALSE(run.status);
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(SessionsTest, Heartbeat) {
  WriteConfig(R"({"worker":"w-1","workerName":"me"})");
  CmdRun run = Call(CmdSessionHeartbeat, {"working"});
  ASSERT_EQ(run.Error(), "");
  EXPECT_EQ(run.out, "ok\n");
  auto beats = Sent("POST", "/workers/w-1/heartbeat");
  ASSERT_EQ(beats.size(), 1u);
  EXPECT_EQ(json::parse(beats[0].body, nullptr, false),
            (json{{"status", "idle"}, {"expectedName", "me"}}));

  server_.ClearRequests();
  WriteConfig(R"({"worker":"w-1"})");
  run = Call(CmdSessionHeartbeat, {});
  ASSERT_EQ(run.Error(), "");
  EXPECT_EQ(Sent("POST", "/workers/w-1/heartbeat")[0].body,
            R"({"status":"idle"})");

  server_.ClearRequests();
  WriteConfig(R"({"project":"proj"})");
  run = Call(CmdSessionHeartbeat, {});
  EXPECT_EQ(run.Error(), LoadConfig().MissingSessionError().text());
  EXPECT_TRUE(server_.Requests().empty());

  WriteConfig(R"({"worker":"w-gone"})");
  server_.On("POST /workers/{id}/heartbeat",
             {.status = 404, .body = "worker not found\n"});
  run = Call(CmdSessionHeartbeat, {});
  EXPECT_NE(run.Error().find("worker not found"), std::string::npos);
  EXPECT_EQ(run.out, "");
}

TEST_F(SessionsTest, Listing) {
  server_.On("GET /workers", {.body = "[]"});
  CmdRun run = Call(CmdSessions, {});
  ASSERT_EQ(run.Error(), "");
  EXPECT_EQ(run.out, "NAME  ROLE  HOST  STATUS  LAST-SEEN  MAX-TIER  CAPS\n");

  server_.On("GET /workers", {.body = R"([
    {"id":"w-1","name":"h1:lead","capabilities":["can-code","can-review"],"status":"idle","lastHeartbeat":99990,"metadata":{"role":"lead","host":"h1"},"maxTier":60},
    {"id":"w-2","name":"gpu-runner","capabilities":null,"status":"offline","lastHeartbeat":0,"metadata":null,"maxTier":0}
  ])"});
  run = Call(CmdSessions, {});
  ASSERT_EQ(run.Error(), "");
  EXPECT_EQ(run.out,
            "NAME        ROLE  HOST  STATUS   LAST-SEEN  MAX-TIER  CAPS\n"
            "h1:lead     lead  h1    idle     10s ago    60        "
            "can-code,can-review\n"
            "gpu-runner              offline  never      -         \n");

  server_.On("GET /workers", {.status = 500, .body = "boom\n"});
  run = Call(CmdSessions, {});
  EXPECT_EQ(run.Error().rfind("list workers: ", 0), 0u) << run.Error();
}

}  // namespace
}  // namespace kelvo::cli
