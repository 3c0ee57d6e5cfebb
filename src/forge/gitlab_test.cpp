/*
 * Tests the GitLab connector against a FakeServer that records every request it receives. They
 * cover the project root and its escaping, the token and content-type headers on each request, and
 * the bodies sent. They also cover the error texts for wrong statuses, bad project paths and bad
 * issue URLs, and the already-merged short cut. Finally, they check how a refused create is
 * settled by finding an open merge request from the same project.
 */
#include "forge/gitlab.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/format.h"
#include "net/client_errors.h"
#include "net/testkit.h"

namespace kelvo::forge::gitlab_test {
namespace {

using net::testkit::FakeServer;

// The nested path group/sub/name is a single escaped segment, and ConfigFor's trailing "/" is
// dropped, so nothing precedes "/api/v4".
constexpr std::string_view kRoot = "/api/v4/projects/group%2Fsub%2Fname";

Config ConfigFor(const FakeServer& forge) {
  return Config{.provider = "gitlab",
                .server_url = forge.URL() + "/",
                .repo = "group/sub/name",
                .token = "SECRET"};
}

std::string P(std::string_view rel) {
  return std::string(kRoot) + std::string(rel);
}

// The compare sequence reports two commits first and none after the merge. The create answer
// carries both id 900 and iid 7, and the merge must use 7.
TEST(GitLabTest, RequestShapes) {
  FakeServer forge;
  forge.On("POST " + P("/issues"),
           {.status = 201, .body = R"({"web_url":"https://l/i/1"})"});
  forge.On("PUT " + P("/issues/{n}"), {.status = 200});
  forge.OnSequence(
      "GET " + P("/repository/compare"),
      {{.body = R"({"commits":[{},{}]})"}, {.body = R"({"commits":[]})"}});
  forge.On("POST " + P("/merge_requests"),
           {.status = 201,
            .body = R"({"id":900,"iid":7,"web_url":"https://l/mr/7"})"});
  forge.On("PUT " + P("/merge_requests/7/merge"), {.status = 200});
  GitLab g;
  Config cfg = ConfigFor(forge);
  base::Context ctx;

  auto url = g.CreateIssue(ctx, cfg, "T", "B", {"bug"});
  ASSERT_TRUE(url) << url.error().text();
  EXPECT_EQ(*url, "https://l/i/1");
  ASSERT_TRUE(g.SetIssueState(ctx, cfg, "https://l/group/sub/name/-/issues/12",
                              "closed", "x"));
  // "Closed" with a capital letter is not "closed", so it sends reopen, as the third wanted
  // request shows.
  ASSERT_TRUE(g.SetIssueState(ctx, cfg, "https://l/group/sub/name/-/issues/12",
                              "Closed", ""));
  auto merged =
      g.MergeBranch(ctx, cfg, "main", "feature/login", "Land it", false);
  ASSERT_TRUE(merged) << merged.error().text();
  EXPECT_EQ(*merged, "https://l/mr/7");
  // An unknown count (null, or no key) opens the request.
  forge.OnSequence("GET " + P("/repository/compare"),
                   {{.body = R"({"commits":null})"}, {.body = "{}"}});
  // The two merges of "x y" see commits null and then an empty object. Both count as unknown, so
  // each goes on to create and squash-merge.
  ASSERT_TRUE(g.MergeBranch(ctx, cfg, "main", "x y", "Squash it", true));
  ASSERT_TRUE(g.MergeBranch(ctx, cfg, "main", "x y", "Squash it", true));

  struct Want {
    std::string method, target, body;
    bool has_type;
  };
  // The space in "x y" becomes "+" in the compare query but stays a space in the JSON body.
  Want compare{"GET", P("/repository/compare?from=main&to=x+y"), "", false};
  Want create{
      "POST", P("/merge_requests"),
      R"({"source_branch":"x y","target_branch":"main","title":"Squash it"})",
      true};
  Want squash{"PUT", P("/merge_requests/7/merge"), R"({"should_squash":true})",
              false};
  // With a known count the first merge is followed by a second compare, while the two merges with
  // unknown counts end at their PUT. Only requests built through Send declare a content type.
  std::vector<Want> want = {
      {"POST", P("/issues"), R"({"title":"T","description":"B"})", true},
      {"PUT", P("/issues/12"), R"({"state_event":"close"})", true},
      {"PUT", P("/issues/12"), R"({"state_event":"reopen"})", true},
      {"GET", P("/repository/compare?from=main&to=feature%2Flogin"), "", false},
      {"POST", P("/merge_requests"),
       R"({"source_branch":"feature/login","target_branch":"main","title":"Land it"})",
       true},
      {"PUT", P("/merge_requests/7/merge"), "", false},
      {"GET", P("/repository/compare?from=main&to=feature%2Flogin"), "", false},
      compare,
      create,
      squash,
      compare,
      create,
      squash,
  };
  auto got = forge.Requests();
  ASSERT_EQ(got.size(), want.size());
  // Every request carries the token as PRIVATE-TOKEN and never an Authorization header.
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(
        base::Sprintf("request %d: %s %s", i, got[i].method, got[i].target));
    EXPECT_EQ(got[i].method, want[i].method);
    EXPECT_EQ(got[i].target, want[i].target);
    EXPECT_EQ(got[i].body, want[i].body);
    EXPECT_EQ(got[i].headers.Get("PRIVATE-TOKEN"), "SECRET");
    EXPECT_FALSE(got[i].headers.Has("Authorization"));
    EXPECT_EQ(got[i].headers.Has("Content-Type"), want[i].has_type);
  }
}

// Zero commits ahead ends the merge after the single compare with the already-merged text, and
// nothing is created.
TEST(GitLabTest, AnEmptyCommitListIsAlreadyMerged) {
  FakeServer forge;
  forge.On("GET " + P("/repository/compare"), {.body = R"({"commits":[]})"});
  auto merged = GitLab().MergeBranch(base::Context(), ConfigFor(forge), "main",
                                     "b", "t", false);
  ASSERT_TRUE(merged) << merged.error().text();
  EXPECT_EQ(*merged, "already merged into main; nothing to do");
  EXPECT_EQ(forge.RequestCount(), 1u);
}

// Each call gets a status the code rejects: 200 on issue create, 204 on state change and 201 on
// merge. The compare's 404 does not stop the merge.
TEST(GitLabTest, StatusesAndTexts) {
  FakeServer forge;
  forge.On("POST " + P("/issues"), {.status = 200, .body = "x"});
  forge.On("PUT " + P("/issues/3"), {.status = 204});
  forge.On("GET " + P("/repository/compare"), {.status = 404});
  forge.On("POST " + P("/merge_requests"),
           {.status = 201, .body = R"({"iid":4,"web_url":"u"})"});
  forge.On("PUT " + P("/merge_requests/4/merge"),
           {.status = 201, .body = "{}"});
  GitLab g;
  Config cfg = ConfigFor(forge);
  base::Context ctx;

  auto url = g.CreateIssue(ctx, cfg, "T", "B", {});
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().text(), "gitlab issue create: status 200\n\tbody: x");
  auto st = g.SetIssueState(ctx, cfg, "u/-/issues/3", "closed", "");
  ASSERT_FALSE(st);
  // A 204 without a body leaves the excerpt empty after "body: ".
  EXPECT_EQ(st.error().text(), "gitlab set issue state: status 204\n\tbody: ");
  auto merged = g.MergeBranch(ctx, cfg, "main", "b", "t", false);
  ASSERT_FALSE(merged);
  EXPECT_EQ(merged.error().text(), "gitlab merge: status 201\n\tbody: {}");
  // The count taken here lets the checks below show that bad repos and URLs send nothing.
  size_t sent = forge.RequestCount();

  // Each path is refused with "gitlab: bad repo" before any request is made.
  for (std::string repo :
       {"../..", "group//name", "group/./name", "", "name/"}) {
    cfg.repo = repo;
    url = g.CreateIssue(ctx, cfg, "T", "B", {});
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().text(), base::Sprintf("gitlab: bad repo %q", repo));
  }
  cfg = ConfigFor(forge);
  // A missing number, a bare number and a fragment after the number are all refused.
  for (std::string issue :
       {"https://l/-/issues/", "12", "https://l/-/issues/12#note"}) {
    st = g.SetIssueState(ctx, cfg, issue, "closed", "");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), base::Sprintf("bad issue url %q", issue));
  }
  EXPECT_EQ(forge.RequestCount(), sent);

