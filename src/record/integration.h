// Integration settings kept by the coordinator: the fleet's default forge,
// each project's tracker connection and notification targets, the links
// between tracker items and tasks, and the de-label state of a forge issue
// link. (A project's own forge connection is forge::Config.)
//
// Tokens in these records are always plain: the store seals them on write
// and opens them on read.
//
// Pure; plain values, not thread-safe.
#ifndef KELVO_RECORD_INTEGRATION_H_
#define KELVO_RECORD_INTEGRATION_H_

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "base/error.h"

namespace kelvo::record {

// The forge under which projects without a forge connection of their own
// live: a project's repository is derived as Owner + "/" + project.
struct DefaultForge {
  std::string provider;  // "forgejo" when given empty; kept as given otherwise
  std::string server_url;
  std::string owner;
  std::string token;

  bool operator==(const DefaultForge&) const = default;
};

// One project's issue-tracker connection.
struct TrackerConfig {
  std::string project;
  std::string provider;
  std::string base_url;
  std::string email;
  std::string token;
  std::string query;         // selects the items to import
  std::string label;         // selects the items to import
  std::string status_start;  // item status to set when work starts
  std::string status_done;   // item status to set when the task is done

  bool operator==(const TrackerConfig&) const = default;
};

// A tracker item and the task created from it. No JSON form.
struct ItemLink {
  std::string item_id;  // unique within its project
  std::string project;
  std::string task;
  std::string last_status;  // last task status reported back; "" until then

  bool operator==(const ItemLink&) const = default;
};

// One notification channel of a project: at most one per target kind.
struct NotifyTarget {
  std::string project;
  std::string target;  // the notification connector's name
  std::string url;     // for chat webhooks, itself a credential
  std::string token;
  std::string channel;
  std::string recipients;
  std::string min_severity;  // "info" when given empty

  bool operator==(const NotifyTarget&) const = default;
};

// Whether the label of a forge issue was removed after its last brief.
// Stored as the link's delabel_ok column: NULL, 1, or anything else.
enum DelabelState : int {
  DelabelUnknown = 0,  // NULL: a link from before the state was kept
  DelabelFailed = 1,   // removal after the last brief not confirmed
  DelabelOK = 2,       // removed after the last brief
};

// "DelabelUnknown", "DelabelFailed", "DelabelOK"; "DelabelState(<n>)" for
// any other value.
std::string String(DelabelState state);

// A forge issue link as the brief poller reads it.
struct ForgeIssueLinkInfo {
  bool linked = false;
  DelabelState state = DelabelUnknown;
  int64_t attempts = 0;  // brief tasks created for the issue

  bool operator==(const ForgeIssueLinkInfo&) const = default;
};

// Keys provider, serverUrl, owner, token.
nlohmann::ordered_json ToJson(const DefaultForge& f);
base::Status FromJson(const nlohmann::json& j, DefaultForge* f);

// Keys project, provider, baseUrl, email, token, query, label, statusStart,
// statusDone.
nlohmann::ordered_json ToJson(const TrackerConfig& c);
base::Status FromJson(const nlohmann::json& j, TrackerConfig* c);

// Keys project, target, url, token, channel, recipients, minSeverity.
nlohmann::ordered_json ToJson(const NotifyTarget& t);
base::Status FromJson(const nlohmann::json& j, NotifyTarget* t);

}  // namespace kelvo::record

#endif  // KELVO_RECORD_INTEGRATION_H_
