// The pool chat relay over real HTTP, and the upstream address checks that
// both chat routes share.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "api/chat_gateway.h"
#include "api/chat_test_fixture.h"
#include "net/testkit.h"

namespace kelvo::api {
namespace {

using net::testkit::Reply;
using testing::Latch;
using testing::MakeEndpoint;

// Each message carries an images field the relay knows nothing of, to show that message objects
// travel upstream unchanged.
constexpr std::string_view kMessages =
    R"([{"role":"user","content":"hi","images":["aGk="]}])";

class ChatRelayTest : public testing::ChatTest {
 protected:
  void SetUp() override {
    ChatTest::SetUp();
    AddEndpoint(MakeEndpoint("e1", "qwen", up_.URL()));
  }

  // The temperature field is there to be dropped: upstream must see only model, messages and
  // stream.
  std::string ChatBody(std::string_view model) {
    return base::Sprintf(R"({"model":%q,"messages":%s,"temperature":1})", model,
                         kMessages);
  }
};

// Exactly model, messages and stream go upstream, nothing of the caller's
// headers; the stream comes back byte for byte; nothing is booked.
TEST_F(ChatRelayTest, RelaysTheStream) {
  // The stream is fed in pieces that split an event at byte 10, followed by a usage line with no
  // closing blank line. The caller must get the exact concatenation, and the usage line books
  // nothing.
  const std::string stream =
      "data: {\"message\":{\"content\":\"he\"}}\n\ndata: [DONE]\n\n";
  up_.On("POST /v1/chat/completions",
         {.chunks = {
              stream.substr(0, 10), stream.substr(10),
              R"(data: {"usage":{"prompt_tokens":3,"completion_tokens":4}})"}});
  auto reply = Post("/chat", ChatBody("qwen"));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(
      reply.body,
      stream + R"(data: {"usage":{"prompt_tokens":3,"completion_tokens":4}})");
  EXPECT_EQ(reply.headers.Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(reply.headers.Get("Cache-Control"), "no-cache");
  EXPECT_EQ(reply.headers.Get("X-Accel-Buffering"), "no");

  auto reqs = up_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/v1/chat/completions");
  // Compared as parsed JSON so key order doesn't matter; the expected object has no temperature.
  base::Json sent = base::Json::parse(reqs[0].body);
  EXPECT_EQ(sent,
            base::Json::parse(base::Sprintf(
                R"({"model":"qwen","messages":%s,"stream":true})", kMessages)));
  EXPECT_EQ(reqs[0].headers.Get("Content-Type"), "application/json");
  // Post sends both an Authorization token and a session cookie, and neither may reach the model
  // server.
  EXPECT_EQ(reqs[0].headers.Get("Authorization"), "");
  EXPECT_EQ(reqs[0].headers.Get("Cookie"), "");
  EXPECT_TRUE(Ledger().empty());
}

// The upstream handler sends and flushes one event, then blocks on the latch. Reading the first
// event before the latch opens, with no sign of the second, shows the relay forwards data without
// waiting for the upstream reply to finish.
TEST_F(ChatRelayTest, ChunksArriveAsTheyCome) {
  Latch release;
  up_.OnHandler("POST /v1/chat/completions",
                [&](net::ResponseWriter& w, net::ServerRequest&) {
                  (void)w.Write("data: one\n\n");
                  (void)w.Flush();
                  release.Wait();
                  (void)w.Write("data: two\n\n");
                });
  // A raw connection, so the test sees bytes as they arrive rather than a whole reply.
  auto conn = net::testkit::TestConn::Dial(http_->Address());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Send(RawPost("/chat", ChatBody("qwen"))));
  std::string got;
  EXPECT_TRUE(ReadUntil(*conn, got, "data: one\n\n")) << got;
  EXPECT_EQ(got.find("two"), std::string::npos);
  release.Open();
  EXPECT_TRUE(ReadUntil(*conn, got, "data: two\n\n")) << got;
}

// A writer that keeps the size of every write and whether a flush
// followed it.
class ChunkWriter final : public net::ResponseWriter {
 public:
  net::HeaderMap& header() override { return headers_; }
  void WriteHeader(int status) override {
    // Only the first status sticks.
    if (status_ == 0) status_ = status;
  }
  base::Status Write(std::string_view data) override {
    // A write before any WriteHeader implies a 200.
    if (status_ == 0) status_ = 200;
    writes.push_back(data.size());
    body += data;
    unflushed = true;
    return base::Ok();
  }
  base::Status Flush() override {
    // A flush counts only after at least one unflushed write, so flushed_writes equals the number
    // of writes only when each write was followed by its own flush.
    if (unflushed) ++flushed_writes;
    unflushed = false;
    return base::Ok();
  }
  int status() const override { return status_ == 0 ? 200 : status_; }
  bool wrote_header() const override { return status_ != 0; }
  int64_t bytes_written() const override {
    return static_cast<int64_t>(body.size());
  }

