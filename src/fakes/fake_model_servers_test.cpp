// The hosted-service fakes: what they refuse and how they render a turn.
#include <gtest/gtest.h>

#include "base/json.h"
#include "fakes/fake_anthropic.h"
#include "fakes/fake_openai.h"
#include "net/client.h"

namespace kelvo::fakes {
namespace {

using base::Json;

// One refused-request case: a name for the trace, the request to send, and the status and error
// message expected back.
struct Refusal {
  std::string name;
  std::string method;
  net::Headers headers;
  std::string body;
  int want_status;
  std::string want_message;
};

// Sends each case to `url` and checks the status and the error message at
// `message_path` of the reply.
void CheckRefusals(const std::string& url, const std::vector<Refusal>& cases,
                   const Json::json_pointer& message_path) {
  net::Client client;
  for (const auto& c : cases) {
    // Tags each failure in the loop with the case name.
    SCOPED_TRACE(c.name);
    net::Request req(c.method, url);
    req.headers = c.headers;
    req.body = c.body;
    auto resp = client.Do(base::Context(), req);
    // An ASSERT inside the loop returns from CheckRefusals, so a transport failure stops the
    // remaining cases.
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(resp->status, c.want_status) << resp->body;
    auto j = base::ParseJson(resp->body);
    ASSERT_TRUE(j) << resp->body;
    // A reply with nothing at message_path reads as "", so a missing message fails only if one was
    // expected.
    EXPECT_EQ(j->value(message_path, ""), c.want_message);
  }
}

TEST(FakeAnthropicTest, RefusesWhatTheServiceRefuses) {
  FakeAnthropic fake("sk-a");
  // Each case below starts from a valid request and drops or changes one header, the method or the
  // body.
  const net::Header json{"Content-Type", "application/json"};
  const net::Header version{"anthropic-version", "2023-06-01"};
  const net::Header key{"x-api-key", "sk-a"};
  // The smallest body accepted: model, max_tokens and an empty message list.
  const std::string ok = R"({"model":"c","max_tokens":10,"messages":[]})";
  CheckRefusals(fake.URL() + "/messages",
                {
                    {"method",
                     "GET",
                     {json, version, key},
                     "",
                     405,
                     "method not allowed"},
                    {"content type",
                     "POST",
                     {{"Content-Type", "text/plain"}, version, key},
                     ok,
                     400,
                     "Content-Type must be application/json"},
                    {"version",
                     "POST",
                     {json, key},
                     ok,
                     400,
                     "anthropic-version: header is required"},
                    {"no key",
                     "POST",
                     {json, version},
                     ok,
                     400,
                     "x-api-key: header is required"},
                    {"wrong key",
                     "POST",
                     {json, version, {"x-api-key", "sk-b"}},
                     ok,
                     401,
                     "invalid x-api-key"},
                    {"no model",
                     "POST",
                     {json, version, key},
                     R"({"max_tokens":10,"messages":[]})",
                     400,
                     "model: field required"},
                    {"no max_tokens",
                     "POST",
                     {json, version, key},
                     R"({"model":"c","messages":[]})",
                     400,
                     "max_tokens: field required"},
                    {"messages not a list",
                     "POST",
                     {json, version, key},
                     R"({"model":"c","max_tokens":1,"messages":"hi"})",
                     400,
                     "messages: field required"},
                },
                Json::json_pointer("/error/message"));
  // Refused requests are still recorded, all 8 of them, including the 405.
  EXPECT_EQ(fake.Requests().size(), 8u);
}

TEST(FakeAnthropicTest, RendersTurns) {
  FakeAnthropic fake;
  // The first turn pairs text with one tool call whose arguments keep their own spacing; the
  // second is empty text that ends on max_tokens.
  fake.Script({{.text = "Looking.",
                .calls = {{"tu_1", "run", R"({ "command" : "ls" })"}},
                .tokens_in = 4,
                .tokens_out = 2},
               {.text = "", .stop_reason = "max_tokens"}});
  net::Client client;
  net::Request req("POST", fake.URL() + "/messages");
  // No x-api-key is sent; a fake built without a key accepts the request.
  req.headers = {{"Content-Type", "application/json"},
                 {"anthropic-version", "2023-06-01"}};
  req.body = R"({"model":"c","max_tokens":10,"messages":[]})";
  auto first = client.Do(base::Context(), req);
  ASSERT_TRUE(first);
  // A raw search of the body shows the arguments are copied verbatim, spacing intact, while the
  // parsed comparison below ignores spacing.
  EXPECT_NE(first->body.find(R"("input":{ "command" : "ls" })"),
            std::string::npos)
      << first->body;
  auto j = base::ParseJson(first->body);
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["content"], Json::parse(R"([{"type":"text","text":"Looking."},
      {"type":"tool_use","id":"tu_1","name":"run","input":{"command":"ls"}}])"));
  // The turn set no stop reason, and because it has a call the reply reports tool_use.
  EXPECT_EQ((*j)["stop_reason"], "tool_use");
  // The model is echoed from the request body.
  EXPECT_EQ((*j)["model"], "c");
  EXPECT_EQ((*j)["usage"]["input_tokens"], 4);
  auto second = client.Do(base::Context(), req);
  ASSERT_TRUE(second);
  j = base::ParseJson(second->body);
  // Empty text still produces one text block in content.
  EXPECT_EQ((*j)["content"], Json::parse(R"([{"type":"text","text":""}])"));
  EXPECT_EQ((*j)["stop_reason"], "max_tokens");
}

TEST(FakeOpenAITest, RefusesWhatTheServerRefuses) {
  FakeOpenAI fake("sk-o");
  const net::Header json{"Content-Type", "application/json"};
  const net::Header auth{"Authorization", "Bearer sk-o"};
  const std::string ok = R"({"model":"g","messages":[]})";
  // The same refusal pattern, with a bearer Authorization header in place of an API-key header.
  CheckRefusals(
      fake.URL() + "/chat/completions",
      {
          {"method", "PUT", {json, auth}, ok, 405, "method not allowed"},
          {"content type",
           "POST",
           {auth},
           ok,
           400,
           "Content-Type must be application/json"},
          {"no key", "POST", {json}, ok, 400, "missing bearer authentication"},
          {"wrong key",
           "POST",
           {json, {"Authorization", "Bearer sk-x"}},
           ok,
           401,
           "incorrect API key provided"},
          {"no model",
           "POST",
           {json, auth},
           R"({"messages":[]})",
           400,
           "you must provide a model parameter"},
          {"no messages",
           "POST",
           {json, auth},
           R"({"model":"g"})",
           400,
           "messages: a list is required"},
      },
      Json::json_pointer("/error/message"));
}

TEST(FakeOpenAITest, RendersTurns) {
  FakeOpenAI fake;
  // A turn with calls and no text.
  fake.Script({{.calls = {{"call_1", "run", R"({"command":"ls"})"}},
                .tokens_in = 5,
                .tokens_out = 1}});
  net::Client client;
  net::Request req("POST", fake.URL() + "/chat/completions");
  // No Authorization is sent; a fake built without a key accepts the request.
  req.headers = {{"Content-Type", "application/json"}};
  req.body = R"({"model":"g","messages":[{"role":"user","content":"hi"}]})";
  auto resp = client.Do(base::Context(), req);
  ASSERT_TRUE(resp);
  auto j = base::ParseJson(resp->body);
  ASSERT_TRUE(j) << resp->body;
  // With no text, content is null; the arguments become a JSON string inside function, and
  // finish_reason is tool_calls.
  EXPECT_EQ((*j)["choices"][0],
            Json::parse(R"({"index":0,"message":{"role":"assistant",
      "content":null,"tool_calls":[{"id":"call_1","type":"function",
      "function":{"name":"run","arguments":"{\"command\":\"ls\"}"}}]},"finish_reason":"tool_calls"})"));
  // total_tokens is the sum of the two counts: 5 + 1 = 6.
  EXPECT_EQ(
      (*j)["usage"],
      Json::parse(
          R"({"prompt_tokens":5,"completion_tokens":1,"total_tokens":6})"));
}

