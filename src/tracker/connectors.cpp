/*
 * Fills a tracker registry with one shared instance of each connector. The no-argument form
 * targets the process-wide registry returned by Global().
 */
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
#include "tracker/shortcut.h"
#include "tracker/teamwork.h"
#include "tracker/trello.h"
#include "tracker/wrike.h"
#include "tracker/youtrack.h"
#include "tracker/zendesk.h"

namespace kelvo::tracker {

// Each Register call hands over a freshly made shared_ptr. The registration test expects
// Supported() to list exactly the eighteen names these providers report, so adding a connector
// means a line here and a name in that list.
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
  registry.Register(std::make_shared<ShortcutProvider>());
  registry.Register(std::make_shared<TeamworkProvider>());
  registry.Register(std::make_shared<TrelloProvider>());
  registry.Register(std::make_shared<WrikeProvider>());
  registry.Register(std::make_shared<YoutrackProvider>());
  registry.Register(std::make_shared<ZendeskProvider>());
}

// Delegates to the overload; per its header it runs once at start-up, before any caller reads the
// registry.
void RegisterConnectors() { RegisterConnectors(Global()); }

}  // namespace kelvo::tracker
