#include "tracker/connectors.h"

#include <memory>

#include "tracker/asana.h"
#include "tracker/azuredevops.h"
#include "tracker/bugzilla.h"
#include "tracker/clickup.h"
#include "tracker/github.h"
#include "tracker/gitlab.h"
#include "tracker/jira.h"
#include "tracker/linear.h"
#include "tracker/monday.h"
#include "tracker/notion.h"
#include "tracker/redmine.h"
#include "tracker/registry.h"
#include "tracker/servicenow.h"

namespace kelvo::tracker {

void RegisterConnectors(Registry& registry) {
  registry.Register(std::make_shared<AsanaProvider>());
  registry.Register(std::make_shared<AzureProvider>());
  registry.Register(std::make_shared<BugzillaProvider>());
  registry.Register(std::make_shared<ClickupProvider>());
  registry.Register(std::make_shared<GithubProvider>());
  registry.Register(std::make_shared<GitlabProvider>());
  registry.Register(std::make_shared<JiraProvider>());
  registry.Register(std::make_shared<LinearProvider>());
  registry.Register(std::make_shared<MondayProvider>());
  registry.Register(std::make_shared<NotionProvider>());
  registry.Register(std::make_shared<RedmineProvider>());
  registry.Register(std::make_shared<ServiceNowProvider>());
}

void RegisterConnectors() { RegisterConnectors(Global()); }

}  // namespace kelvo::tracker
