// The request core: what a call sends and how each kind of answer reads.
#include "apiclient/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <thread>

#include "base/format.h"
#include "base/json.h"
#include "net/testkit.h"
#include "testsupport/wait.h"

namespace kelvo::apiclient {
namespace {

using namespace std::chrono_literals;
using net::testkit::FakeServer;
using net::testkit::Reply;

// Smallest decode target. The success cases check that value became "v", which proves the decoder
// really ran on the reply.
struct Echo {
  std::string value;
};
// Reads only "value". The first case sends an extra key and still succeeds, so unknown keys are
// not rejected. The reader's status carries the first failure, labelled with the type name "Echo"
// that appears in the wrong-shape error text.
base::Status FromJson(const nlohmann::json& j, Echo* e) {
  return base::JsonReader(j, "Echo").Get("value", &e->value).status();
}
// The closure keeps the raw pointer, so the Echo must outlive the call. In the loop below it lives
// in the same iteration as the call.
Decoder IntoEcho(Echo* e) {
  return [e](const nlohmann::json& v) { return FromJson(v, e); };
}

// Every way a call ends, each against a fresh fake coordinator.
TEST(DoJSONTest, AnswersAndTheirTexts) {
  // want is the status the call accepts (200 or 204). decode chooses between a real Decoder and an
  // empty one. not_found marks the cases whose error must match ErrNotFound.
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    int want;
    Reply reply;
    bool decode;
    std::string want_error;  // "" for success
    bool not_found = false;
  };
  // big holds 5 << 20 = 5,242,880 bytes of 'e'. The two cases that use it expect only its first
  // 2,048 bytes in the error text, so any error or unwanted body is cut to that length however
  // large it is.
  const std::string big(5 << 20, 'e');
  // The table pins the error formats. A 404 becomes "METHOD path: not found", followed by the
  // trimmed detail when there is one. Any other wrong status with a body becomes "METHOD path:
  // status: body" with surrounding whitespace and the trailing newline dropped. A wrong status
  // with no body becomes "unexpected status N". Decode failures are prefixed "decode METHOD path
  // response:".
  const Case cases[] = {
      {"ok decoded",
       "GET",
       "/x?a=1",
       200,
       {.status = 200, .body = R"({"value":"v","extra":1})"},
       true,
       ""},
      {"trailing data after the value is ignored",
       "GET",
       "/x",
       200,
       {.status = 200, .body = R"({"value":"v"} trailing)"},
       true,
       ""},
      {"204 wanted and got",
       "POST",
       "/t/1/claim",
       204,
       {.status = 204},
       false,
       ""},
      {"404 with a detail",
       "GET",
       "/pipelines/by-task/4f1c",
       200,
       {.status = 404, .body = "\n  task is not part of any pipeline\n"},
       true,
       "GET /pipelines/by-task/4f1c: not found: task is not part of any "
       "pipeline",
       true},
      {"404 without a detail",
       "GET",
       "/x",
       200,
       {.status = 404, .body = " \n"},
       true,
       "GET /x: not found",
       true},
      {"200 where 204 is wanted",
       "POST",
       "/x",
       204,
       {.status = 200, .body = R"({"value":"v"})"},
       false,
       R"(POST /x: 200: {"value":"v"})"},
      {"204 where 200 is wanted",
       "GET",
       "/x",
       200,
       {.status = 204},
       true,
       "GET /x: unexpected status 204"},
      {"empty 500",
       "DELETE",
       "/x",
       204,
       {.status = 500},
       false,
       "DELETE /x: unexpected status 500"},
      {"success body that is not JSON",
       "GET",
       "/x",
       200,
       {.status = 200, .body = "hello"},
       true,
       "decode GET /x response: invalid character 'h' looking for beginning of "
       "value"},
      {"empty success body",
       "GET",
       "/x",
       200,
       {.status = 200},
       true,
       "decode GET /x response: EOF"},
      {"success JSON of the wrong shape",
       "GET",
       "/x",
       200,
       {.status = 200, .body = "[1]"},
       true,
       "decode GET /x response: json: cannot unmarshal array into Go value of "
       "type Echo"},
      {"JSON error object shown verbatim",
       "POST",
       "/update/check",
       200,
       {.status = 503,
        .body = "{\"error\":\"self-update is not configured\"}\n"},
       true,
       R"(POST /update/check: 503: {"error":"self-update is not configured"})"},
      {"role refusal",
       "POST",
       "/tasks/4f1c/land",
       200,
       {.status = 403, .body = "forbidden: requires role admin\n"},
       true,
       "POST /tasks/4f1c/land: 403: forbidden: requires role admin"},
      {"5 MiB error body gives 2,048 bytes",
       "GET",
       "/x",
       200,
       {.status = 502, .body = big},
       true,
       "GET /x: 502: " + big.substr(0, 2048)},
      {"5 MiB body where 204 is wanted",
       "POST",
       "/x",
       204,
       {.status = 200, .body = big},
       false,
       "POST /x: 200: " + big.substr(0, 2048)},
  };
  // A fresh server per case keeps request counts and default replies from leaking between cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    server.SetDefault(c.reply);
    Client client = NewClient(server.URL(), "tok");
    Echo echo;
    // The fourth argument is the request body, and nullptr means none is sent. The decoder is
    // empty when the case does not decode, and the last argument is the one accepted status.
    auto st = client.doJSON(base::Context(), c.method, c.path, nullptr,
                            c.decode ? IntoEcho(&echo) : Decoder(), c.want);
    // Exactly one request per call, even for 404, 500 or 502 answers, so the call never retries.
    ASSERT_EQ(server.RequestCount(), 1u);
    // The target includes the query string ("/x?a=1"), so the path is sent as given.
    EXPECT_EQ(server.Requests()[0].target, c.path);
    EXPECT_EQ(server.Requests()[0].method, c.method);
    if (c.want_error.empty()) {
      ASSERT_TRUE(st) << st.error().text();
      if (c.decode) {
        EXPECT_EQ(echo.value, "v");
      }
      // A success case stops here; the error checks below apply only to failing cases.
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.want_error);
    // Only the two 404 cases may match ErrNotFound. A 403, 500 or 503 must not be mistaken for a
    // missing record.
    EXPECT_EQ(base::Is(st.error(), ErrNotFound), c.not_found);
  }
}

