/*
 * Tests the GitHub connector against a FakeServer that records every request it receives. They
 * cover the API root rules and the exact method, target, body and headers of each call. They also
 * cover the error texts for wrong statuses, bad repos and bad issue URLs. Finally, they check how
 * a refused pull request create is settled by finding an open request from the same repository.
 */
#include "forge/github.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/format.h"
#include "net/client_errors.h"
#include "net/testkit.h"

namespace kelvo::forge::github_test {
namespace {

using net::testkit::FakeServer;

// The "/prefix" comes from ConfigFor's server URL, whose two trailing slashes are dropped before
// "/api/v3" is appended.
constexpr std::string_view kRoot = "/prefix/api/v3/repos/acme/tools";

// The token "SECRET" is what the header checks expect to see as "Bearer SECRET".
Config ConfigFor(const FakeServer& forge) {
  return Config{.provider = "github",
                .server_url = forge.URL() + "/prefix//",
                .repo = "acme/tools",
                .token = "SECRET"};
}

std::string P(std::string_view rel) {
  return std::string(kRoot) + std::string(rel);
}

TEST(GitHubTest, ApiBase) {
  EXPECT_EQ(ApiBase(""), "https://api.github.com");
  EXPECT_EQ(ApiBase("///"), "https://api.github.com");
  EXPECT_EQ(ApiBase("https://ghe.example/"), "https://ghe.example/api/v3");
  EXPECT_EQ(ApiBase("https://ghe.example"), "https://ghe.example/api/v3");
}

// The compare sequence gives the first compare ahead_by 2 and the next one ahead_by 0. The create
// answers with number 7, so the merge goes to /pulls/7/merge.
TEST(GitHubTest, RequestShapes) {
  FakeServer forge;
  forge.On("POST " + P("/issues"),
           {.status = 201, .body = R"({"html_url":"https://g/i/1"})"});
  forge.On("PATCH " + P("/issues/17"), {.status = 200});
  forge.OnSequence(
      "GET " + P("/compare/{spec}"),
      {{.body = R"({"ahead_by":2})"}, {.body = R"({"ahead_by":0})"}});
  forge.On(
      "POST " + P("/pulls"),
      {.status = 201, .body = R"({"number":7,"html_url":"https://g/p/7"})"});
  forge.On("PUT " + P("/pulls/7/merge"), {.status = 200});
  GitHub g;
  Config cfg = ConfigFor(forge);
  base::Context ctx;

  auto url = g.CreateIssue(ctx, cfg, "T", "B", {"bug"});
  ASSERT_TRUE(url) << url.error().text();
  EXPECT_EQ(*url, "https://g/i/1");
  ASSERT_TRUE(g.SetIssueState(ctx, cfg, "https://g/acme/tools/issues/17",
                              "closed", "not_planned"));
  ASSERT_TRUE(
      g.SetIssueState(ctx, cfg, "https://g/acme/tools/issues/17", "open", ""));
  auto merged =
      g.MergeBranch(ctx, cfg, "main", "feature/login", "Land it", false);
  ASSERT_TRUE(merged) << merged.error().text();
  EXPECT_EQ(*merged, "https://g/p/7");
  // The squash merge below sees ahead_by null and still goes on to create and merge.
  forge.On("GET " + P("/compare/{spec}"), {.body = R"({"ahead_by":null})"});
  ASSERT_TRUE(g.MergeBranch(ctx, cfg, "main", "x", "Squash it", true));

  struct Want {
    std::string method, target, body;
  };
  // The recorded order shows that, with a known count, the feature/login merge is followed by a
  // second compare, while the squash merge with a null count ends at its PUT. "feature/login" is
  // escaped as "feature%2Flogin" in the compare path but sent unescaped in the JSON body.
  std::vector<Want> want = {
      {"POST", P("/issues"), R"({"title":"T","body":"B","labels":["bug"]})"},
      {"PATCH", P("/issues/17"),
       R"({"state":"closed","state_reason":"not_planned"})"},
      {"PATCH", P("/issues/17"), R"({"state":"open"})"},
      {"GET", P("/compare/main...feature%2Flogin"), ""},
      {"POST", P("/pulls"),
       R"({"title":"Land it","head":"feature/login","base":"main"})"},
      {"PUT", P("/pulls/7/merge"), R"({"merge_method":"merge"})"},
      {"GET", P("/compare/main...feature%2Flogin"), ""},
      {"GET", P("/compare/main...x"), ""},
      {"POST", P("/pulls"),
       R"({"title":"Squash it","head":"x","base":"main"})"},
      {"PUT", P("/pulls/7/merge"), R"({"merge_method":"squash"})"},
  };
  auto got = forge.Requests();
  ASSERT_EQ(got.size(), want.size());
  // Every request, including the GETs with empty bodies, must carry all four headers.
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(
        base::Sprintf("request %d: %s %s", i, got[i].method, got[i].target));
    EXPECT_EQ(got[i].method, want[i].method);
    EXPECT_EQ(got[i].target, want[i].target);
    EXPECT_EQ(got[i].body, want[i].body);
    EXPECT_EQ(got[i].headers.Get("Authorization"), "Bearer SECRET");
    EXPECT_EQ(got[i].headers.Get("Accept"), "application/vnd.github+json");
    EXPECT_EQ(got[i].headers.Get("X-GitHub-Api-Version"), "2022-11-28");
    EXPECT_EQ(got[i].headers.Get("Content-Type"), "application/json");
  }
}

// A wrong status becomes "github <action>: status N" plus a tab-indented body excerpt, trimmed of
// surrounding spaces and newlines, as the "  issues are off \n" answer shows.
TEST(GitHubTest, StatusesAndTexts) {
  FakeServer forge;
  forge.On("POST " + P("/issues"),
           {.status = 410, .body = "  issues are off \n"});
  forge.On("PATCH " + P("/issues/3"), {.status = 201, .body = "{}"});
  forge.On("GET " + P("/compare/{spec}"), {.status = 404});
  forge.On("POST " + P("/pulls"),
           {.status = 201, .body = R"({"number":4,"html_url":"u"})"});
  forge.On("PUT " + P("/pulls/4/merge"),
           {.status = 409, .body = "Head branch was modified"});
  GitHub g;
  Config cfg = ConfigFor(forge);
  base::Context ctx;

  auto url = g.CreateIssue(ctx, cfg, "T", "B", {});
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().text(),
            "github issue create: status 410\n\tbody: issues are off");
  // A 201 is not accepted for a state change, even with a JSON body.
  auto st = g.SetIssueState(ctx, cfg, "u/issues/3", "closed", "completed");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "github issue state: status 201\n\tbody: {}");
  auto merged = g.MergeBranch(ctx, cfg, "main", "b", "t", false);
  ASSERT_FALSE(merged);
  EXPECT_EQ(merged.error().text(),
            "github merge: status 409\n\tbody: Head branch was modified");

  // Each malformed repo is refused before any request is made, as the count of 5 below confirms.
  for (std::string repo : {"acme", "a/b/c", "../..", "./x"}) {
    cfg.repo = repo;
    merged = g.MergeBranch(ctx, cfg, "main", "b", "t", false);
    ASSERT_FALSE(merged);
    EXPECT_EQ(merged.error().text(),
              base::Sprintf("github: bad repo %q", repo));
  }
  cfg = ConfigFor(forge);
  // A URL with a query after the number is refused as a bad issue URL.
  st = g.SetIssueState(ctx, cfg, "https://g/issues/17?x", "closed", "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), R"(bad issue url "https://g/issues/17?x")");
  EXPECT_EQ(forge.RequestCount(),
            5u);  // two issue calls, compare, create, merge

  // Once the server stops, the network error is passed up without a "github" prefix, and
  // IsNetworkError still recognises it.
  forge.Stop();
  url = g.CreateIssue(ctx, cfg, "T", "B", {});
  ASSERT_FALSE(url);
  EXPECT_TRUE(net::IsNetworkError(url.error()));
  EXPECT_FALSE(url.error().text().starts_with("github")) << url.error().text();
}

// The base is "main" in repo 5, and `repo_id` is pasted in raw, so it can be an object such as
// {"id":6} or the word null.
std::string PullEntry(int n, std::string_view head, std::string_view repo_id) {
  return base::Sprintf(
      R"({"number":%d,"html_url":"https://g/p/%d","head":{"ref":"%s","repo":%s},"base":{"ref":"main","repo":{"id":5}}})",
      n, n, head, repo_id);
}

// The compare failing with 500 does not stop the merge, and the 422 on create leads to listing
// open requests. Page 1 holds a full 50 entries, and page 2 is fetched after it. Entries 900 (head
// repo 6) and 901 (head repo null) have head "b" but a different or unknown repository, so only 77
// on page 2 is merged, answered with 201.
TEST(GitHubTest, ConflictFindsOnlyASameRepositoryRequest) {
  FakeServer forge;
  forge.On("GET " + P("/compare/{spec}"), {.status = 500});
  forge.On("POST " + P("/pulls"),
           {.status = 422, .body = R"({"message":"Validation Failed"})"});
  std::string page1 = "[";
  for (int i = 0; i < 50; ++i) {
    if (i) page1 += ",";
    page1 += i == 0   ? PullEntry(900, "b", R"({"id":6})")
             : i == 1 ? PullEntry(901, "b", "null")
                      : PullEntry(i, "other", R"({"id":5})");
  }
  page1 += "]";
  std::string page2 = "[" + PullEntry(77, "b", R"({"id":5})") + "]";
  forge.OnSequence("GET " + P("/pulls"), {{.body = page1}, {.body = page2}});
  forge.On("PUT " + P("/pulls/77/merge"), {.status = 201});
  GitHub g;
  auto merged =
      g.MergeBranch(base::Context(), ConfigFor(forge), "main", "b", "t", true);
  ASSERT_TRUE(merged) << merged.error().text();
  EXPECT_EQ(*merged, "https://g/p/77");
  auto reqs = forge.Requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[2].target, P("/pulls?state=open&per_page=50&page=1"));
  // Even the list GET declares the JSON content type.
  EXPECT_EQ(reqs[2].headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(reqs[3].target, P("/pulls?state=open&per_page=50&page=2"));

  // With page 2 empty, no matching request turns up, so the original 422 from the create is
  // returned together with its body.
  forge.OnSequence("GET " + P("/pulls"), {{.body = page1}, {.body = "[]"}});
  merged =
      g.MergeBranch(base::Context(), ConfigFor(forge), "main", "b", "t", true);
  ASSERT_FALSE(merged);
  EXPECT_EQ(merged.error().text(),
            "github create pr: status 422\n\tbody: {\"message\":\"Validation "
            "Failed\"}");
}

}  // namespace
}  // namespace kelvo::forge::github_test
