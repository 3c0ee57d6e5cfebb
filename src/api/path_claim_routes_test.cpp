/*
 * Drives the claim, fact and job routes over HTTP with one user token. It checks that empty
 * listings answer null, that times sent in bodies give way to the store's clock, and that writes
 * without a project land in "default". It also covers the 400, 404 and 204 answers of removals.
 * Each test asserts on the rows it created itself.
 */
#include <gtest/gtest.h>

#include <string>

#include "api/http_test_fixture.h"

namespace kelvo::api {
namespace {

using testing::HTTPReply;
using testing::HTTPTest;

class PathClaimRoutesTest : public HTTPTest {
 protected:
  void SetUp() override {
    HTTPTest::SetUp();
    // Every request in these tests carries this user token.
    user_ = MakeToken("user");
  }
  std::string user_;
};

TEST_F(PathClaimRoutesTest, EmptyListingsAreNull) {
  // Covers each listing route, with and without a filter; an empty result goes through WriteList's
  // null branch, and WriteJSON appends the line feed.
  for (const char* target :
       {"/claims", "/facts", "/jobs", "/claims?project=p", "/jobs?host=h"}) {
    HTTPReply reply = Call("GET", target, user_);
    EXPECT_EQ(reply.status, 200) << target;
    EXPECT_EQ(reply.body, "null\n") << target;
  }
}

TEST_F(PathClaimRoutesTest, ClaimsAreListedAndReleasedOnlyByTheirWorker) {
  clock_.Set(base::FromUnix(1700000100));
  HTTPReply a =
      Call("POST", "/claims", user_,
           R"({"worker":"w","paths":["src/a.cpp"],"created":5,"branch":"b"})");
  ASSERT_EQ(a.status, 200) << a.body;
  const std::string id = a.json().value("id", "");
  // A generated claim id is 16 characters long.
  EXPECT_EQ(id.size(), 16u);
  // The second claim is stored one second later, and the listing below expects the first claim at
  // index 0.
  clock_.Advance(std::chrono::seconds(1));
  HTTPReply b = Call("POST", "/claims", user_,
                     R"({"worker":"v","paths":["src/a.cpp"],"project":"p"})");
  ASSERT_EQ(b.status, 200) << b.body;

  HTTPReply all = Call("GET", "/claims", user_);
  ASSERT_EQ(all.json().size(), 2u) << all.body;
  EXPECT_EQ(all.json()[0]["id"], id);
  EXPECT_EQ(all.json()[0]["created"],
            1700000100);  // the time of storing, not 5
  // The first claim sent no project, yet it is listed under "default".
  EXPECT_EQ(all.json()[0]["project"], "default");
  EXPECT_EQ(all.json()[0]["paths"][0], "src/a.cpp");
  EXPECT_EQ(Call("GET", "/claims?project=p", user_).json().size(), 1u);

  // Release needs `worker` in the query; without it the handler answers 400 before the store is
  // called.
  HTTPReply missing = Call("DELETE", "/claims/" + id, user_);
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, "missing worker\n");
  // Worker v does not own this claim, so the answer is the same 404 as for a missing id, and the
  // next listing still holds both claims.
  HTTPReply other = Call("DELETE", "/claims/" + id + "?worker=v", user_);
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.body, "not found\n");
  EXPECT_EQ(Call("GET", "/claims", user_).json().size(), 2u);
  EXPECT_EQ(Call("DELETE", "/claims/" + id + "?worker=w", user_).status, 204);
  // A second release of a claim already released finds nothing and answers 404.
  EXPECT_EQ(Call("DELETE", "/claims/" + id + "?worker=w", user_).status, 404);
  EXPECT_EQ(Call("GET", "/claims", user_).json().size(), 1u);

  // A supplied id that exists already fails the insert.
  HTTPReply dup =
      Call("POST", "/claims", user_,
           R"({"id":")" + b.json().value("id", "") + R"(","worker":"x"})");
  // The store's insert error reaches the client as a 500 with its text.
  EXPECT_EQ(dup.status, 500) << dup.body;
}

