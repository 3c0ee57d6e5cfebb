/*
 * Tests the Ollama client against FakeOllama, a local server that records each request and answers
 * with scripted or default replies. Request bodies are compared after parsing, so key order does
 * not matter. The tests cover when "options" is sent, how each kind of history message is encoded,
 * histories that fail before anything is sent, how the URL is joined, and how replies become a
 * ToolTurn or a Completion.
 */
#include "llm/ollama.h"

#include <gtest/gtest.h>

#include "fakes/fake_ollama.h"
#include "llm/history_for_test.h"

namespace kelvo::llm {
namespace {

using namespace testing;  // NOLINT

constexpr char kModel[] = "coder:7b";

TEST(OllamaTest, OptionsOnlyWhenSet) {
  struct Case {
    int num_ctx, max_tokens;
    std::string want_options;  // "" for none
  };
  // The last case shows that negative limits behave like 0 and add no options.
  const Case cases[] = {
      {0, 0, ""},
      {8192, 0, R"({"num_ctx":8192})"},
      {0, 256, R"({"num_predict":256})"},
      {8192, 256, R"({"num_ctx":8192,"num_predict":256})"},
      {-1, -1, ""},
  };
  fakes::FakeOllama server({{.name = kModel}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want_options);
    // NewOllama takes max_tokens before num_ctx, the opposite order to the Case fields.
    auto client = NewOllama(server.URL(), kModel, c.max_tokens, c.num_ctx);
    ASSERT_TRUE(client);
    auto done = (*client)->Complete(base::Context(), "ping");
    ASSERT_TRUE(done) << done.error().text();
    // Both endpoints are exercised in every case. The server is shared across cases, so only the
    // last request to each path is checked.
    auto turn = (*client)->RunTools(base::Context(), {User("hi")}, {});
    ASSERT_TRUE(turn) << turn.error().text();

    base::Json generate =
        Parsed(R"({"model":"coder:7b","prompt":"ping","stream":false})");
    base::Json chat = Parsed(
        R"({"model":"coder:7b","messages":[{"role":"user","content":"hi"}],"stream":false,"think":false})");
    if (!c.want_options.empty()) {
      generate["options"] = Parsed(c.want_options);
      chat["options"] = Parsed(c.want_options);
    }
    auto gen_reqs = server.RequestsTo("/api/generate");
    auto chat_reqs = server.RequestsTo("/api/chat");
    ASSERT_FALSE(gen_reqs.empty());
    ASSERT_FALSE(chat_reqs.empty());
    EXPECT_EQ(gen_reqs.back().method, "POST");
    EXPECT_EQ(gen_reqs.back().headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(Parsed(gen_reqs.back().body), generate);
    EXPECT_EQ(chat_reqs.back().headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(Parsed(chat_reqs.back().body), chat);
  }
}

TEST(OllamaTest, ChatRequestPerHistory) {
  struct Case {
    std::string name;
    std::vector<Message> history;
    std::vector<ToolDef> tools;
    std::string want_messages;
    std::string want_tools;  // "" for none
  };
  // The first case checks that white space around arguments is trimmed before they are embedded as
  // an object, and that empty arguments become {}.
  const Case cases[] = {
      {"calls embedded as values, blank as {}",
       {System("sys"), User("go"),
        Assistant("Checking.", {{"c1", "run", R"(  {"command":"ls"} )"},
                                {"c2", "list", ""}}),
        Tool("c1", "run", "a.go")},
       {},
       R"([{"role":"system","content":"sys"},{"role":"user","content":"go"},
           {"role":"assistant","content":"Checking.","tool_calls":[
             {"id":"c1","type":"function","function":{"name":"run","arguments":{"command":"ls"}}},
             {"id":"c2","type":"function","function":{"name":"list","arguments":{}}}]},
           {"role":"tool","tool_call_id":"c1","name":"run","content":"a.go"}])",
       ""},
      {"tools",
       {User("hi")},
       {{"run", "Run", R"({"type":"object"})"}},
       R"([{"role":"user","content":"hi"}])",
       R"([{"type":"function","function":{"name":"run","description":"Run","parameters":{"type":"object"}}}])"},
  };
  fakes::FakeOllama server({{.name = kModel}});
  auto client = NewOllama(server.URL(), kModel, 0, 0);
  ASSERT_TRUE(client);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto turn = (*client)->RunTools(base::Context(), c.history, c.tools);
    ASSERT_TRUE(turn) << turn.error().text();
    // The expected body always has "stream" and "think" false, with no options, because both
    // limits are 0.
    base::Json want{{"model", kModel}, {"stream", false}, {"think", false}};
    want["messages"] = Parsed(c.want_messages);
    if (!c.want_tools.empty()) {
      want["tools"] = Parsed(c.want_tools);
      want["tool_choice"] = "auto";
    }
    EXPECT_EQ(Parsed(server.RequestsTo("/api/chat").back().body), want);
  }
}

TEST(OllamaTest, InvalidHistoryArgumentsSendNothing) {
  fakes::FakeOllama server({{.name = kModel}});
  auto client = NewOllama(server.URL(), kModel, 0, 0);
  ASSERT_TRUE(client);
  // Each expected text is the JSON parser's own message, appended after "runtools: marshal
  // request: ".
  const std::pair<std::string, std::string> cases[] = {
      {R"({"a":)", "unexpected end of JSON input"},
      {"not json", "invalid character 'o' in literal null (expecting 'u')"},
      {"{} {}", "invalid character '{' after top-level value"},
  };
  for (const auto& [args, cause] : cases) {
    SCOPED_TRACE(args);
    auto turn = (*client)->RunTools(base::Context(),
                                    {Assistant("", {{"c", "run", args}})}, {});
    ASSERT_FALSE(turn);
    EXPECT_EQ(turn.error().text(), "runtools: marshal request: " + cause);
  }
  // No request of any kind reaches the server, because encoding fails first.
  EXPECT_TRUE(server.Requests().empty());
}

TEST(OllamaTest, TrailingSlashGivesTwoSlashes) {
  fakes::FakeOllama server({{.name = kModel}});
  auto client = NewOllama(server.URL() + "/", kModel, 0, 0);
  ASSERT_TRUE(client);
  (void)(*client)->RunTools(base::Context(), {User("hi")}, {});
  (void)(*client)->Complete(base::Context(), "hi");
  std::vector<std::string> posted;
  for (const auto& r : server.Requests()) {
    // Only POST targets are collected, in the order the calls were made: chat first, then
    // generate.
    if (r.method == "POST") posted.push_back(r.target);
  }
  EXPECT_EQ(posted, (std::vector<std::string>{"//api/chat", "//api/generate"}));
}

TEST(OllamaTest, ReplyToTurn) {
  struct Case {
    std::string name;
    std::string body;
    std::string want_content;
    std::vector<ToolCall> want_calls;
    std::string want_stop;
  };
  // The first case shows that a missing "id" gives "", missing arguments give "{}", a string
  // argument stays a JSON string, and 1.50 keeps its spelling.
  const Case cases[] = {
      {"arguments compacted, spelling and order kept",
       R"({"message":{"role":"assistant","content":"","tool_calls":[
           {"function":{"name":"read_file","arguments":{ "path" : "a.go", "n": 1.50, "a": [ 1 ] }}},
           {"id":"x2","function":{"name":"list"}},
           {"function":{"name":"echo","arguments":  "quoted"  }}]},
         "done_reason":"stop","prompt_eval_count":20,"eval_count":6})",
       "",
       {{"", "read_file", R"({"path":"a.go","n":1.50,"a":[1]})"},
        {"x2", "list", "{}"},
        {"", "echo", R"("quoted")"}},
       "stop"},
      {"role forced to assistant",
       R"({"message":{"role":"tool","content":"plain answer"},"done_reason":"length",
           "prompt_eval_count":20,"eval_count":6})",
       "plain answer",
       {},
       "length"},
  };
  fakes::FakeOllama server({{.name = kModel}});
  auto client = NewOllama(server.URL(), kModel, 0, 0);
  ASSERT_TRUE(client);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // raw_body makes the fake send that exact text as the chat reply.
    server.ScriptChat({{.raw_body = c.body}});
    auto turn = (*client)->RunTools(base::Context(), {User("hi")}, {});
    ASSERT_TRUE(turn) << turn.error().text();
    EXPECT_EQ(turn->message.role, "assistant");
    EXPECT_EQ(turn->message.content, c.want_content);
    EXPECT_EQ(turn->message.tool_calls, c.want_calls);
    EXPECT_EQ(turn->stop_reason, c.want_stop);
    // Both cases script 20 prompt tokens and 6 generated tokens.
    EXPECT_EQ(turn->usage, (Usage{20, 6}));
  }
}

