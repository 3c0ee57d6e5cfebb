/*
 * Checks WrikeProvider against the shared conformance rows. Each Row gives settings, canned
 * replies, the requests wanted and the items or error wanted. RunRows runs them all against one
 * provider. A second test calls WrikeBase on its own.
 */
#include "tracker/wrike.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tracker/conformance_test_util.h"

namespace kelvo::tracker::wrike_test {
namespace {

using conformance::Op;
using conformance::Row;
using conformance::WantRequest;

constexpr char kAuth[] = "Bearer tok-wrike";

// The defaults give a Search setup for folder "F1". The comment row passes an empty folder, which
// shows that AddComment does not need one.
Config Settings(std::string base_url = "{base}", std::string folder = "F1") {
  return {.provider = "wrike",
          .base_url = std::move(base_url),
          .token = "tok-wrike",
          .query = std::move(folder)};
}

// An expected GET carries the bearer header, no content type and an empty body.
WantRequest Get(std::string target) {
  return {"GET", std::move(target), kAuth, std::nullopt, ""};
}

TEST(WrikeProviderTest, Conformance) {
  // The body is 300 characters long, so the 429 row shows that the error keeps only its first 200.
  const std::string long_body(300, 'r');
  // Rows without .call run Search. The "missing folder" row lists no replies or requests because
  // Search fails before any call. The first row's reply holds a nextPageToken, yet only one GET is
  // wanted.
  const std::vector<Row> rows = {
      {.name = "pull: nextPageToken is not followed",
       .cfg = Settings(),
       .replies =
           {{.status = 200,
             .body = R"({"kind":"tasks","nextPageToken":"abc","data":[)"
                     R"({"id":"T1","title":"Fix","status":"Active"},)"
                     R"({"id":"T2","title":"Other","status":"Completed"}]})"}},
       .requests = {Get("/folders/F1/tasks")},
       .items = {{"T1", "Fix", "Active"}, {"T2", "Other", "Completed"}}},
      {.name = "nothing found",
       .cfg = Settings(),
       .replies = {{.status = 200, .body = R"({"data":[]})"}},
       .requests = {Get("/folders/F1/tasks")}},
      {.name = "trailing slashes removed; the folder is one segment",
       .cfg = Settings("{base}//", "a b/c"),
       .replies = {{.status = 200, .body = R"({"data":[]})"}},
       .requests = {Get("/folders/a%20b%2Fc/tasks")}},
      {.name = "missing folder",
       .cfg = Settings("{base}", ""),
       .error = "wrike: query must be the folder id"},
      {.name = "429 is not retried",
       .cfg = Settings(),
       .replies = {{.status = 429,
                    .headers = {{"Retry-After", "1"}},
                    .body = long_body}},
       .requests = {Get("/folders/F1/tasks")},
       .error = "GET {base}/folders/F1/tasks: status 429: " +
                long_body.substr(0, 200)},
      {.name = "comment",
       .cfg = Settings("{base}/", ""),
       .call = {Op::kAddComment, "T1", "Started"},
       .replies = {{.status = 200, .body = R"({"data":[]})"}},
       .requests = {{"POST", "/tasks/T1/comments", kAuth, "application/json",
                     R"({"text":"Started"})"}}},
      {.name = "move to done",
       .cfg = Settings(),
       .call = {Op::kSetStatus, "T1", "Completed"},
       .replies = {{.status = 200, .body = R"({"data":[]})"}},
       .requests = {{"PUT", "/tasks/T1", kAuth, "application/json",
                     R"({"status":"Completed"})"}}},
      {.name = "an id is one escaped segment",
       .cfg = Settings(),
       .call = {Op::kSetStatus, "a b/c", "Completed"},
       .requests = {{"PUT", "/tasks/a%20b%2Fc", kAuth, "application/json",
                     R"({"status":"Completed"})"}}},
  };
  conformance::RunRows(WrikeProvider(), "Authorization", rows);
}

// An empty Config gives the public root, and a set base loses its trailing "/".
TEST(WrikeProviderTest, PublicRootWhenBaseIsEmpty) {
  EXPECT_EQ(WrikeBase(Config{}), "https://www.wrike.com/api/v4");
  EXPECT_EQ(WrikeBase(Config{.base_url = "http://w.test/api/v4/"}),
            "http://w.test/api/v4");
}

}  // namespace
}  // namespace kelvo::tracker::wrike_test
