/*
 * Checks the Anthropic provider against FakeAnthropic, which records each request and can be
 * scripted with raw replies. RequestPerHistory compares each encoded body as parsed JSON, along
 * with the headers, for several histories, once with a key and once without. The other tests read
 * raw body text for key order, check failures that must stop before any request, and check how
 * replies become turns and that Complete is a one-message turn.
 */
#include "llm/anthropic.h"

#include <gtest/gtest.h>

#include "fakes/fake_anthropic.h"
#include "llm/history_for_test.h"

namespace kelvo::llm {
namespace {

using namespace testing;  // NOLINT

TEST(AnthropicTest, RequestPerHistory) {
  const ToolCall ls{"tu_1", "run", R"({"command":"ls"})"};
  // Spaces around the arguments are allowed; bodies are compared after parsing, so they do not
  // show in the expected input.
  const ToolCall cat{"tu_2", "read_file", R"( {"path":"a.go"} )"};
  const std::vector<ToolDef> one_tool = {
      {"run", "Run a command",
       R"({"type":"object","properties":{"command":{"type":"string"}}})"}};
  struct Case {
    std::string name;
    std::vector<Message> history;
    std::vector<ToolDef> tools;
    // model and max_tokens are added to the parsed expectation inside the loop.
    std::string want_body;  // without model and max_tokens
    bool want_beta;
  };
  // The first case has a system message after a user one; both go to the system array in history
  // order, and only cases with system blocks expect the beta header.
  const Case cases[] = {
      {"two system blocks, the last marked",
       {System("You are terse."), User("hi"), System("Repo: kelvo")},
       {},
       R"({"messages":[{"role":"user","content":"hi"}],
           "system":[{"type":"text","text":"You are terse."},
                     {"type":"text","text":"Repo: kelvo","cache_control":{"type":"ephemeral"}}]})",
       true},
      {"no system",
       {User("hi"), Assistant("hello"), User("again")},
       {},
       R"({"messages":[{"role":"user","content":"hi"},{"role":"assistant","content":"hello"},
                       {"role":"user","content":"again"}]})",
       false},
      {"two calls without text",
       {User("go"), Assistant("", {ls, cat})},
       {},
       R"({"messages":[{"role":"user","content":"go"},
           {"role":"assistant","content":[
             {"type":"tool_use","id":"tu_1","name":"run","input":{"command":"ls"}},
             {"type":"tool_use","id":"tu_2","name":"read_file","input":{"path":"a.go"}}]}]})",
       false},
      {"text block first",
       {Assistant("Looking.", {ls})},
       {},
       R"({"messages":[{"role":"assistant","content":[{"type":"text","text":"Looking."},
             {"type":"tool_use","id":"tu_1","name":"run","input":{"command":"ls"}}]}]})",
       false},
      {"blank arguments",
       {Assistant("", {{"tu_3", "list", "  "}})},
       {},
       R"({"messages":[{"role":"assistant","content":[
             {"type":"tool_use","id":"tu_3","name":"list","input":{}}]}]})",
       false},
      {"each tool result its own user message",
       {Tool("tu_1", "run", "a.go\nb.go"),
        Tool("tu_2", "read_file", "package a")},
       {},
       R"({"messages":[
           {"role":"user","content":[{"type":"tool_result","tool_use_id":"tu_1","content":"a.go\nb.go"}]},
           {"role":"user","content":[{"type":"tool_result","tool_use_id":"tu_2","content":"package a"}]}]})",
       false},
      {"tools and choice",
       {User("hi")},
       one_tool,
       R"({"messages":[{"role":"user","content":"hi"}],
           "tools":[{"name":"run","description":"Run a command",
                     "input_schema":{"type":"object","properties":{"command":{"type":"string"}}}}],
           "tool_choice":{"type":"auto"}})",
       false},
      {"blank schema",
       {User("hi")},
       {{"done", "Finish", ""}},
       R"({"messages":[{"role":"user","content":"hi"}],
           "tools":[{"name":"done","description":"Finish","input_schema":{"type":"object"}}],
           "tool_choice":{"type":"auto"}})",
       false},
  };
  // Each case runs once with a key and once without; the fake is built with the same key, and only
  // the keyed run must send x-api-key.
  for (const auto& key : {std::string("k-anthropic"), std::string()}) {
    fakes::FakeAnthropic server(key);
    auto client = NewAnthropic(server.URL(), "claude-test", key, 0);
    ASSERT_TRUE(client);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (key.empty() ? " (no key)" : ""));
      auto turn = (*client)->RunTools(base::Context(), c.history, c.tools);
      ASSERT_TRUE(turn) << turn.error().text();
      auto reqs = server.Requests();
      ASSERT_FALSE(reqs.empty());
      const auto& req = reqs.back();
      EXPECT_EQ(req.method, "POST");
      // The client appends /messages to its base, so the fake's URL already carries the /v1
      // segment.
      EXPECT_EQ(req.target, "/v1/messages");
      EXPECT_EQ(req.headers.Get("Content-Type"), "application/json");
      EXPECT_EQ(req.headers.Get("anthropic-version"), "2023-06-01");
      EXPECT_EQ(req.headers.Has("x-api-key"), !key.empty());
      if (!key.empty()) {
        EXPECT_EQ(req.headers.Get("x-api-key"), key);
      }
      EXPECT_EQ(req.headers.Has("anthropic-beta"), c.want_beta);
      if (c.want_beta) {
        EXPECT_EQ(req.headers.Get("anthropic-beta"), "prompt-caching-2024-07-31");
      }
      // Parsed comparison ignores spacing and key order; 8192 is expected because 0 was passed as
      // max_tokens.
      base::Json want = Parsed(c.want_body);
      want["model"] = "claude-test";
      want["max_tokens"] = 8192;
      EXPECT_EQ(Parsed(req.body), want);
    }
  }
}

