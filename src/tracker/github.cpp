/*
 * Talks to the GitHub REST API for one repository named by the query. Every operation first parses
 * owner/repo with GhParseRepo, builds its URL under RepoURL, and sends one HttpJSON call carrying
 * GhAuth's bearer token and API-version header. Search filters the decoded issue list down to real
 * issues from trusted authors, unless a label is configured. SetStatus maps a workflow status onto
 * GitHub's two states through GhState.
 */
#include "tracker/github.h"

#include <utility>

#include "base/format.h"
#include "base/text.h"
#include "tracker/tracker_json.h"
#include "tracker/url.h"

namespace kelvo::tracker {
namespace {

// One entry of the issues list; only these fields of each entry are read.
struct GhIssue {
  static constexpr std::string_view kTypeName = "ghIssue";
  int64_t number = 0;
  std::string title;
  std::string state;
  std::string author_association;
  // This is present and non-null only on pull requests, which the issues endpoint also lists;
  // Search uses it to skip them.
  base::Json pull_request;  // null when absent or null
};

base::Status FromJson(const base::Json& j, GhIssue* i) {
  return base::JsonReader(j, "ghIssue")
      .Get("number", &i->number)
      .Get("title", &i->title)
      .Get("state", &i->state)
      .Get("author_association", &i->author_association)
      .Get("pull_request", &i->pull_request)
      .status();
}

// Only people with write access to the repository open these.
bool Trusted(std::string_view association) {
  // Any other association, including an empty one, fails the check.
  return association == "OWNER" || association == "MEMBER" ||
         association == "COLLABORATOR";
}

// Owner and name are each one escaped segment, so a name keeping a later "/" cannot step into
// another path.
URLBuilder RepoURL(const Config& cfg, const GhRepo& repo) {
  URLBuilder url(GhBase(cfg));
  url.Path("/repos").Segment(repo.owner).Segment(repo.name);
  return url;
}

}  // namespace

std::string GhBase(const Config& cfg) {
  if (cfg.base_url.empty()) return std::string(kGithubRoot);
  return std::string(base::TrimRight(cfg.base_url, "/"));
}

RequestHook GhAuth(std::string token) {
  return [token = std::move(token)](net::Request& req) {
    net::SetHeader(req.headers, "Authorization", "Bearer " + token);
    net::SetHeader(req.headers, "X-GitHub-Api-Version", "2022-11-28");
  };
}

base::Result<GhRepo> GhParseRepo(const Config& cfg) {
  std::string_view owner, name;
  // Only the first "/" splits. " octo/hello/world " gives owner "octo" and name "hello/world",
  // while "octo/" or "/x" fails.
  if (!base::Cut(base::TrimSpace(cfg.query), "/", &owner, &name) ||
      owner.empty() || name.empty()) {
    return base::Fail("github: query must be owner/repo");
  }
  return GhRepo{std::string(owner), std::string(name)};
}

std::string GhState(const Config& cfg, std::string_view status) {
  // For example, with StatusStart empty, "In Progress" gives "open", "Done" gives "closed", and
  // "open" passes through.
  if (status == "open" || status == "closed") return std::string(status);
  std::string_view start = cfg.status_start;
  if (start.empty()) start = "In Progress";
  return status == start ? "open" : "closed";
}

base::Status GithubProvider::AddComment(const base::Context& ctx,
                                        const Config& cfg,
                                        std::string_view item_id,
                                        std::string_view body) const {
  auto repo = GhParseRepo(cfg);
  if (!repo) return base::Unexpected(repo.error());
  std::string url = RepoURL(cfg, *repo)
                        .Path("/issues")
                        .Segment(item_id)
                        .Path("/comments")
                        .String();
  base::Json req = {{"body", std::string(body)}};
  return HttpJSON(ctx, "POST", url, JsonBody(req), nullptr, GhAuth(cfg.token));
}

base::Result<std::vector<Item>> GithubProvider::Search(
    const base::Context& ctx, const Config& cfg) const {
  auto repo = GhParseRepo(cfg);
  if (!repo) return base::Unexpected(repo.error());
  URLBuilder url = RepoURL(cfg, *repo);
  url.Path("/issues");
  // With a label set, the label query replaces the trusted-author check below.
  if (!cfg.label.empty()) url.Query("labels", cfg.label);
  // Only one page of up to 100 open issues is fetched; later pages are not followed.
  url.Query("per_page", "100").Query("state", "open");

  JsonList<GhIssue> reply;
  if (auto ok = HttpJSON(ctx, "GET", url.String(), std::nullopt, &reply,
                         GhAuth(cfg.token));
      !ok) {
    return base::Unexpected(ok.error());
  }
  std::vector<Item> items;
  for (GhIssue& issue : reply.items) {
    if (!issue.pull_request.is_null()) continue;
    // Without a label, an issue is kept only when its author association is OWNER, MEMBER or
    // COLLABORATOR.
    if (cfg.label.empty() && !Trusted(issue.author_association)) continue;
    // The issue number becomes the item id in decimal, so 42 becomes "42".
    items.push_back(Item{std::to_string(issue.number), std::move(issue.title),
                         std::move(issue.state)});
  }
  return items;
}

base::Status GithubProvider::SetStatus(const base::Context& ctx,
                                       const Config& cfg,
                                       std::string_view item_id,
                                       std::string_view status) const {
  auto repo = GhParseRepo(cfg);
  if (!repo) return base::Unexpected(repo.error());
  std::string url =
      RepoURL(cfg, *repo).Path("/issues").Segment(item_id).String();
  // GitHub issues take only open or closed, so any tracker status is first reduced to one of them.
  base::Json req = {{"state", GhState(cfg, status)}};
  return HttpJSON(ctx, "PATCH", url, JsonBody(req), nullptr, GhAuth(cfg.token));
}

}  // namespace kelvo::tracker
