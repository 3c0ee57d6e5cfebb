/*
 * Drives the worker, endpoint, enrolment and frontier routes end to end through the HTTP fixture.
 * Call sends a method, target, bearer token and body and returns the status and body text.
 * MakeToken mints a token for a role, admin_ is an administrator token, Register enrols a worker
 * and returns its id, and clock_ moves the server's time. Each test relies on the order of its own
 * calls, because later requests check what earlier ones stored.
 */
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/http_test_fixture.h"

namespace kelvo::api {
namespace {

using testing::HTTPReply;
using testing::HTTPTest;

class WorkerRoutesTest : public HTTPTest {};

// A runner joins: registration with metadata, a re-registration by name,
// heartbeats that do and do not carry a tier, and the listing.
TEST_F(WorkerRoutesTest, RegisterHeartbeatAndList) {
  // The runner token may register and heartbeat; the user token is used for reads and for the
  // refused registration.
  const std::string runner = MakeToken("runner");
  const std::string user = MakeToken("user");

  // The refusal names the role that was needed, with a trailing newline like every error body.
  EXPECT_EQ(Call("POST", "/workers/register", user, R"({"name":"w1"})").body,
            "forbidden: requires role runner\n");
  // No workers yet, so ListOrNull gives "null".
  EXPECT_EQ(Call("GET", "/workers", user).body, "null\n");

  HTTPReply reg = Call("POST", "/workers/register", runner,
                       R"({"name":"w1","capabilities":["can-execute"],"pipelines":["draft-review"],
                           "metadata":{"role":"runner","host":"h1"}})");
  ASSERT_EQ(reg.status, 200) << reg.body;
  base::Json w = reg.json();
  const std::string id = w["id"];
  // Ids are 16 characters long, the same length as the unknown id used in HeartbeatExpectedName.
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ(w["name"], "w1");
  EXPECT_EQ(w["status"], "idle");
  EXPECT_EQ(w["lastHeartbeat"], 1700000000);
  EXPECT_EQ(w["metadata"], base::Json::parse(R"({"role":"runner","host":"h1"})"));
  EXPECT_EQ(w["pipelines"], base::Json::parse(R"(["draft-review"])"));
  EXPECT_EQ(w["maxTier"], 0);

  // A tier is kept until a heartbeat sends another; 0 is a value.
  EXPECT_EQ(Call("POST", "/workers/" + id + "/heartbeat", runner,
                 R"({"status":"working","maxTier":60})").status,
            204);
  // Status is free text: "turn 2/9" is stored and listed as sent.
  EXPECT_EQ(Call("POST", "/workers/" + id + "/heartbeat", runner, R"({"status":"turn 2/9"})")
                .status,
            204);
  base::Json listed = Call("GET", "/workers", user).json();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["maxTier"], 60);
  EXPECT_EQ(listed[0]["status"], "turn 2/9");

  // Re-registration keeps the id, the tier and the metadata; the reply
  // still shows max tier 0 and the (absent) metadata sent.
  reg = Call("POST", "/workers/register", runner, R"({"name":"w1","capabilities":[]})");
  ASSERT_EQ(reg.status, 200);
  EXPECT_EQ(reg.json()["id"], id);
  EXPECT_EQ(reg.json()["maxTier"], 0);
  EXPECT_EQ(reg.json()["metadata"], base::Json::object());
  listed = Call("GET", "/workers", user).json();
  EXPECT_EQ(listed[0]["maxTier"], 60);
  EXPECT_EQ(listed[0]["metadata"]["host"], "h1");
  // Re-registration resets the status to idle even though the tier and metadata survive.
  EXPECT_EQ(listed[0]["status"], "idle");

  EXPECT_EQ(Call("POST", "/workers/" + id + "/heartbeat", runner,
                 R"({"status":"idle","maxTier":0})").status,
            204);
  // Sending maxTier 0 overwrites 60, unlike omitting the field.
  EXPECT_EQ(Call("GET", "/workers", user).json()[0]["maxTier"], 0);

  EXPECT_EQ(Call("PUT", "/workers/" + id + "/metadata", runner, R"({"version":"1.2"})").status,
            204);
  // The PUT replaced the map whole, so role and host are gone.
  EXPECT_EQ(Call("GET", "/workers", user).json()[0]["metadata"],
            base::Json::parse(R"({"version":"1.2"})"));