// Substring searches on the raw body are needed here because parsing would hide key order: path,
// old, new and type, required, properties must stay as written.
TEST(AnthropicTest, SchemaAndArgumentsKeepTheirKeyOrder) {
  fakes::FakeAnthropic server;
  auto client = NewAnthropic(server.URL(), "m", "", 100);
  ASSERT_TRUE(client);
  auto turn = (*client)->RunTools(
      base::Context(),
      {Assistant("", {{"t", "edit", R"({"path":"a","old":"x","new":"y"})"}})},
      {{"edit", "Edit",
        R"({"type":"object","required":["path"],"properties":{}})"}});
  ASSERT_TRUE(turn) << turn.error().text();
  const std::string body = server.Requests().back().body;
  EXPECT_NE(body.find(R"("input":{"path":"a","old":"x","new":"y"})"),
            std::string::npos)
      << body;
  EXPECT_NE(
      body.find(
          R"("input_schema":{"type":"object","required":["path"],"properties":{}})"),
      std::string::npos)
      << body;
  EXPECT_EQ(Parsed(body)["max_tokens"], 100);
}

// A malformed argument text and a malformed schema both fail while encoding, and the empty request
// log proves nothing was sent.
TEST(AnthropicTest, InvalidArgumentsSendNothing) {
  fakes::FakeAnthropic server;
  auto client = NewAnthropic(server.URL(), "m", "", 0);
  ASSERT_TRUE(client);
  auto turn = (*client)->RunTools(base::Context(),
                                  {Assistant("", {{"t", "run", "{oops"}})}, {});
  ASSERT_FALSE(turn);
  EXPECT_TRUE(turn.error().text().starts_with("anthropic: marshal request: "))
      << turn.error().text();
  auto schema =
      (*client)->RunTools(base::Context(), {User("hi")}, {{"x", "", "[1,"}});
  ASSERT_FALSE(schema);
  EXPECT_TRUE(
      schema.error().text().starts_with("anthropic: marshal request: "));
  EXPECT_TRUE(server.Requests().empty());
}