// An error body is read only as far as its detail, and a success body
// nobody decodes not at all: a server that keeps either open does not hold
// the call up.
TEST(DoJSONTest, UndecodedBodiesAreOneBoundedRead) {
  struct Case {
    const char* name;
    int status;
    std::string want_error;
  };
  // Both cases send 4,096 bytes and keep the connection open. The error case expects exactly 2,048
  // 'z's, so the read stops at that bound rather than at the end of the body. The success case
  // passes no decoder, so its body is not read at all.
  const Case cases[] = {
      {"error body", 500, "GET /x: 500: " + std::string(2048, 'z')},
      {"success body not decoded", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    // hold_open leaves the reply unfinished. A read to the end of the body would wait until the
    // time-out.
    server.SetDefault({.status = c.status,
                       .chunks = {std::string(4096, 'z')},
                       .hold_open = true});
    // The time-out is far beyond the bound below: an answer within the
    // bound was not held up by the open body.
    Client client =
        NewClient(server.URL(), "",
                  ClientOptions{.timeout = 2 * testsupport::kArrivalDeadline});
    auto start = std::chrono::steady_clock::now();
    auto st =
        client.doJSON(base::Context(), "GET", "/x", nullptr, nullptr, 200);
    // The time-out is twice kArrivalDeadline. Finishing under kArrivalDeadline shows the call
    // returned without waiting on the open body.
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              testsupport::kArrivalDeadline);
    if (c.want_error.empty()) {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.want_error);
    }
  }
}

