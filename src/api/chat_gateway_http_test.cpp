// The OpenAI-compatible gateway over real HTTP, with a fake model server.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "api/chat_gateway.h"
#include "api/chat_test_fixture.h"
#include "record/cost.h"
#include "testsupport/wait.h"

namespace kelvo::api {
namespace {

using net::testkit::Reply;
using testing::Latch;
using testing::MakeEndpoint;

// An event-stream line carrying 1 prompt and 2 completion tokens. kUsage57 below carries 5 and 7,
// so a test can tell which usage was booked by the counts on its ledger row.
constexpr std::string_view kUsage12 =
    R"(data: {"choices":[],"usage":{"prompt_tokens":1,"completion_tokens":2}})";
constexpr std::string_view kUsage57 =
    R"(data: {"choices":[],"usage":{"prompt_tokens":5,"completion_tokens":7}})";

// One reachable Ollama-style endpoint, "qwen", at the fake server's URL with a trailing "/". That
// slash is trimmed before "/v1/chat/completions" is appended. With cost_in_per_mtok set to 1, the
// 2 passed to MakeEndpoint acts as the output price in the cost checks below.
class ChatGatewayHTTPTest : public testing::ChatTest {
 protected:
  void SetUp() override {
    ChatTest::SetUp();
    record::Endpoint e = MakeEndpoint("e1", "qwen", up_.URL() + "/", 2);
    e.cost_in_per_mtok = 1;
    AddEndpoint(e);
  }
};

// The forwarded request carries the swapped model, every other member as
// sent, one Content-Type header and none of the caller's credentials; the
// answer is relayed with its status and booked from its usage.
TEST_F(ChatGatewayHTTPTest, WholeAnswerRelayedAndBooked) {
  const std::string answer =
      R"({"id":"c1","choices":[{"message":{"content":"hi"}}],"usage":{"prompt_tokens":10,"completion_tokens":20}})";
  up_.On("POST /v1/chat/completions", {.status = 200, .body = answer});

  // "auto" is a route alias, so the choice goes by score and lands on the only candidate, qwen.
  // "stream" is the string "true", not a boolean, so the call is handled as a whole answer and the
  // member is forwarded unchanged.
  auto reply =
      Post("/v1/chat/completions",
           R"({"model":"auto","messages":[{"role":"user","content":"hi"}],)"
           R"("temperature":0.5,"stream":"true"})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, answer);
  EXPECT_EQ(reply.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(reply.headers.Get("X-Kelvo-Routed-Model"), "qwen");

  auto reqs = up_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/v1/chat/completions");
  // Parsed JSON is compared, so member order and spacing do not matter. Only "model" differs from
  // what the caller sent.
  EXPECT_EQ(
      base::Json::parse(reqs[0].body),
      base::Json::parse(
          R"({"model":"qwen","messages":[{"role":"user","content":"hi"}],)"
          R"("temperature":0.5,"stream":"true"})"));
  EXPECT_EQ(reqs[0].headers.Get("Content-Type"), "application/json");
  // The caller's bearer token and cookies must never reach the model server. Only Content-Type is
  // set on the forwarded request.
  EXPECT_EQ(reqs[0].headers.Get("Authorization"), "");
  EXPECT_EQ(reqs[0].headers.Get("Cookie"), "");

  auto rows = Ledger();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].stage, "api-chat");
  EXPECT_EQ(rows[0].endpoint_id, "e1");
  EXPECT_EQ(rows[0].task_id, "");
  EXPECT_EQ(rows[0].model, "");
  EXPECT_EQ(rows[0].tokens_in, 10);
  EXPECT_EQ(rows[0].tokens_out, 20);
  EXPECT_EQ(rows[0].cache_read_tokens, 0);
  EXPECT_EQ(rows[0].cache_write_tokens, 0);
  // The cost is 10 input tokens at 1 per million plus 20 output tokens at 2 per million: 0.00001 +
  // 0.00004 = 0.00005.
  EXPECT_DOUBLE_EQ(rows[0].cost, 10 / 1e6 * 1 + 20 / 1e6 * 2);
  EXPECT_EQ(rows[0].frontier_equiv_cost,
            record::FrontierEquivCost(10, 20, 3, 15));
  EXPECT_FALSE(rows[0].local.has_value());
  EXPECT_EQ(rows[0].ts, 1700000000);
}

// Every upstream status and body is relayed as-is. A row is booked only when the body holds a
// usage with a count above 0. The 0-and-0 usage books nothing, because LedgerChat skips it. The
// 429 books 3 prompt tokens, because whole answers are booked whatever their status.
TEST_F(ChatGatewayHTTPTest, StatusesRelayedAndBookedOnlyWithUsage) {
  struct Case {
    int status;
    std::string body;
    bool booked;
  };
  const std::vector<Case> cases = {
      {400, R"({"error":{"message":"bad messages"}})", false},
      {500, R"({"error":"model crashed"})", false},
      {200, R"({"choices":[]})", false},
      {200, R"({"usage":{"prompt_tokens":0,"completion_tokens":0}})", false},
      {429,
       R"({"error":"busy","usage":{"prompt_tokens":3,"completion_tokens":0}})",
       true},
  };
  // Expected row count so far. The ledger is not cleared between cases, so it accumulates.
  size_t rows = 0;
  for (const Case& c : cases) {
    // Each case replaces the fake server's answer for the route.
    up_.On("POST /v1/chat/completions", {.status = c.status, .body = c.body});
    auto reply =
        Post("/v1/chat/completions", R"({"model":"qwen","messages":[]})");
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(reply.body, c.body);
    if (c.booked) ++rows;
    EXPECT_EQ(Ledger().size(), rows) << c.body;
  }
}

// Each of these bodies either fails to parse or parses to something other than an object. Every
// one is refused with 400 before any endpoint is chosen. The trailing "\n" is part of the error
// text.
TEST_F(ChatGatewayHTTPTest, RefusalsBeforeAnyCall) {
  struct Case {
    std::string body;
    int status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"[1]", 400, "invalid JSON body\n"},
      {"null", 400, "invalid JSON body\n"},
      {"{\"model\":", 400, "invalid JSON body\n"},
      {"", 400, "invalid JSON body\n"},
  };
  for (const Case& c : cases) {
    auto reply = Post("/v1/chat/completions", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(reply.body, c.text) << c.body;
  }
  // A body past the route's limit is refused from its declared length.
  auto conn = net::testkit::TestConn::Dial(http_->Address());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(
      conn->Send(base::Sprintf("POST /v1/chat/completions HTTP/1.1\r\nHost: "
                               "c\r\nAuthorization: Bearer %s\r\n"
                               "Content-Length: %d\r\n\r\n{",
                               user_, kMaxChatBodyBytes + 1)));
  auto big = conn->ReadResponse();
  ASSERT_TRUE(big) << big.error().text();
  EXPECT_EQ(big->status, 413);
  // None of the refusals above reached the model server.
  EXPECT_EQ(up_.RequestCount(), 0u);
}

TEST_F(ChatGatewayHTTPTest, NoPoolAnd502) {
  // Only a loopback endpoint left: nothing the coordinator can reach.
  ASSERT_TRUE(store_->DeleteEndpoint(ctx_, "e1"));
  AddEndpoint(MakeEndpoint("e2", "qwen", "http://127.0.0.1:11434"));
  auto none = Post("/v1/chat/completions", R"({"model":"qwen"})");
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(none.body, "no reachable model in the pool\n");

  std::string closed;
  {
    net::testkit::FakeServer gone({}, "127.0.0.2:0");
    closed = gone.URL();
  }
  AddEndpoint(MakeEndpoint("e3", "qwen", closed));
  // Both the whole-answer path and the streaming path fail to connect. Both give 502, because the
  // stream never started and so no 200 was written.
  for (const char* body :
       {R"({"model":"qwen"})", R"({"model":"qwen","stream":true})"}) {
    auto refused = Post("/v1/chat/completions", body);
    EXPECT_EQ(refused.status, 502) << body;
    EXPECT_TRUE(refused.body.starts_with("upstream: ")) << refused.body;
  }
  // A failed connection returns before any booking.
  EXPECT_TRUE(Ledger().empty());
}

// An object in stream_options is kept and gets include_usage added. Any other value, null, or no
// member at all is replaced by {"include_usage":true}.
TEST_F(ChatGatewayHTTPTest, StreamOptionsForwarded) {
  up_.On("POST /v1/chat/completions",
         {.status = 200, .body = "data: [DONE]\n\n"});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("stream_options":{"x":1})", R"({"x":1,"include_usage":true})"},
      {R"("stream_options":"yes")", R"({"include_usage":true})"},
      {R"("stream_options":null)", R"({"include_usage":true})"},
      {R"("other":1)", R"({"include_usage":true})"},
  };
  for (const auto& [member, want] : cases) {
    // Cleared so that reqs[0] is this case's request.
    up_.ClearRequests();
    // "kelvo-fast" routes by output price. With qwen as the only candidate, it is still chosen.
    auto reply = Post("/v1/chat/completions",
                      R"({"model":"kelvo-fast","stream":true,)" + member + "}");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "data: [DONE]\n\n");
    EXPECT_EQ(reply.headers.Get("Content-Type"), "text/event-stream");
    EXPECT_EQ(reply.headers.Get("Cache-Control"), "no-cache");
    EXPECT_EQ(reply.headers.Get("X-Kelvo-Routed-Model"), "qwen");
    auto reqs = up_.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    base::Json sent = base::Json::parse(reqs[0].body);
    EXPECT_EQ(sent["stream_options"], base::Json::parse(want)) << member;
    EXPECT_EQ(sent["model"], "qwen");
    EXPECT_EQ(sent["stream"], true);
  }
}