  std::vector<size_t> writes;
  std::string body;
  bool unflushed = false;
  size_t flushed_writes = 0;

 private:
  net::HeaderMap headers_;
  int status_ = 0;
};

// The whole body, a little over 40000 bytes, arrives from upstream as one chunk. With 4096-byte
// slices, as the test's name has it, the relay must make at least 9 writes, none larger than a
// slice, and flush each one.
TEST_F(ChatRelayTest, WritesAtMost4096BytesEachFlushed) {
  std::string big;
  for (int i = 0; big.size() < 40000; ++i)
    big += base::Sprintf("data: %d\n\n", i);
  up_.On("POST /v1/chat/completions", {.chunks = {big}});
  net::HeaderMap headers;
  // The handler is called directly, so the request needs the bearer token that Post would
  // otherwise add.
  headers.Set("Authorization", "Bearer " + user_);
  auto req =
      net::testkit::NewRequest("POST", "/chat", ChatBody("qwen"), headers);
  ChunkWriter w;
  // Handler() runs the full route stack on this thread, writing into the ChunkWriter.
  server_->Handler()(w, *req);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body, big);
  ASSERT_FALSE(w.writes.empty());
  EXPECT_LE(*std::max_element(w.writes.begin(), w.writes.end()),
            kRelayChunkBytes);
  // This is only a lower bound, since an upstream piece may end a slice early.
  EXPECT_GE(w.writes.size(), big.size() / kRelayChunkBytes);
  EXPECT_EQ(w.flushed_writes, w.writes.size());
}

// Each refusal is a 400 given before any upstream call, and WriteError ends each text with a
// newline.
TEST_F(ChatRelayTest, Refusals) {
  // e2 serves "off" but is unavailable, so naming it must fail just as an unknown model does.
  AddEndpoint(MakeEndpoint("e2", "off", up_.URL(), 0, "ollama", false));
  struct Case {
    std::string body;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"{", "unexpected EOF\n"},
      {R"({"model":1,"messages":[{}]})",
       "json: cannot unmarshal number into Go struct field ChatRequest.model "
       "of type string\n"},
      {R"({"model":"qwen","messages":"hi"})",
       "json: cannot unmarshal string into Go struct field "
       "ChatRequest.messages of type "
       "[]map[string]interface {}\n"},
      {R"({"model":"qwen","messages":[1]})",
       "json: cannot unmarshal number into Go struct field "
       "ChatRequest.messages of type "
       "map[string]interface {}\n"},
      {R"({"model":"qwen","messages":[]})",
       "model and messages are required\n"},
      {R"({"model":"qwen"})", "model and messages are required\n"},
      {R"({"messages":[{}]})", "model and messages are required\n"},
      {R"({"model":"QWEN","messages":[{}]})",
       "no reachable endpoint serves model QWEN\n"},
      {R"({"model":"auto","messages":[{}]})",
       "no reachable endpoint serves model auto\n"},
      {R"({"model":"off","messages":[{}]})",
       "no reachable endpoint serves model off\n"},
  };
  for (const Case& c : cases) {
    auto reply = Post("/chat", c.body);
    EXPECT_EQ(reply.status, 400) << c.body;
    EXPECT_EQ(reply.body, c.text) << c.body;
  }
  // No refused request reached the model server.
  EXPECT_EQ(up_.RequestCount(), 0u);
}

// An upstream error status passes through with its body and content type.
TEST_F(ChatRelayTest, ErrorStatusPassesThroughAnd502) {
  const std::string busy = R"({"error":"model is loading"})";
  up_.On("POST /v1/chat/completions", {.status = 429, .body = busy});
  auto reply = Post("/chat", ChatBody("qwen"));
  EXPECT_EQ(reply.status, 429);
  EXPECT_EQ(reply.body, busy);
  EXPECT_EQ(reply.headers.Get("Content-Type"), "application/json");

  std::string closed;
  {
    net::testkit::FakeServer gone({}, "127.0.0.2:0");
    closed = gone.URL();
  }
  AddEndpoint(MakeEndpoint("e3", "gone", closed));
  auto refused = Post("/chat", ChatBody("gone"));
  EXPECT_EQ(refused.status, 502);
  // Only the prefix is pinned; the rest is the transport's error text.
  EXPECT_TRUE(refused.body.starts_with("upstream: ")) << refused.body;
}