TEST_F(PathClaimRoutesTest, FactsDefaultProjectOnWriteAndSingleRead) {
  // The `updated` of 9 is dropped by the store; the listing below shows the store's time instead.
  EXPECT_EQ(
      Call("PUT", "/facts", user_, R"({"key":"k","value":"v1","updated":9})")
          .status,
      204);
  EXPECT_EQ(
      Call("PUT", "/facts", user_, R"({"project":"p","key":"a","value":"v2"})")
          .status,
      204);

  // A key with no project reads from "default", where the first fact went.
  HTTPReply one = Call("GET", "/facts?key=k", user_);
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(one.body, "{\"value\":\"v1\"}\n");
  EXPECT_EQ(Call("GET", "/facts?key=k&project=default", user_).json()["value"],
            "v1");
  EXPECT_EQ(Call("GET", "/facts?key=a&project=p", user_).json()["value"], "v2");

  HTTPReply gone =
      Call("GET", "/facts?key=a", user_);  // lives in p, not default
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "fact not found\n");

  HTTPReply all = Call("GET", "/facts", user_);
  ASSERT_EQ(all.json().size(), 2u) << all.body;
  EXPECT_EQ(all.json()[0]["key"], "a");  // ordered by key, across projects
  EXPECT_EQ(all.json()[1]["key"], "k");
  EXPECT_EQ(all.json()[1]["project"], "default");
  // No clock was set in this test, so this is the fixture clock's time, not the 9 that was sent.
  EXPECT_EQ(all.json()[1]["updated"], 1700000000);
  EXPECT_EQ(Call("GET", "/facts?project=p", user_).json().size(), 1u);
  // A truncated body fails ReadJSON with 400 before any store call.
  EXPECT_EQ(Call("PUT", "/facts", user_, "[1").status, 400);
}

TEST_F(PathClaimRoutesTest, JobMovedBetweenProjectsStaysOneJob) {
  // This first write carries a schedule and a recipe that the next write for the same name drops.
  EXPECT_EQ(
      Call(
          "POST", "/jobs", user_,
          R"({"name":"n","project":"a","host":"h1","schedule":"@daily","recipe":"r"})")
          .status,
      204);
  // The same name n, now with project b and host h2, replaces the one row, so project a ends up
  // with no job.
  EXPECT_EQ(Call("POST", "/jobs", user_,
                 R"({"name":"n","project":"b","host":"h2","updated":3})")
                .status,
            204);
  // No project is sent, so SetJob fills in "default".
  EXPECT_EQ(Call("POST", "/jobs", user_, R"({"name":"m","host":"h1"})").status,
            204);

  HTTPReply all = Call("GET", "/jobs", user_);
  ASSERT_EQ(all.json().size(), 2u) << all.body;
  // The listing puts m before n.
  EXPECT_EQ(all.json()[0]["name"], "m");
  EXPECT_EQ(all.json()[0]["project"], "default");
  EXPECT_EQ(all.json()[1]["name"], "n");
  EXPECT_EQ(all.json()[1]["project"], "b");
  EXPECT_EQ(all.json()[1]["schedule"], "");  // every field replaced
  EXPECT_EQ(all.json()[1]["updated"], 1700000000);
  // Project a lost its only job to b, hence the null body.
  EXPECT_EQ(Call("GET", "/jobs?project=a", user_).body, "null\n");
  // Host h1 keeps only m, since n moved to h2.
  EXPECT_EQ(Call("GET", "/jobs?host=h1", user_).json().size(), 1u);
  EXPECT_EQ(Call("GET", "/jobs?host=h2&project=b", user_).json().size(), 1u);

  EXPECT_EQ(Call("DELETE", "/jobs/n", user_).status, 204);
  // Deleting a job that is already gone answers 404 with "not found".
  HTTPReply again = Call("DELETE", "/jobs/n", user_);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, "not found\n");
}

}  // namespace
}  // namespace kelvo::api
