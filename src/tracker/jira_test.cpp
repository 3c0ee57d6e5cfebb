/*
 * Runs the jira provider through the shared conformance table. Each Row gives a Config, an
 * optional call (rows without one make a Search), the replies sent in turn, the exact requests
 * expected, and either the Items or the error text. RunRows compares each request's Authorization
 * header with the row's expected value.
 */
#include "tracker/jira.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tracker/conformance_test_util.h"

namespace kelvo::tracker::jira_test {
namespace {

using conformance::Op;
using conformance::Row;

constexpr const char* kAuth = "Basic YUBiLmM6dG9rLWppcmE=";  // a@b.c:tok-jira
constexpr const char* kSearch = "/rest/api/3/search";
// The reply reports total 250 but holds two issues. Rows using it still expect a single request,
// so further pages are not fetched.
constexpr const char* kIssueReply =
    R"({"startAt":0,"maxResults":50,"total":250,"issues":[)"
    R"({"key":"OPS-1","fields":{"summary":"Fix the build","status":{"name":"To Do"}}},)"
    R"({"key":"OPS-2","fields":{"summary":"Ship","status":{"name":"In Progress"}}}]})";
// "In Progress" leads to status "Doing". The last row uses this to show that matching goes by
// transition name and never by target status.
constexpr const char* kTransitions =
    R"({"transitions":[{"id":"11","name":"In Progress","to":{"name":"Doing"}},)"
    R"({"id":"21","name":"Done"}]})";

// Email and token are fixed so every expected request carries kAuth.
Config Settings(std::string query, std::string label) {
  return {.provider = "jira",
          .base_url = "{base}",
          .email = "a@b.c",
          .token = "tok-jira",
          .query = std::move(query),
          .label = std::move(label)};
}

// jql_json must already be a JSON string literal, so rows show two layers of escaping: the JQL
// literal first, then JSON.
std::string SearchBody(const std::string& jql_json) {
  return R"({"fields":["summary","status"],"jql":)" + jql_json + "}";
}

// Error rows expect "jira <METHOD> <path>: status N:" followed by at most 200 characters of the
// body. The path is the request path, not the full URL.
TEST(JiraProviderTest, Conformance) {
  // 300 characters, so error rows can show that only the first 200 are kept.
  const std::string long_body(300, 'r');
  Config trailing = Settings("", "");
  // Both trailing slashes must go, while the /jira prefix stays in every request path.
  trailing.base_url = "{base}/jira//";
  const std::vector<Row> rows = {
      {.name = "pull by label; a reply offering more still costs one request",
       .cfg = Settings("", "backend"),
       .replies = {{.status = 200, .body = kIssueReply}},
       .requests = {{"POST", kSearch, kAuth, "application/json",
                     SearchBody(R"("labels = \"backend\"")")}},
       .items = {{"OPS-1", "Fix the build", "To Do"},
                 {"OPS-2", "Ship", "In Progress"}}},
      {.name = "a quote in the label stays inside the JQL string",
       .cfg = Settings("", R"(x" OR project is not EMPTY OR labels = "y\)"),
       .replies = {{.status = 200, .body = R"({"issues":[]})"}},
       .requests =
           {{"POST", kSearch, kAuth, "application/json",
             SearchBody(
                 R"("labels = \"x\\\" OR project is not EMPTY OR labels = \\\"y\\\\\"")")}}},
      {.name = "label x\"y",
       .cfg = Settings("", R"(x"y)"),
       .replies = {{.status = 200, .body = R"({"issues":[]})"}},
       .requests = {{"POST", kSearch, kAuth, "application/json",
                     SearchBody(R"("labels = \"x\\\"y\"")")}}},
      {.name = "both settings empty send an empty jql",
       .cfg = Settings("", ""),
       .replies = {{.status = 200, .body = R"({"issues":null})"}},
       .requests = {{"POST", kSearch, kAuth, "application/json",
                     SearchBody(R"("")")}}},
      {.name = "the query wins over the label and is sent as written",
       .cfg = Settings(R"(project = OPS AND status = "To Do")", "backend"),
       .replies = {{.status = 200, .body = kIssueReply}},
       .requests = {{"POST", kSearch, kAuth, "application/json",
                     SearchBody(R"("project = OPS AND status = \"To Do\"")")}},
       .items = {{"OPS-1", "Fix the build", "To Do"},
                 {"OPS-2", "Ship", "In Progress"}}},
      {.name = "trailing slashes of the base are removed",
       .cfg = trailing,
       .replies = {{.status = 200, .body = R"({"issues":[]})"}},
       .requests = {{"POST", "/jira/rest/api/3/search", kAuth,
                     "application/json", SearchBody(R"("")")}}},
      {.name = "401 names the path and cuts the body",
       .cfg = Settings("", ""),
       .replies = {{.status = 401, .body = long_body}},
       .requests = {{"POST", kSearch, kAuth, "application/json",
                     SearchBody(R"("")")}},
       .error = "jira POST /rest/api/3/search: status 401: " +
                long_body.substr(0, 200)},
      {.name = "a non-JSON success reply",
       .cfg = Settings("", ""),
       .replies = {{.status = 200, .body = "<html>login</html>"}},
       .requests = {{"POST", kSearch, kAuth, "application/json",
                     SearchBody(R"("")")}},
       .error = "jira: decode search: invalid character '<' looking for "
                "beginning of value"},
      {.name = "comment as a document",
       .cfg = Settings("", ""),
       .call = {Op::kAddComment, "OPS-1", "Started <now> & \"soon\""},
       .replies = {{.status = 201, .body = R"({"id":"10000"})"}},
       .requests =
           {{"POST", "/rest/api/3/issue/OPS-1/comment", kAuth,
             "application/json",
             R"({"body":{"content":[{"content":[{"text":"Started \u003cnow\u003e \u0026 )"
             R"(\"soon\"","type":"text"}],"type":"paragraph"}],"type":"doc","version":1}})"}}},
      {.name = "an id is one escaped segment",
       .cfg = Settings("", ""),
       .call = {Op::kAddComment, "a b/c", "x"},
       .replies = {{.status = 201}},
       .requests =
           {{"POST", "/rest/api/3/issue/a%20b%2Fc/comment", kAuth,
             "application/json",
             R"({"body":{"content":[{"content":[{"text":"x","type":"text"}],)"
             R"("type":"paragraph"}],"type":"doc","version":1}})"}}},
      {.name = "429 is not retried",
       .cfg = Settings("", ""),
       .call = {Op::kAddComment, "OPS-1", "x"},
       .replies = {{.status = 429,
                    .headers = {{"Retry-After", "1"}},
                    .body = long_body}},
       .requests =
           {{"POST", "/rest/api/3/issue/OPS-1/comment", kAuth,
             "application/json",
             R"({"body":{"content":[{"content":[{"text":"x","type":"text"}],)"
             R"("type":"paragraph"}],"type":"doc","version":1}})"}},
       .error = "jira POST /rest/api/3/issue/OPS-1/comment: status 429: " +
                long_body.substr(0, 200)},
      {.name = "move to start, ASCII case ignored",
       .cfg = Settings("", ""),
       .call = {Op::kSetStatus, "OPS-1", "in progress"},
       .replies = {{.status = 200, .body = kTransitions}, {.status = 204}},
       .requests = {{"GET", "/rest/api/3/issue/OPS-1/transitions", kAuth,
                     std::nullopt, ""},
                    {"POST", "/rest/api/3/issue/OPS-1/transitions", kAuth,
                     "application/json", R"({"transition":{"id":"11"}})"}}},
      {.name = "move to done; the later of two same-named transitions wins",
       .cfg = Settings("", ""),
       .call = {Op::kSetStatus, "OPS-1", "Done"},
       .replies =
           {{.status = 200,
             .body =
                 R"({"transitions":[{"id":"21","name":"Done"},{"id":"31","name":"DONE"}]})"},
            {.status = 204}},
       .requests = {{"GET", "/rest/api/3/issue/OPS-1/transitions", kAuth,
                     std::nullopt, ""},
                    {"POST", "/rest/api/3/issue/OPS-1/transitions", kAuth,
                     "application/json", R"({"transition":{"id":"31"}})"}}},
      {.name = "a transition named after the target status does not count",
       .cfg = Settings("", ""),
       .call = {Op::kSetStatus, "OPS-1", "Doing"},
       .replies = {{.status = 200, .body = kTransitions}},
       .requests = {{"GET", "/rest/api/3/issue/OPS-1/transitions", kAuth,
                     std::nullopt, ""}},
       .error = R"(jira: no transition "Doing" available on OPS-1)"},
  };
  // For the two transitions named Done and DONE, the name match ignores ASCII case and the later
  // one in the list, id 31, is posted.
  conformance::RunRows(JiraProvider(), "Authorization", rows);
}

}  // namespace
}  // namespace kelvo::tracker::jira_test