// Lines are relayed as they come, the last usage is booked, a usage of 0
// and 0 is not.
TEST_F(ChatGatewayHTTPTest, StreamRelaysLinesAndBooksLastUsage) {
  // The second usage line has 0 and 0, so ParseUsageLine returns nullopt and the booked usage
  // stays at 5 and 7.
  const std::string zero =
      R"(data: {"usage":{"prompt_tokens":0,"completion_tokens":0}})";
  up_.On("POST /v1/chat/completions",
         {.chunks = {
              "data: {\"choices\":[]}\r\n\r\n", std::string(kUsage12) + "\n",
              std::string(kUsage57) + "\n" + zero + "\n", "data: [DONE]\n"}});
  // No model member means the empty model, which is a route alias.
  auto reply = Post("/v1/chat/completions", R"({"stream":true})");
  EXPECT_EQ(reply.status, 200);
  // The first line arrived ending in "\r\n" but is relayed with "\n". Each line is written back
  // followed by a single "\n", so the blank line comes out as an empty line.
  EXPECT_EQ(reply.body, "data: {\"choices\":[]}\n\n" + std::string(kUsage12) +
                            "\n" + std::string(kUsage57) + "\n" + zero +
                            "\ndata: [DONE]\n");
  auto rows = Ledger();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].tokens_in, 5);
  EXPECT_EQ(rows[0].tokens_out, 7);
}