  // A worker that has not been heard of for longer than the stale time-out
  // is shown offline; its row is not changed.
  clock_.Advance(std::chrono::seconds(301));
  EXPECT_EQ(Call("GET", "/workers", user).json()[0]["status"], "offline");

  // A runner may not delete a worker; only the admin can.
  EXPECT_EQ(Call("DELETE", "/workers/" + id, runner).status, 403);
  EXPECT_EQ(Call("DELETE", "/workers/" + id, admin_).status, 204);
  HTTPReply gone = Call("DELETE", "/workers/" + id, admin_);
  EXPECT_EQ(gone.status, 404);
  // The repeated delete reaches the store, which no longer has the row, so the answer is 404.
  EXPECT_EQ(gone.body, "not found\n");
}

TEST_F(WorkerRoutesTest, HeartbeatExpectedName) {
  const std::string runner = MakeToken("runner");
  const std::string id = Register(runner, "seat-a");

  // The id belongs to "seat-a", so expecting "seat-b" must be refused.
  HTTPReply mismatch = Call("POST", "/workers/" + id + "/heartbeat", runner,
                            R"({"status":"working","maxTier":45,"expectedName":"seat-b"})");
  EXPECT_EQ(mismatch.status, 409);
  EXPECT_EQ(mismatch.body,
            "worker name mismatch: this worker id does not belong to your session (configured "
            "id=" + id + ", row name=\"seat-a\", expected=\"seat-b\")\n");
  // Nothing changed.
  base::Json w = Call("GET", "/workers", runner).json()[0];
  EXPECT_EQ(w["status"], "idle");
  // Neither the status "working" nor maxTier 45 was applied by the refused heartbeat.
  EXPECT_EQ(w["maxTier"], 0);

  EXPECT_EQ(Call("POST", "/workers/" + id + "/heartbeat", runner,
                 R"({"status":"working","expectedName":"seat-a"})").status,
            204);
  HTTPReply unknown = Call("POST", "/workers/0123456789abcdef/heartbeat", runner,
                           R"({"status":"idle","expectedName":"seat-a"})");
  // An unknown id gives 404 both with and without expectedName, so a missing row outranks the name
  // check.
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "not found\n");
  EXPECT_EQ(Call("POST", "/workers/0123456789abcdef/heartbeat", runner, R"({"status":"idle"})")
                .status,
            404);
}

// Many first registrations of one name at once leave one worker, and every
// caller is told the same id.
TEST_F(WorkerRoutesTest, ConcurrentRegistrationOfOneNameMakesOneWorker) {
  const std::string runner = MakeToken("runner");
  // Twelve threads each register "same-name"; each writes only its own slot in ids, so the vector
  // needs no lock.
  constexpr int kCallers = 12;
  std::vector<std::string> ids(kCallers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] { ids[i] = Register(runner, "same-name"); });
  }
  for (auto& t : threads) t.join();
  // One distinct id across all callers and one listed row.
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u);
  EXPECT_EQ(Call("GET", "/workers", runner).json().size(), 1u);
}

TEST_F(WorkerRoutesTest, Endpoints) {
  const std::string runner = MakeToken("runner");
  // An empty endpoint list is also "null".
  EXPECT_EQ(Call("GET", "/endpoints", runner).body, "null\n");
  const std::string body =
      R"({"provider":"ollama","address":"http://127.0.0.1:11434","model":"llama3:8b",
          "capabilityTier":20,"machine":"m1"})";
  HTTPReply first = Call("POST", "/endpoints", runner, body);
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string id = first.json()["id"];
  // The identical body maps to the existing endpoint's id.
  EXPECT_EQ(Call("POST", "/endpoints", runner, body).json()["id"], id);

  base::Json listed = Call("GET", "/endpoints", runner).json();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["available"], false);  // not sent, so stored unavailable

  EXPECT_EQ(Call("POST", "/endpoints/" + id + "/available", runner, R"({"available":true})")
                .status,
            204);
  EXPECT_EQ(Call("GET", "/endpoints", runner).json()[0]["available"], true);
  // An unknown endpoint id still gets 204, as SetEndpointAvailable documents.
  EXPECT_EQ(Call("POST", "/endpoints/nope/available", runner, R"({"available":true})").status,
            204);

  EXPECT_EQ(Call("DELETE", "/endpoints/" + id, admin_).status, 204);
  // The second delete finds nothing and gets 404's body.
  EXPECT_EQ(Call("DELETE", "/endpoints/" + id, admin_).body, "not found\n");
}

