/*
 * Runs the shared conformance rows against YoutrackProvider. One row traces StateOf over seven
 * issues. The others cover the Label fallback, query escaping, base trimming, the missing-base
 * error, an unretried 429, and the comment and command requests.
 */
#include "tracker/youtrack.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tracker/conformance_test_util.h"

namespace kelvo::tracker::youtrack_test {
namespace {

using conformance::Op;
using conformance::Row;
using conformance::WantRequest;

constexpr char kAuth[] = "Bearer tok-yt";
// Every expected search target starts with the fields selector and ends in "&query=", because the
// selector's own "?" makes the query pair join with "&".
constexpr char kFields[] =
    "/api/"
    "issues?fields=idReadable,summary,customFields(name,value(name))&query=";

// The defaults are a project query and no label, so the label is used only in rows that empty the
// query.
Config Settings(std::string base_url = "{base}",
                std::string query = "project: WEB", std::string label = "") {
  return {.provider = "youtrack",
          .base_url = std::move(base_url),
          .token = "tok-yt",
          .query = std::move(query),
          .label = std::move(label)};
}

// Takes only the escaped query value, not a whole target. For example, Get("project%3A+WEB") wants
// the selector followed by that text.
WantRequest Get(std::string query) {
  return {"GET", kFields + query, kAuth, std::nullopt, ""};
}

TEST(YoutrackProviderTest, Conformance) {
  // The body is 300 characters long, and the 429 error keeps its first 200.
  const std::string long_body(300, 'r');
  // In the first row, WEB-4 keeps "Fixed" because the list value after it is skipped. WEB-5's
  // string value and WEB-6's lowercase "state" give "", and WEB-7's trailing {} turns "Open" into
  // "". In the 429 row the error shows the URL only up to "/api/issues", without its query text.
  const std::vector<Row> rows = {
      {.name = "pull: the State value's name, whatever else the fields hold",
       .cfg = Settings(),
       .replies =
           {{.status = 200,
             .body =
                 R"([{"idReadable":"WEB-1","summary":"Fix","customFields":[)"
                 R"({"name":"Priority","value":{"name":"Major"}},{"name":"State","value":{"name":"Open"}}]},)"
                 R"({"idReadable":"WEB-2","summary":"Null","customFields":[{"name":"State","value":null}]},)"
                 R"({"idReadable":"WEB-3","summary":"Absent","customFields":[]},)"
                 R"({"idReadable":"WEB-4","summary":"List","customFields":[)"
                 R"({"name":"State","value":{"name":"Fixed"}},{"name":"State","value":[{"name":"x"}]}]},)"
                 R"({"idReadable":"WEB-5","summary":"Text","customFields":[)"
                 R"({"name":"State","value":"Open"}]},)"
                 R"({"idReadable":"WEB-6","summary":"Case","customFields":[)"
                 R"({"name":"state","value":{"name":"Open"}}]},)"
                 R"({"idReadable":"WEB-7","summary":"Last","customFields":[)"
                 R"({"name":"State","value":{"name":"Open"}},{"name":"State","value":{}}]}])"}},
       .requests = {Get("project%3A+WEB")},
       .items = {{"WEB-1", "Fix", "Open"},
                 {"WEB-2", "Null", ""},
                 {"WEB-3", "Absent", ""},
                 {"WEB-4", "List", "Fixed"},
                 {"WEB-5", "Text", ""},
                 {"WEB-6", "Case", ""},
                 {"WEB-7", "Last", ""}}},
      {.name = "the label when the query is empty",
       .cfg = Settings("{base}", "", "#Unresolved"),
       .replies = {{.status = 200, .body = "[]"}},
       .requests = {Get("%23Unresolved")}},
      {.name = "both empty: an empty query",
       .cfg = Settings("{base}", ""),
       .replies = {{.status = 200, .body = "[]"}},
       .requests = {Get("")}},
      {.name = "blanks, & and # escaped; trailing slashes removed",
       .cfg = Settings("{base}//", "a b&c #d", "ignored"),
       .replies = {{.status = 200, .body = "[]"}},
       .requests = {Get("a+b%26c+%23d")}},
      {.name = "missing base",
       .cfg = Settings(""),
       .error = "youtrack: baseUrl required"},
      {.name = "429 is not retried",
       .cfg = Settings(),
       .replies = {{.status = 429,
                    .headers = {{"Retry-After", "1"}},
                    .body = long_body}},
       .requests = {Get("project%3A+WEB")},
       .error =
           "GET {base}/api/issues: status 429: " + long_body.substr(0, 200)},
      {.name = "comment",
       .cfg = Settings("{base}/", ""),
       .call = {Op::kAddComment, "WEB-1", "Started"},
       .replies = {{.status = 200, .body = R"({"id":"4-1"})"}},
       .requests = {{"POST", "/api/issues/WEB-1/comments?fields=id", kAuth,
                     "application/json", R"({"text":"Started"})"}}},
      {.name = "an id is one escaped segment",
       .cfg = Settings(),
       .call = {Op::kAddComment, "a b/c", "x"},
       .requests = {{"POST", "/api/issues/a%20b%2Fc/comments?fields=id", kAuth,
                     "application/json", R"({"text":"x"})"}}},
      {.name = "move: a State command for the one issue",
       .cfg = Settings("{base}", ""),
       .call = {Op::kSetStatus, "WEB-1", "In Progress"},
       .replies = {{.status = 200, .body = R"({"query":"State In Progress"})"}},
       .requests =
           {{"POST", "/api/commands", kAuth, "application/json",
             R"({"issues":[{"idReadable":"WEB-1"}],"query":"State In Progress"})"}}},
  };
  conformance::RunRows(YoutrackProvider(), "Authorization", rows);
}

}  // namespace
}  // namespace kelvo::tracker::youtrack_test
