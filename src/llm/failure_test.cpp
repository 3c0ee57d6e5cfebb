// How the three clients fail: status replies, refused connections,
// undecodable replies, cancellation and time-outs, across both operations.
#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "base/format.h"
#include "fakes/fake_anthropic.h"
#include "fakes/fake_ollama.h"
#include "fakes/fake_openai.h"
#include "llm/anthropic.h"
#include "llm/history_for_test.h"
#include "llm/ollama.h"
#include "llm/openai.h"
#include "net/client_errors.h"
#include "net/testkit.h"
#include "testsupport/wait.h"

namespace kelvo::llm::failure_test {
namespace {

using namespace testing;  // NOLINT

// Distinctive enough that any error text containing it can be found by substring in the fixture's
// destructor.
constexpr char kKey[] = "sk-DISTINCT-9f2c1e77";
constexpr char kModel[] = "m1";

// One operation of one client, and where its requests go.
struct Op {
  std::string name;
  std::string prefix;  // of its error texts
  // True only for the two tool operations with the runtools prefix; those wrap
  // ErrServerUnavailable for statuses of 500 and above.
  bool unavailable_from_500;
  std::string path;  // served path on the fake
  std::function<base::Status(const base::Context&)> call;
};

class FailureTest : public ::testing::Test {
 protected:
  // The Ollama fake is seeded with the model the clients ask for, and the Anthropic and OpenAI
  // fakes with kKey.
  FailureTest()
      : ollama_({{.name = kModel}}), anthropic_(kKey), openai_(kKey) {}

  // The six operations against the fakes (or against `base` for every
  // client when given), with `opts`.
  std::vector<Op> Ops(const ClientOptions& opts = {},
                      const std::string& base = "") {
    // Clients are built fresh on each call, so the options and a shared base, such as a dead or
    // bad URL, apply to all six operations. EXPECT_TRUE is used because ASSERT cannot return from
    // a function that yields a value.
    auto a = NewAnthropic(base.empty() ? anthropic_.URL() : base, kModel, kKey,
                          0, opts);
    auto o = NewOpenAICompatible(base.empty() ? openai_.URL() : base, kModel,
                                 kKey, opts);
    auto l = NewOllama(base.empty() ? ollama_.URL() : base, kModel, 0, 0, opts);
    EXPECT_TRUE(a && o && l);
    std::shared_ptr<Provider> ap = *a, op = *o, lp = *l;
    // Both wrappers keep the provider alive through the captured shared_ptr and reduce any result
    // to a Status, dropping the returned value.
    auto complete = [](std::shared_ptr<Provider> p) {
      return [p](const base::Context& ctx) -> base::Status {
        auto r = p->Complete(ctx, "hi");
        if (!r) return base::Unexpected(r.error());
        return base::Ok();
      };
    };
    auto tools = [](std::shared_ptr<Provider> p) {
      return [p](const base::Context& ctx) -> base::Status {
        auto r = AsToolCaller(p)->RunTools(ctx, {User("hi")},
                                           {{"run", "Run", "{}"}});
        if (!r) return base::Unexpected(r.error());
        return base::Ok();
      };
    };
    // The prefixes differ from the client names for the OpenAI and Ollama tool calls, and the two
    // Ollama operations use different paths on the same fake.
    return {
        {"anthropic complete", "anthropic", false, "/v1/messages",
         complete(ap)},
        {"anthropic tools", "anthropic", false, "/v1/messages", tools(ap)},
        {"openai complete", "openai", false, "/v1/chat/completions",
         complete(op)},
        {"openai tools", "runtools", true, "/v1/chat/completions", tools(op)},
        {"ollama complete", "ollama", false, "/api/generate", complete(lp)},
        {"ollama tools", "runtools", true, "/api/chat", tools(lp)},
    };
  }

  // Every path that is not the Anthropic or OpenAI one, /api/generate and /api/chat alike, goes to
  // the Ollama fake.
  fakes::PathControls& Controls(const std::string& path) {
    if (path == "/v1/messages") return anthropic_.controls();
    if (path == "/v1/chat/completions") return openai_.controls();
    return ollama_.controls();
  }

  // Every error text seen, checked for the key at the end.
  void Keep(const base::Error& err) { texts_.push_back(err.text()); }
  // Checked at teardown, so every test that calls Keep is covered without repeating the check.
  ~FailureTest() override {
    for (const auto& t : texts_)
      EXPECT_EQ(t.find(kKey), std::string::npos) << t;
  }