// A model served only on the runner's own machine is relayed there (the
// coordinator then calls its own loopback) but not listed.
TEST_F(ChatRelayTest, LoopbackFallbackAndModelList) {
  // "tiny" is served only here on loopback, and with no reachable alternative ResolveOllama falls
  // back to it.
  net::testkit::FakeServer local;  // on 127.0.0.1
  local.On("POST /v1/chat/completions", {.body = "data: local\n\n"});
  AddEndpoint(MakeEndpoint("e2", "tiny", local.URL()));
  AddEndpoint(MakeEndpoint("e3", "llama", "http://10.1.1.1:11434"));
  AddEndpoint(MakeEndpoint("e4", "qwen", "http://10.1.1.2:11434"));
  AddEndpoint(
      MakeEndpoint("e5", "off", "http://10.1.1.3:11434", 0, "ollama", false));
  auto reply = Post("/chat", ChatBody("tiny"));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "data: local\n\n");
  EXPECT_EQ(local.RequestCount(), 1u);

  // The list holds qwen from e1 and llama from e3. tiny is on loopback, e4's qwen is a repeat and
  // off is unavailable, and the order follows the endpoint listing.
  EXPECT_EQ(Call("GET", "/chat/models", user_).body,
            R"({"models":["qwen","llama"]})"
            "\n");
  // With e1, e3 and e4 gone, only the loopback and the unavailable endpoint remain, so the list is
  // empty.
  for (const char* id : {"e1", "e3", "e4"})
    ASSERT_TRUE(store_->DeleteEndpoint(ctx_, id));
  EXPECT_EQ(Call("GET", "/chat/models", user_).body, "{\"models\":[]}\n");
}

// Addresses that would make the coordinator read a file, speak another
// protocol, send credentials or move the fixed route out of the path are
// refused before anything is sent, on both routes; a redirect is relayed,
// never followed.
TEST_F(ChatRelayTest, UpstreamAddressesOnBothRoutes) {
  const std::string host = up_.Address();
  const std::vector<std::string> bad = {
      "file:///etc/passwd",       "ftp://" + host + "/",
      "http://user:pw@" + host,   "http://" + host + "/?x=1",
      "http://" + host + "/#top",
  };
  // n gives each bad address its own endpoint id and model name, so each model resolves to that
  // one address.
  int n = 0;
  for (const std::string& address : bad) {
    const std::string model = base::Sprintf("bad-%d", n);
    AddEndpoint(MakeEndpoint(base::Sprintf("x%d", n++), model, address));
    auto gw =
        Post("/v1/chat/completions", base::Sprintf(R"({"model":%q})", model));
    EXPECT_EQ(gw.status, 500) << address;
    EXPECT_TRUE(gw.body.starts_with("upstream address") ||
                gw.body.starts_with("bad upstream"))
        << gw.body;
    auto relay = Post("/chat", ChatBody(model));
    EXPECT_EQ(relay.status, 500) << address;
    // Both routes must refuse the same address with the same text.
    EXPECT_EQ(relay.body, gw.body);
  }
  // Several bad addresses point at up_'s own host, yet none of them reached it.
  EXPECT_EQ(up_.RequestCount(), 0u);

  // This second server is the redirect target; its zero request count at the end shows the
  // redirect was relayed, not followed.
  net::testkit::FakeServer second({}, "127.0.0.2:0");
  up_.On("POST /v1/chat/completions",
         {.status = 302,
          .headers = {{"Location", second.URL() + "/v1/chat/completions"}},
          .body = "{}"});
  for (const char* body :
       {R"({"model":"qwen"})", R"({"model":"qwen","stream":true})"}) {
    auto gw = Post("/v1/chat/completions", body);
    EXPECT_EQ(gw.status, 302) << body;
  }
  auto relay = Post("/chat", ChatBody("qwen"));
  EXPECT_EQ(relay.status, 302);
  // Three requests in all: the two gateway calls and the one relay call, all to up_.
  EXPECT_EQ(up_.RequestCount(), 3u);
  EXPECT_EQ(second.RequestCount(), 0u);
}

}  // namespace
}  // namespace kelvo::api
