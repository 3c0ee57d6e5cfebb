/*
 * Drives OpenAIProvider against FakeOpenAI, scripting replies and inspecting the requests it
 * records. The tests cover the Complete request with and without a key and the RunTools body for
 * each kind of history. They also cover how replies map onto turns, including the text fallback,
 * the empty-choices errors, and a table of ParseContentToolCall inputs.
 */
#include "llm/openai.h"

#include <gtest/gtest.h>

#include "fakes/fake_openai.h"
#include "llm/history_for_test.h"

namespace kelvo::llm {
namespace {

using namespace testing;  // NOLINT

TEST(OpenAITest, CompleteSendsModelAndOneMessage) {
  // Runs once with a key and once with an empty key, to check that the header appears only when a
  // key is set.
  for (const auto& key : {std::string("k-open"), std::string()}) {
    SCOPED_TRACE(key);
    fakes::FakeOpenAI server(key);
    server.Script({{.text = "4", .tokens_in = 11, .tokens_out = 1}});
    auto client = NewOpenAICompatible(server.URL(), "gpt-test", key);
    ASSERT_TRUE(client);
    auto got = (*client)->Complete(base::Context(), "2+2?");
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, (Completion{"4", 11, 1}));
    const auto req = server.Requests().back();
    EXPECT_EQ(req.method, "POST");
    // The client appends "/chat/completions" to the base URL, so the fake's URL carries the "/v1"
    // part of this path.
    EXPECT_EQ(req.target, "/v1/chat/completions");
    EXPECT_EQ(req.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(req.headers.Has("Authorization"), !key.empty());
    if (!key.empty()) {
      EXPECT_EQ(req.headers.Get("Authorization"), "Bearer " + key);
    }
    // Exact byte comparison, so it also pins the key order (model, then messages) and the absence
    // of tools.
    EXPECT_EQ(
        req.body,
        R"({"model":"gpt-test","messages":[{"role":"user","content":"2+2?"}]})");
  }
}

TEST(OpenAITest, RequestPerHistory) {
  const ToolCall ls{"call_1", "run", R"({"command":"ls"})"};
  struct Case {
    std::string name;
    std::vector<Message> history;
    std::vector<ToolDef> tools;
    // want_body omits the model; the loop adds it before comparing.
    std::string want_body;  // without the model
  };
  const Case cases[] = {
      {"plain roles",
       {System("Be brief."), User("hi"), Assistant("hello")},
       {},
       R"({"messages":[{"role":"system","content":"Be brief."},{"role":"user","content":"hi"},
                       {"role":"assistant","content":"hello"}]})"},
      {"calls with arguments as strings, empty content kept",
       {Assistant("", {ls, {"call_2", "list", ""}})},
       {},
       R"({"messages":[{"role":"assistant","content":"","tool_calls":[
           {"id":"call_1","type":"function","function":{"name":"run","arguments":"{\"command\":\"ls\"}"}},
           {"id":"call_2","type":"function","function":{"name":"list","arguments":""}}]}]})"},
      {"tool results",
       {Tool("call_1", "run", "a.go"), Tool("call_2", "list", "")},
       {},
       R"({"messages":[{"role":"tool","tool_call_id":"call_1","name":"run","content":"a.go"},
                       {"role":"tool","tool_call_id":"call_2","name":"list","content":""}]})"},
      {"tools",
       {User("hi")},
       {{"run", "Run",
         R"({"type":"object","properties":{"command":{"type":"string"}}})"}},
       R"({"messages":[{"role":"user","content":"hi"}],
           "tools":[{"type":"function","function":{"name":"run","description":"Run",
               "parameters":{"type":"object","properties":{"command":{"type":"string"}}}}}],
           "tool_choice":"auto"})"},
  };
  fakes::FakeOpenAI server;
  auto client = NewOpenAICompatible(server.URL(), "gpt-test", "");
  ASSERT_TRUE(client);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto turn = (*client)->RunTools(base::Context(), c.history, c.tools);
    ASSERT_TRUE(turn) << turn.error().text();
    // Both sides are compared as parsed JSON, so the spacing and line breaks in the raw strings
    // don't matter.
    base::Json want = Parsed(c.want_body);
    want["model"] = "gpt-test";
    EXPECT_EQ(Parsed(server.Requests().back().body), want);
  }
  // The schema keeps its key order on the wire.
  auto turn = (*client)->RunTools(
      base::Context(), {User("x")},
      {{"t", "", R"({"type":"object","required":[],"properties":{}})"}});
  ASSERT_TRUE(turn);
  // A substring search on the raw body is used here because a parsed comparison cannot see key
  // order.
  EXPECT_NE(
      server.Requests().back().body.find(
          R"("parameters":{"type":"object","required":[],"properties":{}})"),
      std::string::npos);
  // "{nope}" is not JSON, so the request fails while the body is being built, before anything is
  // sent.
  auto bad =
      (*client)->RunTools(base::Context(), {User("x")}, {{"t", "", "{nope}"}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("runtools: marshal request: "))
      << bad.error().text();
}

