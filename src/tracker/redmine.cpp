/*
 * Talks to a Redmine server's JSON API. Search lists a project's open issues, AddComment adds
 * notes to an issue, and SetStatus looks up a status id by name before updating the issue. Every
 * request goes through HttpJSON with RedmineAuth setting the API key header, and issue URLs come
 * from IssueURL built on RedmineBase.
 */
#include "tracker/redmine.h"

#include <cstdint>
#include <utility>

#include "base/format.h"
#include "base/text.h"
#include "tracker/tracker_json.h"
#include "tracker/url.h"

namespace kelvo::tracker {
namespace {

struct RedmineName {
  std::string name;
};

base::Status FromJson(const base::Json& j, RedmineName* n) {
  return base::JsonReader(j, "redmineName").Get("name", &n->name).status();
}

struct RedmineIssue {
  // Decoded as a number; Search turns it into the decimal text of the Item id, so 42 becomes "42".
  int64_t id = 0;
  std::string subject;
  RedmineName status;
};

base::Status FromJson(const base::Json& j, RedmineIssue* i) {
  return base::JsonReader(j, "redmineIssue")
      .Get("id", &i->id)
      .Get("subject", &i->subject)
      .Get("status", &i->status)
      .status();
}

struct RedmineIssues {
  std::vector<RedmineIssue> issues;
};

base::Status FromJson(const base::Json& j, RedmineIssues* r) {
  return base::JsonReader(j, "redmineIssues")
      .Get("issues", &r->issues)
      .status();
}

struct RedmineStatus {
  int64_t id = 0;
  std::string name;
};

base::Status FromJson(const base::Json& j, RedmineStatus* s) {
  return base::JsonReader(j, "redmineStatus")
      .Get("id", &s->id)
      .Get("name", &s->name)
      .status();
}

struct RedmineStatuses {
  std::vector<RedmineStatus> issue_statuses;
};

base::Status FromJson(const base::Json& j, RedmineStatuses* r) {
  return base::JsonReader(j, "redmineStatuses")
      .Get("issue_statuses", &r->issue_statuses)
      .status();
}

// The id is one escaped segment followed directly by ".json", so id 42 gives
// <base>/issues/42.json.
std::string IssueURL(const Config& cfg, std::string_view item_id) {
  return URLBuilder(RedmineBase(cfg))
      .Path("/issues")
      .Segment(item_id)
      .Path(".json")
      .String();
}

}  // namespace

std::string RedmineBase(const Config& cfg) {
  // There is no default root: an empty base_url stays empty. Search refuses that case; AddComment
  // and SetStatus do not check for it.
  return std::string(base::TrimRight(cfg.base_url, "/"));
}

// Only the API key header is set, with the token used as it stands.
RequestHook RedmineAuth(std::string token) {
  return [token = std::move(token)](net::Request& req) {
    net::SetHeader(req.headers, "X-Redmine-API-Key", token);
  };
}

base::Status RedmineProvider::AddComment(const base::Context& ctx,
                                         const Config& cfg,
                                         std::string_view item_id,
                                         std::string_view body) const {
  // Notes sent with a PUT to the issue become its comment; the answer body is not decoded.
  base::Json req = {{"issue", {{"notes", std::string(body)}}}};
  return HttpJSON(ctx, "PUT", IssueURL(cfg, item_id), JsonBody(req), nullptr,
                  RedmineAuth(cfg.token));
}

base::Result<std::vector<Item>> RedmineProvider::Search(
    const base::Context& ctx, const Config& cfg) const {
  if (cfg.base_url.empty() || cfg.query.empty()) {
    return base::Fail("redmine: baseUrl and query (project id) required");
  }
  // Only issues with status_id=open are asked for, filtered by the project id taken from query.
  std::string url = URLBuilder(RedmineBase(cfg))
                        .Path("/issues.json")
                        .Query("project_id", cfg.query)
                        .Query("status_id", "open")
                        .String();
  if (!cfg.label.empty()) url += "&" + cfg.label;
  RedmineIssues reply;
  if (auto ok = HttpJSON(ctx, "GET", url, std::nullopt, &reply,
                         RedmineAuth(cfg.token));
      !ok) {
    return base::Unexpected(ok.error());
  }
  std::vector<Item> items;
  items.reserve(reply.issues.size());
  // Each issue's status name becomes the Item status unchanged.
  for (RedmineIssue& issue : reply.issues) {
    items.push_back(Item{std::to_string(issue.id), std::move(issue.subject),
                         std::move(issue.status.name)});
  }
  return items;
}

base::Status RedmineProvider::SetStatus(const base::Context& ctx,
                                        const Config& cfg,
                                        std::string_view item_id,
                                        std::string_view status) const {
  // Two requests in order: the status list first, then the update, so an unknown name costs one
  // GET and no PUT.
  RedmineStatuses statuses;
  std::string list =
      URLBuilder(RedmineBase(cfg)).Path("/issue_statuses.json").String();
  if (auto ok = HttpJSON(ctx, "GET", list, std::nullopt, &statuses,
                         RedmineAuth(cfg.token));
      !ok) {
    // A failure fetching the list is returned as is, before any update.
    return ok;
  }
  for (const RedmineStatus& s : statuses.issue_statuses) {
    // An exact, case-sensitive match on the name; the first matching status in the list wins.
    if (s.name != status) continue;
    base::Json req = {{"issue", {{"status_id", s.id}}}};
    return HttpJSON(ctx, "PUT", IssueURL(cfg, item_id), JsonBody(req), nullptr,
                    RedmineAuth(cfg.token));
  }
  // Also reached when the server lists no statuses at all.
  return base::Fail("redmine: no issue status named %q", status);
}

}  // namespace kelvo::tracker
