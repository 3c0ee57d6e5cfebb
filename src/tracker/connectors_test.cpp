#include "tracker/connectors.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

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

// Neither the token nor a password in the base URL shows in any error,
// whether the service refuses, is down, or the caller gave up.
TEST(ConnectorsTest, SecretsStayOutOfErrors) {
  struct Case {
    std::shared_ptr<const Provider> provider;
    Config cfg;
  };
  const Case cases[] = {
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
  for (const Case& c : cases)
    conformance::ExpectSecretsStayOut(*c.provider, c.cfg);
}

}  // namespace
}  // namespace kelvo::tracker