  // After the server stops, the errors carry the "gitlab ..." prefix yet still count as network
  // errors.
  forge.Stop();
  url = g.CreateIssue(ctx, cfg, "T", "B", {});
  ASSERT_FALSE(url);
  EXPECT_TRUE(url.error().text().starts_with("gitlab issue create: "))
      << url.error().text();
  EXPECT_TRUE(net::IsNetworkError(url.error()));
  st = g.SetIssueState(ctx, cfg, "u/-/issues/3", "closed", "");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("gitlab set issue state: "))
      << st.error().text();
  // No server at all: the failed pre-check is ignored, the create fails.
  cfg.server_url = "";
  merged = g.MergeBranch(ctx, cfg, "main", "b", "t", false);
  ASSERT_FALSE(merged);
  EXPECT_TRUE(merged.error().text().starts_with("gitlab create mr: "))
      << merged.error().text();
}

// `source_project` is pasted in raw, so it can be a number or the word null, while the target
// project is always 5.
std::string MREntry(int iid, std::string_view source,
                    std::string_view source_project) {
  return base::Sprintf(
      R"({"iid":%d,"web_url":"https://l/mr/%d","source_branch":"%s","target_branch":"main","source_project_id":%s,"target_project_id":5})",
      iid, iid, source, source_project);
}

