/*
 * Tests the monday connector against fake servers. A conformance table of rows drives Search,
 * AddComment and SetStatus through RunRows: each row gives the settings, the canned replies, the
 * requests expected and the items or error expected. Rows whose ids are bad have no replies and no
 * requests. Separate tests check that awkward texts survive as GraphQL literals, that redirects
 * keep the token on its own origin, and which endpoint is used.
 */
#include "tracker/monday.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/testkit.h"
#include "tracker/conformance_test_util.h"
#include "tracker/graphql_test_util.h"

namespace kelvo::tracker::monday_test {
namespace {

using conformance::Op;
using conformance::Row;
using conformance::WantRequest;

// The board id is passed as given, so rows can test trimming as well as blank and bad ids.
Config Settings(std::string board) {
  return {.provider = "monday",
          .base_url = "{base}/v2",
          .token = "tok-monday",
          .query = std::move(board)};
}

// What every monday call should send: a POST to /v2 with the token as the whole Authorization
// value, a JSON body and API-Version 2024-01, with Accept expected empty because none is set.
WantRequest Post(std::string body) {
  return {"POST",          "/v2",
          "tok-monday",    "application/json",
          std::move(body), {{"API-Version", "2024-01"}, {"Accept", ""}}};
}

// Exact expected bodies; the inner quotes appear as \" because the GraphQL document is itself a
// JSON string value.
const std::string kSearch =
    R"({"query":"query { boards(ids: 12345) { items_page(limit: 100) { items { id name column_values(ids: [\"status\"]) { text } } } } }"})";
const std::string kComment =
    R"({"query":"mutation { create_update(item_id: 77, body: \"Started\") { id } }"})";
const std::string kMove =
    R"({"query":"mutation { change_simple_column_value(item_id: 77, board_id: 12345, column_id: \"status\", value: \"Done\") { id } }"})";

TEST(MondayProviderTest, Conformance) {
  const std::string long_body(300, 'r');
  // The first row covers trimming " 12345 ", items from two boards flattened in order, an ignored
  // cursor, and both an empty column list and a null text read as an empty status. Later rows
  // check that only the first GraphQL error is reported, that a missing "data" fails, that a 401
  // keeps 200 bytes of its body and that a 429 is reported once and not retried.
  std::vector<Row> rows = {
      {.name = "pull: every board's items; a missing status column is empty",
       .cfg = Settings(" 12345 "),
       .replies =
           {{.status = 200,
             .body =
                 R"({"data":{"boards":[{"items_page":{"cursor":"next","items":[)"
                 R"({"id":"77","name":"Fix","column_values":[{"text":"Working on it"}]},)"
                 R"({"id":"78","name":"Bare","column_values":[]}]}},)"
                 R"({"items_page":{"items":[{"id":"90","name":"Other",)"
                 R"("column_values":[{"text":null}]}]}}]}})"}},
       .requests = {Post(kSearch)},
       .items = {{"77", "Fix", "Working on it"},
                 {"78", "Bare", ""},
                 {"90", "Other", ""}}},
      {.name = "nothing found",
       .cfg = Settings("12345"),
       .replies = {{.status = 200, .body = R"({"data":{"boards":[]}})"}},
       .requests = {Post(kSearch)}},
      {.name = "blank board",
       .cfg = Settings(" \t "),
       .error = "monday: query must be the board id"},
      {.name = "a board id that would rewrite the document",
       .cfg = Settings("12 ) {"),
       .error = "monday: query must be the board id"},
      {.name = "two GraphQL errors: the first only",
       .cfg = Settings("12345"),
       .replies =
           {{.status = 200,
             .body =
                 R"({"data":{"boards":[]},"errors":[)"
                 R"({"message":"Complexity budget exhausted"},{"message":"second"}]})"}},
       .requests = {Post(kSearch)},
       .error = "monday: Complexity budget exhausted"},
      {.name = "an answer without data",
       .cfg = Settings("12345"),
       .replies = {{.status = 200, .body = R"({"account_id":1})"}},
       .requests = {Post(kSearch)},
       .error = "unexpected end of JSON input"},
      {.name = "a refused token: 200 bytes of the body",
       .cfg = Settings("12345"),
       .replies = {{.status = 401, .body = long_body}},
       .requests = {Post(kSearch)},
       .error = "monday: status 401: " + long_body.substr(0, 200)},
      {.name = "429 is not retried",
       .cfg = Settings("12345"),
       .replies = {{.status = 429,
                    .headers = {{"Retry-After", "30"}},
                    .body = "slow"}},
       .requests = {Post(kSearch)},
       .error = "monday: status 429: slow"},
      {.name = "comment",
       .cfg = Settings(""),
       .call = {Op::kAddComment, "77", "Started"},
       .replies = {{.status = 200,
                    .body = R"({"data":{"create_update":{"id":"5"}}})"}},
       .requests = {Post(kComment)}},
      {.name = "a bad item id in a comment",
       .cfg = Settings("12345"),
       .call = {Op::kAddComment, "1 2", "x"},
       .error = R"(monday: bad item id "1 2")"},
      {.name = "move",
       .cfg = Settings(" 12345 "),
       .call = {Op::kSetStatus, "77", "Done"},
       .replies =
           {{.status = 200,
             .body = R"({"data":{"change_simple_column_value":{"id":"77"}}})"}},
       .requests = {Post(kMove)}},
      {.name = "a bad item id in a move",
       .cfg = Settings("12345"),
       .call = {Op::kSetStatus, "77) { id } } mutation { x(", "Done"},
       .error = R"(monday: bad item id "77) { id } } mutation { x(")"},
      {.name = "a bad board id in a move",
       .cfg = Settings("12 ) {"),
       .call = {Op::kSetStatus, "77", "Done"},
       .error = "monday: query must be the board id"},
      {.name = "a blank board id in a move",
       .cfg = Settings(""),
       .call = {Op::kSetStatus, "77", "Done"},
       .error = "monday: query must be the board id"},
  };
  // An empty 200 answer is not a GraphQL answer, whatever the operation.
  for (Op op : {Op::kSearch, Op::kAddComment, Op::kSetStatus}) {
    // The op number only keeps the row names distinct; each op sends its usual document and gets a
    // 200 with no body.
    rows.push_back(
        {.name = "empty answer " + std::to_string(static_cast<int>(op)),
         .cfg = Settings("12345"),
         .call = {op, "77", op == Op::kSetStatus ? "Done" : "Started"},
         .replies = {{.status = 200}},
         .requests = {Post(op == Op::kSearch       ? kSearch
                           : op == Op::kAddComment ? kComment
                                                   : kMove)},
         .error = "monday: decode: EOF"});
  }
  // "Authorization" names the header this connector puts the token in.
  conformance::RunRows(MondayProvider(), "Authorization", rows);
}

TEST(MondayProviderTest, TextsArriveUnchanged) {
  // Quotes, a backslash, a newline and HTML characters must come back unchanged from the GraphQL
  // literals, showing GqlStr escapes them and does not strip them.
  const std::string tricky = "say \"hi\" \\o/\nnext <b> & </b>";
  net::testkit::FakeServer monday;
  monday.AnswerInTurn({{.status = 200, .body = R"({"data":{}})"}});
  Config cfg{.base_url = monday.URL(), .token = "t", .query = "5"};
  MondayProvider provider;
  // A comment and a status change, in that order, so reqs[0] is create_update and reqs[1] is
  // change_simple_column_value.
  ASSERT_TRUE(provider.AddComment(base::Context(), cfg, "77", tricky));
  ASSERT_TRUE(provider.SetStatus(base::Context(), cfg, "77", tricky));
  auto reqs = monday.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  using conformance::GqlDocument;
  using conformance::GqlLiterals;
  using Values = std::vector<std::string>;
  EXPECT_EQ(GqlLiterals(GqlDocument(reqs[0].body)), Values{tricky});
  // SetStatus's document holds two string literals: the column id "status" first, then the status
  // value.
  EXPECT_EQ(GqlLiterals(GqlDocument(reqs[1].body)), (Values{"status", tricky}));
}

// The token never follows a redirect to another origin.
TEST(MondayProviderTest, CrossOriginRedirectIsNotFollowed) {
  net::testkit::FakeServer other;
  net::testkit::FakeServer monday;
  // A 307 to another server is taken as the final answer, so Search fails as a non-2xx status.
  monday.AnswerInTurn({{.status = 307,
                        .headers = {{"Location", other.URL() + "/v2"}},
                        .body = "moved"}});
  Config cfg{
      .base_url = monday.URL() + "/v2", .token = "tok-monday", .query = "5"};
  auto got = MondayProvider().Search(base::Context(), cfg);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "monday: status 307: moved");
  // One request at the first server and none at the other means the token never reached the other
  // origin.
  EXPECT_EQ(monday.RequestCount(), 1u);
  EXPECT_EQ(other.RequestCount(), 0u);
}

TEST(MondayProviderTest, SameOriginRedirectIsFollowed) {
  net::testkit::FakeServer monday;
  // A relative Location keeps the same origin, so the POST is repeated at /v3.
  monday.On("POST /v2", {.status = 307, .headers = {{"Location", "/v3"}}});
  monday.On("POST /v3", {.status = 200, .body = R"({"data":{"boards":[]}})"});
  Config cfg{
      .base_url = monday.URL() + "/v2", .token = "tok-monday", .query = "5"};
  auto got = MondayProvider().Search(base::Context(), cfg);
  ASSERT_TRUE(got) << got.error().text();
  auto reqs = monday.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].target, "/v3");
  // The redirected request still carries the token.
  EXPECT_EQ(reqs[1].headers.Get("Authorization"), "tok-monday");
}

TEST(MondayProviderTest, PublicEndpointWhenBaseIsEmpty) {
  EXPECT_EQ(MondayEndpoint(Config{}), "https://api.monday.com/v2");
  // A non-empty base is kept verbatim, trailing slash and all.
  EXPECT_EQ(MondayEndpoint(Config{.base_url = "http://m.test/v2/"}),
            "http://m.test/v2/");
}

}  // namespace
}  // namespace kelvo::tracker::monday_test
