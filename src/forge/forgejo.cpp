/*
 * Implements the Forgejo connector over its /api/v1 repository routes. Every operation first
 * builds a Repo from the Config (a checked owner/name path, the server URL without trailing
 * slashes, and the token). It then sends token-authenticated requests through Call and turns any
 * status it does not expect into an error carrying a body excerpt. Merging hands ForgejoSteps to
 * the shared RunMerge procedure, which calls the step hooks to send each request and read its
 * JSON. Listing issues and resolving labels page through results 50 at a time, for at most 100
 * pages.
 */
#include "forge/forgejo.h"

#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "forge/call.h"
#include "forge/excerpt.h"
#include "forge/merge.h"
#include "forge/provider_util.h"
#include "net/urlencoded.h"

namespace kelvo::forge {
namespace {

// Entries asked for per page; an issue page that returns fewer than this ends the paging.
constexpr int kPageSize = 50;
// Upper bound on pages read, so at most 5000 issues or labels are looked at per call.
constexpr int kMaxPages = 100;

// One project's repository on the server: its address and the token.
class Repo {
 public:
  // Fails when the repo field is not a valid owner/name path. Otherwise the root is the trimmed
  // server URL, then "/api/v1/repos/", then the path OwnerNamePath gave.
  static base::Result<Repo> Of(const Config& cfg) {
    auto path = internal::OwnerNamePath("forgejo", cfg.repo);
    if (!path) return base::Unexpected(path.error());
    return Repo(internal::TrimTrailingSlashes(cfg.server_url) +
                    "/api/v1/repos/" + *path,
                cfg.token);
  }

  // Every request carries "token <token>" as its Authorization header; `rel` starts with "/" and
  // is appended to the repository root.
  base::Result<Answer> Get(const base::Context& ctx,
                           std::string_view rel) const {
    return Call(ctx, "GET", root_ + std::string(rel),
                {{"Authorization", "token " + token_}});
  }
  // Serialises `body` and labels it as JSON; used for the POST and PATCH requests.
  base::Result<Answer> Send(const base::Context& ctx, std::string_view method,
                            std::string_view rel,
                            const base::OrderedJson& body) const {
    return Call(ctx, method, root_ + std::string(rel),
                {{"Authorization", "token " + token_},
                 {"Content-Type", "application/json"}},
                base::DumpJson(body));
  }
  base::Result<Answer> Delete(const base::Context& ctx,
                              std::string_view rel) const {
    return Call(ctx, "DELETE", root_ + std::string(rel),
                {{"Authorization", "token " + token_}});
  }

 private:
  // Only Of builds a Repo, so every Repo has passed the repo path check.
  Repo(std::string root, std::string token)
      : root_(std::move(root)), token_(std::move(token)) {}
  std::string root_;
  std::string token_;
};

// Forgejo's answers to the hooks of the shared merge procedure. They give the words for its error
// texts, the status read as a conflict, the statuses read as an accepted merge, and how each
// request is sent and its JSON read.
class ForgejoSteps : public MergeSteps {
 public:
  explicit ForgejoSteps(const Repo& repo) : repo_(repo) {}

  std::string_view Family() const override { return "forgejo"; }
  std::string_view CreateWords() const override { return "create pr"; }
  std::string_view ListWords() const override { return "list open prs"; }
  int ConflictStatus() const override { return 409; }
  bool MergeAccepted(int status) const override {
    return status == 200 || status == 201;
  }

  base::Result<Answer> Compare(const base::Context& ctx, std::string_view base,
                               std::string_view head) const override {
    // Both branch names are path-escaped before "..." joins them into the compare path.
    return repo_.Get(ctx, "/compare/" + net::PathEscape(base) + "..." +
                              net::PathEscape(head));
  }
  std::optional<int64_t> AheadCount(
      const base::Json& comparison) const override {
    // The ahead count is read from the comparison's total_commits field.
    return internal::IntAt(comparison, "total_commits");
  }

  base::Result<Answer> Create(const base::Context& ctx, std::string_view base,
                              std::string_view head,
                              std::string_view title) const override {
    return repo_.Send(
        ctx, "POST", "/pulls",
        base::OrderedJson{{"title", title}, {"head", head}, {"base", base}});
  }
  base::Result<OpenRequest> ReadCreated(
      const base::Json& created) const override {
    OpenRequest r;
    // Both number and html_url are read into the result; a field with the wrong type fails the
    // read.
    auto st = base::JsonReader(created, "pullRequest")
                  .Get("number", &r.number)
                  .Get("html_url", &r.url)
                  .status();
    if (!st) return base::Unexpected(st.error());
    return r;
  }

