/*
 * Checks the Teamwork connector through conformance rows: task pulls with number and string ids,
 * the required base and project, path escaping, error text on a 429, comments, and the status
 * words that map to complete. A second test drives TeamworkAction directly to show that
 * lower-casing covers non-ASCII code points.
 */
#include "tracker/teamwork.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tracker/conformance_test_util.h"
#include "tracker/helpers.h"

namespace kelvo::tracker::teamwork_test {
namespace {

using conformance::Op;
using conformance::Row;
using conformance::WantRequest;

// The same Basic value TeamworkAuth builds, with "x" as password. Every expected request must
// carry it.
const std::string kAuth = BasicAuth("tok-tw", "x");

// Defaults to project 42. Comment and move rows pass an empty project, since those calls don't
// read Query.
Config Settings(std::string base_url = "{base}", std::string project = "42") {
  return {.provider = "teamwork",
          .base_url = std::move(base_url),
          .token = "tok-tw",
          .query = std::move(project)};
}

// An expected read: no content type and an empty body.
WantRequest Get(std::string target) {
  return {"GET", std::move(target), kAuth, std::nullopt, ""};
}

// Builds one SetStatus row on task 7. It expects a PUT to /tasks/7/<action>.json with no content
// type or body, so each status word costs one line in the table.
Row Move(std::string status, std::string action) {
  return {.name = "move to " + status,
          .cfg = Settings("{base}", ""),
          .call = {Op::kSetStatus, "7", status},
          .replies = {{.status = 200, .body = R"({"STATUS":"OK"})"}},
          .requests = {{"PUT", "/tasks/7/" + action + ".json", kAuth,
                        std::nullopt, ""}}};
}

TEST(TeamworkProviderTest, Conformance) {
  // The 429 row's expected error keeps only the first 200 of these characters.
  const std::string long_body(300, 'r');
  // The comment row passes "{base}/" to show the trailing slash trimmed. "Done!" and "In Progress"
  // fall to uncomplete because only whole words match.
  const std::vector<Row> rows = {
      {.name = "pull: ids as number and as string",
       .cfg = Settings(),
       .replies =
           {{.status = 200,
             .body =
                 R"({"STATUS":"OK","todo-items":[)"
                 R"({"id":12345,"content":"Fix","status":"new"},)"
                 R"({"id":"12346","content":"Other","status":"reopened"}]})"}},
       .requests = {Get("/projects/42/tasks.json")},
       .items = {{"12345", "Fix", "new"}, {"12346", "Other", "reopened"}}},
      {.name = "trailing slashes removed; the project is one segment",
       .cfg = Settings("{base}//", "a b/c"),
       .replies = {{.status = 200, .body = R"({"todo-items":[]})"}},
       .requests = {Get("/projects/a%20b%2Fc/tasks.json")}},
      {.name = "missing base",
       .cfg = Settings(""),
       .error = "teamwork: baseUrl and query (project id) required"},
      {.name = "missing project",
       .cfg = Settings("{base}", ""),
       .error = "teamwork: baseUrl and query (project id) required"},
      {.name = "429 is not retried",
       .cfg = Settings(),
       .replies = {{.status = 429,
                    .headers = {{"Retry-After", "1"}},
                    .body = long_body}},
       .requests = {Get("/projects/42/tasks.json")},
       .error = "GET {base}/projects/42/tasks.json: status 429: " +
                long_body.substr(0, 200)},
      {.name = "comment",
       .cfg = Settings("{base}/", ""),
       .call = {Op::kAddComment, "7", "Started"},
       .replies = {{.status = 201, .body = R"({"commentId":"1"})"}},
       .requests = {{"POST", "/tasks/7/comments.json", kAuth,
                     "application/json", R"({"comment":{"body":"Started"}})"}}},
      {.name = "an id is one escaped segment",
       .cfg = Settings(),
       .call = {Op::kAddComment, "a b/c", "x"},
       .requests = {{"POST", "/tasks/a%20b%2Fc/comments.json", kAuth,
                     "application/json", R"({"comment":{"body":"x"}})"}}},
      Move("Done", "complete"),
      Move("COMPLETE", "complete"),
      Move("completed", "complete"),
      Move("In Progress", "uncomplete"),
      Move("Done!", "uncomplete"),
  };
  conformance::RunRows(TeamworkProvider(), "Authorization", rows);
}

TEST(TeamworkProviderTest, ActionLowerCasesEveryCodePoint) {
  EXPECT_EQ(TeamworkAction("DONE"), "complete");
  EXPECT_EQ(TeamworkAction("Complete"), "complete");
  // A non-ASCII capital is lowered too, and still is not one of the words.
  EXPECT_EQ(TeamworkAction("DÖNE"), "uncomplete");
  // Empty input matches no word.
  EXPECT_EQ(TeamworkAction(""), "uncomplete");
}

}  // namespace
}  // namespace kelvo::tracker::teamwork_test
