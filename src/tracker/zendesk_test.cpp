/*
 * Runs the shared conformance rows against ZendeskProvider with a fixed email and token. The rows
 * cover an unfollowed next page, Label search terms, base trimming and the missing-base error.
 * They also cover an unretried 429, the private comment update, a status update, and id escaping
 * with an empty email.
 */
#include "tracker/zendesk.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tracker/conformance_test_util.h"
#include "tracker/helpers.h"

namespace kelvo::tracker::zendesk_test {
namespace {

using conformance::Op;
using conformance::Row;
using conformance::WantRequest;

// The expected header is built with the same BasicAuth helper the provider calls, over
// "<email>/token" and the token.
const std::string kAuth = BasicAuth("agent@example.com/token", "tok-zd");

// Query is non-empty in every row, and no expected target contains it, which shows that Search
// leaves it out.
Config Settings(std::string base_url = "{base}", std::string label = "") {
  return {.provider = "zendesk",
          .base_url = std::move(base_url),
          .email = "agent@example.com",
          .token = "tok-zd",
          .query = "ignored: yes",
          .label = std::move(label)};
}

// An expected GET carries the Basic header, no content type and an empty body.
WantRequest Get(std::string target) {
  return {"GET", std::move(target), kAuth, std::nullopt, ""};
}

TEST(ZendeskProviderTest, Conformance) {
  const std::string long_body(300, 'r');
  // These are the default settings with an empty email. The last row uses them to check that the
  // user becomes "/token".
  Config no_email = Settings();
  no_email.email = "";
  // The first reply holds next_page and a count of 120, yet only one request is wanted, so no
  // second page is fetched. In the 429 row the error shows the URL without its query string.
  const std::vector<Row> rows = {
      {.name = "pull: ids in decimal; next_page is not followed; query ignored",
       .cfg = Settings(),
       .replies =
           {{.status = 200,
             .body =
                 R"({"results":[{"id":35436,"subject":"Printer","status":"open",)"
                 R"("result_type":"ticket"},{"id":35437,"subject":"Other","status":"new"}],)"
                 R"("next_page":"https://x.zendesk.com/api/v2/search.json?page=2","count":120})"}},
       .requests = {Get("/api/v2/search.json?query=type%3Aticket")},
       .items = {{"35436", "Printer", "open"}, {"35437", "Other", "new"}}},
      {.name = "a label is added after a blank",
       .cfg = Settings("{base}", "tags:urgent"),
       .replies = {{.status = 200, .body = R"({"results":[]})"}},
       .requests = {Get(
           "/api/v2/search.json?query=type%3Aticket+tags%3Aurgent")}},
      {.name = "trailing slashes removed",
       .cfg = Settings("{base}//"),
       .replies = {{.status = 200, .body = R"({"results":[]})"}},
       .requests = {Get("/api/v2/search.json?query=type%3Aticket")}},
      {.name = "missing base",
       .cfg = Settings(""),
       .error = "zendesk: baseUrl (https://<sub>.zendesk.com) required"},
      {.name = "429 is not retried",
       .cfg = Settings(),
       .replies = {{.status = 429,
                    .headers = {{"Retry-After", "1"}},
                    .body = long_body}},
       .requests = {Get("/api/v2/search.json?query=type%3Aticket")},
       .error = "GET {base}/api/v2/search.json: status 429: " +
                long_body.substr(0, 200)},
      {.name = "comment: never public",
       .cfg = Settings("{base}/"),
       .call = {Op::kAddComment, "35436", "Started"},
       .replies = {{.status = 200, .body = R"({"ticket":{}})"}},
       .requests =
           {{"PUT", "/api/v2/tickets/35436.json", kAuth, "application/json",
             R"({"ticket":{"comment":{"body":"Started","public":false}}})"}}},
      {.name = "move to done",
       .cfg = Settings(),
       .call = {Op::kSetStatus, "35436", "solved"},
       .replies = {{.status = 200, .body = R"({"ticket":{}})"}},
       .requests = {{"PUT", "/api/v2/tickets/35436.json", kAuth,
                     "application/json", R"({"ticket":{"status":"solved"}})"}}},
      {.name = "an id is one escaped segment; an empty email is \"/token\"",
       .cfg = no_email,
       .call = {Op::kSetStatus, "a b/c", "solved"},
       .requests = {{"PUT", "/api/v2/tickets/a%20b%2Fc.json",
                     BasicAuth("/token", "tok-zd"), "application/json",
                     R"({"ticket":{"status":"solved"}})"}}},
  };
  conformance::RunRows(ZendeskProvider(), "Authorization", rows);
}

}  // namespace
}  // namespace kelvo::tracker::zendesk_test