// The first line reaches the caller while the model server still holds the
// rest.
TEST_F(ChatGatewayHTTPTest, StreamFirstLineArrivesBeforeTheRest) {
  // Holds the fake server mid-answer until the first line has been seen.
  Latch release;
  up_.OnHandler("POST /v1/chat/completions",
                [&](net::ResponseWriter& w, net::ServerRequest&) {
                  w.header().Set("Content-Type", "text/event-stream");
                  (void)w.Write("data: first\n");
                  (void)w.Flush();
                  release.Wait();
                  (void)w.Write(std::string(kUsage57) + "\ndata: [DONE]\n");
                });
  auto conn = net::testkit::TestConn::Dial(http_->Address());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(
      conn->Send(RawPost("/v1/chat/completions", R"({"stream":true})")));
  std::string got;
  // Getting this line while the server is still blocked shows that each line is flushed as soon as
  // it is relayed.
  const bool first = ReadUntil(*conn, got, "data: first\n");
  EXPECT_TRUE(first) << got;
  EXPECT_EQ(got.find("[DONE]"), std::string::npos);
  release.Open();
  EXPECT_TRUE(ReadUntil(*conn, got, "data: [DONE]\n")) << got;
  // This is the terminating chunk of the chunked reply. The gateway handler has finished, so the
  // booking already exists.
  EXPECT_TRUE(ReadUntil(*conn, got, "\r\n0\r\n\r\n")) << got;
  auto rows = Ledger();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].tokens_out, 7);
}

