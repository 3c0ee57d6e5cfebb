#include <string>

#include <gtest/gtest.h>

#include "api/http_test_fixture.h"

namespace kelvo::api {
namespace {

using testing::HTTPReply;
using testing::HTTPTest;

class ClaimRoutesTest : public HTTPTest {
 protected:
  void SetUp() override {
    HTTPTest::SetUp();
    runner_ = MakeToken("runner");
    user_ = MakeToken("user");
    seat_ = Register(runner_, "seat", R"(["can-execute"])");
  }

  HTTPReply Claim(const std::string& task, std::string_view body) {
    return Call("POST", "/tasks/" + task + "/claim", user_, body);
  }

  void SetMaxTier(int tier) {
    ASSERT_EQ(Call("POST", "/workers/" + seat_ + "/heartbeat", runner_,
                   base::Sprintf(R"({"status":"idle","maxTier":%d})", tier))
                  .status,
              204);
  }

  std::string runner_, user_, seat_;
};

// Refusals on the merits are JSON; everything else is plain text.
TEST_F(ClaimRoutesTest, RefusalsAndTheirForms) {
  const std::string plain = AddTask(user_, R"({"brief":"p","type":"execute"})");
  struct Case {
    std::string task, body;
    int status;
    std::string reply;
  };
  const Case cases[] = {
      {plain, "", 400, "EOF\n"},
      {plain, R"({"worker":5})", 400, ""},
      {plain, R"({"worker":"  "})", 400, "worker is required\n"},
      {plain, R"({"worker":" seat "})", 404, "worker  seat  is not registered\n"},
      {plain, R"({"worker":"ghost"})", 404, "worker ghost is not registered\n"},
      {"no-such-task", R"({"worker":"seat"})", 404, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    HTTPReply reply = Claim(c.task, c.body);
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_TRUE(reply.content_type.starts_with("text/plain")) << c.body;
    if (!c.reply.empty()) {
      EXPECT_EQ(reply.body, c.reply) << c.body;
    }
  }
  EXPECT_EQ(Call("GET", "/tasks?status=queued", user_).json().size(), 1u);
}

TEST_F(ClaimRoutesTest, TierOfModelOrWorker) {
  const std::string hard = AddTask(user_, R"({"brief":"h","type":"execute","complexity":60})");
  SetMaxTier(45);

  HTTPReply reply = Claim(hard, R"({"worker":"seat"})");
  EXPECT_EQ(reply.status, 409);
  EXPECT_EQ(reply.content_type, "application/json");
  EXPECT_EQ(reply.json()["error"], "worker seat (tier 45) cannot claim a task requiring tier 60");

  // A strong enough model passes the tier check, but the poll's rules still
  // judge the worker by its registered tier, inside the grace window.
  reply = Claim(hard, R"({"worker":"seat","model":"llama3:70b"})");
  EXPECT_EQ(reply.status, 409);
  EXPECT_TRUE(reply.json()["error"].get<std::string>().starts_with(
      "worker max tier 45 is below the task's complexity 60 and the task is still inside its "))
      << reply.body;

  SetMaxTier(70);
  reply = Claim(hard, R"({"worker":"seat","model":"qwen2.5:32b"})");
  EXPECT_EQ(reply.status, 409);
  EXPECT_EQ(reply.json()["error"],
            "model qwen2.5:32b (tier 45) cannot claim a task requiring tier 60");
  EXPECT_EQ(Call("GET", "/tasks?status=queued", user_).json().size(), 1u);

  reply = Claim(hard, R"({"worker":"seat","model":"claude-opus-4"})");
  EXPECT_EQ(reply.status, 204) << reply.body;
  EXPECT_EQ(reply.body, "");
  base::Json claimed = Call("GET", "/tasks?status=claimed", user_).json();
  ASSERT_EQ(claimed.size(), 1u);
  EXPECT_EQ(claimed[0]["id"], hard);
  EXPECT_EQ(claimed[0]["assignedWorker"], seat_);

  // Complexity 0 is open to a claimant of tier 0.
  SetMaxTier(0);
  const std::string easy = AddTask(user_, R"({"brief":"e","type":"execute"})");
  EXPECT_EQ(Claim(easy, R"({"worker":"seat","model":"mistral"})").status, 204);
}

TEST_F(ClaimRoutesTest, EligibilityReasons) {
  const std::string other = Register(runner_, "other", R"(["can-execute","can-review"])");
  const std::string taken = AddTask(user_, R"({"brief":"t","type":"execute"})");
  ASSERT_EQ(Call("POST", "/tasks/" + taken + "/claim", user_, R"({"worker":"other"})").status,
            204);
  const std::string parent = AddTask(user_, R"({"brief":"p","pipeline":"execute-review"})");
  const std::string review = AddTask(user_, R"({"brief":"r","requiredCaps":["can-review"]})");
  const std::string blocked =
      AddTask(user_, base::Sprintf(R"({"brief":"d","deps":[%q]})", review));

  struct Case {
    std::string task;
    std::string error;
  };
  const Case cases[] = {
      {taken, "task is claimed, not queued"},
      {parent, "task is a pipeline parent, which is never dispatched to a runner"},
      {review, "worker lacks a required capability (task needs [can-review], worker has "
               "[can-execute])"},
      {blocked, "a dependency has not completed"},
  };
  for (const Case& c : cases) {
    HTTPReply reply = Claim(c.task, R"({"worker":"seat"})");
    EXPECT_EQ(reply.status, 409) << c.error;
    EXPECT_EQ(reply.content_type, "application/json");
    EXPECT_EQ(reply.json()["error"], c.error) << reply.body;
  }
  // The task another worker holds is still its own.
  base::Json tasks = Call("GET", "/tasks?status=claimed", user_).json();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0]["assignedWorker"], other);
}

}  // namespace
}  // namespace kelvo::api