TEST(AnthropicTest, ReplyToTurn) {
  struct Case {
    std::string name;
    std::string body;
    std::string want_content;
    std::vector<ToolCall> want_calls;
    std::string want_stop;
    Usage want_usage;
  };
  // The first case keeps the input's inner spacing and 1.50 and ignores the cache counter. The
  // second turns a missing input into {} and shows that the thinking block does not shift the next
  // call's input. The last two read missing usage parts as zero.
  const Case cases[] = {
      {"text joined, input kept as written",
       R"({"content":[{"type":"text","text":"Hel"},{"type":"text","text":"lo"},
                      {"type":"tool_use","id":"tu_1","name":"edit","input":  { "a" : 1, "b": 1.50 } }],
           "stop_reason":"tool_use",
           "usage":{"input_tokens":12,"output_tokens":5,"cache_read_input_tokens":7}})",
       "Hello",
       {{"tu_1", "edit", R"({ "a" : 1, "b": 1.50 })"}},
       "tool_calls",
       {12, 5}},
      {"calls in order, missing input, other blocks ignored",
       R"({"content":[{"type":"tool_use","id":"a","name":"one"},
                      {"type":"thinking","thinking":"hmm"},
                      {"type":"tool_use","id":"b","name":"two","input":{"k":[1,2]}}],
           "stop_reason":"tool_use","usage":{"input_tokens":1,"output_tokens":2}})",
       "",
       {{"a", "one", "{}"}, {"b", "two", R"({"k":[1,2]})"}},
       "tool_calls",
       {1, 2}},
      {"other stop reasons unchanged",
       R"({"content":[{"type":"text","text":"partial"}],"stop_reason":"max_tokens"})",
       "partial",
       {},
       "max_tokens",
       {0, 0}},
      {"end of turn",
       R"({"content":[],"stop_reason":"end_turn","usage":{"output_tokens":3}})",
       "",
       {},
       "end_turn",
       {0, 3}},
  };
  fakes::FakeAnthropic server;
  auto client = NewAnthropic(server.URL(), "m", "", 0);
  ASSERT_TRUE(client);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case scripts only the next reply as a raw body, so it is the client's own decoding that
    // is tested.
    server.Script({{.raw_body = c.body}});
    auto turn = (*client)->RunTools(base::Context(), {User("hi")}, {});
    ASSERT_TRUE(turn) << turn.error().text();
    EXPECT_EQ(turn->message.role, "assistant");
    EXPECT_EQ(turn->message.content, c.want_content);
    EXPECT_EQ(turn->message.tool_calls, c.want_calls);
    EXPECT_EQ(turn->stop_reason, c.want_stop);
    EXPECT_EQ(turn->usage, c.want_usage);
  }
}

TEST(AnthropicTest, CompleteIsAOneMessageTurn) {
  fakes::FakeAnthropic server;
  auto client = NewAnthropic(server.URL(), "claude-test", "", 0);
  ASSERT_TRUE(client);
  // The scripted max_tokens stop reason does not reach Completion, which holds only text and token
  // counts.
  server.Script({{.text = "cut off her",
                  .tokens_in = 9,
                  .tokens_out = 4,
                  .stop_reason = "max_tokens"}});
  auto got = (*client)->Complete(base::Context(), "Write a poem");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, (Completion{"cut off her", 9, 4}));
  const auto req = server.Requests().back();
  // The body has no system array, tools or tool_choice, and so no caching header is expected
  // either.
  EXPECT_EQ(Parsed(req.body),
            Parsed(R"({"model":"claude-test","max_tokens":8192,
      "messages":[{"role":"user","content":"Write a poem"}]})"));
  EXPECT_FALSE(req.headers.Has("anthropic-beta"));
}

}  // namespace
}  // namespace kelvo::llm