TEST_F(ChatGatewayHTTPTest, OverLongLineEndsTheRelayAndBooksWhatWasSeen) {
  // The second line, "data: " plus kMaxChatLineBytes bytes, is past the line limit. StreamLines
  // fails with ErrLineTooLong, the third line is never relayed, and the status stays 200 because
  // the first line had already started the stream.
  up_.On("POST /v1/chat/completions",
         {.chunks = {std::string(kUsage12) + "\n",
                     "data: " + std::string(kMaxChatLineBytes, 'x') + "\n",
                     std::string(kUsage57) + "\n"}});
  auto reply = Post("/v1/chat/completions", R"({"stream":true})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, std::string(kUsage12) + "\n");
  auto rows = Ledger();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].tokens_in, 1);
  EXPECT_EQ(rows[0].tokens_out, 2);
}

// A caller that hangs up cancels the upstream call; the usage it had seen
// is still booked.
TEST_F(ChatGatewayHTTPTest, HangUpCancelsUpstreamAndKeepsTheBooking) {
  // Set to true when the fake server saw its request cancelled before the bound ran out.
  std::promise<bool> upstream_gone;
  up_.OnHandler("POST /v1/chat/completions", [&](net::ResponseWriter& w,
                                                 net::ServerRequest& r) {
    (void)w.Write(std::string(kUsage57) + "\n");
    (void)w.Flush();
    // Ends when the gateway drops the connection (or after a bound).
    bool gone = r.context().WaitUntil(std::chrono::steady_clock::now() +
                                      testsupport::kArrivalDeadline);
    upstream_gone.set_value(gone);
  });
  auto conn = net::testkit::TestConn::Dial(http_->Address());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(
      conn->Send(RawPost("/v1/chat/completions", R"({"stream":true})")));
  std::string got;
  ASSERT_TRUE(ReadUntil(*conn, got, std::string(kUsage57) + "\n")) << got;
  // Hanging up makes the gateway's writes fail and cancels the request context. That ends the
  // upstream call.
  conn->Close();
  EXPECT_TRUE(upstream_gone.get_future().get());
  http_->Shutdown();  // waits for the gateway's handler to return
  // LedgerChat books on a context of its own, so the 5 and 7 already seen are recorded even though
  // the caller has gone.
  auto rows = Ledger();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].tokens_in, 5);
  EXPECT_EQ(rows[0].tokens_out, 7);
}

