/*
 * Checks the Trello connector: pulls, comments and moves with exact URL targets including the
 * query, and the default API root. The credential header name passed to RunRows is empty and Want
 * expects no auth value, because the key and token travel only in the query, in name order.
 */
#include "tracker/trello.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tracker/conformance_test_util.h"

namespace kelvo::tracker::trello_test {
namespace {

using conformance::Op;
using conformance::Row;
using conformance::WantRequest;

// The email field carries the Trello API key.
Config Settings(std::string base_url = "{base}", std::string list = "L1") {
  return {.provider = "trello",
          .base_url = std::move(base_url),
          .email = "key-trello",
          .token = "tok-trello",
          .query = std::move(list)};
}

// An expected request with no auth value, no content type and an empty body.
WantRequest Want(std::string method, std::string target) {
  return {std::move(method), std::move(target), "", std::nullopt, ""};
}

// The query for empty params: key sorts before token.
constexpr char kCreds[] = "key=key-trello&token=tok-trello";

TEST(TrelloProviderTest, Conformance) {
  // The 429 row's expected error keeps only the first 200 of these characters.
  const std::string long_body(300, 'r');
  // The expected targets show the escaping: space becomes +, & becomes %26 and the newline becomes
  // %0A. They also show name order placing text between key and token, and idList ahead of key.
  // The 429 and 401 rows expect error text that ends at the path, with neither key nor token.
  const std::vector<Row> rows = {
      {.name = "pull: the list id is the status",
       .cfg = Settings(),
       .replies =
           {{.status = 200,
             .body =
                 R"([{"id":"c1","name":"Fix","idList":"L1","closed":false},)"
                 R"({"id":"c2","name":"Other","idList":"L1"}])"}},
       .requests = {Want("GET", std::string("/lists/L1/cards?") + kCreds)},
       .items = {{"c1", "Fix", "L1"}, {"c2", "Other", "L1"}}},
      {.name = "trailing slashes removed; the list id is one segment",
       .cfg = Settings("{base}//", "a b/c"),
       .replies = {{.status = 200, .body = "[]"}},
       .requests = {Want("GET",
                         std::string("/lists/a%20b%2Fc/cards?") + kCreds)}},
      {.name = "missing list",
       .cfg = Settings("{base}", ""),
       .error = "trello: query must be the list id"},
      {.name = "429 is not retried; the text has neither key nor token",
       .cfg = Settings(),
       .replies = {{.status = 429,
                    .headers = {{"Retry-After", "1"}},
                    .body = long_body}},
       .requests = {Want("GET", std::string("/lists/L1/cards?") + kCreds)},
       .error = "GET {base}/lists/L1/cards: status 429: " +
                long_body.substr(0, 200)},
      {.name = "comment: the text escaped between key and token",
       .cfg = Settings("{base}", ""),
       .call = {Op::kAddComment, "c1", "a b & c\nd"},
       .replies = {{.status = 200, .body = R"({"id":"a1"})"}},
       .requests = {Want(
           "POST",
           "/cards/c1/actions/comments?key=key-trello&text=a+b+%26+c%0Ad&"
           "token=tok-trello")}},
      {.name = "move: idList first",
       .cfg = Settings("{base}", ""),
       .call = {Op::kSetStatus, "c1", "L2"},
       .replies = {{.status = 200, .body = R"({"id":"c1"})"}},
       .requests = {Want(
           "PUT", "/cards/c1?idList=L2&key=key-trello&token=tok-trello")}},
      {.name = "an id is one escaped segment",
       .cfg = Settings(),
       .call = {Op::kSetStatus, "a b/c", "L2"},
       .requests = {Want(
           "PUT",
           "/cards/a%20b%2Fc?idList=L2&key=key-trello&token=tok-trello")}},
      {.name = "a refused move names method and path only",
       .cfg = Settings(),
       .call = {Op::kSetStatus, "c1", "L2"},
       .replies = {{.status = 401, .body = "invalid key"}},
       .requests = {Want(
           "PUT", "/cards/c1?idList=L2&key=key-trello&token=tok-trello")},
       .error = "PUT {base}/cards/c1: status 401: invalid key"},
  };
  conformance::RunRows(TrelloProvider(), "", rows);
}

TEST(TrelloProviderTest, PublicRootWhenBaseIsEmpty) {
  // An empty BaseURL gives kTrelloRoot, while a set one only loses its trailing slash.
  EXPECT_EQ(TrelloBase(Config{}), "https://api.trello.com/1");
  EXPECT_EQ(TrelloBase(Config{.base_url = "http://t.test/1/"}),
            "http://t.test/1");
}

}  // namespace
}  // namespace kelvo::tracker::trello_test