// Each reply is made from its own request's model and last message, the
// text of an earlier message and the script left aside.
TEST(FakeOpenAITest, AnswersFromTheRequest) {
  FakeOpenAI fake;
  fake.Script({{.text = "scripted"}});
  // The answer callback takes over from the script; tokens_in is set to the prompt's length in
  // bytes.
  fake.AnswerWith([](std::string_view model, std::string_view prompt) {
    return ScriptedTurn{
        .text = std::string(model) + " heard " + std::string(prompt),
        .tokens_in = static_cast<int64_t>(prompt.size()),
        .tokens_out = 2};
  });
  net::Client client;
  struct Case {
    std::string body;
    std::string want_text;
    int want_in;
  };
  // Prompts: "one" gives 3; the second case answers to its last message "second" (6), not the
  // system text; an empty message list gives an empty prompt and 0.
  const Case cases[] = {
      {R"({"model":"a","messages":[{"role":"user","content":"one"}]})",
       "a heard one", 3},
      {R"({"model":"b","messages":[{"role":"system","content":"sys"},
          {"role":"user","content":"second"}]})",
       "b heard second", 6},
      {R"({"model":"c","messages":[]})", "c heard ", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    net::Request req("POST", fake.URL() + "/chat/completions");
    req.headers = {{"Content-Type", "application/json"}};
    req.body = c.body;
    auto resp = client.Do(base::Context(), req);
    ASSERT_TRUE(resp) << resp.error().text();
    // Each case must succeed outright; a refusal would show its body here.
    ASSERT_EQ(resp->status, 200) << resp->body;
    auto j = base::ParseJson(resp->body);
    ASSERT_TRUE(j) << resp->body;
    EXPECT_EQ((*j)["choices"][0]["message"]["content"], c.want_text);
    EXPECT_EQ((*j)["usage"]["prompt_tokens"], c.want_in);
    EXPECT_EQ((*j)["usage"]["completion_tokens"], 2);
  }
}

}  // namespace
}  // namespace kelvo::fakes