  base::Result<Answer> ListOpen(const base::Context& ctx, int page,
                                int per_page) const override {
    return repo_.Get(ctx, base::Sprintf("/pulls?state=open&limit=%d&page=%d",
                                        per_page, page));
  }
  base::Result<std::vector<ListedRequest>> ReadOpen(
      const base::Json& page) const override {
    // A JSON null counts as an empty page; any other value that is not a list is an error.
    if (!page.is_array() && !page.is_null())
      return base::Fail("a list was expected");
    std::vector<ListedRequest> out;
    if (page.is_null()) return out;
    for (const base::Json& entry : page) {
      ListedRequest r;
      auto st = base::JsonReader(entry, "pullRequest")
                    .Get("number", &r.number)
                    .Get("html_url", &r.url)
                    .status();
      // The head and base refs are read only while the earlier reads succeeded, so the first error
      // is the one returned.
      if (st) st = internal::ReadPullRef(entry, "head", &r.head);
      if (st) st = internal::ReadPullRef(entry, "base", &r.base);
      if (!st) return base::Unexpected(st.error());
      // same_repo is the result SameKnownID gives for the head and base repo_id values.
      r.same_repo =
          internal::SameKnownID(internal::IntAt(entry, "head", "repo_id"),
                                internal::IntAt(entry, "base", "repo_id"));
      out.push_back(std::move(r));
    }
    return out;
  }

  base::Result<Answer> Merge(const base::Context& ctx, int64_t number,
                             bool squash) const override {
    // The merge style goes in the "Do" field: "squash" when asked for, else "merge".
    return repo_.Send(ctx, "POST", base::Sprintf("/pulls/%d/merge", number),
                      base::OrderedJson{{"Do", squash ? "squash" : "merge"}});
  }

