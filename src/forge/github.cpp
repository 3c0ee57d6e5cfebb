/*
 * Connects the program to GitHub's REST interface for issues and branch merges. GitHubRepo checks
 * the configured owner/name pair and fixes the repository root and token once per public call, and
 * every request then goes through its Send. GitHubSteps lends that repository to the shared
 * RunMerge flow, supplying GitHub's request shapes, field names and status codes, while
 * CreateIssue and SetIssueState call the repository directly. Errors from the call, the JSON parse
 * or a field read are passed up unchanged; only an unexpected status gets a "github ..." text with
 * an excerpt of the response body.
 */
#include "forge/github.h"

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

// One project's repository: its address and the token. Every request, a
// GET included, carries the same four headers.
class GitHubRepo {
 public:
  // Fails with OwnerNamePath's error for a repo that is not a plain owner/name pair; the tests
  // reject "acme", "a/b/c", "../.." and "./x". Otherwise a server URL ending "/prefix//" with repo
  // "acme/tools" gives a root ending "/prefix/api/v3/repos/acme/tools".
  static base::Result<GitHubRepo> Of(const Config& cfg) {
    auto path = internal::OwnerNamePath("github", cfg.repo);
    if (!path) return base::Unexpected(path.error());
    return GitHubRepo(ApiBase(cfg.server_url) + "/repos/" + *path, cfg.token);
  }

  // `rel` is appended to the root untouched, so callers escape path parts and build query strings
  // themselves. A GET sends the empty default body yet still declares the JSON content type.
  base::Result<Answer> Send(const base::Context& ctx, std::string_view method,
                            std::string_view rel, std::string body = "") const {
    return Call(ctx, method, root_ + std::string(rel),
                {{"Authorization", "Bearer " + token_},
                 {"Accept", "application/vnd.github+json"},
                 {"X-GitHub-Api-Version", "2022-11-28"},
                 {"Content-Type", "application/json"}},
                std::move(body));
  }

 private:
  GitHubRepo(std::string root, std::string token)
      : root_(std::move(root)), token_(std::move(token)) {}
  std::string root_;
  std::string token_;
};

// Keeps only a reference to the repository, so the GitHubRepo passed in must outlive these steps,
// as the local one in MergeBranch does.
class GitHubSteps : public MergeSteps {
 public:
  explicit GitHubSteps(const GitHubRepo& repo) : repo_(repo) {}

  std::string_view Family() const override { return "github"; }
  std::string_view CreateWords() const override { return "create pr"; }
  std::string_view ListWords() const override { return "list open prs"; }
  // In the tests, a create refused with 422 leads RunMerge to list open pull requests and look for
  // one that already exists.
  int ConflictStatus() const override { return 422; }
  // Both 200 and 201 count as a completed merge.
  bool MergeAccepted(int status) const override {
    return status == 200 || status == 201;
  }

  // Three dots join the escaped names, so "main" and "feature/login" give
  // "/compare/main...feature%2Flogin".
  base::Result<Answer> Compare(const base::Context& ctx, std::string_view base,
                               std::string_view head) const override {
    return repo_.Send(
        ctx, "GET",
        "/compare/" + net::PathEscape(base) + "..." + net::PathEscape(head));
  }
  // Reads the integer at ahead_by. In the tests, a null value here still leads to a create and a
  // merge rather than an early stop.
  std::optional<int64_t> AheadCount(
      const base::Json& comparison) const override {
    return internal::IntAt(comparison, "ahead_by");
  }

  base::Result<Answer> Create(const base::Context& ctx, std::string_view base,
                              std::string_view head,
                              std::string_view title) const override {
    return repo_.Send(ctx, "POST", "/pulls",
                      base::DumpJson(base::OrderedJson{
                          {"title", title}, {"head", head}, {"base", base}}));
  }
  // The number and html_url are both required, and a failed read comes back as the error.
  base::Result<OpenRequest> ReadCreated(
      const base::Json& created) const override {
    OpenRequest r;
    auto st = base::JsonReader(created, "pullRequest")
                  .Get("number", &r.number)
                  .Get("html_url", &r.url)
                  .status();
    if (!st) return base::Unexpected(st.error());
    return r;
  }