// Here the fake builds replies from its own scripted form. The argument text is returned with a
// space before the colon and comes back compacted.
TEST(OllamaTest, ScriptedTurnsInTheServersForm) {
  fakes::FakeOllama server({{.name = kModel}});
  server.ScriptChat({{.calls = {{"c1", "run", R"({"command" : "ls"})"},
                                {"c2", "read_file", R"({"path":"a"})"}},
                      .tokens_in = 5,
                      .tokens_out = 2}});
  server.ScriptCompletions({{.text = "pong", .tokens_in = 3, .tokens_out = 1}});
  auto client = NewOllama(server.URL(), kModel, 0, 0);
  ASSERT_TRUE(client);
  auto turn = (*client)->RunTools(base::Context(), {User("go")}, {});
  ASSERT_TRUE(turn) << turn.error().text();
  EXPECT_EQ(turn->message.tool_calls,
            (std::vector<ToolCall>{{"c1", "run", R"({"command":"ls"})"},
                                   {"c2", "read_file", R"({"path":"a"})"}}));
  // The fake's scripted chat reply reports "stop", and it passes through even though calls were
  // made.
  EXPECT_EQ(turn->stop_reason, "stop");
  auto done = (*client)->Complete(base::Context(), "ping");
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(*done, (Completion{"pong", 3, 1}));
}

}  // namespace
}  // namespace kelvo::llm