 private:
  const Repo& repo_;
};

// Whether a listed issue carries `label`, byte for byte.
base::Result<bool> CarriesLabel(const base::Json& entry,
                                std::string_view label) {
  // A missing or null labels field means the issue carries none; each entry's name is compared
  // exactly with the label.
  const base::Json* labels = base::FindKey(entry, "labels");
  if (labels == nullptr || labels->is_null()) return false;
  if (!labels->is_array()) return base::Fail("labels: a list was expected");
  for (const base::Json& l : *labels) {
    std::string name;
    auto st = base::JsonReader(l, "issueLabel").Get("name", &name).status();
    if (!st) return base::Unexpected(st.error());
    if (name == label) return true;
  }
  return false;
}

// Finds the label's numeric id, which the delete route needs, by paging through the repository's
// labels. If no page read holds the label, that is an error.
base::Result<int64_t> ResolveLabelID(const base::Context& ctx, const Repo& repo,
                                     std::string_view label) {
  for (int page = 1; page <= kMaxPages; ++page) {
    auto answer = repo.Get(
        ctx, base::Sprintf("/labels?limit=%d&page=%d", kPageSize, page));
    if (!answer)
      return base::Fail("forgejo resolve label id: %w", answer.error());
    if (answer->status != 200) {
      return base::Fail("forgejo list labels: status %d%s", answer->status, SlurpBody(*answer));
    }
    auto decoded = base::ParseJson(answer->body);
    // Any value that is neither a list nor null becomes a decode error, so the single check below
    // covers both parse and shape failures.
    if (decoded && !decoded->is_array() && !decoded->is_null()) {
      decoded = base::Fail("a list was expected");
    }
    if (!decoded)
      return base::Fail("forgejo list labels: decode: %w", decoded.error());
    // Only an empty or null page ends the search; a short page does not, so one extra request may
    // follow the last page of labels.
    if (decoded->is_null() || decoded->empty()) break;
    for (const base::Json& entry : *decoded) {
      int64_t id = 0;
      std::string name;
      auto st = base::JsonReader(entry, "repoLabel")
                    .Get("id", &id)
                    .Get("name", &name)
                    .status();
      if (!st) return base::Fail("forgejo list labels: decode: %w", st.error());
      if (name == label) return id;
    }
  }
  return base::Fail("forgejo: label %q not found in repository", label);
}

}  // namespace

base::Result<std::string> Forgejo::CreateIssue(
    const base::Context& ctx, const Config& cfg, std::string_view title,
    std::string_view body, const std::vector<std::string>& /*labels*/) const {
  auto repo = Repo::Of(cfg);
  if (!repo) return base::Unexpected(repo.error());
  auto answer =
      repo->Send(ctx, "POST", "/issues", {{"title", title}, {"body", body}});
  if (!answer) return base::Unexpected(answer.error());
  // Only 201 counts as created; any other status fails with the body excerpt.
  if (answer->status != 201) {
    return base::Fail("forgejo issue create: status %d%s", answer->status, SlurpBody(*answer));
  }
  auto decoded = base::ParseJson(answer->body);
  if (!decoded) return base::Unexpected(decoded.error());
  std::string url;
  // The returned web URL is the created issue's html_url.
  auto st = base::JsonReader(*decoded, "issue").Get("html_url", &url).status();
  if (!st) return base::Unexpected(st.error());
  return url;
}

base::Status Forgejo::SetIssueState(const base::Context& ctx, const Config& cfg,
                                    std::string_view issue_url,
                                    std::string_view state,
                                    std::string_view /*reason*/) const {
  // Only the issue number comes from issue_url; the repository always comes from cfg.
  auto number = internal::IssueNumberFromURL(issue_url);
  if (!number) return base::Unexpected(number.error());
  auto repo = Repo::Of(cfg);
  if (!repo) return base::Unexpected(repo.error());
  // The new state is sent as {"state": state}; both 200 and 201 count as success.
  auto answer =
      repo->Send(ctx, "PATCH", "/issues/" + *number, {{"state", state}});
  if (!answer) return base::Unexpected(answer.error());
  if (answer->status != 200 && answer->status != 201) {
    return base::Fail("forgejo issue state: status %d%s", answer->status, SlurpBody(*answer));
  }
  return base::Ok();
}

base::Result<std::string> Forgejo::MergeBranch(
    const base::Context& ctx, const Config& cfg, std::string_view base_branch,
    std::string_view head_branch, std::string_view title, bool squash) const {
  auto repo = Repo::Of(cfg);
  if (!repo) return base::Unexpected(repo.error());
  // steps keeps a reference to *repo, which stays alive until RunMerge returns.
  ForgejoSteps steps(*repo);
  return RunMerge(ctx, steps, base_branch, head_branch, title, squash);
}

base::Result<std::vector<Issue>> Forgejo::ListIssuesByLabel(
    const base::Context& ctx, const Config& cfg, std::string_view label) const {
  auto repo = Repo::Of(cfg);
  if (!repo) return base::Unexpected(repo.error());
  std::vector<Issue> issues;
  for (int page = 1; page <= kMaxPages; ++page) {
    auto answer = repo->Get(
        ctx, base::Sprintf("/issues?state=open&labels=%s&limit=%d&page=%d",
                           net::QueryEscape(label), kPageSize, page));
    if (!answer) return base::Unexpected(answer.error());
    if (answer->status != 200) {
      return base::Fail("forgejo list issues: status %d%s", answer->status, SlurpBody(*answer));
    }
    auto decoded = base::ParseJson(answer->body);
    if (decoded && !decoded->is_array() && !decoded->is_null()) {
      decoded = base::Fail("a list was expected");
    }
    if (!decoded)
      return base::Fail("forgejo list issues: decode: %w", decoded.error());
    // A null page counts as empty, which also ends the loop through the short-page check.
    size_t sent = decoded->is_null() ? 0 : decoded->size();
    for (size_t i = 0; i < sent; ++i) {
      const base::Json& entry = (*decoded)[i];
      Issue issue;
      auto st = base::JsonReader(entry, "issue")
                    .Get("number", &issue.number)
                    .Get("title", &issue.title)
                    .Get("body", &issue.body)
                    .Get("html_url", &issue.url)
                    .Get("updated_at", &issue.updated)
                    .status();
      if (!st) return base::Fail("forgejo list issues: decode: %w", st.error());
      auto carries = CarriesLabel(entry, label);
      if (!carries)
        return base::Fail("forgejo list issues: decode: %w", carries.error());
      const base::Json* pr = base::FindKey(entry, "pull_request");
      // Entries with a non-null pull_request are pull requests and are dropped, as are entries
      // without the exact label. For example, a page of 50 with 3 pull requests adds at most 47
      // issues.
      if ((pr == nullptr || pr->is_null()) && *carries)
        issues.push_back(std::move(issue));
    }
    // The page length is counted before filtering: 50 entries go on to the next page, while 49
    // stop the paging.
    if (sent < static_cast<size_t>(kPageSize)) break;
  }
  return issues;
}

base::Status Forgejo::RemoveIssueLabel(const base::Context& ctx,
                                       const Config& cfg, int64_t issue_number,
                                       std::string_view label) const {
  auto repo = Repo::Of(cfg);
  if (!repo) return base::Unexpected(repo.error());
  // The label name is turned into its id first, which can take up to kMaxPages requests before the
  // delete is sent.
  auto id = ResolveLabelID(ctx, *repo, label);
  if (!id) return base::Unexpected(id.error());
  auto answer = repo->Delete(
      ctx, base::Sprintf("/issues/%d/labels/%d", issue_number, *id));
  if (!answer) return base::Fail("forgejo remove label: %w", answer.error());
  // The delete goes to /issues/<number>/labels/<id>; both 200 and 204 count as removed.
  if (answer->status != 200 && answer->status != 204) {
    return base::Fail("forgejo remove label: status %d%s", answer->status, SlurpBody(*answer));
  }
  return base::Ok();
}

}  // namespace kelvo::forge
