/*
 * Exercises the project routes over HTTP, mostly with a user token. Each test walks one sequence
 * whose steps depend on the state the earlier steps left. The lifecycle test creates, retires and
 * deletes a project. It checks that deletion removes the project's task, budget, policies and
 * protocol while rows of the default project remain. Other tests cover partial config updates and
 * protocol text that creates its project.
 */
#include <gtest/gtest.h>

#include <string>

#include "api/http_test_fixture.h"
#include "base/format.h"

namespace kelvo::api {
namespace {

using testing::HTTPReply;
using testing::HTTPTest;

// Expect pins the status and, when given, the exact body of each call.
class ProjectRoutesTest : public HTTPTest {
 protected:
  void SetUp() override {
    HTTPTest::SetUp();
    // The user token is made after the base SetUp, which provides MakeToken's store and admin_.
    user_ = MakeToken("user");
  }

  // Sends and checks the status and, when given, the exact body.
  HTTPReply Expect(std::string_view method, std::string_view target,
                   std::string_view body, int status,
                   std::string_view text = {}) {
    // DELETE is sent as the admin because deletion refuses user tokens, as the last check of the
    // lifecycle test shows; every other method uses the user token.
    HTTPReply reply =
        Call(method, target, method == "DELETE" ? admin_ : user_, body);
    EXPECT_EQ(reply.status, status)
        << method << " " << target << ": " << reply.body;
    // An empty text skips the body check; bodies end with a line feed that the expected text
    // leaves out.
    if (!text.empty()) {
      EXPECT_EQ(reply.body, std::string(text) + "\n")
          << method << " " << target;
    }
    return reply;
  }

