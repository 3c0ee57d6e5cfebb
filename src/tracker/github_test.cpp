#include "tracker/github.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tracker/conformance_test_util.h"

namespace kelvo::tracker::github_test {
namespace {

using conformance::Op;
using conformance::Row;
using conformance::WantRequest;

constexpr char kAuth[] = "Bearer tok-gh";
const std::vector<std::pair<std::string, std::string>> kVersion = {
    {"X-GitHub-Api-Version", "2022-11-28"}, {"Accept", "application/json"}};

Config Settings(std::string query, std::string label = "") {
  return {.provider = "github",
          .base_url = "{base}",
          .token = "tok-gh",
          .query = std::move(query),
          .label = std::move(label)};
}

WantRequest Get(std::string target) {
  return {"GET", std::move(target), kAuth, std::nullopt, "", kVersion};
}

Row Move(std::string status, std::string status_start, std::string state) {
  Config cfg = Settings("o/r");
  cfg.status_start = status_start;
  return {
      .name = "move to " + status + " (start \"" + status_start + "\")",
      .cfg = cfg,
      .call = {Op::kSetStatus, "12", status},
      .replies = {{.status = 200, .body = R"({"number":12})"}},
      .requests = {{"PATCH", "/repos/o/r/issues/12", kAuth, "application/json",
                    R"({"state":")" + state + R"("})", kVersion}}};
}

Row BadQuery(std::string query, Op op) {
  return {.name = "query \"" + query + "\"",
          .cfg = Settings(query),
          .call = {op, "12", "Done"},
          .error = "github: query must be owner/repo"};
}

TEST(GithubProviderTest, Conformance) {
  const std::string long_body(300, 'r');
  const std::string pull = "/repos/o/r/issues?per_page=100&state=open";
  const std::string three =
      R"([{"number":1,"title":"Bug","state":"open","author_association":"OWNER"},)"
      R"({"number":2,"title":"A pull","state":"open","author_association":"MEMBER",)"
      R"("pull_request":{"url":"x"}},)"
      R"({"number":3,"title":"Null pull","state":"open",)"
      R"("author_association":"COLLABORATOR","pull_request":null}])";
  const std::string outsider =
      R"([{"number":4,"title":"Outsider","state":"open","author_association":"NONE"},)"
      R"({"number":5,"title":"Member","state":"open","author_association":"MEMBER"},)"
      R"({"number":6,"title":"Contributor","state":"open",)"
      R"("author_association":"CONTRIBUTOR"}])";
  const std::vector<Row> rows = {
      {.name = "pull: a pull request is skipped, a null one is an issue",
       .cfg = Settings("o/r"),
       .replies = {{.status = 200, .body = three}},
       .requests = {Get(pull)},
       .items = {{"1", "Bug", "open"}, {"3", "Null pull", "open"}}},
      {.name = "without a label only people with write access",
       .cfg = Settings("o/r"),
       .replies = {{.status = 200, .body = outsider}},
       .requests = {Get(pull)},
       .items = {{"5", "Member", "open"}}},
      {.name = "with a label every labelled issue, the label form-encoded",
       .cfg = Settings("o/r", "good first"),
       .replies = {{.status = 200, .body = outsider}},
       .requests = {Get("/repos/o/r/issues?labels=good+first&per_page=100&"
                        "state=open")},
       .items = {{"4", "Outsider", "open"},
                 {"5", "Member", "open"},
                 {"6", "Contributor", "open"}}},
      {.name = "a next page is not followed",
       .cfg = Settings("o/r"),
       .replies = {{.status = 200,
                    .headers = {{"Link",
                                 "<http://127.0.0.1:1/repos/o/r/issues?page=2>;"
                                 " rel=\"next\""}},
                    .body = "[]"}},
       .requests = {Get(pull)}},
      {.name = "trailing slashes removed, query trimmed",
       .cfg = {.base_url = "{base}//", .token = "tok-gh", .query = " o/r "},
       .replies = {{.status = 200, .body = "[]"}},
       .requests = {Get(pull)}},
      {.name = "owner and repository are one segment each",
       .cfg = Settings("a/b/c"),
       .replies = {{.status = 200, .body = "[]"}},
       .requests = {Get("/repos/a/b%2Fc/issues?per_page=100&state=open")}},
      BadQuery("o", Op::kSearch),
      BadQuery("/r", Op::kSearch),
      BadQuery("o/", Op::kSearch),
      BadQuery("  ", Op::kSearch),
      BadQuery("o", Op::kAddComment),
      BadQuery("/r", Op::kSetStatus),
      {.name = "429 is not retried",
       .cfg = Settings("o/r"),
       .replies = {{.status = 429,
                    .headers = {{"Retry-After", "30"}},
                    .body = long_body}},
       .requests = {Get(pull)},
       .error = "GET {base}/repos/o/r/issues: status 429: " +
                long_body.substr(0, 200)},
      {.name = "a reply that is not a list",
       .cfg = Settings("o/r"),
       .replies = {{.status = 200, .body = R"({"message":"Moved"})"}},
       .requests = {Get(pull)},
       .error =
           "json: cannot unmarshal object into Go value of type []ghIssue"},
      {.name = "comment",
       .cfg = Settings("o/r"),
       .call = {Op::kAddComment, "12", "Started \"now\""},
       .replies = {{.status = 201, .body = R"({"id":1})"}},
       .requests = {{"POST", "/repos/o/r/issues/12/comments", kAuth,
                     "application/json", R"({"body":"Started \"now\""})",
                     kVersion}}},
      {.name = "an id is one escaped segment",
       .cfg = Settings("o/r"),
       .call = {Op::kAddComment, "a b/c", "x"},
       .requests = {{"POST", "/repos/o/r/issues/a%20b%2Fc/comments", kAuth,
                     "application/json", R"({"body":"x"})", kVersion}}},
      Move("In Progress", "", "open"),
      Move("Doing", "Doing", "open"),
      Move("In Progress", "Doing", "closed"),
      Move("Done", "", "closed"),
      Move("closed", "", "closed"),
      Move("Shipped", "Doing", "closed"),
      Move("open", "", "open"),
      Move("closed", "closed", "closed"),
  };
  conformance::RunRows(GithubProvider(), "Authorization", rows);
}

TEST(GithubProviderTest, PublicRootWhenBaseIsEmpty) {
  EXPECT_EQ(GhBase(Config{}), "https://api.github.com");
  EXPECT_EQ(GhBase(Config{.base_url = "https://ghe.test/api/v3//"}),
            "https://ghe.test/api/v3");
}

}  // namespace
}  // namespace kelvo::tracker::github_test