// As on GitHub, the compare failing with 500 is passed over, and the 409 on create leads to
// listing. Entries 900 (project 6) and 901 (project null) have branch "b" but are skipped, and 77
// on page 2 is merged.
TEST(GitLabTest, ConflictFindsOnlyASameProjectRequest) {
  FakeServer forge;
  forge.On("GET " + P("/repository/compare"), {.status = 500});
  forge.On("POST " + P("/merge_requests"),
           {.status = 409, .body = R"(["Another open MR"])"});
  std::string page1 = "[";
  for (int i = 0; i < 50; ++i) {
    if (i) page1 += ",";
    page1 += i == 0   ? MREntry(900, "b", "6")
             : i == 1 ? MREntry(901, "b", "null")
                      : MREntry(i, "other", "5");
  }
  page1 += "]";
  forge.OnSequence(
      "GET " + P("/merge_requests"),
      {{.body = page1}, {.body = "[" + MREntry(77, "b", "5") + "]"}});
  forge.On("PUT " + P("/merge_requests/77/merge"), {.status = 200});
  GitLab g;
  auto merged =
      g.MergeBranch(base::Context(), ConfigFor(forge), "main", "b", "t", false);
  ASSERT_TRUE(merged) << merged.error().text();
  EXPECT_EQ(*merged, "https://l/mr/77");
  auto reqs = forge.Requests();
  ASSERT_GE(reqs.size(), 5u);
  EXPECT_EQ(reqs[2].target,
            P("/merge_requests?state=opened&per_page=50&page=1"));
  // Unlike GitHub, the list GET declares no content type.
  EXPECT_FALSE(reqs[2].headers.Has("Content-Type"));
  EXPECT_EQ(reqs[3].target,
            P("/merge_requests?state=opened&per_page=50&page=2"));

  // Cutting page 1 just after the first entry's closing brace leaves a one-entry page holding only
  // 900, from project 6. With no match, the 409 from the create is returned.
  forge.On("GET " + P("/merge_requests"),
           {.body = page1.substr(0, page1.find("},{") + 1) + "]"});
  merged =
      g.MergeBranch(base::Context(), ConfigFor(forge), "main", "b", "t", false);
  ASSERT_FALSE(merged);
  EXPECT_EQ(merged.error().text(),
            "gitlab create mr: status 409\n\tbody: [\"Another open MR\"]");
}

}  // namespace
}  // namespace kelvo::forge::gitlab_test