// Checks what a call puts on the wire: the Authorization and Content-Type headers, the JSON body
// text, and how the base URL joins the path.
TEST(DoJSONTest, HeadersAndURL) {
  struct Case {
    const char* name;
    std::string token;
    bool body;
    bool trailing_slash;
    std::string want_target;
  };
  const Case cases[] = {
      {"token and body", "secret-tok", true, false, "/tasks"},
      {"no token: no Authorization at all", "", true, false, "/tasks"},
      {"no body: no Content-Type", "secret-tok", false, false, "/tasks"},
      {"trailing-slash base kept as configured", "secret-tok", false, true,
       "//tasks"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    server.SetDefault({.status = 204});
    Client client =
        NewClient(server.URL() + (c.trailing_slash ? "/" : ""), c.token);
    // BaseURL returns the base exactly as configured, including any trailing slash.
    EXPECT_EQ(client.BaseURL(), server.URL() + (c.trailing_slash ? "/" : ""));
    // ordered_json keeps insertion order, so the body must arrive as {"b":1.5,"a":null}: compact,
    // in that order, with null kept.
    nlohmann::ordered_json body = {{"b", 1.5}, {"a", nullptr}};
    auto st = client.doJSON(base::Context(), c.body ? "POST" : "GET", "/tasks",
                            c.body ? &body : nullptr, nullptr, 204);
    ASSERT_TRUE(st) << st.error().text();
    auto req = server.Requests().at(0);
    // A base ending in "/" joined with "/tasks" gives "//tasks". The two are concatenated without
    // any slash normalising.
    EXPECT_EQ(req.target, c.want_target);
    // An empty token omits the header entirely instead of sending a bare "Bearer ".
    if (c.token.empty()) {
      EXPECT_FALSE(req.headers.Has("Authorization"));
    } else {
      EXPECT_EQ(req.headers.Get("Authorization"), "Bearer " + c.token);
    }
    if (c.body) {
      EXPECT_EQ(req.headers.Get("Content-Type"), "application/json");
      EXPECT_EQ(req.body, R"({"b":1.5,"a":null})");
    } else {
      // Without a body there is neither a Content-Type header nor any body bytes.
      EXPECT_FALSE(req.headers.Has("Content-Type"));
      EXPECT_EQ(req.body, "");
    }
  }
}

// Go refuses to encode these; sending null would reach the coordinator as 0.
TEST(DoJSONTest, RefusesNumbersJSONCannotHold) {
  // The server has no default reply, so its request count is the only thing that changes if a
  // request escapes.
  FakeServer server;
  Client client = NewClient(server.URL(), "t");
  struct Case {
    double v;
    const char* want;
  };
  const Case cases[] = {
      {std::nan(""), "marshal body: json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(),
       "marshal body: json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(),
       "marshal body: json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    // The bad number sits under nested.limit, so the refusal must come from walking the whole
    // body, not only its top-level keys.
    nlohmann::ordered_json body = {{"project", "p"},
                                   {"nested", {{"limit", c.v}}}};
    auto st =
        client.doJSON(base::Context(), "POST", "/budget", &body, nullptr, 200);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.want);
  }
  // None of the three refusals reached the server, so the body is encoded before any connection is
  // made.
  EXPECT_EQ(server.RequestCount(), 0u);
  // The same refusal through a public method keeps the "marshal body:" text under that method's
  // own "set budget:" prefix. Again no request is sent.
  auto st = client.SetBudget(base::Context(), "p", std::nan(""), 80, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "set budget: marshal body: json: unsupported value: NaN");
  EXPECT_EQ(server.RequestCount(), 0u);
}

// A port nothing listens on.
std::string ClosedAddress() {
  // Starts a server only to learn a free address, then destroys it so nothing listens there.
  auto server = std::make_unique<FakeServer>();
  std::string url = server->URL();
  server.reset();
  return url;
}

TEST(DoJSONTest, FailuresBeforeAnAnswer) {
  struct Case {
    const char* name;
    std::string base;
    std::string want_prefix;
  };
  // The first two bases fail while the request is being built ("new request"). The closed port
  // fails while sending ("do"). ClosedAddress runs while this table is being built.
  const Case cases[] = {
      {"a base that is no http URL", "ftp://127.0.0.1:1",
       "new request GET /tasks: "},
      {"a base that does not parse", "http://[::1", "new request GET /tasks: "},
      {"a refused connection", ClosedAddress(), "do GET /tasks: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client = NewClient(c.base, "t");
    auto st =
        client.doJSON(base::Context(), "GET", "/tasks", nullptr, nullptr, 200);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().text().starts_with(c.want_prefix))
        << st.error().text();
    // The base URL never shows in the prefix's path.
    EXPECT_EQ(st.error().text().find(c.base + "/tasks:"), std::string::npos);
  }
  // A separate check that a refused connection keeps the transport's "connection refused" wording
  // inside the error.
  auto st =
      NewClient(ClosedAddress(), "t")
          .doJSON(base::Context(), "GET", "/tasks", nullptr, nullptr, 200);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("connection refused"), std::string::npos)
      << st.error().text();
}

