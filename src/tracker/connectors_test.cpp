#include "tracker/connectors.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "net/client_errors.h"
#include "net/testkit.h"
#include "tracker/asana.h"
#include "tracker/azuredevops.h"
#include "tracker/bugzilla.h"
#include "tracker/clickup.h"
#include "tracker/conformance_test_util.h"
#include "tracker/github.h"
#include "tracker/gitlab.h"
#include "tracker/jira.h"
#include "tracker/linear.h"
#include "tracker/monday.h"
#include "tracker/notion.h"
#include "tracker/redmine.h"
#include "tracker/registry.h"
#include "tracker/servicenow.h"
#include "tracker/shortcut.h"
#include "tracker/teamwork.h"
#include "tracker/trello.h"
#include "tracker/wrike.h"
#include "tracker/youtrack.h"
#include "tracker/zendesk.h"

namespace kelvo::tracker {
namespace {

using net::testkit::FakeServer;
using net::testkit::Reply;

TEST(ConnectorsTest, RegistersEveryConnector) {
  Registry registry;
  RegisterConnectors(registry);
  EXPECT_EQ(
      registry.Supported(),
      (std::vector<std::string>{
          "asana", "azuredevops", "bugzilla", "clickup", "github", "gitlab",
          "jira", "linear", "monday", "notion", "redmine", "servicenow",
          "shortcut", "teamwork", "trello", "wrike", "youtrack", "zendesk"}));
  for (const std::string& name : registry.Supported()) {
    auto provider = registry.Get(name);
    ASSERT_TRUE(provider) << name;
    EXPECT_EQ(provider->Name(), name);
  }
}

struct Case {
  std::shared_ptr<const Provider> provider;
  Config cfg;  // "{base}" stands for the fake's root
};

// Every connector with settings that reach a fake service.
std::vector<Case> EveryConnector() {
  return {
      {std::make_shared<AsanaProvider>(),
       {.base_url = "{base}", .token = "SECRET", .query = "1"}},
      {std::make_shared<AzureProvider>(),
       {.base_url = "{base}/org", .token = "SECRET", .query = "P"}},
      {std::make_shared<BugzillaProvider>(),
       {.base_url = "{base}", .token = "SECRET", .query = "P"}},
      {std::make_shared<ClickupProvider>(),
       {.base_url = "{base}", .token = "SECRET", .query = "1"}},
      {std::make_shared<GithubProvider>(),
       {.base_url = "{base}", .token = "SECRET", .query = "o/r"}},
      {std::make_shared<GitlabProvider>(),
       {.base_url = "{base}", .token = "SECRET", .query = "7"}},
      {std::make_shared<JiraProvider>(),
       {.base_url = "{base}", .email = "a@b.c", .token = "SECRET"}},
      {std::make_shared<LinearProvider>(),
       {.base_url = "{base}/graphql", .token = "SECRET"}},
      {std::make_shared<MondayProvider>(),
       {.base_url = "{base}/v2", .token = "SECRET", .query = "12"}},
      {std::make_shared<NotionProvider>(),
       {.base_url = "{base}", .token = "SECRET", .query = "db"}},
      {std::make_shared<RedmineProvider>(),
       {.base_url = "{base}", .token = "SECRET", .query = "demo"}},
      {std::make_shared<ServiceNowProvider>(),
       {.base_url = "{base}", .email = "svc", .token = "SECRET"}},
      {std::make_shared<ShortcutProvider>(),
       {.base_url = "{base}", .token = "SECRET", .query = "42"}},
      {std::make_shared<TeamworkProvider>(),
       {.base_url = "{base}", .token = "SECRET", .query = "42"}},
      // Trello's key travels beside the token: neither may show.
      {std::make_shared<TrelloProvider>(),
       {.base_url = "{base}",
        .email = "SECRET",
        .token = "SECRET",
        .query = "L1"}},
      {std::make_shared<WrikeProvider>(),
       {.base_url = "{base}", .token = "SECRET", .query = "F1"}},
      {std::make_shared<YoutrackProvider>(),
       {.base_url = "{base}", .token = "SECRET", .query = "#Unresolved"}},
      {std::make_shared<ZendeskProvider>(),
       {.base_url = "{base}", .email = "a@b.c", .token = "SECRET"}},
  };
}

// Neither the token nor a password in the base URL shows in any error,
// whether the service refuses, is down, or the caller gave up.
TEST(ConnectorsTest, SecretsStayOutOfErrors) {
  for (const Case& c : EveryConnector())
    conformance::ExpectSecretsStayOut(*c.provider, c.cfg);
}

// A reply that breaks off after its status and headers is judged by its
// status: a comment the service accepted is posted (the sync loop would
// otherwise post it again next pass), and a refusal keeps its status text
// with what arrived of the body. Jira's client alone reports the broken
// reply as a failure.
TEST(ConnectorsTest, AReplyThatBreaksOffIsJudgedByItsStatus) {
  FakeServer svc;
  // The fake announces more than it sends, then closes the connection.
  auto cut = [](int status, std::string part) {
    return Reply{.status = status,
                 .headers = {{"Content-Length", "1000"}},
                 .body = std::move(part)};
  };
  for (const Case& c : EveryConnector()) {
    const std::string name = c.provider->Name();
    SCOPED_TRACE(name);
    Config cfg = c.cfg;
    cfg.base_url = conformance::Expand(cfg.base_url, svc.URL());

    // What arrived of a 2xx body is a whole JSON value, as the GraphQL
    // connectors decode it.
    svc.AnswerInTurn({cut(201, "{}")});
    auto ok = c.provider->AddComment(base::Context(), cfg, "12", "done");
    if (name == "jira") {
      ASSERT_FALSE(ok);
      EXPECT_TRUE(net::IsNetworkError(ok.error())) << ok.error().text();
    } else {
      EXPECT_TRUE(ok) << ok.error().text();
    }

    svc.ClearRequests();
    svc.AnswerInTurn({cut(502, "upstream")});
    ok = c.provider->AddComment(base::Context(), cfg, "12", "done");
    ASSERT_FALSE(ok);
    if (name == "jira") {
      EXPECT_TRUE(net::IsNetworkError(ok.error())) << ok.error().text();
      continue;
    }
    auto sent = svc.Requests();
    ASSERT_EQ(sent.size(), 1u);
    const std::string path = sent[0].target.substr(0, sent[0].target.find('?'));
    std::string want;
    if (name == "monday") {
      want = "monday: status 502: upstream";
    } else if (name == "servicenow") {
      want = "servicenow: " + sent[0].method + " " + path +
             ": status 502: upstream";
    } else {
      want = sent[0].method + " " + svc.URL() + path + ": status 502: upstream";
    }
    EXPECT_EQ(ok.error().text(), want);
  }
}

}  // namespace
}  // namespace kelvo::tracker
