/*
 * Tests connector registration, then checks across all three families that neither the token nor a
 * password in the server URL shows in any error text. The first test checks name lookup and which
 * optional interfaces each family offers. The second calls every operation of each connector
 * against a server that refuses, redirects elsewhere, or is down.
 */
#include "forge/connectors.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "forge/forgejo.h"
#include "forge/github.h"
#include "forge/gitlab.h"
#include "forge/registry.h"
#include "net/testkit.h"

namespace kelvo::forge {
namespace {

using net::testkit::FakeServer;

TEST(ConnectorsTest, RegistersTheThreeFamilies) {
  Registry registry;
  RegisterConnectors(registry);
  EXPECT_EQ(registry.Supported(),
            (std::vector<std::string>{"forgejo", "github", "gitlab"}));
  // Names that differ in case, have surrounding blanks, use an alias, or are empty must all still
  // find a connector.
  for (std::string name : {"Gitea", " GitLab ", "", "GITHUB"}) {
    EXPECT_TRUE(registry.Get(name)) << name;
  }
  auto forgejo = registry.Get("gitea");
  ASSERT_TRUE(forgejo);
  // The connector found under "gitea" offers both optional interfaces.
  EXPECT_NE(dynamic_cast<const IssueLister*>(forgejo->get()), nullptr);
  EXPECT_NE(dynamic_cast<const LabelRemover*>(forgejo->get()), nullptr);
  auto gitlab = registry.Get("gitlab");
  ASSERT_TRUE(gitlab);
  // GitLab's connector offers no IssueLister, so the cast gives null.
  EXPECT_EQ(dynamic_cast<const IssueLister*>(gitlab->get()), nullptr);
}

// Neither the token nor a password in the server's address shows in any
// error, whether the forge refuses, is down, or redirects elsewhere.
TEST(ConnectorsTest, SecretsStayOutOfErrors) {
  struct Family {
    std::string name;
    std::shared_ptr<const Provider> p;
    std::string issue_url;
  };
  // GitLab issue URLs carry "/-/" before "issues", so its issue URL has a form of its own.
  std::vector<Family> families = {
      {"forgejo", std::make_shared<Forgejo>(), "h/issues/4"},
      {"github", std::make_shared<GitHub>(), "h/issues/4"},
      {"gitlab", std::make_shared<GitLab>(), "h/-/issues/4"}};
  FakeServer elsewhere;
  for (const Family& f : families) {
    SCOPED_TRACE(f.name);
    for (std::string mode : {"status", "redirect", "down"}) {
      SCOPED_TRACE(mode);
      FakeServer forge;
      if (mode == "status") {
        forge.SetDefault({.status = 401, .body = "bad credentials"});
      } else if (mode == "redirect") {
        // The 307 points at another server; the final check on `elsewhere` proves that no
        // connector followed it.
        forge.SetDefault(
            {.status = 307, .headers = {{"Location", elsewhere.URL() + "/x"}}});
      }
      std::string address = forge.URL();
      // The address is taken before Stop, so the URL still names the port that is now closed.
      if (mode == "down") forge.Stop();
      Config cfg{.provider = f.name,
                 .server_url = "http://u:SECRET@" + address.substr(7),
                 .repo = "acme/tools",
                 .token = "SECRET"};
      base::Context ctx;
      std::vector<std::string> texts;
      auto url = f.p->CreateIssue(ctx, cfg, "t", "b", {});
      // An empty text records success; the loop below requires every operation to have failed, and
      // none of the texts may contain the secret.
      texts.push_back(url ? "" : url.error().text());
      auto st = f.p->SetIssueState(ctx, cfg, f.issue_url, "closed", "");
      texts.push_back(st ? "" : st.error().text());
      auto merged = f.p->MergeBranch(ctx, cfg, "main", "b", "t", false);
      texts.push_back(merged ? "" : merged.error().text());
      // The optional operations are only checked for connectors that offer them, which the casts
      // find out.
      if (auto* lister = dynamic_cast<const IssueLister*>(f.p.get())) {
        auto listed = lister->ListIssuesByLabel(ctx, cfg, "l");
        texts.push_back(listed ? "" : listed.error().text());
      }
      if (auto* remover = dynamic_cast<const LabelRemover*>(f.p.get())) {
        auto removed = remover->RemoveIssueLabel(ctx, cfg, 1, "l");
        texts.push_back(removed ? "" : removed.error().text());
      }
      for (const std::string& text : texts) {
        EXPECT_FALSE(text.empty());
        EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
      }
    }
  }
  EXPECT_EQ(elsewhere.RequestCount(), 0u);
}

}  // namespace
}  // namespace kelvo::forge
