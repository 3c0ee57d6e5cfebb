/*
 * Tests FakeServer through the raw client in testkit_conn: scripted replies keyed by "METHOD
 * path", sequences whose last reply repeats, in-turn replies that bypass routing, streamed chunks,
 * body-reading handlers, and a held reply that only Stop ends. Each test builds its own
 * FakeServer, drives it with Do or a TestConn, and then checks both the answers and the requests
 * the fake recorded.
 */
#include "net/testkit.h"

#include <gtest/gtest.h>

namespace kelvo::net::testkit {
namespace {

using namespace std::chrono_literals;

TEST(FakeServerTest, RecordsRequestsAndAnswersFromTheScript) {
  FakeServer fake;
  EXPECT_TRUE(fake.URL().starts_with("http://127.0.0.1:"));
  Reply created;
  created.status = 201;
  created.headers = {{"Content-Type", "application/json"}};
  created.body = R"({"key":"K-1"})";
  // The key's path is matched without the query, so the request to "/rest/api/2/issue?x=%20" below
  // still finds this reply.
  fake.On("POST /rest/api/2/issue", created);
  Reply first, then;
  first.status = 503;
  then.body = "ok";
  // The replies are used in order and the last one then repeats, so three polls give 503, 200,
  // 200; `then` sets only a body and comes back as 200.
  fake.OnSequence("GET /poll", {first, then});

  HeaderMap h;
  h.Set("Authorization", "Bearer t");
  auto r1 =
      Do(fake.Address(), "POST", "/rest/api/2/issue?x=%20", R"({"a":1})", h);
  ASSERT_TRUE(r1) << r1.error().text();
  EXPECT_EQ(r1->status, 201);
  EXPECT_EQ(r1->body, R"({"key":"K-1"})");
  EXPECT_EQ(r1->headers.Get("Content-Type"), "application/json");

  std::vector<int> polls;
  for (int i = 0; i < 3; ++i)
    polls.push_back(Do(fake.Address(), "GET", "/poll")->status);
  EXPECT_EQ(polls, (std::vector<int>{503, 200, 200}));

  auto miss = Do(fake.Address(), "GET", "/unknown");
  ASSERT_TRUE(miss);
  EXPECT_EQ(miss->status, 404);
  // A request that matches no route gets 404 with this exact body.
  EXPECT_EQ(miss->body, "404 page not found\n");

  auto reqs = fake.Requests();
  // Five requests: one POST, three polls and the unmatched GET, so a 404 is recorded too.
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/rest/api/2/issue?x=%20");
  EXPECT_EQ(reqs[0].path, "/rest/api/2/issue");
  // Set as "Authorization" and read as "authorization": header lookup ignores case.
  EXPECT_EQ(reqs[0].headers.Get("authorization"), "Bearer t");
  EXPECT_EQ(reqs[0].body, R"({"a":1})");
  EXPECT_TRUE(reqs[0].remote_addr.starts_with("127.0.0.1:"));
  fake.ClearRequests();
  EXPECT_EQ(fake.RequestCount(), 0u);
}

// Replies in turn bypass the router, so a doubled slash is answered as
// sent rather than redirected to its clean form.
TEST(FakeServerTest, AnswersInTurnWhateverTheTarget) {
  FakeServer fake;
  fake.On("GET /x", {.status = 418});
  // The replies go out in turn whatever the method and target, and the last one repeats: 201, 429,
  // 429.
  fake.AnswerInTurn({{.status = 201, .body = "one"}, {.status = 429}});
  std::vector<int> got;
  for (const char* target : {"//tasks?a=1", "/x", "/./y"}) {
    auto r = Do(fake.Address(), "POST", target);
    ASSERT_TRUE(r) << r.error().text();
    got.push_back(r->status);
  }
  EXPECT_EQ(got, (std::vector<int>{201, 429, 429}));
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].target, "//tasks?a=1");
}

TEST(FakeServerTest, StreamsChunksAndLetsHandlersSeeTheBody) {
  FakeServer fake;
  Reply sse;
  sse.headers = {{"Content-Type", "text/event-stream"}};
  sse.chunks = {"data: {\"a\":1}\n\n", "data: [DONE]\n\n"};
  fake.On("POST /v1/chat/completions", sse);
  fake.OnHandler("PUT /echo", [](ResponseWriter& w, ServerRequest& r) {
    auto body = r.ReadBody();
    WriteText(w, 200, "got " + (body ? *body : body.error().text()));
  });

  auto stream = Do(fake.Address(), "POST", "/v1/chat/completions", "{}");
  ASSERT_TRUE(stream) << stream.error().text();
  EXPECT_EQ(stream->body, "data: {\"a\":1}\n\ndata: [DONE]\n\n");
  // Chunks go out with chunked transfer encoding, and the client's parser joins them into one
  // body.
  EXPECT_EQ(stream->headers.Get("Transfer-Encoding"), "chunked");

  auto echo = Do(fake.Address(), "PUT", "/echo", "payload");
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->body, "got payload");
  // A handler that reads the body itself does not stop the fake from recording that body.
  EXPECT_EQ(fake.Requests().back().body, "payload");
}

TEST(FakeServerTest, HeldRepliesEndWhenTheClientLeavesOrTheFakeStops) {
  FakeServer fake;
  Reply hang;
  hang.chunks = {"partial"};
  hang.hold_open = true;
  fake.On("GET /hang", hang);
  auto c = TestConn::Dial(fake.Address());
  ASSERT_TRUE(c);
  // Sent by hand without "Connection: close", so only the server side can end the held reply.
  ASSERT_TRUE(c->Send("GET /hang HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(fake.WaitForRequests(1));
  std::string seen;
  // The reply never completes, so ReadResponse would block; raw reads collect bytes until the
  // first chunk's text shows up, possibly across several reads.
  while (seen.find("partial") == std::string::npos) {
    auto got = c->ReadSome();
    ASSERT_TRUE(got && !got->empty());
    seen += *got;
  }
  fake.Stop();  // returns only once the held reply has ended
  // WaitClosed is true on EOF or a read error and false only when the read times out.
  EXPECT_TRUE(c->WaitClosed());
}

}  // namespace
}  // namespace kelvo::net::testkit