// The token stays with the coordinator: a redirect elsewhere is an answer,
// not a hop.
TEST(DoJSONTest, RedirectToAnotherOriginIsNotFollowed) {
  // If the redirect were followed, this server would answer and fill echo with "stolen".
  FakeServer other;
  other.SetDefault({.status = 200, .body = R"({"value":"stolen"})"});
  FakeServer server;
  server.SetDefault(
      {.status = 302, .headers = {{"Location", other.URL() + "/x"}}});
  Client client = NewClient(server.URL(), "secret-tok");
  Echo echo;
  auto st = client.doJSON(base::Context(), "GET", "/x", nullptr,
                          IntoEcho(&echo), 200);
  ASSERT_FALSE(st);
  // With 200 wanted, the 302 is just a wrong status with no body, hence "unexpected status 302".
  EXPECT_EQ(st.error().text(), "GET /x: unexpected status 302");
  EXPECT_EQ(other.RequestCount(), 0u);
  // The decoder never ran, so nothing from the redirect target reached the caller.
  EXPECT_EQ(echo.value, "");
}

TEST(DoJSONTest, SameOriginRedirectIsFollowed) {
  FakeServer server;
  // A relative Location stays on the same origin, so this redirect is followed.
  server.On("GET /old", {.status = 307, .headers = {{"Location", "/new"}}});
  server.On("GET /new", {.status = 200, .body = R"({"value":"v"})"});
  Client client = NewClient(server.URL(), "tok");
  Echo echo;
  auto st = client.doJSON(base::Context(), "GET", "/old", nullptr,
                          IntoEcho(&echo), 200);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(echo.value, "v");
  // The second request, to /new, still carries the bearer token, so a same-origin hop keeps it.
  EXPECT_EQ(server.Requests().at(1).headers.Get("Authorization"), "Bearer tok");
}

TEST(DoJSONTest, CancellationEndsAHeldCall) {
  FakeServer server;
  // Held for longer than the test would ever wait: only the cancellation
  // can end the call in time.
  server.SetDefault({.status = 200, .delay = std::chrono::hours(1)});
  Client client = NewClient(server.URL(), "t");
  // Gives a child context and the function that cancels it.
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // The context is copied into the task and the client is captured by reference. The client
  // outlives the task because call.get() runs before the test returns.
  auto call = std::async(std::launch::async, [&, ctx = ctx] {
    return client.doJSON(ctx, "GET", "/held", nullptr, nullptr, 200);
  });
  // Waiting for the server to see the request makes the cancel land while the call is in flight.
  ASSERT_TRUE(server.WaitForRequests(1));
  cancel();
  ASSERT_EQ(call.wait_for(testsupport::kArrivalDeadline),
            std::future_status::ready);
  auto st = call.get();
  ASSERT_FALSE(st);
  // The cancel surfaces at the sending stage ("do") and still wraps base::ErrCanceled for callers
  // that test for it.
  EXPECT_TRUE(st.error().text().starts_with("do GET /held: "))
      << st.error().text();
  EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled));
}

// The time-out covers the reply body, not only the status line.
TEST(DoJSONTest, TimeOutCoversTheBody) {
  FakeServer server;
  // Status 200 and the first bytes of JSON arrive at once, then the body stalls. Only the body
  // read can run into the time-out.
  server.SetDefault(
      {.status = 200, .chunks = {R"({"value":)"}, .hold_open = true});
  // A 300 ms time-out ends the stalled body read quickly.
  Client client = NewClient(server.URL(), "t", ClientOptions{.timeout = 300ms});
  Echo echo;
  auto st = client.doJSON(base::Context(), "GET", "/slow", nullptr,
                          IntoEcho(&echo), 200);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("do GET /slow: "))
      << st.error().text();
  // The text carries the transport's "Client.Timeout" wording, showing that the whole-call
  // time-out, not a cancel, ended it.
  EXPECT_NE(st.error().text().find("Client.Timeout"), std::string::npos)
      << st.error().text();
}

}  // namespace
}  // namespace kelvo::apiclient