TEST(OpenAITest, ReplyToTurn) {
  struct Case {
    std::string name;
    std::string body;
    bool offer_tools;
    std::string want_content;
    std::vector<ToolCall> want_calls;
    std::string want_stop;
  };
  // A reply text holding a fenced call; it is sent as a JSON string in the content field.
  const std::string fenced =
      "```json\n{\"name\":\"read_file\",\"arguments\":{\"path\":\"a.go\"}}\n``"
      "`";
  // Builds a reply with one choice and usage 7/3; content_json must already be JSON text, such as
  // a quoted string.
  auto reply = [](const std::string& content_json, const std::string& finish) {
    return R"({"choices":[{"index":0,"message":{"role":"assistant","content":)" +
           content_json + R"(},"finish_reason":")" + finish +
           R"("}],"usage":{"prompt_tokens":7,"completion_tokens":3}})";
  };
  const Case cases[] = {
      {"structured calls in order, arguments as sent",
       R"({"choices":[{"message":{"content":null,"tool_calls":[
           {"id":"c1","type":"function","function":{"name":"run","arguments":"{ \"command\" : \"ls\" }"}},
           {"id":"c2","type":"function","function":{"name":"list","arguments":""}}]},
           "finish_reason":"tool_calls"},{"message":{"content":"ignored"}}],
           "usage":{"prompt_tokens":7,"completion_tokens":3}})",
       true,
       "",
       {{"c1", "run", R"({ "command" : "ls" })"}, {"c2", "list", ""}},
       "tool_calls"},
      {"fenced call in the text",
       reply(base::DumpJson(base::Json(fenced)), "stop"),
       true,
       "",
       {{"call_content_1", "read_file", R"({"path":"a.go"})"}},
       "tool_calls"},
      {"same text without tools stays text",
       reply(base::DumpJson(base::Json(fenced)), "stop"),
       false,
       fenced,
       {},
       "stop"},
      {"prose stays prose",
       reply(R"("All done.")", "stop"),
       true,
       "All done.",
       {},
       "stop"},
      {"finish reason unchanged",
       reply(R"("cut")", "length"),
       true,
       "cut",
       {},
       "length"},
  };
  fakes::FakeOpenAI server;
  auto client = NewOpenAICompatible(server.URL(), "m", "");
  ASSERT_TRUE(client);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // raw_body sends the given text as the reply body exactly.
    server.Script({{.raw_body = c.body}});
    std::vector<ToolDef> tools;
    // Offering a tool is what turns on the text fallback in RunTools.
    if (c.offer_tools)
      tools.push_back({"read_file", "Read", R"({"type":"object"})"});
    auto turn = (*client)->RunTools(base::Context(), {User("hi")}, tools);
    ASSERT_TRUE(turn) << turn.error().text();
    EXPECT_EQ(turn->message.role, "assistant");
    EXPECT_EQ(turn->message.content, c.want_content);
    EXPECT_EQ(turn->message.tool_calls, c.want_calls);
    EXPECT_EQ(turn->stop_reason, c.want_stop);
    // Every case's reply carries usage 7/3, so each turn must report it.
    EXPECT_EQ(turn->usage, (Usage{7, 3}));
  }
}

TEST(OpenAITest, NoChoices) {
  fakes::FakeOpenAI server;
  // The reply lacks completion_tokens, yet the failure is the empty-choices text, so decoding
  // itself succeeded.
  server.Script(
      {{.raw_body = R"({"choices":[],"usage":{"prompt_tokens":1}})"}});
  auto client = NewOpenAICompatible(server.URL(), "m", "");
  ASSERT_TRUE(client);
  auto done = (*client)->Complete(base::Context(), "x");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(), "openai: no choices in response");
  // RunTools fails the same way with no tools offered, using its own prefix.
  auto turn = (*client)->RunTools(base::Context(), {User("x")}, {});
  ASSERT_FALSE(turn);
  EXPECT_EQ(turn.error().text(), "runtools: no choices in response");
}

TEST(ParseContentToolCallTest, Cases) {
  struct Case {
    std::string name;
    std::string text;
    std::optional<ToolCall> want;
  };
  // The cases cover fence forms, unwrapping of string arguments, "{}" for absent or blank
  // arguments, trailing prose, and raw spelling kept. They also cover each input that must give
  // nullopt.
  const Case cases[] = {
      {"fenced json",
       "```json\n{\"name\":\"read_file\",\"arguments\":{\"path\":\"a.go\"}}\n``"
       "`",
       ToolCall{"call_content_1", "read_file", R"({"path":"a.go"})"}},
      {"bare fence", "```\n{\"name\":\"ls\",\"arguments\":{}}\n```",
       ToolCall{"call_content_1", "ls", "{}"}},
      {"string-wrapped", R"({"name":"run","arguments":"{\"command\":\"ls\"}"})",
       ToolCall{"call_content_1", "run", R"({"command":"ls"})"}},
      {"no arguments", R"({"name":"done"})",
       ToolCall{"call_content_1", "done", "{}"}},
      {"empty string arguments", R"({"name":"done","arguments":""})",
       ToolCall{"call_content_1", "done", "{}"}},
      {"trailing prose",
       "{\"name\":\"run\",\"arguments\":{}}\nThis lists the files.",
       ToolCall{"call_content_1", "run", "{}"}},
      {"spelling kept",
       R"(  {"arguments": { "b" : 2, "a" : 1.0 }, "name": "edit", "extra": 1} )",
       ToolCall{"call_content_1", "edit", R"({ "b" : 2, "a" : 1.0 })"}},
      {"plain prose", "I will read the file now.", std::nullopt},
      {"an array", R"([{"name":"run"}])", std::nullopt},
      {"no name", R"({"arguments":{"path":"a"}})", std::nullopt},
      {"empty name", R"({"name":"","arguments":{}})", std::nullopt},
      {"name not a string", R"({"name":5})", std::nullopt},
      {"broken json", R"({"name":"run","arguments":{)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseContentToolCall(c.text), c.want);
  }
}

}  // namespace
}  // namespace kelvo::llm
