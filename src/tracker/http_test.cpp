/*
 * Exercises HttpJSON, GraphQL and URLBuilder against a FakeServer that answers routes registered
 * with On and records every request it receives. Each table-driven test makes one call per case,
 * then compares the recorded headers and body, the error text, and the record that was to be
 * filled. Ticket and its FromJson form the record that replies decode into. The Replies and
 * Envelope cases start it at {"old", 1}, so a record left untouched shows that a reply was not
 * decoded into it. The last test holds connections open after the head to check how a time-out
 * during the body is judged.
 */
#include "tracker/http.h"

#include <gtest/gtest.h>

#include <string>

#include "net/client_errors.h"
#include "net/testkit.h"
#include "tracker/url.h"

namespace kelvo::tracker {
namespace {

using net::testkit::FakeServer;

// Decoding target for replies. number starts at 0, so a default Ticket shows whether a failed
// decode left anything behind.
struct Ticket {
  std::string key;
  int64_t number = 0;
};

// Reads "key" and "number" under the reader name "ticket". That name appears in the /wrong case's
// expected error text, so renaming it changes the message that case compares.
base::Status FromJson(const base::Json& j, Ticket* t) {
  return base::JsonReader(j, "ticket").Get("key", &t->key).Get("number", &t->number).status();
}

TEST(HttpJSONTest, Headers) {
  FakeServer tracker;
  // Every route answers 200 with no body and the calls fill no record, so only the shape of each
  // sent request matters here.
  tracker.On("GET /get", {.status = 200});
  tracker.On("POST /post", {.status = 200});
  tracker.On("PATCH /patch", {.status = 200});
  struct Case {
    const char* method;
    const char* path;
    std::optional<std::string> body;
    RequestHook hook;
    std::string want_type;  // "" for none
  };
  // A GET without a body must carry no Content-Type. A POST with a body gets application/json. The
  // PATCH hook's own type must take the place of the default rather than sit beside it, since
  // exactly one Content-Type value is expected.
  const Case cases[] = {
      {"GET", "/get", std::nullopt, nullptr, ""},
      {"POST", "/post", R"({"a":1})", nullptr, "application/json"},
      {"PATCH", "/patch", "[]",
       [](net::Request& r) {
         // The header name is lowercase on purpose. The count of Content-Type values below only
         // comes out at one if this value replaces the default regardless of the case of the name.
         net::SetHeader(r.headers, "content-type", "application/json-patch+json");
         net::SetHeader(r.headers, "Authorization", "Basic x");
       },
       "application/json-patch+json"},
  };
  for (const auto& c : cases) {
    // Empties the log so reqs[0] below is the request this case made.
    tracker.ClearRequests();
    auto ok = HttpJSON(base::Context(), c.method, tracker.URL() + c.path, c.body, nullptr, c.hook);
    ASSERT_TRUE(ok) << c.path << ": " << ok.error().text();
    auto reqs = tracker.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    // Accept is expected on every method, with or without a body.
    EXPECT_EQ(reqs[0].headers.Get("Accept"), "application/json") << c.path;
    EXPECT_EQ(reqs[0].headers.Values("Content-Type").size(), c.want_type.empty() ? 0u : 1u)
        << c.path;
    EXPECT_EQ(reqs[0].headers.Get("Content-Type"), c.want_type) << c.path;
    // A case with no body is expected to arrive with an empty one.
    EXPECT_EQ(reqs[0].body, c.body.value_or("")) << c.path;
  }
  // After the loop the log holds only the last, PATCH case, so this checks that the hook's extra
  // header reached the server.
  EXPECT_EQ(tracker.Requests()[0].headers.Get("Authorization"), "Basic x");
}

TEST(HttpJSONTest, Replies) {
  FakeServer tracker;
  // 300 characters between the tags let the 404 case show that the error keeps only the first 200
  // characters of the body.
  const std::string page = "<html>" + std::string(300, 'p') + "</html>";
  tracker.On("GET /none", {.status = 204});
  tracker.On("GET /ticket", {.status = 200, .body = R"({"key":"K-1","number":7,"extra":[1]})"});
  tracker.On("GET /partial", {.status = 200, .body = R"({"number":null})"});
  tracker.On("GET /html", {.status = 200, .body = "<html>ok</html>"});
  tracker.On("GET /wrong", {.status = 200, .body = R"({"key":5})"});
  tracker.On("GET /missing", {.status = 404, .body = page});
  tracker.On("GET /empty", {.status = 500});
  const std::string root = tracker.URL();
  struct Case {
    const char* path;
    bool with_out;
    std::string want_error;  // "" for success
    Ticket want;
  };
  // A 204 leaves the record as it was. Unknown fields are ignored, and a null or missing field
  // keeps its old value. A non-JSON body passes when nothing is to be filled but is a decode error
  // otherwise. A wrongly typed field fails, and an error status never fills the record.
  const Case cases[] = {
      {"/none", true, "", {"old", 1}},
      {"/ticket", true, "", {"K-1", 7}},
      {"/partial", true, "", {"old", 1}},
      {"/html", false, "", {"old", 1}},
      {"/html", true, "invalid character '<' looking for beginning of value", {"old", 1}},
      {"/wrong",
       true,
       "json: cannot unmarshal number into Go struct field ticket.key of type string",
       {"old", 1}},
      {"/missing",
       false,
       "GET " + root + "/missing: status 404: " + page.substr(0, 200),
       {"old", 1}},
      {"/empty", true, "GET " + root + "/empty: status 500: ", {"old", 1}},
  };
  for (const auto& c : cases) {
    Ticket t{"old", 1};
    auto ok = HttpJSON(base::Context(), "GET", root + c.path, std::nullopt,
                       c.with_out ? JsonOut(&t) : JsonOut());
    // Success is written as the empty string so one column holds both outcomes.
    EXPECT_EQ(ok ? "" : ok.error().text(), c.want_error) << c.path;
    EXPECT_EQ(t.key, c.want.key) << c.path;
    EXPECT_EQ(t.number, c.want.number) << c.path;
  }

  // A raw Json target keeps fields that Ticket has no member for, such as "extra".
  base::Json raw;
  ASSERT_TRUE(HttpJSON(base::Context(), "GET", root + "/ticket", std::nullopt, &raw));
  EXPECT_EQ(raw["extra"], base::Json::array({1}));
}

TEST(HttpJSONTest, FailuresNameTheURLWithoutQueryOrUserinfo) {
  FakeServer tracker;
  tracker.On("GET /rest/x", {.status = 401, .body = "no"});
  // The server is stopped right after its root is taken, so that root refuses connections and
  // gives a dial error.
  FakeServer closed;
  const std::string closed_root = closed.URL();
  closed.Stop();
  // Adds userinfo before the host, plus a query and a fragment, each holding the marker. Any of
  // them leaking shows up as "SECRET" in the error text.
  auto with_secrets = [](const std::string& root) {
    std::string url = root + "/rest/x?key=SECRET&token=SECRET#SECRET";
    return url.insert(url.find("//") + 2, "me:SECRET@");
  };
  // The context is cancelled before use, so the request fails with a context error instead of an
  // answer.
  auto [cancelled, cancel] = base::WithCancel(base::Context());
  cancel();
  struct Case {
    const char* name;
    base::Context ctx;
    std::string root;
    std::string want_prefix;
  };
  // A status failure uses the "GET <url>: status N" form, while transport failures use the quoted
  // "Get \"<url>\":" form. In all three the URL must appear without its query, fragment or
  // userinfo.
  const Case cases[] = {
      {"status", base::Context(), tracker.URL(), "GET " + tracker.URL() + "/rest/x: status 401"},
      {"closed port", base::Context(), closed_root, "Get \"" + closed_root + "/rest/x\": dial"},
      {"cancelled", cancelled, tracker.URL(),
       "Get \"" + tracker.URL() + "/rest/x\": context canceled"},
  };
  for (const auto& c : cases) {
    auto ok = HttpJSON(c.ctx, "GET", with_secrets(c.root), std::nullopt, nullptr);
    ASSERT_FALSE(ok) << c.name;
    // rfind(prefix, 0) == 0 is a starts-with test, since the rest of a dial or cancel message
    // varies.
    EXPECT_EQ(ok.error().text().rfind(c.want_prefix, 0), 0u) << c.name << ": " << ok.error().text();
    EXPECT_EQ(ok.error().text().find("SECRET"), std::string::npos) << ok.error().text();
  }
}

TEST(GraphQLTest, Envelope) {
  FakeServer api;
  api.On("POST /data", {.status = 200, .body = R"({"data":{"key":"L-1","number":3}})"});
  // When errors sit beside data, only the first message is reported and the record stays
  // untouched.
  api.On("POST /errors", {.status = 200,
                          .body = R"({"data":{"key":"L-1"},"errors":[{"message":"first"},)"
                                  R"({"message":"second"}]})"});
  // A null data is success with nothing filled.
  api.On("POST /null", {.status = 200, .body = R"({"data":null})"});
  api.On("POST /down", {.status = 502, .body = "bad gateway"});
  struct Case {
    const char* path;
    std::string want_error;
    Ticket want;
  };
  const Case cases[] = {
      {"/data", "", {"L-1", 3}},
      {"/errors", "graphql: first", {"old", 1}},
      {"/null", "", {"old", 1}},
      {"/down", "POST " + api.URL() + "/down: status 502: bad gateway", {"old", 1}},
  };
  for (const auto& c : cases) {
    Ticket t{"old", 1};
    // The query holds a quote and a '<', so the sent body shows how both are escaped.
    auto ok = GraphQL(base::Context(), api.URL() + c.path, R"({ issue(id: "x<y") { key } })", &t);
    EXPECT_EQ(ok ? "" : ok.error().text(), c.want_error) << c.path;
    EXPECT_EQ(t.key, c.want.key) << c.path;
    EXPECT_EQ(t.number, c.want.number) << c.path;
  }
  auto reqs = api.Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].body, R"({"query":"{ issue(id: \"x\u003cy\") { key } }"})");
  EXPECT_EQ(reqs[0].headers.Get("Content-Type"), "application/json");
}

TEST(URLBuilderTest, EscapesSegmentsAndQueryValues) {
  struct Case {
    const char* value;
    const char* want;
  };
  // Segment writes '/' and space as %2F and %20, while Query writes space as '+'. Both escape '%',
  // UTF-8 bytes and '?', ';' and ','. Each value goes to both places so the two escapings can be
  // compared.
  const Case cases[] = {
      {"a b/c", "https://t.test/api/a%20b%2Fc/x?q=a+b%2Fc&n=1"},
      {"%", "https://t.test/api/%25/x?q=%25&n=1"},
      {"é", "https://t.test/api/%C3%A9/x?q=%C3%A9&n=1"},
      {"a?b;c,d", "https://t.test/api/a%3Fb%3Bc%2Cd/x?q=a%3Fb%3Bc%2Cd&n=1"},
  };
  for (const auto& c : cases) {
    std::string got = URLBuilder("https://t.test/api")
                          .Segment(c.value)
                          .Path("/x")
                          .Query("q", c.value)
                          .Query("n", "1")
                          .String();
    EXPECT_EQ(got, c.want) << c.value;
  }
  // A query already in the base is kept, and new pairs are appended after it with '&'.
  EXPECT_EQ(URLBuilder("https://t.test/s?tok=1").Query("a", "b").String(),
            "https://t.test/s?tok=1&a=b");
  // These characters stay as they are inside a segment, unlike '/', '?', ';' and ','.
  EXPECT_EQ(URLBuilder("https://t.test").Segment("$&+:=@").String(), "https://t.test/$&+:=@");
}

// The time-out passing while the body arrives leaves the reply as far as it
// came: the status decides, and a record to fill is decoded from what
// arrived like any body.
TEST(HttpJSONTest, AReplyStalledAfterItsHeadIsJudgedByItsStatus) {
  FakeServer tracker;
  // Content-Length promises 1000 bytes while the body is shorter and the connection stays open, so
  // each call ends at the time-out after the head has arrived.
  tracker.On("POST /comment", {.status = 201,
                               .headers = {{"Content-Length", "1000"}},
                               .body = R"({"key":"K-1")",
                               .hold_open = true});
  tracker.On(
      "POST /refused",
      {.status = 503, .headers = {{"Content-Length", "1000"}}, .body = "busy", .hold_open = true});
  // Ends each stalled body; time enough for the head to come first on a
  // busy machine.
  const base::Duration timeout = std::chrono::seconds(2);
  // With no record to fill, a 201 whose body was cut off still counts as success. The query in the
  // URL is ignored for matching the route.
  auto ok = HttpJSON(base::Context(), "POST", tracker.URL() + "/comment?token=t", "{}", nullptr,
                     nullptr, timeout);
  EXPECT_TRUE(ok) << ok.error().text();

  // The status error quotes the part of the body that arrived and leaves the query out of the URL.
  ok = HttpJSON(base::Context(), "POST", tracker.URL() + "/refused?token=t", "{}", nullptr, nullptr,
                timeout);
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().text(), "POST " + tracker.URL() + "/refused: status 503: busy");