  fakes::FakeOllama ollama_;
  fakes::FakeAnthropic anthropic_;
  fakes::FakeOpenAI openai_;
  std::vector<std::string> texts_;
};

TEST_F(FailureTest, StatusReplies) {
  for (int status : {529, 503, 502, 500, 429, 404}) {
    for (const Op& op : Ops()) {
      SCOPED_TRACE(op.name + " " + std::to_string(status));
      // The body's outer spaces and newline are trimmed in the text, so "  upstream trouble \n"
      // reads "upstream trouble".
      Controls(op.path).Fail(op.path, status, "  upstream trouble \n", 1);
      auto st = op.call(base::Context());
      ASSERT_FALSE(st);
      Keep(st.error());
      // For example, 503 on ollama tools gives "runtools: status 503: upstream trouble: llm:
      // server unavailable", while 429, or any status on anthropic, adds no suffix.
      bool sentinel = op.unavailable_from_500 && status >= 500;
      std::string want =
          base::Sprintf("%s: status %d: upstream trouble", op.prefix, status);
      if (sentinel) want += ": llm: server unavailable";
      EXPECT_EQ(st.error().text(), want);
      EXPECT_EQ(base::Is(st.error(), ErrServerUnavailable), sentinel);
    }
  }
}

TEST_F(FailureTest, EmptyErrorBodyEndsTheText) {
  for (const Op& op : Ops()) {
    SCOPED_TRACE(op.name);
    // An empty error body still leaves the separator, so the text ends in ": ".
    Controls(op.path).Fail(op.path, 429, "", 1);
    auto st = op.call(base::Context());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), op.prefix + ": status 429: ");
  }
}

TEST_F(FailureTest, ConnectionRefused) {
  std::string gone;
  {
    // The server is destroyed when the block ends, so its URL points at a port that refuses
    // connections.
    net::testkit::FakeServer closed;
    gone = closed.URL();
  }
  for (const Op& op : Ops({}, gone)) {
    SCOPED_TRACE(op.name);
    auto st = op.call(base::Context());
    ASSERT_FALSE(st);
    Keep(st.error());
    EXPECT_TRUE(
        st.error().text().starts_with(op.prefix + ": http: Post \"" + gone))
        << st.error().text();
    EXPECT_NE(st.error().text().find("connection refused"), std::string::npos);
    EXPECT_TRUE(net::IsNetworkError(st.error()));
    EXPECT_FALSE(base::Is(st.error(), ErrServerUnavailable));
  }
}

TEST_F(FailureTest, BadBaseURL) {
  // A scheme the HTTP client cannot send fails while the request is built, before any connection
  // is tried.
  for (const Op& op : Ops({}, "ftp://127.0.0.1/x")) {
    SCOPED_TRACE(op.name);
    auto st = op.call(base::Context());
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().text().starts_with(op.prefix + ": new request: "))
        << st.error().text();
  }
}

TEST_F(FailureTest, UndecodableReplies) {
  struct Case {
    std::string body;
    std::string want_cause;
  };
  // Covers a non-JSON page, two JSON values in a row where one is expected, and a body cut off
  // inside an object.
  const Case cases[] = {
      {"<html>busy</html>",
       "invalid character '<' looking for beginning of value"},
      {"{\"done\":false}\n{\"done\":true}\n",
       "invalid character '{' after top-level value"},
      {"{\"content\":", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    for (const Op& op : Ops()) {
      SCOPED_TRACE(op.name + " " + c.body);
      Controls(op.path).Fail(op.path, 200, c.body, 1);
      auto st = op.call(base::Context());
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(),
                op.prefix + ": decode response: " + c.want_cause);
      EXPECT_FALSE(base::Is(st.error(), ErrServerUnavailable));
    }
  }
}

TEST_F(FailureTest, WrongTypesAreDecodeErrors) {
  // Each body is valid JSON but has a member of the wrong type for that path's reply.
  const std::map<std::string, std::string> bodies = {
      {"/v1/messages", R"({"content":"text, not blocks"})"},
      {"/v1/chat/completions", R"({"choices":[{"message":{"content":7}}]})"},
      {"/api/generate", R"({"response":["x"]})"},
      {"/api/chat", R"({"message":{"tool_calls":{}}})"},
  };
  for (const Op& op : Ops()) {
    SCOPED_TRACE(op.name);
    Controls(op.path).Fail(op.path, 200, bodies.at(op.path), 1);
    auto st = op.call(base::Context());
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().text().starts_with(
        op.prefix + ": decode response: json: cannot unmarshal"))
        << st.error().text();
  }
}

