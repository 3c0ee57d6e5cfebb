/*
 * Runs the Redmine connector through the shared conformance runner, one table row per case. Each
 * Row gives a Config, the replies the fake server sends in turn, the requests it must receive in
 * order, and either the expected items or the exact error text. Search, AddComment and SetStatus
 * are each covered, with SetStatus taking two requests: the status list, then the update.
 */
#include "tracker/redmine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tracker/conformance_test_util.h"

namespace kelvo::tracker::redmine_test {
namespace {

using conformance::Op;
using conformance::Row;
using conformance::WantRequest;

// The defaults give a complete Search setup. Rows pass "" for the base or the project to reach the
// "required" error, and pass a label to test appending.
Config Settings(std::string base_url = "{base}", std::string project = "demo",
                std::string label = "") {
  return {.provider = "redmine",
          .base_url = std::move(base_url),
          .token = "tok-redmine",
          .query = std::move(project),
          .label = std::move(label)};
}

// Fields are method, target, token, content type and body: a GET carries the token, no content
// type and an empty body.
WantRequest Get(std::string target) {
  return {"GET", std::move(target), "tok-redmine", std::nullopt, ""};
}

// Two statuses share the name "Closed" (ids 5 and 6). The move row expects status_id 5, which
// shows that the first match in list order wins.
const std::string kStatuses =
    R"({"issue_statuses":[{"id":1,"name":"New"},{"id":3,"name":"Resolved"},)"
    R"({"id":5,"name":"Closed"},{"id":6,"name":"Closed"}]})";

TEST(RedmineProviderTest, Conformance) {
  // The 300-byte reply lets the 429 row check that the error keeps only its first 200 bytes.
  const std::string long_body(300, 'r');
  // Every Search target starts this way: the project from Query, then status_id=open.
  const std::string pull = "/issues.json?project_id=demo&status_id=open";
  // Traced cases: total_count 80 with limit 25 still gives one GET. An issue without a status maps
  // to an empty status name. The project "a b&c" becomes the query value a+b%26c, while the id "a
  // b/c" becomes the path segment a%20b%2Fc. AddComment succeeds with an empty project because
  // only Search checks it.
  const std::vector<Row> rows = {
      {.name = "pull: ids in decimal; total_count is not followed",
       .cfg = Settings(),
       .replies =
           {{.status = 200,
             .body =
                 R"({"issues":[{"id":12,"subject":"Fix","status":{"id":1,"name":"New"}},)"
                 R"({"id":13,"subject":"Other"}],"total_count":80,"limit":25})"}},
       .requests = {Get(pull)},
       .items = {{"12", "Fix", "New"}, {"13", "Other", ""}}},
      {.name = "a label is appended as it stands",
       .cfg = Settings("{base}", "demo", "assigned_to_id=me&tracker_id=1"),
       .replies = {{.status = 200, .body = R"({"issues":[]})"}},
       .requests = {Get(pull + "&assigned_to_id=me&tracker_id=1")}},
      {.name = "trailing slashes removed; the project is one query value",
       .cfg = Settings("{base}///", "a b&c"),
       .replies = {{.status = 200, .body = R"({"issues":[]})"}},
       .requests = {Get("/issues.json?project_id=a+b%26c&status_id=open")}},
      {.name = "missing base",
       .cfg = Settings(""),
       .error = "redmine: baseUrl and query (project id) required"},
      {.name = "missing project",
       .cfg = Settings("{base}", ""),
       .error = "redmine: baseUrl and query (project id) required"},
      {.name = "429 is not retried",
       .cfg = Settings(),
       .replies = {{.status = 429,
                    .headers = {{"Retry-After", "1"}},
                    .body = long_body}},
       .requests = {Get(pull)},
       .error =
           "GET {base}/issues.json: status 429: " + long_body.substr(0, 200)},
      {.name = "comment as a note",
       .cfg = Settings("{base}/", ""),
       .call = {Op::kAddComment, "12", "Started"},
       .replies = {{.status = 204}},
       .requests = {{"PUT", "/issues/12.json", "tok-redmine",
                     "application/json", R"({"issue":{"notes":"Started"}})"}}},
      {.name = "an id is one escaped segment",
       .cfg = Settings(),
       .call = {Op::kAddComment, "a b/c", "x"},
       .replies = {{.status = 204}},
       .requests = {{"PUT", "/issues/a%20b%2Fc.json", "tok-redmine",
                     "application/json", R"({"issue":{"notes":"x"}})"}}},
      {.name = "move: the first status of that name",
       .cfg = Settings(),
       .call = {Op::kSetStatus, "12", "Closed"},
       .replies = {{.status = 200, .body = kStatuses}, {.status = 204}},
       .requests = {Get("/issue_statuses.json"),
                    {"PUT", "/issues/12.json", "tok-redmine",
                     "application/json", R"({"issue":{"status_id":5}})"}}},
      {.name = "a name differing in case: no update",
       .cfg = Settings(),
       .call = {Op::kSetStatus, "12", "closed"},
       .replies = {{.status = 200, .body = kStatuses}},
       .requests = {Get("/issue_statuses.json")},
       .error = R"(redmine: no issue status named "closed")"},
      {.name = "a failed status list is returned",
       .cfg = Settings(),
       .call = {Op::kSetStatus, "12", "Closed"},
       .replies = {{.status = 401, .body = "no"}},
       .requests = {Get("/issue_statuses.json")},
       .error = "GET {base}/issue_statuses.json: status 401: no"},
  };
  // The header name tells the runner where the token "tok-redmine" must appear on each request.
  conformance::RunRows(RedmineProvider(), "X-Redmine-API-Key", rows);
}

}  // namespace
}  // namespace kelvo::tracker::redmine_test
