/*
 * Runs AsanaProvider through the shared conformance table. Each Row gives the settings, the call,
 * the canned replies, the requests that must be seen in order, and the expected items or error.
 * Request paths are what follows the configured base, so a base ending in "/" shows up as a
 * leading "/" in the path. The second test pins the fallback to the public API root when no base
 * is set.
 */
#include "tracker/asana.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tracker/conformance_test_util.h"

namespace kelvo::tracker::asana_test {
namespace {

using conformance::Op;
using conformance::Row;

// Fixes the provider and token, so every row expects the same "Bearer tok-asana" Authorization
// value.
Config Settings(std::string base_url, std::string query) {
  return {.provider = "asana",
          .base_url = std::move(base_url),
          .token = "tok-asana",
          .query = std::move(query)};
}

// Builds one SetStatus row whose expected PUT body carries true or false. The five Move rows below
// pin the exact-match mapping, for example "DONE" must send false.
Row Move(std::string status, bool completed) {
  return {
      .name = "move to " + status,
      .cfg = Settings("{base}", ""),
      .call = {Op::kSetStatus, "77", status},
      .replies = {{.status = 200, .body = R"({"data":{}})"}},
      .requests = {{"PUT", "/tasks/77", "Bearer tok-asana", "application/json",
                    std::string(R"({"data":{"completed":)") +
                        (completed ? "true" : "false") + "}}"}}};
}

TEST(AsanaProviderTest, Conformance) {
  // The reply body is 300 characters long, but the expected error holds only its first 200.
  const std::string long_body(300, 'r');
  // This is the expected GET target: the escaped project comes first, followed by the fixed
  // opt_fields and limit.
  const std::string pull =
      "/tasks?project=1200&opt_fields=name,completed&limit=100";
  // In the first row, a task with no flag becomes "open" and next_page is ignored. In the gid row,
  // "12 00&limit=5" is escaped as one value ("+", "%26", "%3D"), so it cannot add a second limit
  // parameter. The 429 row expects a single request, so the rate-limit reply is not retried.
  const std::vector<Row> rows = {
      {.name = "pull: the flag becomes the status; next_page is not followed",
       .cfg = Settings("{base}", "1200"),
       .replies =
           {{.status = 200,
             .body =
                 R"({"data":[{"gid":"1","name":"Done one","completed":true},)"
                 R"({"gid":"2","name":"Open one","completed":false},)"
                 R"({"gid":"3","name":"No flag"}],)"
                 R"("next_page":{"offset":"abc","uri":"x"}})"}},
       .requests = {{"GET", pull, "Bearer tok-asana", std::nullopt, ""}},
       .items = {{"1", "Done one", "completed"},
                 {"2", "Open one", "open"},
                 {"3", "No flag", "open"}}},
      {.name = "the base is used as given",
       .cfg = Settings("{base}/", "1200"),
       .replies = {{.status = 200, .body = R"({"data":[]})"}},
       .requests = {{"GET", "/" + pull, "Bearer tok-asana", std::nullopt, ""}}},
      {.name = "the gid is one query value",
       .cfg = Settings("{base}", "12 00&limit=5"),
       .replies = {{.status = 200, .body = R"({"data":[]})"}},
       .requests = {{"GET",
                     "/tasks?project=12+00%26limit%3D5&opt_fields=name,"
                     "completed&limit=100",
                     "Bearer tok-asana", std::nullopt, ""}}},
      {.name = "missing project",
       .cfg = Settings("{base}", ""),
       .error = "asana: query must be the project gid"},
      {.name = "429 is not retried",
       .cfg = Settings("{base}", "1200"),
       .replies = {{.status = 429,
                    .headers = {{"Retry-After", "30"}},
                    .body = long_body}},
       .requests = {{"GET", pull, "Bearer tok-asana", std::nullopt, ""}},
       .error = "GET {base}/tasks: status 429: " + long_body.substr(0, 200)},
      {.name = "comment as a story",
       .cfg = Settings("{base}", ""),
       .call = {Op::kAddComment, "77", "Started"},
       .replies = {{.status = 201, .body = R"({"data":{"gid":"9"}})"}},
       .requests = {{"POST", "/tasks/77/stories", "Bearer tok-asana",
                     "application/json", R"({"data":{"text":"Started"}})"}}},
      {.name = "an id is one escaped segment",
       .cfg = Settings("{base}", ""),
       .call = {Op::kAddComment, "a b/c", "x"},
       .requests = {{"POST", "/tasks/a%20b%2Fc/stories", "Bearer tok-asana",
                     "application/json", R"({"data":{"text":"x"}})"}}},
      Move("Done", true),
      Move("done", true),
      Move("completed", true),
      Move("In Progress", false),
      Move("DONE", false),
  };
  // The header named here is the one whose value is compared with each expected request's token
  // field.
  conformance::RunRows(AsanaProvider(), "Authorization", rows);
}

TEST(AsanaProviderTest, PublicRootWhenBaseIsEmpty) {
  // Config{} has an empty base_url, so the public root is returned; the second check shows a set
  // base keeps its trailing "/".
  EXPECT_EQ(AsanaBase(Config{}), "https://app.asana.com/api/1.0");
  EXPECT_EQ(AsanaBase(Config{.base_url = "http://asana.test/api/"}),
            "http://asana.test/api/");
}

}  // namespace
}  // namespace kelvo::tracker::asana_test