// An upstream error on a streaming call reaches an OpenAI client as that
// error, not as an empty success.
TEST_F(ChatGatewayHTTPTest, StreamErrorStatusPassesThrough) {
  // A streaming request whose upstream answers 429 gets the status and JSON body as-is, not an
  // event stream. The body has no usage, so nothing is booked.
  const std::string busy = R"({"error":{"message":"rate limited"}})";
  up_.On("POST /v1/chat/completions", {.status = 429, .body = busy});
  auto reply = Post("/v1/chat/completions", R"({"stream":true})");
  EXPECT_EQ(reply.status, 429);
  EXPECT_EQ(reply.body, busy);
  EXPECT_EQ(reply.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(reply.headers.Get("X-Kelvo-Routed-Model"), "qwen");
  EXPECT_TRUE(Ledger().empty());
}

TEST_F(ChatGatewayHTTPTest, ModelsAndCapabilities) {
  // e3 repeats e1's model name and is listed once. e4 is loopback, e5 (passed false) is not
  // available, and e6 has provider "openai"; none of these three is a pool candidate.
  AddEndpoint(MakeEndpoint("e2", "llama", "http://10.9.9.9:11434"));
  AddEndpoint(MakeEndpoint("e3", "qwen", "http://10.9.9.8:11434"));
  AddEndpoint(MakeEndpoint("e4", "local-only", "http://127.0.0.1:11434"));
  AddEndpoint(
      MakeEndpoint("e5", "off", "http://10.9.9.7:11434", 0, "ollama", false));
  AddEndpoint(MakeEndpoint("e6", "gpt", "http://10.9.9.6", 0, "openai"));
  auto models = Call("GET", "/v1/models", user_);
  ASSERT_EQ(models.status, 200) << models.body;
  std::vector<std::string> ids;
  const base::Json listed = models.json();
  for (const auto& m : listed["data"]) {
    EXPECT_EQ(m["object"], "model");
    EXPECT_EQ(m["owned_by"], "kelvovorsk");
    ids.push_back(m["id"]);
  }
  EXPECT_EQ(listed["object"], "list");
  // The three aliases always come first. Pool models follow in listing order, without repeats.
  EXPECT_EQ(ids, (std::vector<std::string>{"auto", "kelvo-smart", "kelvo-fast",
                                           "qwen", "llama"}));

  for (const char* id : {"e1", "e2", "e3"})
    ASSERT_TRUE(store_->DeleteEndpoint(ctx_, id));
  // Once every reachable endpoint is deleted, only the aliases remain. This exact body also fixes
  // the member order of each entry.
  EXPECT_EQ(
      Call("GET", "/v1/models", user_).body,
      R"({"object":"list","data":[{"id":"auto","object":"model","owned_by":"kelvovorsk"},)"
      R"({"id":"kelvo-smart","object":"model","owned_by":"kelvovorsk"},)"
      R"({"id":"kelvo-fast","object":"model","owned_by":"kelvovorsk"}]})"
      "\n");

  // A runner token may set scores; the user token gets 403.
  const std::string runner = MakeToken("runner");
  EXPECT_EQ(Call("GET", "/models/capability", user_).body, "[]\n");
  EXPECT_EQ(
      Call("POST", "/models/capability", user_, R"({"model":"a","score":1})")
          .status,
      403);
  auto empty =
      Call("POST", "/models/capability", runner, R"({"model":"","score":1})");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body, "model is required\n");
  auto bad = Call("POST", "/models/capability", runner,
                  R"({"model":"a","score":"high"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(Call("POST", "/models/capability", runner,
                 R"({"model":"a","score":0.25})")
                .body,
            R"({"model":"a","score":0.25})"
            "\n");
  ASSERT_EQ(
      Call("POST", "/models/capability", runner, R"({"model":"b","score":0.5})")
          .status,
      200);
  // Writing "a" again replaces its score instead of adding a row, so the list still has two
  // entries.
  ASSERT_EQ(Call("POST", "/models/capability", runner,
                 R"({"model":"a","score":0.75})")
                .status,
            200);
  auto list = Call("GET", "/models/capability", user_).json();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["model"], "a");
  EXPECT_EQ(list[0]["score"], 0.75);
  EXPECT_EQ(list[0]["updated"], 1700000000);
  EXPECT_EQ(list[1]["model"], "b");
}

}  // namespace
}  // namespace kelvo::api
