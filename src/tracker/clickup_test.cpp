/*
 * Runs the clickup connector through the shared conformance table. It checks URL building,
 * escaping, the bare Authorization header, request bodies and error text for Search, AddComment
 * and SetStatus. It then checks that an empty base falls back to the public API root.
 */
#include "tracker/clickup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tracker/conformance_test_util.h"

namespace kelvo::tracker::clickup_test {
namespace {

using conformance::Op;
using conformance::Row;

// The fixed token "pk_t" is what every row expects in the Authorization header, because
// ClickupAuth sends it with no scheme word.
Config Settings(std::string base_url, std::string query) {
  return {.provider = "clickup",
          .base_url = std::move(base_url),
          .token = "pk_t",
          .query = std::move(query)};
}

TEST(ClickupProviderTest, Conformance) {
  // 300 bytes, so the 429 row can show that only the first 200 reach the error text.
  const std::string long_body(300, 'r');
  // The rows cover these cases. A task lacking a status yields an empty status, and "last_page"
  // false triggers no second request. "{base}/" keeps its slash, giving "//list/901/task". The
  // list id "9 0/1?x" becomes the single segment "9%200%2F1%3Fx". An empty list id fails before
  // anything is sent. A 429 is requested only once. A status the list lacks surfaces the 400 body
  // verbatim after the method, URL and status.
  const std::vector<Row> rows = {
      {.name = "pull: the nested status; last_page false is not followed",
       .cfg = Settings("{base}", "901"),
       .replies =
           {{.status = 200,
             .body =
                 R"({"tasks":[{"id":"86a1","name":"Fix","status":)"
                 R"({"status":"to do","color":"#ccc"}},{"id":"86a2","name":"Bare"}],)"
                 R"("last_page":false})"}},
       .requests = {{"GET", "/list/901/task", "pk_t", std::nullopt, ""}},
       .items = {{"86a1", "Fix", "to do"}, {"86a2", "Bare", ""}}},
      {.name = "the base is used as given",
       .cfg = Settings("{base}/", "901"),
       .replies = {{.status = 200, .body = R"({"tasks":[]})"}},
       .requests = {{"GET", "//list/901/task", "pk_t", std::nullopt, ""}}},
      {.name = "the list id is one escaped segment",
       .cfg = Settings("{base}", "9 0/1?x"),
       .replies = {{.status = 200, .body = R"({"tasks":[]})"}},
       .requests = {{"GET", "/list/9%200%2F1%3Fx/task", "pk_t", std::nullopt,
                     ""}}},
      {.name = "missing list",
       .cfg = Settings("{base}", ""),
       .error = "clickup: query must be the list id"},
      {.name = "429 is not retried",
       .cfg = Settings("{base}", "901"),
       .replies = {{.status = 429,
                    .headers = {{"Retry-After", "60"}},
                    .body = long_body}},
       .requests = {{"GET", "/list/901/task", "pk_t", std::nullopt, ""}},
       .error =
           "GET {base}/list/901/task: status 429: " + long_body.substr(0, 200)},
      {.name = "comment",
       .cfg = Settings("{base}", ""),
       .call = {Op::kAddComment, "86a1", "Started"},
       .replies = {{.status = 200, .body = R"({"id":1})"}},
       .requests = {{"POST", "/task/86a1/comment", "pk_t", "application/json",
                     R"({"comment_text":"Started"})"}}},
      {.name = "an id is one escaped segment",
       .cfg = Settings("{base}", ""),
       .call = {Op::kAddComment, "a b/c", "x"},
       .requests = {{"POST", "/task/a%20b%2Fc/comment", "pk_t",
                     "application/json", R"({"comment_text":"x"})"}}},
      {.name = "move to start",
       .cfg = Settings("{base}", ""),
       .call = {Op::kSetStatus, "86a1", "In Progress"},
       .requests = {{"PUT", "/task/86a1", "pk_t", "application/json",
                     R"({"status":"In Progress"})"}}},
      {.name = "a status the list lacks",
       .cfg = Settings("{base}", ""),
       .call = {Op::kSetStatus, "86a1", "Shipped"},
       .replies = {{.status = 400,
                    .body =
                        R"({"err":"Status not found","ECODE":"CRTSK_001"})"}},
       .requests = {{"PUT", "/task/86a1", "pk_t", "application/json",
                     R"({"status":"Shipped"})"}},
       .error =
           R"(PUT {base}/task/86a1: status 400: {"err":"Status not found","ECODE":"CRTSK_001"})"},
  };
  // Passing this header name makes each recorded request's Authorization value be compared with
  // "pk_t".
  conformance::RunRows(ClickupProvider(), "Authorization", rows);
}

TEST(ClickupProviderTest, PublicRootWhenBaseIsEmpty) {
  // A default Config has an empty base, so the constant public root is returned.
  EXPECT_EQ(ClickupBase(Config{}), "https://api.clickup.com/api/v2");
  // A non-empty base is returned byte for byte, trailing slash included.
  EXPECT_EQ(ClickupBase(Config{.base_url = "http://cu.test/"}),
            "http://cu.test/");
}

}  // namespace
}  // namespace kelvo::tracker::clickup_test