  std::string user_;
};

TEST_F(ProjectRoutesTest, LifecycleWalkedAsOneSequence) {
  // A fresh database lists no projects as null and knows no default yet.
  EXPECT_EQ(Expect("GET", "/projects", "", 200).body, "null\n");
  Expect("GET", "/projects/default/config", "", 404,
         R"(project "default" not found)");
  Expect("POST", "/projects/default/reactivate", "", 404,
         R"(project "default" not found)");

  Expect("POST", "/projects", "{}", 400, "missing name");
  Expect("POST", "/projects", R"({"name":""})", 400, "missing name");
  // The exact text of a malformed-body error is not pinned; only that some body explains the 400.
  EXPECT_EQ(Expect("POST", "/projects", "not json", 400).body.empty(), false);
  // The default project is created like any other; after this its reactivation answers 204.
  Expect("POST", "/projects", R"({"name":"default"})", 204);
  Expect("POST", "/projects", R"({"name":"p"})", 204);

  // The default project is reactivated and configured but never retired or
  // deleted.
  Expect("POST", "/projects/default/reactivate", "", 204);
  Expect("POST", "/projects/default/retire", "", 400,
         "the default project cannot be retired");
  Expect("DELETE", "/projects/default", "", 400,
         "the default project cannot be deleted");

  // A missing project answers 404 before the retired-status check, so no 409 comes back for it.
  Expect("DELETE", "/projects/nope", "", 404, R"(project "nope" not found)");
  Expect("POST", "/projects/nope/retire", "", 404,
         R"(project "nope" not found)");
  // p is still active, so deletion is refused with 409 until it is retired.
  Expect("DELETE", "/projects/p", "", 409,
         "project must be retired before it can be deleted");

  // Rows that belong to p, and one that belongs to default.
  const std::string task =
      AddTask(user_, R"({"brief":"b","type":"execute","project":"p"})");
  // Created without a project, so it lands in default and must survive the deletion of p.
  const std::string kept = AddTask(user_, R"({"brief":"b","type":"execute"})");
  ASSERT_EQ(
      Call("POST", "/budget", admin_, R"({"project":"p","monthlyLimit":5})")
          .status,
      200);
  ASSERT_EQ(
      Call("POST", "/policy", admin_, R"({"project":"p","localOnly":true})")
          .status,
      200);
  ASSERT_EQ(Call("POST", "/land-policy", admin_,
                 R"({"project":"p","minApprovers":2})")
                .status,
            200);
  // The protocol text gives p one more row that deletion has to clear.
  Expect("PUT", "/protocol?project=p", R"({"content":"be kind"})", 204);

  Expect("POST", "/projects/p/retire", "", 204);
  // Retiring an already retired project still answers 204.
  Expect("POST", "/projects/p/retire", "", 204);  // again: still fine
  // Creating a retired project's name again leaves it retired.
  Expect("POST", "/projects", R"({"name":"p"})", 204);
  // Listing returns default first, then p.
  HTTPReply list = Expect("GET", "/projects", "", 200);
  ASSERT_TRUE(list.json().is_array());
  ASSERT_EQ(list.json().size(), 2u);
  EXPECT_EQ(list.json()[0]["name"], "default");
  EXPECT_EQ(list.json()[1]["name"], "p");
  EXPECT_EQ(list.json()[1]["status"], "retired");

  // Now p is retired and not the default, so the admin delete succeeds.
  Expect("DELETE", "/projects/p", "", 204);
  Expect("GET", "/projects/p/config", "", 404, R"(project "p" not found)");
  EXPECT_FALSE(store_->GetTask(ctx_, task));
  EXPECT_TRUE(store_->GetTask(ctx_, kept));
  // After deletion each policy route reads back as unconfigured; value's fallback of true makes a
  // missing key fail the check.
  for (const char* route : {"/budget", "/policy", "/land-policy"}) {
    HTTPReply reply = Call("GET", std::string(route) + "?project=p", admin_);
    EXPECT_EQ(reply.json().value("configured", true), false)
        << route << ": " << reply.body;
  }
  // An empty content shows the protocol text went with the project; the fallback "x" catches a
  // missing key.
  EXPECT_EQ(Expect("GET", "/protocol?project=p", "", 200)
                .json()
                .value("content", "x"),
            "");
  // Only a user token is needed for the others; deletion is the admin's.
  EXPECT_EQ(Call("DELETE", "/projects/default", user_).status, 403);
}

// Empty values mean "unchanged", so only non-empty keys overwrite.
TEST_F(ProjectRoutesTest, ConfigUpdatesOnlyTheKeysSent) {
  Expect("POST", "/projects", R"({"name":"p"})", 204);
  Expect(
      "POST", "/projects/p/config",
      R"({"repoUrl":"git@host:r.git","baseRef":"main","buildTest":"make test"})",
      204);
  // Sending repoUrl as "" leaves the stored URL as it was; only baseRef changes to dev.
  Expect("POST", "/projects/p/config", R"({"baseRef":"dev","repoUrl":""})",
         204);
  // An empty body changes nothing and still answers 204.
  Expect("POST", "/projects/p/config", "{}", 204);
  Expect("POST", "/projects/missing/config", "{}", 404,
         R"(project "missing" not found)");
  // A malformed body answers 400 before the store is asked.
  Expect("POST", "/projects/p/config", "[", 400);

  HTTPReply reply = Expect("GET", "/projects/p/config", "", 200);
  EXPECT_EQ(reply.content_type, "application/json");
  // The exact body pins key order and shows repoUrl and buildTest survived the later partial
  // updates.
  EXPECT_EQ(
      reply.body,
      R"({"name":"p","repoUrl":"git@host:r.git","baseRef":"dev","buildTest":"make test"})"
      "\n");
}

// PUT creates its project when missing, while GET of an unknown project answers empty content.
TEST_F(ProjectRoutesTest, ProtocolCreatesItsProjectAndStoresTheText) {
  Expect("GET", "/protocol", "", 400, "missing project");
  Expect("PUT", "/protocol", R"({"content":"x"})", 400, "missing project");
  Expect("PUT", "/protocol?project=new", "{", 400);
  // GET creates nothing: after it the list holds only the project the PUT below creates.
  EXPECT_EQ(Expect("GET", "/protocol?project=ghost", "", 200).body,
            R"({"project":"ghost","content":""})"
            "\n");

  // The JSON escape carries a real line feed into the stored text, which comes back unchanged.
  Expect("PUT", "/protocol?project=new", R"({"content":"line one\nline two"})",
         204);
  EXPECT_EQ(Expect("GET", "/protocol?project=new", "", 200)
                .json()
                .value("content", ""),
            "line one\nline two");
  HTTPReply list = Expect("GET", "/projects", "", 200);
  ASSERT_EQ(list.json().size(), 1u);
  EXPECT_EQ(list.json()[0]["name"], "new");
  EXPECT_EQ(list.json()[0]["status"], "active");

  // An empty text is stored as sent, and a retired project stays retired.
  Expect("POST", "/projects/new/retire", "", 204);
  // An empty text overwrites the earlier one, and the PUT does not reactivate the retired project.
  Expect("PUT", "/protocol?project=new", R"({"content":""})", 204);
  EXPECT_EQ(Expect("GET", "/protocol?project=new", "", 200)
                .json()
                .value("content", "x"),
            "");
  EXPECT_EQ(Expect("GET", "/projects", "", 200).json()[0]["status"], "retired");
}

}  // namespace
}  // namespace kelvo::api