TEST_F(WorkerRoutesTest, EnrolmentAndFrontier) {
  const std::string runner = MakeToken("runner");
  // Enrolment is admin-only.
  EXPECT_EQ(Call("GET", "/enroll", runner).status, 403);
  base::Json profile = Call("GET", "/enroll", admin_).json();
  EXPECT_EQ(profile["capabilities"], base::Json::parse(R"(["can-execute"])"));
  // These defaults are what the stale time-out in RegisterHeartbeatAndList depends on.
  EXPECT_EQ(profile["workerStaleTtlSec"], 300);
  EXPECT_EQ(profile["heartbeatIntervalSec"], 30);

  EXPECT_EQ(Call("PUT", "/enroll", admin_,
                 R"({"capabilities":["can-draft"],"pollIntervalSec":5,"workerStaleTtlSec":60})")
                .status,
            204);
  profile = Call("GET", "/enroll", admin_).json();
  EXPECT_EQ(profile["capabilities"], base::Json::parse(R"(["can-draft"])"));
  // heartbeatIntervalSec was not sent, so it drops from 30 to 0.
  EXPECT_EQ(profile["heartbeatIntervalSec"], 0);  // replaced whole, no merge
  EXPECT_EQ(profile["workerStaleTtlSec"], 60);

  EXPECT_EQ(Call("GET", "/frontier", admin_).body, "{\"mode\":\"auto\"}\n");
  HTTPReply set = Call("POST", "/frontier", admin_, R"({"mode":"  on "})");
  EXPECT_EQ(set.status, 200);
  // The reply carries the trimmed mode.
  EXPECT_EQ(set.body, "{\"mode\":\"on\"}\n");
  EXPECT_EQ(Call("GET", "/frontier", admin_).json()["mode"], "on");
  HTTPReply caps = Call("POST", "/frontier", admin_, R"({"mode":"ON"})");
  EXPECT_EQ(caps.status, 400);
  EXPECT_EQ(caps.body, "invalid frontier mode \"ON\" (want off|on|auto)\n");
  // The refused "ON" left the earlier "on" in place.
  EXPECT_EQ(Call("GET", "/frontier", admin_).json()["mode"], "on");
}

// Bodies that do not decode are the caller's fault: 400 with the decoder's
// text, never 500, and nothing is stored.
TEST_F(WorkerRoutesTest, BadBodiesAre400) {
  const std::string runner = MakeToken("runner");
  const std::string id = Register(runner, "w");
  struct Case {
    std::string method, target, body;
    std::string token;
  };
  const Case cases[] = {
      {"POST", "/workers/register", "", runner},
      {"POST", "/workers/register", R"({"name":7})", runner},
      {"POST", "/workers/register", R"({"name":"x","capabilities":"can-execute"})", runner},
      {"POST", "/workers/" + id + "/heartbeat", R"({"maxTier":"high"})", runner},
      {"POST", "/workers/" + id + "/heartbeat", R"({"maxTier":1.5})", runner},
      {"PUT", "/workers/" + id + "/metadata", R"({"version":3})", runner},
      {"PUT", "/workers/" + id + "/metadata", R"(["a"])", runner},
      {"POST", "/endpoints", R"({"capabilityTier":"x"})", runner},
      {"POST", "/endpoints/e/available", R"({"available":"yes"})", runner},
      {"PUT", "/enroll", R"({"pollIntervalSec":"3"})", admin_},
      {"POST", "/frontier", "{", admin_},
  };
  for (const Case& c : cases) {
    HTTPReply reply = Call(c.method, c.target, c.token, c.body);
    EXPECT_EQ(reply.status, 400) << c.method << " " << c.target << " " << c.body << ": "
                                 << reply.body;
    // Each 400 carries the decoder's text rather than an empty body.
    EXPECT_FALSE(reply.body.empty());
  }
  // Only the worker from Register above exists, and no endpoint was added.
  EXPECT_EQ(Call("GET", "/workers", runner).json().size(), 1u);
  EXPECT_EQ(Call("GET", "/endpoints", runner).body, "null\n");
}

}  // namespace
}  // namespace kelvo::api
