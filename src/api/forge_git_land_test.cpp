// The settings and land routes with the real forge connectors, against a
// forge backed by a git repository.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/pipeline_http_test_fixture.h"
#include "forge/connectors.h"
#include "forge/git_forge_for_test.h"
#include "proc/proc.h"
#include "testsupport/tools.h"

namespace kelvo::api {
namespace {

using testing::HTTPReply;

// Pipeline HTTP test with the registered forge connectors; every test is skipped through
// KELVO_MISSING_TOOL when git is not found.
class RealForgeLandTest : public testing::PipelineHTTPTest {
 protected:
  void Configure(Server& s) override {
    PipelineHTTPTest::Configure(s);
    // The real connectors replace the fixture's scripted one.
    forge::RegisterConnectors();
  }
  void SetUp() override {
    // Checked before the fixture's SetUp, so no server is built when the test cannot run.
    if (!proc::LookPath("git")) KELVO_MISSING_TOOL("git is not installed");
    PipelineHTTPTest::SetUp();
  }
};

TEST_F(RealForgeLandTest, SettingsAcceptWhatTheRegistryServes) {
  // The registry lists exactly these three providers in this order; the refusal text below repeats
  // the same list.
  EXPECT_EQ(forge::Supported(),
            (std::vector<std::string>{"forgejo", "github", "gitlab"}));
  // Gitea is not among the listed names yet is accepted and stored as sent, capitals kept; the
  // reply holds only project, provider and repo, never the token.
  HTTPReply stored = Call(
      "POST", "/integrations/forge", admin_,
      R"({"project":"web","provider":"Gitea","serverUrl":"https://git.test","repo":"acme/web","token":"t"})");
  EXPECT_EQ(stored.status, 200) << stored.body;
  EXPECT_EQ(stored.body,
            R"({"project":"web","provider":"Gitea","repo":"acme/web"})"
            "\n");
  HTTPReply refused = Call(
      "POST", "/integrations/forge", admin_,
      R"({"project":"web","provider":"bitbucket","repo":"acme/web","token":"t"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body,
            "unsupported forge provider \"bitbucket\" (supported: forgejo, "
            "github, gitlab)\n");
  HTTPReply shown = Call("GET", "/integrations/forge?project=web", admin_);
  EXPECT_EQ(shown.json()["provider"], "Gitea");
}

TEST_F(RealForgeLandTest, LandMergesTheBranchOnTheForge) {
  // A git-backed forge of provider forgejo that records each request it receives; task/x carries
  // two files that main lacks.
  forge::testing::GitForge origin("forgejo");
  origin.PushBranch("task/x", {{"a.txt", "one\n"}, {"b.txt", "two\n"}});
  HTTPReply stored =
      Call("POST", "/integrations/forge", admin_,
           R"({"project":"own","provider":"gitea","serverUrl":")" +
               origin.URL() + R"(","repo":"acme/tools","token":"tok"})");
  ASSERT_EQ(stored.status, 200) << stored.body;
  // An approved pipeline in project own whose branch parameter names the pushed branch.
  auto b =
      MakePipeline("approved", testing::kDraftRef, {"branch=task/x"}, "own");

  HTTPReply landed = Call("POST", "/tasks/" + b.parent + "/land", admin_);
  ASSERT_EQ(landed.status, 200) << landed.body;
  base::Json got = landed.json();
  EXPECT_EQ(got["merged"], origin.URL() + "/acme/tools/pulls/1");
  EXPECT_EQ(got["mergeError"], "");
  EXPECT_EQ(got["branch"], "task/x");
  // Zero ahead means main now holds every commit of task/x.
  EXPECT_EQ(origin.Ahead("main", "task/x"), 0);
  EXPECT_EQ(origin.Show("main", "b.txt"), "two\n");
  EXPECT_EQ(PipelineStatus(b.parent), "done");
  // Each call to the forge carries the stored token in the form this provider takes.
  for (const auto& r : origin.Requests())
    EXPECT_EQ(r.headers.Get("Authorization"), "token tok") << r.target;
}

}  // namespace
}  // namespace kelvo::api
