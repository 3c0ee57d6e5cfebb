/*
 * Connects the program to a GitLab server's v4 REST interface for issues and merge requests.
 * Project checks the configured project path and fixes the project root and token once per public
 * call. Its Plain method sends a raw body with only the token header, while Send serialises a JSON
 * object and declares its type. GitLabSteps lends the project to the shared RunMerge flow with
 * GitLab's request shapes, field names and status codes. Unlike the GitHub connector, request,
 * parse and field errors in the issue calls are wrapped with a "gitlab ..." prefix, and the tests
 * still recognise a wrapped network error.
 */
#include "forge/gitlab.h"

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

// One project on the server: its address and the token. The token goes on
// every request; the content type only where a JSON body is declared.
class Project {
 public:
  // The root is the server URL without trailing slashes, then "/api/v4/projects/", then
  // ProjectSegment's result. The tests show that result escaping "group/sub/name" as
  // "group%2Fsub%2Fname" and rejecting "", "name/", "group//name", "group/./name" and "../..". An
  // empty server URL still yields a root, only a relative one, so that failure surfaces when a
  // request is sent.
  static base::Result<Project> Of(const Config& cfg) {
    auto segment = internal::ProjectSegment("gitlab", cfg.repo);
    if (!segment) return base::Unexpected(segment.error());
    return Project(internal::TrimTrailingSlashes(cfg.server_url) +
                       "/api/v4/projects/" + *segment,
                   cfg.token);
  }

  // Sends `body` as given with no content type; the GETs and the merge use this path.
  base::Result<Answer> Plain(const base::Context& ctx, std::string_view method,
                             std::string_view rel,
                             std::string body = "") const {
    return Call(ctx, method, root_ + std::string(rel),
                {{"PRIVATE-TOKEN", token_}}, std::move(body));
  }
  // The body is written in the order its keys were given, which the tests' exact body strings
  // depend on.
  base::Result<Answer> Send(const base::Context& ctx, std::string_view method,
                            std::string_view rel,
                            const base::OrderedJson& body) const {
    return Call(
        ctx, method, root_ + std::string(rel),
        {{"PRIVATE-TOKEN", token_}, {"Content-Type", "application/json"}},
        base::DumpJson(body));
  }

 private:
  Project(std::string root, std::string token)
      : root_(std::move(root)), token_(std::move(token)) {}
  std::string root_;
  std::string token_;
};

class GitLabSteps : public MergeSteps {
 public:
  explicit GitLabSteps(const Project& project) : project_(project) {}

  std::string_view Family() const override { return "gitlab"; }
  std::string_view CreateWords() const override { return "create mr"; }
  std::string_view ListWords() const override { return "list open mrs"; }
  // A create refused with 409 is the conflict case here, where GitHub uses 422.
  int ConflictStatus() const override { return 409; }
  // Only 200 completes a merge; the tests show a 201 failing as "gitlab merge: status 201".
  bool MergeAccepted(int status) const override { return status == 200; }

  // QueryEscape turns "x y" into "x+y" and "feature/login" into "feature%2Flogin".
  base::Result<Answer> Compare(const base::Context& ctx, std::string_view base,
                               std::string_view head) const override {
    return project_.Plain(ctx, "GET",
                          "/repository/compare?from=" + net::QueryEscape(base) +
                              "&to=" + net::QueryEscape(head));
  }
  // The count is the length of commits, so [{},{}] gives 2 and [] gives 0. A missing key or a
  // non-array such as null gives no count.
  std::optional<int64_t> AheadCount(
      const base::Json& comparison) const override {
    const base::Json* commits = base::FindKey(comparison, "commits");
    if (commits == nullptr || !commits->is_array()) return std::nullopt;
    return static_cast<int64_t>(commits->size());
  }

  // The head branch is the source and the base branch is the target.
  base::Result<Answer> Create(const base::Context& ctx, std::string_view base,
                              std::string_view head,
                              std::string_view title) const override {
    return project_.Send(ctx, "POST", "/merge_requests",
                         base::OrderedJson{{"source_branch", head},
                                           {"target_branch", base},
                                           {"title", title}});
  }
  // The number comes from iid, not id. The tests' answer carries id 900 and iid 7, and the merge
  // then goes to /merge_requests/7.
  base::Result<OpenRequest> ReadCreated(
      const base::Json& created) const override {
    OpenRequest r;
    auto st = base::JsonReader(created, "mergeRequest")
                  .Get("iid", &r.number)
                  .Get("web_url", &r.url)
                  .status();
    if (!st) return base::Unexpected(st.error());
    return r;
  }