  base::Result<Answer> ListOpen(const base::Context& ctx, int page,
                                int per_page) const override {
    return repo_.Send(
        ctx, "GET",
        base::Sprintf("/pulls?state=open&per_page=%d&page=%d", per_page, page));
  }
  // A null page counts as an empty list, and any other non-array is an error. Within an entry the
  // head and base reads run only while the status is still good, so the first failure ends the
  // whole page instead of skipping that entry.
  base::Result<std::vector<ListedRequest>> ReadOpen(
      const base::Json& page) const override {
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
      if (st) st = internal::ReadPullRef(entry, "head", &r.head);
      if (st) st = internal::ReadPullRef(entry, "base", &r.base);
      if (!st) return base::Unexpected(st.error());
      // Compares head.repo.id with base.repo.id. The conflict test expects an entry whose head
      // repo id differs (6 against 5), or is null, never to be merged.
      r.same_repo =
          internal::SameKnownID(internal::IntAt(entry, "head", "repo", "id"),
                                internal::IntAt(entry, "base", "repo", "id"));
      out.push_back(std::move(r));
    }
    return out;
  }

  // The number goes into the path, and `squash` picks merge_method "squash" over "merge".
  base::Result<Answer> Merge(const base::Context& ctx, int64_t number,
                             bool squash) const override {
    return repo_.Send(ctx, "PUT", base::Sprintf("/pulls/%d/merge", number),
                      base::DumpJson(base::OrderedJson{
                          {"merge_method", squash ? "squash" : "merge"}}));
  }

 private:
  const GitHubRepo& repo_;
};

}  // namespace

std::string ApiBase(std::string_view server_url) {
  std::string root = internal::TrimTrailingSlashes(server_url);
  if (root.empty()) return std::string(kGitHubPublicAPI);
  return root + "/api/v3";
}

base::Result<std::string> GitHub::CreateIssue(
    const base::Context& ctx, const Config& cfg, std::string_view title,
    std::string_view body, const std::vector<std::string>& labels) const {
  auto repo = GitHubRepo::Of(cfg);
  if (!repo) return base::Unexpected(repo.error());
  auto answer =
      repo->Send(ctx, "POST", "/issues",
                 base::DumpJson(base::OrderedJson{
                     {"title", title}, {"body", body}, {"labels", labels}}));
  if (!answer) return base::Unexpected(answer.error());
  // Only 201 is success. Any other status, 200 included, reports the code followed by SlurpBody's
  // excerpt of the body.
  if (answer->status != 201) {
    return base::Fail("github issue create: status %d%s", answer->status, SlurpBody(*answer));
  }
  // The answer must be JSON with an html_url string, which becomes the result.
  auto decoded = base::ParseJson(answer->body);
  if (!decoded) return base::Unexpected(decoded.error());
  std::string url;
  auto st = base::JsonReader(*decoded, "issue").Get("html_url", &url).status();
  if (!st) return base::Unexpected(st.error());
  return url;
}

base::Status GitHub::SetIssueState(const base::Context& ctx, const Config& cfg,
                                   std::string_view issue_url,
                                   std::string_view state,
                                   std::string_view reason) const {
  // The number is taken from the URL before the repo is checked, so a bad URL fails first, and
  // neither failure sends a request.
  auto number = internal::IssueNumberFromURL(issue_url);
  if (!number) return base::Unexpected(number.error());
  auto repo = GitHubRepo::Of(cfg);
  if (!repo) return base::Unexpected(repo.error());
  base::OrderedJson body{{"state", state}};
  // An empty reason leaves state_reason out, so reopening sends {"state":"open"} alone.
  if (!reason.empty()) body["state_reason"] = reason;
  auto answer =
      repo->Send(ctx, "PATCH", "/issues/" + *number, base::DumpJson(body));
  if (!answer) return base::Unexpected(answer.error());
  // Only 200 is success; a 201, even with a JSON body, is reported as a failure.
  if (answer->status != 200) {
    return base::Fail("github issue state: status %d%s", answer->status, SlurpBody(*answer));
  }
  return base::Ok();
}

base::Result<std::string> GitHub::MergeBranch(
    const base::Context& ctx, const Config& cfg, std::string_view base_branch,
    std::string_view head_branch, std::string_view title, bool squash) const {
  auto repo = GitHubRepo::Of(cfg);
  if (!repo) return base::Unexpected(repo.error());
  // `steps` borrows `*repo`, which lives until RunMerge returns.
  GitHubSteps steps(*repo);
  return RunMerge(ctx, steps, base_branch, head_branch, title, squash);
}

}  // namespace kelvo::forge
