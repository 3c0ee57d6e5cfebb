/*
 * Checks the Notion connector through the shared conformance table. Each row fixes the settings,
 * the fake replies, the requests expected (method, path, bearer Authorization, content type, body
 * and Notion-Version header) and the items or error expected, and RunRows runs them all. A second
 * test checks the default root and the trimming of trailing slashes.
 */
#include "tracker/notion.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tracker/conformance_test_util.h"

namespace kelvo::tracker::notion_test {
namespace {

using conformance::Op;
using conformance::Row;
using conformance::WantRequest;

// The expected Authorization value: "Bearer " followed by the token Settings sets.
constexpr char kAuth[] = "Bearer tok-notion";
const std::vector<std::pair<std::string, std::string>> kVersion = {
    {"Notion-Version", "2022-06-28"}};

// The defaults give a row a working base and database id; rows for comments and status changes
// pass an empty database id, since those calls never read it.
Config Settings(std::string base_url = "{base}", std::string db = "db1") {
  return {.provider = "notion",
          .base_url = std::move(base_url),
          .token = "tok-notion",
          .query = std::move(db)};
}

// Search always sends the empty object "{}" as its body.
WantRequest Query(std::string target = "/databases/db1/query") {
  return {"POST", std::move(target), kAuth, "application/json", "{}", kVersion};
}

// Unlike monday, a failing status here reports HttpJSON's form, "POST <url>: status 429:" and the
// first 200 bytes of the body, and is not retried.
TEST(NotionProviderTest, Conformance) {
  const std::string long_body(300, 'r');
  // In the first row p1 reads Status from select, p2 prefers status over select, p3's lower-case
  // "status" key is not used, and has_more with next_cursor is ignored. Later rows show that the
  // base loses its trailing slashes and that an id such as "a b/c" becomes the one segment
  // a%20b%2Fc.
  const std::vector<Row> rows = {
      {.name = "pull: title pieces joined; Status from status, else select",
       .cfg = Settings(),
       .replies =
           {{.status = 200,
             .body =
                 R"({"results":[)"
                 R"({"id":"p1","properties":{"Name":{"type":"title","title":[)"
                 R"({"plain_text":"Fix "},{"plain_text":"the "},{"plain_text":"login"}]},)"
                 R"("Status":{"type":"select","select":{"name":"Next"}}}},)"
                 R"({"id":"p2","properties":{"Task":{"type":"title","title":[{"plain_text":"Two"}]},)"
                 R"("Status":{"type":"status","status":{"name":"In progress"},"select":{"name":"x"}}}},)"
                 R"({"id":"p3","properties":{"Name":{"type":"title","title":[{"plain_text":"No status"}]},)"
                 R"("status":{"type":"status","status":{"name":"lower case"}}}}],)"
                 R"("has_more":true,"next_cursor":"c2"})"}},
       .requests = {Query()},
       .items = {{"p1", "Fix the login", "Next"},
                 {"p2", "Two", "In progress"},
                 {"p3", "No status", ""}}},
      {.name = "nothing found",
       .cfg = Settings(),
       .replies = {{.status = 200, .body = R"({"results":[]})"}},
       .requests = {Query()}},
      {.name = "trailing slashes removed; the database id is one segment",
       .cfg = Settings("{base}//", "a b/c"),
       .replies = {{.status = 200, .body = R"({"results":[]})"}},
       .requests = {Query("/databases/a%20b%2Fc/query")}},
      {.name = "missing database",
       .cfg = Settings("{base}", ""),
       .error = "notion: query must be the database id"},
      {.name = "429 is not retried",
       .cfg = Settings(),
       .replies = {{.status = 429,
                    .headers = {{"Retry-After", "1"}},
                    .body = long_body}},
       .requests = {Query()},
       .error = "POST {base}/databases/db1/query: status 429: " +
                long_body.substr(0, 200)},
      {.name = "comment",
       .cfg = Settings("{base}/", ""),
       .call = {Op::kAddComment, "p1", "Started"},
       .replies = {{.status = 200, .body = R"({"object":"comment"})"}},
       .requests =
           {{"POST", "/comments", kAuth, "application/json",
             R"({"parent":{"page_id":"p1"},"rich_text":[{"text":{"content":"Started"}}]})",
             kVersion}}},
      {.name = "move to done as a status value",
       .cfg = Settings("{base}", ""),
       .call = {Op::kSetStatus, "p1", "Done"},
       .replies = {{.status = 200, .body = R"({"object":"page"})"}},
       .requests = {{"PATCH", "/pages/p1", kAuth, "application/json",
                     R"({"properties":{"Status":{"status":{"name":"Done"}}}})",
                     kVersion}}},
      {.name = "an id is one escaped segment",
       .cfg = Settings("{base}", ""),
       .call = {Op::kSetStatus, "a b/c", "Done"},
       .requests = {{"PATCH", "/pages/a%20b%2Fc", kAuth, "application/json",
                     R"({"properties":{"Status":{"status":{"name":"Done"}}}})",
                     kVersion}}},
  };
  // "Authorization" names the header that carries the bearer token.
  conformance::RunRows(NotionProvider(), "Authorization", rows);
}

TEST(NotionProviderTest, PublicRootWhenBaseIsEmpty) {
  EXPECT_EQ(NotionBase(Config{}), "https://api.notion.com/v1");
  // Both trailing slashes are removed, not just one.
  EXPECT_EQ(NotionBase(Config{.base_url = "http://n.test/v1//"}),
            "http://n.test/v1");
}

}  // namespace
}  // namespace kelvo::tracker::notion_test