  base::Result<Answer> ListOpen(const base::Context& ctx, int page,
                                int per_page) const override {
    return project_.Plain(
        ctx, "GET",
        base::Sprintf("/merge_requests?state=opened&per_page=%d&page=%d",
                      per_page, page));
  }
  // A null page is an empty list, and any other non-array is an error. Each entry needs all four
  // fields, and the first failed read ends the whole page with its error.
  base::Result<std::vector<ListedRequest>> ReadOpen(
      const base::Json& page) const override {
    if (!page.is_array() && !page.is_null())
      return base::Fail("a list was expected");
    std::vector<ListedRequest> out;
    if (page.is_null()) return out;
    for (const base::Json& entry : page) {
      ListedRequest r;
      auto st = base::JsonReader(entry, "mergeRequest")
                    .Get("iid", &r.number)
                    .Get("web_url", &r.url)
                    .Get("source_branch", &r.head)
                    .Get("target_branch", &r.base)
                    .status();
      if (!st) return base::Unexpected(st.error());
      // Compares source_project_id with target_project_id. The tests expect a source project of 6,
      // or null, against target 5 never to be merged.
      r.same_repo =
          internal::SameKnownID(internal::IntAt(entry, "source_project_id"),
                                internal::IntAt(entry, "target_project_id"));
      out.push_back(std::move(r));
    }
    return out;
  }

  // The merge never declares a content type, even with its squash body.
  base::Result<Answer> Merge(const base::Context& ctx, int64_t number,
                             bool squash) const override {
    // Without squash the body is empty.
    return project_.Plain(ctx, "PUT",
                          base::Sprintf("/merge_requests/%d/merge", number),
                          squash ? R"({"should_squash":true})" : "");
  }

 private:
  const Project& project_;
};

}  // namespace

// Labels are not sent; the body carries only title and description.
base::Result<std::string> GitLab::CreateIssue(
    const base::Context& ctx, const Config& cfg, std::string_view title,
    std::string_view body, const std::vector<std::string>& /*labels*/) const {
  auto project = Project::Of(cfg);
  if (!project) return base::Unexpected(project.error());
  auto answer = project->Send(ctx, "POST", "/issues",
                              {{"title", title}, {"description", body}});
  if (!answer) return base::Fail("gitlab issue create: %w", answer.error());
  // Only 201 is success; a 200 is reported as "status 200" with the body excerpt.
  if (answer->status != 201) {
    return base::Fail("gitlab issue create: status %d%s", answer->status, SlurpBody(*answer));
  }
  auto decoded = base::ParseJson(answer->body);
  if (!decoded) return base::Fail("gitlab issue create: %w", decoded.error());
  std::string url;
  auto st = base::JsonReader(*decoded, "issue").Get("web_url", &url).status();
  if (!st) return base::Fail("gitlab issue create: %w", st.error());
  return url;
}

base::Status GitLab::SetIssueState(const base::Context& ctx, const Config& cfg,
                                   std::string_view issue_url,
                                   std::string_view state,
                                   std::string_view /*reason*/) const {
  // The URL is parsed before the project is checked, so a bad URL fails first, and neither failure
  // sends a request.
  auto number = internal::IssueNumberFromURL(issue_url);
  if (!number) return base::Unexpected(number.error());
  auto project = Project::Of(cfg);
  if (!project) return base::Unexpected(project.error());
  // Only the exact text "closed" closes; any other state, "Closed" included, sends reopen. The
  // reason is ignored.
  auto answer =
      project->Send(ctx, "PUT", "/issues/" + *number,
                    {{"state_event", state == "closed" ? "close" : "reopen"}});
  if (!answer) return base::Fail("gitlab set issue state: %w", answer.error());
  // Only 200 is success; a bodiless 204 fails with an empty excerpt.
  if (answer->status != 200) {
    return base::Fail("gitlab set issue state: status %d%s", answer->status, SlurpBody(*answer));
  }
  return base::Ok();
}

base::Result<std::string> GitLab::MergeBranch(
    const base::Context& ctx, const Config& cfg, std::string_view base_branch,
    std::string_view head_branch, std::string_view title, bool squash) const {
  auto project = Project::Of(cfg);
  if (!project) return base::Unexpected(project.error());
  // `steps` borrows `*project`, which lives until RunMerge returns.
  GitLabSteps steps(*project);
  return RunMerge(ctx, steps, base_branch, head_branch, title, squash);
}

}  // namespace kelvo::forge
