/*
 * Checks the bugzilla connector against a table of scripted replies. Each row sets a base URL, a
 * product query and an optional label, then runs Search, AddComment or SetStatus. The runner
 * compares the result with the exact requests, items and error text it records, and expects the
 * key in the X-BUGZILLA-API-KEY header.
 */
#include "tracker/bugzilla.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tracker/conformance_test_util.h"

namespace kelvo::tracker::bugzilla_test {
namespace {

using conformance::Op;
using conformance::Row;

// Builds a config with a fixed token. The label defaults to empty, so only the first row appends
// one.
Config Settings(std::string base_url, std::string query,
                std::string label = "") {
  return {.provider = "bugzilla",
          .base_url = std::move(base_url),
          .token = "key1",
          .query = std::move(query),
          .label = std::move(label)};
}

TEST(BugzillaProviderTest, Conformance) {
  // This is longer than the 200 bytes of body that an error keeps, so the 429 row's expected text
  // ends with only the first 200 characters.
  const std::string long_body(300, 'r');
  // The rows expect the following. Trailing slashes on the base are dropped, so "{base}/bz//"
  // reaches "/bz/rest/bug". The product is form-escaped as one value: a space becomes "+", and "&"
  // and "=" become %26 and %3D. The label is appended after it unescaped. Numeric and string ids
  // both come back as "1234", with the duplicate kept. AddComment and SetStatus need no product.
  // An item id is escaped into a single path segment.
  const std::vector<Row> rows = {
      {.name = "pull: ids as number and as text; the label appended raw",
       .cfg = Settings("{base}/bz//", "Kelvo Tools",
                       "status=CONFIRMED&priority=P1"),
       .replies =
           {{.status = 200,
             .body =
                 R"({"bugs":[{"id":1234,"summary":"Crash","status":"CONFIRMED"},)"
                 R"({"id":"1234","summary":"Twin","status":"NEW"}],"faults":[]})"}},
       .requests =
           {{"GET",
             "/bz/rest/bug?product=Kelvo+Tools&status=CONFIRMED&priority=P1",
             "key1", std::nullopt, ""}},
       .items = {{"1234", "Crash", "CONFIRMED"}, {"1234", "Twin", "NEW"}}},
      {.name = "the product is one query value",
       .cfg = Settings("{base}", "A&B=C"),
       .replies = {{.status = 200, .body = R"({"bugs":[]})"}},
       .requests = {{"GET", "/rest/bug?product=A%26B%3DC", "key1", std::nullopt,
                     ""}}},
      {.name = "missing site",
       .cfg = Settings("", "Kelvo"),
       .error = "bugzilla: baseUrl and query (product) required"},
      {.name = "missing product",
       .cfg = Settings("{base}", ""),
       .error = "bugzilla: baseUrl and query (product) required"},
      {.name = "429 is not retried",
       .cfg = Settings("{base}", "Kelvo"),
       .replies = {{.status = 429,
                    .headers = {{"Retry-After", "2"}},
                    .body = long_body}},
       .requests = {{"GET", "/rest/bug?product=Kelvo", "key1", std::nullopt,
                     ""}},
       .error = "GET {base}/rest/bug: status 429: " + long_body.substr(0, 200)},
      {.name = "comment",
       .cfg = Settings("{base}/", ""),
       .call = {Op::kAddComment, "1234", "Started"},
       .replies = {{.status = 201, .body = R"({"id":77})"}},
       .requests = {{"POST", "/rest/bug/1234/comment", "key1",
                     "application/json", R"({"comment":"Started"})"}}},
      {.name = "an id is one escaped segment",
       .cfg = Settings("{base}", ""),
       .call = {Op::kAddComment, "7/../../x?y", "x"},
       .requests = {{"POST", "/rest/bug/7%2F..%2F..%2Fx%3Fy/comment", "key1",
                     "application/json", R"({"comment":"x"})"}}},
      {.name = "move",
       .cfg = Settings("{base}", ""),
       .call = {Op::kSetStatus, "1234", "RESOLVED"},
       .replies = {{.status = 200,
                    .body = R"({"bugs":[{"id":1234,"changes":{}}]})"}},
       .requests = {{"PUT", "/rest/bug/1234", "key1", "application/json",
                     R"({"status":"RESOLVED"})"}}},
  };
  // The header name makes every recorded request's X-BUGZILLA-API-KEY be compared with the row's
  // key.
  conformance::RunRows(BugzillaProvider(), "X-BUGZILLA-API-KEY", rows);
}

}  // namespace
}  // namespace kelvo::tracker::bugzilla_test