TEST_F(FailureTest, RepliesBeyondTheCap) {
  const std::string big_error(4096, 'e');
  const std::string big_json = "{\"pad\":\"" + std::string(4096, 'p') + "\"}";
  // With a 1024-byte cap, a 4096-byte error body still shows at least 512 of its bytes in the
  // text, while an oversized 200 body fails as a decode error.
  for (const Op& op : Ops({.max_body_bytes = 1024})) {
    SCOPED_TRACE(op.name);
    Controls(op.path).Fail(op.path, 502, big_error, 1);
    auto st = op.call(base::Context());
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().text().starts_with(
        op.prefix + ": status 502: " + std::string(512, 'e')))
        << st.error().text().substr(0, 80);
    Controls(op.path).Fail(op.path, 200, big_json, 1);
    st = op.call(base::Context());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(),
              op.prefix + ": decode response: http: response body too large");
  }
}

TEST_F(FailureTest, CancellationEndsAHeldCall) {
  for (const Op& op : Ops()) {
    SCOPED_TRACE(op.name);
    auto& controls = Controls(op.path);
    controls.Hold(op.path);
    auto [ctx, cancel] = base::WithCancel(base::Context());
    // The context is copied into the task. The fake must hold the request before cancel is called,
    // so the cancel interrupts a call in flight, and Release comes after the result so the fake
    // lets the request go.
    auto result =
        std::async(std::launch::async, [&, ctx = ctx] { return op.call(ctx); });
    ASSERT_TRUE(controls.WaitHeld(op.path, 1));
    cancel();
    ASSERT_EQ(result.wait_for(testsupport::kArrivalDeadline),
              std::future_status::ready);
    auto st = result.get();
    controls.Release(op.path);
    ASSERT_FALSE(st);
    Keep(st.error());
    EXPECT_TRUE(st.error().text().starts_with(op.prefix + ": http: Post "))
        << st.error().text();
    EXPECT_TRUE(st.error().text().ends_with(": context canceled"))
        << st.error().text();
    EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled));
    EXPECT_FALSE(base::Is(st.error(), ErrServerUnavailable));
  }
}

TEST_F(FailureTest, ShortenedTimeoutEndsAHeldCall) {
  // The 200 ms timeout from the options replaces the default, so a held call ends as a network
  // timeout that also matches ErrDeadlineExceeded.
  for (const Op& op : Ops({.timeout = std::chrono::milliseconds(200)})) {
    SCOPED_TRACE(op.name);
    auto& controls = Controls(op.path);
    controls.Hold(op.path);
    auto st = op.call(base::Context());
    controls.Release(op.path);
    ASSERT_FALSE(st);
    Keep(st.error());
    EXPECT_TRUE(st.error().text().starts_with(op.prefix + ": http: Post "))
        << st.error().text();
    EXPECT_TRUE(net::IsNetworkTimeout(st.error())) << st.error().text();
    EXPECT_TRUE(base::Is(st.error(), base::ErrDeadlineExceeded));
  }
}

TEST_F(FailureTest, KeysStayWithTheirOrigin) {
  // A redirect to another host is an error reply: the key header is not
  // handed to whatever host a 3xx names.
  net::testkit::FakeServer elsewhere;
  net::testkit::FakeServer front;
  // Both paths answer 302 pointing at another host; clients built on front.URL() plus /v1 reach
  // exactly these paths.
  for (const char* path : {"/v1/messages", "/v1/chat/completions"}) {
    front.On(path, {.status = 302,
                    .headers = {{"Location", elsewhere.URL() + path}},
                    .body = "moved"});
  }
  auto a = NewAnthropic(front.URL() + "/v1", kModel, kKey, 0);
  auto o = NewOpenAICompatible(front.URL() + "/v1", kModel, kKey);
  ASSERT_TRUE(a && o);
  auto turn = (*a)->RunTools(base::Context(), {User("hi")}, {});
  ASSERT_FALSE(turn);
  Keep(turn.error());
  EXPECT_EQ(turn.error().text(), "anthropic: status 302: moved");
  auto done = (*o)->Complete(base::Context(), "hi");
  ASSERT_FALSE(done);
  Keep(done.error());
  EXPECT_EQ(done.error().text(), "openai: status 302: moved");
  EXPECT_EQ(elsewhere.RequestCount(), 0u);
  // The key must not appear in any request target either, for example as a query parameter.
  for (const auto& req : front.Requests())
    EXPECT_EQ(req.target.find(kKey), std::string::npos);

  // A wrong key is refused by the service; its text carries no key either.
  auto wrong = NewAnthropic(anthropic_.URL(), kModel, "sk-wrong", 0);
  ASSERT_TRUE(wrong);
  // The Anthropic fake was built with kKey, so a call with any other key is refused with 401.
  auto refused = (*wrong)->Complete(base::Context(), "hi");
  ASSERT_FALSE(refused);
  Keep(refused.error());
  EXPECT_TRUE(refused.error().text().starts_with("anthropic: status 401: "))
      << refused.error().text();
  EXPECT_EQ(refused.error().text().find("sk-wrong"), std::string::npos);
}

}  // namespace
}  // namespace kelvo::llm::failure_test
