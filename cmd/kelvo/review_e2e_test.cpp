// The review commands of the built kelvo against a real coordinator: a
// reviewer lists, reads, claims and approves a review task; a second
// verdict and a user's verdict are refused by the coordinator.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "fakes/cli_harness.h"

namespace kelvo::fakes {
namespace {

// Drives the built kelvo binary as a reviewer seat through one review task's life against a
// coordinator the fixture provides. The administrator creates the task directly over HTTP, the
// seat registers with role reviewer, then lists, shows, claims and approves it, and the
// coordinator's own task list confirms the claim. Order matters: the reject must come after the
// approve to meet a 409, and the user check uses a fresh second task, so its 403 can only come
// from the seat's role and not from a verdict already given.
class ReviewE2ETest : public CliE2ETest {};

TEST_F(ReviewE2ETest, ListShowClaimApproveAndRefusedVerdicts) {
  const std::string admin = Coord().AdminToken();
  // The context ref carries "ran-long=true", which both list and show are expected to surface from
  // the task.
  auto made = Coord().Call(
      "POST", "/tasks",
      R"({"type":"review","brief":"review the login change",)"
      R"("contextRefs":["draft: branch=kelvo/login ran-long=true"]})",
      admin);
  ASSERT_TRUE(made && made->status == 200)
      << (made ? made->body : made.error().text());
  // A reply without an id yields an empty string here, which the next assertion catches; six
  // characters are needed because show is later given a six-character prefix.
  const std::string id = nlohmann::json::parse(made->body).value("id", "");
  ASSERT_GE(id.size(), 6u) << made->body;

  Seat* reviewer = NewSeat();
  ASSERT_NE(reviewer, nullptr);
  // A config directory of the seat's own, so the identity that register saves lands there.
  reviewer->SetConfigDir(reviewer->Home() + "/seat-reviewer");
  auto run = reviewer->Run(
      {"session", "register", "--name", "h3:reviewer", "--role", "reviewer"});
  ASSERT_TRUE(run) << run.error().text();
  ASSERT_EQ(run->exit_code, 0) << *run;

  run = reviewer->Run({"review", "list"});
  ASSERT_TRUE(run) << run.error().text();
  ASSERT_EQ(run->exit_code, 0) << *run;
  // rfind with position 0 only matches at the start, so this checks the output opens with the
  // header row.
  EXPECT_EQ(run->out.rfind("ID ", 0), 0u) << *run;
  EXPECT_NE(run->out.find(id), std::string::npos) << *run;
  EXPECT_NE(run->out.find("ran-long"), std::string::npos) << *run;
  EXPECT_NE(run->out.find("review the login change"), std::string::npos)
      << *run;

  // Shown by a prefix of its id, with the caveat explained.
  run = reviewer->Run({"review", "show", id.substr(0, 6)});
  ASSERT_TRUE(run) << run.error().text();
  ASSERT_EQ(run->exit_code, 0) << *run;
  EXPECT_EQ(run->out.rfind("Review task " + id, 0), 0u) << *run;
  EXPECT_NE(run->out.find("branch=kelvo/login"), std::string::npos) << *run;
  // The two leading spaces expect the caveat as an indented line of its own in show's output.
  EXPECT_NE(run->out.find("  ran-long "), std::string::npos) << *run;

  run = reviewer->Run({"review", "claim", id});
  ASSERT_TRUE(run) << run.error().text();
  ASSERT_EQ(run->exit_code, 0) << *run;
  EXPECT_EQ(run->out, "claimed " + id + "\n");
  // The claim is checked on the coordinator, not from the CLI's reply: the task has left queued
  // and names an assigned worker.
  auto tasks = Coord().Call("GET", "/tasks", "", admin);
  ASSERT_TRUE(tasks && tasks->status == 200);
  // Set only when the task is found, so an id missing from the list fails the test instead of the
  // loop passing empty.
  bool assigned = false;
  for (const auto& t : nlohmann::json::parse(tasks->body)) {
    if (t.value("id", "") != id) continue;
    EXPECT_NE(t.value("status", ""), "queued") << t.dump();
    EXPECT_FALSE(t.value("assignedWorker", "").empty()) << t.dump();
    assigned = true;
  }
  EXPECT_TRUE(assigned) << tasks->body;

  // The reason arrives as two arguments, one holding a newline; the expected output joins them
  // with spaces and flattens the newline, giving "keep the flag".
  run = reviewer->Run({"review", "approve", id, "keep", "the\nflag"});
  ASSERT_TRUE(run) << run.error().text();
  ASSERT_EQ(run->exit_code, 0) << *run;
  EXPECT_EQ(run->out, "approved " + id + " — keep the flag\n");

  // A second verdict: the coordinator's 409 in the fatal line, no output.
  run = reviewer->Run({"review", "reject", id, "changed my mind"});
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->exit_code, 1) << *run;
  EXPECT_EQ(run->out, "");
  EXPECT_NE(run->err.find("kelvo review: "), std::string::npos) << *run;
  EXPECT_NE(run->err.find("409"), std::string::npos) << *run;

  // A user may read reviews but not give a verdict.
  auto second = Coord().Call(
      "POST", "/tasks",
      R"({"type":"review","brief":"review the logout change"})", admin);
  ASSERT_TRUE(second && second->status == 200);
  const std::string second_id =
      nlohmann::json::parse(second->body).value("id", "");
  // This seat is never registered through session register as a reviewer, so the refusal below is
  // the coordinator's 403.
  Seat* user = NewSeat("user");
  ASSERT_NE(user, nullptr);
  run = user->Run({"review", "approve", second_id});
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->exit_code, 1) << *run;
  EXPECT_NE(run->err.find("403"), std::string::npos) << *run;
  EXPECT_EQ(run->out, "");
}

}  // namespace
}  // namespace kelvo::fakes
