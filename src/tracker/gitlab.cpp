#include "tracker/gitlab.h"

#include <cstdint>
#include <utility>

#include "base/format.h"
#include "base/text.h"
#include "tracker/tracker_json.h"
#include "tracker/url.h"

namespace kelvo::tracker {
namespace {

struct GlIssue {
  static constexpr std::string_view kTypeName = "glIssue";
  int64_t iid = 0;
  std::string title;
  std::string state;
};

base::Status FromJson(const base::Json& j, GlIssue* i) {
  return base::JsonReader(j, "glIssue")
      .Get("iid", &i->iid)
      .Get("title", &i->title)
      .Get("state", &i->state)
      .status();
}

URLBuilder ProjectURL(const Config& cfg) {
  URLBuilder url(GlBase(cfg));
  url.Path("/projects").Segment(base::TrimSpace(cfg.query));
  return url;
}

}  // namespace

std::string GlBase(const Config& cfg) {
  if (cfg.base_url.empty()) return std::string(kGitlabRoot);
  return std::string(base::TrimRight(cfg.base_url, "/"));
}

RequestHook GlAuth(std::string token) {
  return [token = std::move(token)](net::Request& req) {
    net::SetHeader(req.headers, "PRIVATE-TOKEN", token);
  };
}

std::string GlStateEvent(const Config& cfg, std::string_view status) {
  if (status == "close" || status == "reopen") return std::string(status);
  std::string_view start = cfg.status_start;
  if (start.empty()) start = "In Progress";
  return status == start ? "reopen" : "close";
}

base::Status GitlabProvider::AddComment(const base::Context& ctx,
                                        const Config& cfg,
                                        std::string_view item_id,
                                        std::string_view body) const {
  std::string url =
      ProjectURL(cfg).Path("/issues").Segment(item_id).Path("/notes").String();
  base::Json req = {{"body", std::string(body)}};
  return HttpJSON(ctx, "POST", url, JsonBody(req), nullptr, GlAuth(cfg.token));
}

base::Result<std::vector<Item>> GitlabProvider::Search(
    const base::Context& ctx, const Config& cfg) const {
  if (base::TrimSpace(cfg.query).empty()) {
    return base::Fail("gitlab: query must be the project id or path");
  }
  URLBuilder url = ProjectURL(cfg);
  url.Path("/issues");
  if (!cfg.label.empty()) url.Query("labels", cfg.label);
  url.Query("per_page", "100").Query("state", "opened");

  JsonList<GlIssue> reply;
  if (auto ok = HttpJSON(ctx, "GET", url.String(), std::nullopt, &reply,
                         GlAuth(cfg.token));
      !ok) {
    return base::Unexpected(ok.error());
  }
  std::vector<Item> items;
  items.reserve(reply.items.size());
  for (GlIssue& issue : reply.items) {
    items.push_back(Item{std::to_string(issue.iid), std::move(issue.title),
                         std::move(issue.state)});
  }
  return items;
}

base::Status GitlabProvider::SetStatus(const base::Context& ctx,
                                       const Config& cfg,
                                       std::string_view item_id,
                                       std::string_view status) const {
  std::string url = ProjectURL(cfg).Path("/issues").Segment(item_id).String();
  base::Json req = {{"state_event", GlStateEvent(cfg, status)}};
  return HttpJSON(ctx, "PUT", url, JsonBody(req), nullptr, GlAuth(cfg.token));
}

}  // namespace kelvo::tracker
