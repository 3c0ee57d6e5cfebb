/*
 * Checks the ServiceNow connector through the shared conformance rows, with Basic credentials and
 * an Accept header on every expected request. A separate test uses two fake servers to show a
 * redirect to another host is not followed. Error texts are compared in full, which pins the
 * path-and-query format SnDo uses.
 */
#include "tracker/servicenow.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/testkit.h"
#include "tracker/conformance_test_util.h"
#include "tracker/helpers.h"

namespace kelvo::tracker::servicenow_test {
namespace {

using conformance::Op;
using conformance::Row;
using conformance::WantRequest;

// Computed with the same helper the connector uses, so the expected Authorization value matches
// byte for byte.
const std::string kAuth = BasicAuth("svc", "tok-sn");

// The defaults give a blank table, which resolves to "incident", no label, and the runner's server
// as root.
Config Settings(std::string table = "", std::string label = "",
                std::string base_url = "{base}") {
  return {.provider = "servicenow",
          .base_url = std::move(base_url),
          .email = "svc",
          .token = "tok-sn",
          .query = std::move(table),
          .label = std::move(label)};
}

// The trailing list holds extra headers each request must carry; every call sends Accept:
// application/json.
WantRequest Get(std::string target) {
  return {"GET", std::move(target),
          kAuth, std::nullopt,
          "",    {{"Accept", "application/json"}}};
}

// Each PATCH must carry a JSON content type with the exact body given.
WantRequest Patch(std::string target, std::string body) {
  return {"PATCH",         std::move(target),
          kAuth,           "application/json",
          std::move(body), {{"Accept", "application/json"}}};
}

TEST(ServiceNowProviderTest, Conformance) {
  const std::string long_body(300, 'r');
  // The commas in the field list are escaped as %2C. The parameters keep the order the connector
  // adds them: display value, fields, limit, then any query.
  const std::string params =
      "?sysparm_display_value=true&sysparm_fields=sys_id%2Cshort_description%"
      "2Cstate&"
      "sysparm_limit=100";
  // Traced cases: the extra "number" field is ignored. A record holding only sys_id gives empty
  // text fields. The table "a b/c" with root "//" becomes one escaped segment with no doubled
  // slash. The 429 reply is not retried, and its error shows the path and query but no host. A
  // SetStatus row with no reply still expects its PATCH.
  const std::vector<Row> rows = {
      {.name = "pull: blank table is incident",
       .cfg = Settings(" "),
       .replies =
           {{.status = 200,
             .body =
                 R"({"result":[{"sys_id":"s1","short_description":"Printer",)"
                 R"("state":"New","number":"INC1"},{"sys_id":"s2"}]})"}},
       .requests = {Get("/api/now/table/incident" + params)},
       .items = {{"s1", "Printer", "New"}, {"s2", "", ""}}},
      {.name = "a label is the encoded query",
       .cfg = Settings(" change_request ", "active=true^priority=1"),
       .replies = {{.status = 200, .body = R"({"result":[]})"}},
       .requests = {Get("/api/now/table/change_request" + params +
                        "&sysparm_query=active%3Dtrue%5Epriority%3D1")}},
      {.name = "trailing slashes removed; the table is one segment",
       .cfg = Settings("a b/c", "", "{base}//"),
       .replies = {{.status = 200, .body = R"({"result":[]})"}},
       .requests = {Get("/api/now/table/a%20b%2Fc" + params)}},
      {.name = "an answer that does not decode",
       .cfg = Settings(),
       .replies = {{.status = 200, .body = "<html>login</html>"}},
       .requests = {Get("/api/now/table/incident" + params)},
       .error = "servicenow: decode: invalid character '<' looking for "
                "beginning of value"},
      {.name = "429 is not retried; the text names path and query only",
       .cfg = Settings("", "x=1"),
       .replies = {{.status = 429,
                    .headers = {{"Retry-After", "1"}},
                    .body = long_body}},
       .requests = {Get("/api/now/table/incident" + params +
                        "&sysparm_query=x%3D1")},
       .error =
           "servicenow: GET /api/now/table/incident" + params +
           "&sysparm_query=x%3D1: status 429: " + long_body.substr(0, 200)},
      {.name = "comment",
       .cfg = Settings("change_request"),
       .call = {Op::kAddComment, "s1", "Started"},
       .replies = {{.status = 200, .body = R"({"result":{}})"}},
       .requests = {Patch("/api/now/table/change_request/s1",
                          R"({"comments":"Started"})")}},
      {.name = "move to done",
       .cfg = Settings("change_request"),
       .call = {Op::kSetStatus, "s1", "6"},
       .replies = {{.status = 200, .body = R"({"result":{}})"}},
       .requests = {Patch("/api/now/table/change_request/s1",
                          R"({"state":"6"})")}},
      {.name = "an id is one escaped segment; incident when blank",
       .cfg = Settings(),
       .call = {Op::kSetStatus, "a b/c", "Resolved"},
       .requests = {Patch("/api/now/table/incident/a%20b%2Fc",
                          R"({"state":"Resolved"})")}},
      {.name = "a refused move names the path",
       .cfg = Settings(),
       .call = {Op::kSetStatus, "s1", "Resolved"},
       .replies = {{.status = 403, .body = "denied"}},
       .requests = {Patch("/api/now/table/incident/s1",
                          R"({"state":"Resolved"})")},
       .error =
           "servicenow: PATCH /api/now/table/incident/s1: status 403: denied"},
  };
  // The credential is checked in the Authorization header.
  conformance::RunRows(ServiceNowProvider(), "Authorization", rows);
}

// The Basic credential never follows a redirect to another host.
TEST(ServiceNowProviderTest, CrossOriginRedirectIsNotFollowed) {
  net::testkit::FakeServer other;
  net::testkit::FakeServer instance;
  // The instance answers 307 with a Location on the other server. Following it would send the
  // Basic credential to a second host.
  instance.AnswerInTurn(
      {{.status = 307,
        .headers = {{"Location", other.URL() + "/api/now/table/incident"}}}});
  Config cfg = Settings();
  cfg.base_url = instance.URL();
  auto got = ServiceNowProvider().Search(base::Context(), cfg);
  ASSERT_FALSE(got);
  // rfind with position 0 succeeds only at the start of the text, so this checks the message
  // begins with the SnDo prefix.
  EXPECT_EQ(
      got.error().text().rfind("servicenow: GET /api/now/table/incident?", 0),
      0u)
      << got.error().text();
  // The 307 surfaces as a non-2xx status, so the redirect was returned rather than followed.
  EXPECT_NE(got.error().text().find(": status 307: "), std::string::npos);
  // One request reached the instance and none reached the other server.
  EXPECT_EQ(instance.RequestCount(), 1u);
  EXPECT_EQ(other.RequestCount(), 0u);
}

}  // namespace
}  // namespace kelvo::tracker::servicenow_test