  Ticket t;
  // The partial body is decoded like any body. The error therefore equals what ParseJson gives on
  // the same text, is not a network error, and leaves key empty.
  ok = HttpJSON(base::Context(), "POST", tracker.URL() + "/comment", "{}", &t, nullptr, timeout);
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().text(), base::ParseJson(R"({"key":"K-1")").error().text());
  EXPECT_FALSE(net::IsNetworkError(ok.error())) << ok.error().text();
  EXPECT_EQ(t.key, "");

  // Nothing of the body arrived: a read or a GraphQL answer is not an
  // empty one, while a call that reads nothing still counts as accepted.
  tracker.On("POST /empty",
             {.status = 200, .headers = {{"Content-Length", "1000"}}, .hold_open = true});
  ok = HttpJSON(base::Context(), "POST", tracker.URL() + "/empty", "{}", nullptr, nullptr, timeout);
  EXPECT_TRUE(ok) << ok.error().text();
  // With a record to fill and not one body byte, the time-out itself is returned, as a network
  // error.
  ok = HttpJSON(base::Context(), "POST", tracker.URL() + "/empty", "{}", &t, nullptr, timeout);
  ASSERT_FALSE(ok);
  EXPECT_TRUE(net::IsNetworkError(ok.error())) << ok.error().text();
  // GraphQL reads the answer even with nothing to fill, so an empty stalled body fails it too.
  ok = GraphQL(base::Context(), tracker.URL() + "/empty", "mutation { x }", nullptr, nullptr,
               timeout);
  ASSERT_FALSE(ok);
  EXPECT_TRUE(net::IsNetworkError(ok.error())) << ok.error().text();
}

}  // namespace
}  // namespace kelvo::tracker
