/*
 * Drives the Forgejo connector against a FakeServer and checks each request it sends and how it
 * reads each answer. Every test builds its settings with ConfigFor, so requests land under kRoot
 * and carry the token header. P joins a path onto kRoot, both to register handlers and to state
 * expected targets. OnSequence gives successive replies to successive calls, and Requests returns
 * what arrived in order, so a test can pin down both the calls made and the calls skipped. Error
 * texts are compared whole, so any change to a prefix or status line shows here.
 */
#include "forge/forgejo.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "net/client_errors.h"
#include "net/testkit.h"

namespace kelvo::forge::forgejo_test {
namespace {

using net::testkit::FakeServer;
using net::testkit::Reply;

constexpr std::string_view kRoot = "/api/v1/repos/acme/tools";

// server_url ends in a slash, yet every expected target below starts with the single slash of
// kRoot.
Config ConfigFor(const FakeServer& forge) {
  return Config{.provider = "forgejo",
                .server_url = forge.URL() + "/",
                .repo = "acme/tools",
                .token = "SECRET"};
}

std::string P(std::string_view rel) {
  return std::string(kRoot) + std::string(rel);
}

// A JSON list of `n` entries made by `entry(i)`.
template <typename F>
std::string List(int n, F entry) {
  std::string out = "[";
  // For n = 3 this gives "[e0,e1,e2]": a comma goes before each entry but the first, and n = 0
  // gives "[]".
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + entry(i);
  return out + "]";
}

// Checks, in order, every request of one issue create, one state change and two merges, including
// which requests carry no body and no Content-Type.
TEST(ForgejoTest, RequestShapes) {
  FakeServer forge;
  forge.On("POST " + P("/issues"),
           {.status = 201, .body = R"({"html_url":"https://f/i/1"})"});
  forge.On("PATCH " + P("/issues/17"), {.status = 201});
  forge.On("GET " + P("/compare/{spec}"), {.body = R"({"total_commits":2})"});
  forge.On(
      "POST " + P("/pulls"),
      {.status = 201, .body = R"({"number":7,"html_url":"https://f/p/7"})"});
  forge.On("POST " + P("/pulls/7/merge"), {.status = 200});
  Forgejo f;
  Config cfg = ConfigFor(forge);
  base::Context ctx;

  // The labels are passed, but the expected body below holds only the title and body.
  auto url = f.CreateIssue(ctx, cfg, "T", "B", {"bug", "ui"});
  ASSERT_TRUE(url) << url.error().text();
  EXPECT_EQ(*url, "https://f/i/1");
  // The number after /issues/ picks the target. The reason "completed" does not reach the body,
  // and a PATCH answered with 201 counts as success.
  auto st = f.SetIssueState(ctx, cfg, "https://f/acme/tools/issues/17",
                            "closed", "completed");
  ASSERT_TRUE(st) << st.error().text();
  forge.On("GET " + P("/compare/{spec}"), {.body = R"({"total_commits":0})"});
  // The first merge reads the comparison twice: 2 commits ahead before opening the pull request,
  // then 0 after merging it, which lets it succeed.
  forge.OnSequence(
      "GET " + P("/compare/{spec}"),
      {{.body = R"({"total_commits":2})"}, {.body = R"({"total_commits":0})"}});
  auto merged =
      f.MergeBranch(ctx, cfg, "main", "feature/login", "Land it", false);
  ASSERT_TRUE(merged) << merged.error().text();
  EXPECT_EQ(*merged, "https://f/p/7");
  // The squash merge reads the comparison once and gets 500. The list below shows it still opens
  // and merges, with no second comparison.
  forge.OnSequence("GET " + P("/compare/{spec}"), {{.status = 500}});
  ASSERT_TRUE(f.MergeBranch(ctx, cfg, "main", "x", "Squash it", true));

  struct Want {
    std::string method, target, body;
    bool has_type;
  };
  // The "/" in feature/login travels as %2F inside the compare spec, while the pull body keeps it
  // raw. GETs carry neither a body nor a Content-Type.
  std::vector<Want> want = {
      {"POST", P("/issues"), R"({"title":"T","body":"B"})", true},
      {"PATCH", P("/issues/17"), R"({"state":"closed"})", true},
      {"GET", P("/compare/main...feature%2Flogin"), "", false},
      {"POST", P("/pulls"),
       R"({"title":"Land it","head":"feature/login","base":"main"})", true},
      {"POST", P("/pulls/7/merge"), R"({"Do":"merge"})", true},
      {"GET", P("/compare/main...feature%2Flogin"), "", false},
      {"GET", P("/compare/main...x"), "", false},
      {"POST", P("/pulls"), R"({"title":"Squash it","head":"x","base":"main"})",
       true},
      {"POST", P("/pulls/7/merge"), R"({"Do":"squash"})", true},
  };
  auto got = forge.Requests();
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(
        base::Sprintf("request %d: %s %s", i, got[i].method, got[i].target));
    EXPECT_EQ(got[i].method, want[i].method);
    EXPECT_EQ(got[i].target, want[i].target);
    EXPECT_EQ(got[i].body, want[i].body);
    // Every request, GETs included, carries the token as "token <value>".
    EXPECT_EQ(got[i].headers.Get("Authorization"), "token SECRET");
    EXPECT_EQ(got[i].headers.Has("Content-Type"), want[i].has_type);
    if (want[i].has_type) {
      EXPECT_EQ(got[i].headers.Get("Content-Type"), "application/json");
    }
  }
}

// Create fails on 200 and the state change fails on 204. Each refusal reads "<step>: status
// N\n\tbody: <body>", and a complete empty body still gives the body line.
TEST(ForgejoTest, StatusesAndTexts) {
  FakeServer forge;
  forge.On("POST " + P("/issues"), {.status = 200, .body = "nope"});
  forge.On("PATCH " + P("/issues/3"), {.status = 204});
  forge.On("GET " + P("/compare/{spec}"), {.status = 404});
  forge.On("POST " + P("/pulls"),
           {.status = 201, .body = R"({"number":4,"html_url":"u"})"});
  forge.On("POST " + P("/pulls/4/merge"),
           {.status = 405, .body = "not mergeable"});
  Forgejo f;
  Config cfg = ConfigFor(forge);
  base::Context ctx;

  auto url = f.CreateIssue(ctx, cfg, "T", "B", {});
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().text(),
            "forgejo issue create: status 200\n\tbody: nope");
  auto st = f.SetIssueState(ctx, cfg, "u/issues/3", "open", "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "forgejo issue state: status 204\n\tbody: ");
  // The compare's 404 does not stop the merge: the pull request is opened, and only the merge
  // step's 405 is reported.
  auto merged = f.MergeBranch(ctx, cfg, "main", "b", "t", false);
  ASSERT_FALSE(merged);
  EXPECT_EQ(merged.error().text(),
            "forgejo merge: status 405\n\tbody: not mergeable");

  // With the server stopped, create passes the network error through with no "forgejo" prefix. The
  // merge passes over its failed comparison and then fails at the pull request step with "forgejo
  // create pr: ".
  forge.Stop();
  url = f.CreateIssue(ctx, cfg, "T", "B", {});
  ASSERT_FALSE(url);
  EXPECT_TRUE(net::IsNetworkError(url.error())) << url.error().text();
  EXPECT_FALSE(url.error().text().starts_with("forgejo")) << url.error().text();
  merged = f.MergeBranch(ctx, cfg, "main", "b", "t", false);
  ASSERT_FALSE(merged);
  EXPECT_TRUE(merged.error().text().starts_with("forgejo create pr: "))
      << merged.error().text();
}

// A reply that breaks off after its status and headers is judged by its
// status: a merge the forge accepted stands; a decoded answer is what
// arrived; a refusal keeps its status text, its excerpt empty when the
// body broke off within the bytes the excerpt reads.
TEST(ForgejoTest, AReplyThatBreaksOffIsJudgedByItsStatus) {
  FakeServer forge;
  // Announces more than it sends, then closes the connection.
  auto cut = [](int status, std::string part) {
    // Content-Length 2000 exceeds every part sent here, so the reader meets the close before the
    // body ends.
    return Reply{.status = status,
                 .headers = {{"Content-Length", "2000"}},
                 .body = std::move(part)};
  };
  // Both comparisons fail with 404, so the merge below rests only on the create and merge
  // statuses.
  forge.On("GET " + P("/compare/{spec}"), {.status = 404});
  forge.On("POST " + P("/pulls"),
           cut(201, R"({"number":7,"html_url":"https://f/p/7"})"));
  forge.On("POST " + P("/pulls/7/merge"), cut(200, "{\"merged"));
  forge.On("PATCH " + P("/issues/3"), cut(201, "{\"id"));
  Forgejo f;
  Config cfg = ConfigFor(forge);
  base::Context ctx;

  // The create part holds the whole JSON object, so number 7 and its URL decode. The merge's 200
  // stands even though its body breaks off inside the first key.
  auto merged = f.MergeBranch(ctx, cfg, "main", "b", "t", false);
  ASSERT_TRUE(merged) << merged.error().text();
  EXPECT_EQ(*merged, "https://f/p/7");
  auto st = f.SetIssueState(ctx, cfg, "u/issues/3", "closed", "completed");
  EXPECT_TRUE(st) << st.error().text();

  struct Case {
    const char* name;
    Reply reply;
    std::string want;  // the URL, or the error text
    bool ok;
  };
  // 600 bytes are sent but the excerpt reads 400, so the expected text is 400 x's followed by the
  // ellipsis character.
  const std::string long_part = std::string(600, 'x');
  // A broken decoded answer fails with ParseJson's own text and no connector prefix. A refusal cut
  // within its 8 bytes ("internal") loses the body line entirely, unlike the complete empty body
  // of the 204 case.
  const Case cases[] = {
      {"whole answer before the break",
       cut(201, R"({"html_url":"https://f/i/1"})"), "https://f/i/1", true},
      {"answer broken mid-value", cut(201, R"({"html_url":"https://f/i)"),
       base::ParseJson(R"({"html_url":"https://f/i)").error().text(), false},
      {"refusal broken early", cut(500, "internal"),
       "forgejo issue create: status 500", false},
      {"refusal broken past the excerpt", cut(500, long_part),
       "forgejo issue create: status 500\n\tbody: " + std::string(400, 'x') +
           "\u2026",
       false},
  };
  for (const auto& c : cases) {
    forge.On("POST " + P("/issues"), c.reply);
    auto url = f.CreateIssue(ctx, cfg, "T", "B", {});
    // One string covers both outcomes, the URL on success and the error text otherwise; the next
    // line tells them apart.
    EXPECT_EQ(url ? *url : url.error().text(), c.want) << c.name;
    EXPECT_EQ(url.has_value(), c.ok) << c.name;
  }
}

// Bad settings are rejected before any network use, so RequestCount stays 0 across every call
// below.
TEST(ForgejoTest, BadRepoAndBadIssueURLSendNothing) {
  FakeServer forge;
  Forgejo f;
  base::Context ctx;
  // These repos are rejected: one segment, three segments, dot-dot segments, an empty owner or
  // name, and the empty string. All four repo-using methods give the same "forgejo: bad repo"
  // text.
  for (std::string repo :
       {"acme", "acme/tools/x", "../..", "acme/..", "/tools", "acme/", ""}) {
    SCOPED_TRACE(repo);
    Config cfg = ConfigFor(forge);
    cfg.repo = repo;
    std::string want = base::Sprintf("forgejo: bad repo %q", repo);
    auto url = f.CreateIssue(ctx, cfg, "T", "B", {});
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().text(), want);
    auto merged = f.MergeBranch(ctx, cfg, "main", "b", "t", false);
    ASSERT_FALSE(merged);
    EXPECT_EQ(merged.error().text(), want);
    auto listed = f.ListIssuesByLabel(ctx, cfg, "x");
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().text(), want);
    auto removed = f.RemoveIssueLabel(ctx, cfg, 1, "x");
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().text(), want);
  }
  // A missing number, a bare number, a query suffix and an encoded slash all fail, and this text
  // has no forgejo prefix. Earlier tests accept "u/issues/3", so a short prefix before /issues/ is
  // enough.
  for (std::string url : {"https://f/issues/", "17", "https://f/issues/17?x",
                          "https://f/issues/1%2F..", ""}) {
    SCOPED_TRACE(url);
    auto st = f.SetIssueState(ctx, ConfigFor(forge), url, "closed", "");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), base::Sprintf("bad issue url %q", url));
  }
  EXPECT_EQ(forge.RequestCount(), 0u);
}

// Builds one entry labelled "other" and then `label`. `pull` sets pull_request to an object;
// otherwise it is null.
std::string IssueEntry(int n, std::string_view label, bool pull) {
  return base::Sprintf(
      R"({"number":%d,"title":"t%d","body":"b","html_url":"https://f/i/%d","updated_at":"2026-01-02T03:04:05Z","labels":[{"name":"other"},{"name":"%s"}]%s})",
      n, n, n, label,
      pull ? R"(,"pull_request":{"merged":false})" : R"(,"pull_request":null)");
}

TEST(ForgejoTest, ListIssuesByLabelPagesAndFilters) {
  FakeServer forge;
  // Page 1: 49 pull requests and one issue; a full page, so page 2 is read.
  std::string page1 =
      List(50, [](int i) { return IssueEntry(i + 1, "needs brief", i != 10); });
  // Page 2: 49 entries (one with the label in another case): the last page.
  std::string page2 = List(49, [](int i) {
    return IssueEntry(100 + i, i == 0 ? "Needs brief" : "needs brief", false);
  });
  // The third reply, 500, is never asked for: page 2 holds 49 < 50 entries, so listing stops
  // there.
  forge.OnSequence("GET " + P("/issues"),
                   {{.body = page1}, {.body = page2}, {.status = 500}});
  Forgejo f;
  auto issues =
      f.ListIssuesByLabel(base::Context(), ConfigFor(forge), "needs brief");
  ASSERT_TRUE(issues) << issues.error().text();
  // 49 = issue 11 from page 1 (the rest are pull requests) plus 101..148 from page 2. Issue 100
  // drops out because its label differs in case, so the match is exact.
  ASSERT_EQ(issues->size(), 49u);
  // html_url lands in url and updated_at in updated.
  EXPECT_EQ((*issues)[0], (Issue{.number = 11,
                                 .title = "t11",
                                 .body = "b",
                                 .url = "https://f/i/11",
                                 .updated = "2026-01-02T03:04:05Z"}));
  EXPECT_EQ((*issues)[1].number, 101);
  auto reqs = forge.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The label's space travels as "+". The query asks for open entries, 50 per page, with pages
  // counted from 1.
  EXPECT_EQ(reqs[0].target,
            P("/issues?state=open&labels=needs+brief&limit=50&page=1"));
  EXPECT_EQ(reqs[1].target,
            P("/issues?state=open&labels=needs+brief&limit=50&page=2"));

  // A JSON object where a list is expected fails with the "forgejo list issues: decode: " prefix.
  forge.On("GET " + P("/issues"), {.body = "{}"});
  issues = f.ListIssuesByLabel(base::Context(), ConfigFor(forge), "x");
  ASSERT_FALSE(issues);
  EXPECT_TRUE(
      issues.error().text().starts_with("forgejo list issues: decode: "))
      << issues.error().text();
  forge.On("GET " + P("/issues"), {.status = 403, .body = "no"});
  issues = f.ListIssuesByLabel(base::Context(), ConfigFor(forge), "x");
  ASSERT_FALSE(issues);
  EXPECT_EQ(issues.error().text(),
            "forgejo list issues: status 403\n\tbody: no");
}

TEST(ForgejoTest, RemoveIssueLabel) {
  FakeServer forge;
  auto labels = [](int from, int n) {
    return List(n, [from](int i) {
      return base::Sprintf(R"({"id":%d,"name":"l%d"})", from + i, from + i);
    });
  };
  // 120 labels: short page 3 does not end the lookup, the empty page 4 does.
  forge.OnSequence("GET " + P("/labels"), {{.body = labels(1, 50)},
                                           {.body = labels(51, 50)},
                                           {.body = labels(101, 20)},
                                           {.body = "[]"}});
  Forgejo f;
  Config cfg = ConfigFor(forge);
  // "Needs-Brief" matches none of l1..l120, giving a not-found error that quotes the name.
  auto st = f.RemoveIssueLabel(base::Context(), cfg, 9, "Needs-Brief");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            R"(forgejo: label "Needs-Brief" not found in repository)");
  auto reqs = forge.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(reqs[i].target,
              P(base::Sprintf("/labels?limit=50&page=%d", i + 1)));
  }

  forge.ClearRequests();
  // The lookup stops at the page holding l77, so page 3 is never asked for: two GETs, then the
  // DELETE.
  forge.OnSequence("GET " + P("/labels"),
                   {{.body = labels(1, 50)}, {.body = labels(51, 50)}});
  forge.OnSequence(
      "DELETE " + P("/issues/9/labels/{id}"),
      {{.status = 204}, {.status = 404, .body = R"({"message":"gone"})"}});
  // The DELETE uses the label's numeric id, 77, not its name, and sends no Content-Type. A 204
  // counts as success.
  st = f.RemoveIssueLabel(base::Context(), cfg, 9, "l77");
  ASSERT_TRUE(st) << st.error().text();
  reqs = forge.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[2].method, "DELETE");
  EXPECT_EQ(reqs[2].target, P("/issues/9/labels/77"));
  EXPECT_FALSE(reqs[2].headers.Has("Content-Type"));

  // A 404 on the DELETE is reported as a refusal, not taken as already removed.
  st = f.RemoveIssueLabel(base::Context(), cfg, 9, "l77");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "forgejo remove label: status 404\n\tbody: {\"message\":\"gone\"}");

  // With the server down, the failure comes from the id lookup and carries the "forgejo resolve
  // label id: " prefix.
  forge.Stop();
  st = f.RemoveIssueLabel(base::Context(), cfg, 9, "l77");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("forgejo resolve label id: "))
      << st.error().text();
}

// Builds an open pull request from `head` to `base` with the base side in repository 5. `ids` is
// spliced into the head object to set its repo_id or make it null.
std::string PullEntry(int n, std::string_view head, std::string_view base,
                      std::string_view ids) {
  return base::Sprintf(
      R"({"number":%d,"html_url":"https://f/p/%d","head":{"ref":"%s"%s},"base":{"ref":"%s","repo_id":5}})",
      n, n, head, ids, base);
}

// After a 409 on create, the connector looks for an open request with the same head and base whose
// head repo_id equals the base's, then merges that request.
TEST(ForgejoTest, ConflictFindsOnlyASameRepositoryRequest) {
  FakeServer forge;
  forge.On("GET " + P("/compare/{spec}"), {.status = 500});
  forge.On("POST " + P("/pulls"),
           {.status = 409, .body = "pull request already exists"});
  // Page 1 is full and holds no match: 900 comes from repository 6 and 901 has no id, so page 2
  // must be read.
  std::string page1 = List(50, [](int i) {
    // A fork's request of the same pair, and one without a repository id.
    if (i == 3) return PullEntry(900, "b", "main", R"(,"repo_id":6)");
    if (i == 4) return PullEntry(901, "b", "main", R"(,"repo_id":null)");
    return PullEntry(i + 1, "other", "main", R"(,"repo_id":5)");
  });
  std::string page2 = "[" + PullEntry(77, "b", "main", R"(,"repo_id":5)") + "]";
  forge.OnSequence("GET " + P("/pulls"), {{.body = page1}, {.body = page2}});
  forge.On("POST " + P("/pulls/77/merge"), {.status = 200});
  Forgejo f;
  auto merged =
      f.MergeBranch(base::Context(), ConfigFor(forge), "main", "b", "t", true);
  ASSERT_TRUE(merged) << merged.error().text();
  EXPECT_EQ(*merged, "https://f/p/77");
  auto reqs = forge.Requests();
  // The five requests are the compare (500, passed over), the create (409), list pages 1 and 2,
  // and the merge of 77. With squash set, no second comparison follows.
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[2].target, P("/pulls?state=open&limit=50&page=1"));
  EXPECT_EQ(reqs[3].target, P("/pulls?state=open&limit=50&page=2"));

  // When the listing ends without a match, the original 409 refusal is the error returned.
  forge.OnSequence("GET " + P("/pulls"), {{.body = page1}, {.body = "[]"}});
  merged =
      f.MergeBranch(base::Context(), ConfigFor(forge), "main", "b", "t", true);
  ASSERT_FALSE(merged);
  EXPECT_EQ(
      merged.error().text(),
      "forgejo create pr: status 409\n\tbody: pull request already exists");
}

}  // namespace
}  // namespace kelvo::forge::forgejo_test
