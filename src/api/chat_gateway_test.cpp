// The pure parts of the chat routes: choosing an endpoint, reading usage
// lines, finding the relay endpoint and checking upstream addresses.
#include "api/chat_gateway.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/chat_test_fixture.h"

namespace kelvo::api {
namespace {

using testing::MakeEndpoint;

// A private LAN address on Ollama's usual port, which CoordinatorReachable accepts, so most cases
// below turn only on names, scores and prices, and loopback is left out only where a case says so.
constexpr const char* kLan = "http://10.0.0.5:11434";

// The cases show the routing rules. A name some candidate serves goes to the lowest id serving it,
// whatever the scores and prices. An unserved name, or auto, ranks by score, then lower output
// price, then lower id. kelvo-fast ranks by lower price first, then score, then id. Example: in
// the all-zero-price kelvo-fast case, e1, e2 and e3 tie on price. Scores of 0.1, 0.5 and 0.5 leave
// e2 and e3 level, and the lower id gives e2.
TEST(ChatGatewayTest, ChooseChatEndpoint) {
  struct Case {
    const char* name;
    std::vector<record::Endpoint> endpoints;
    // Scores by model name. The scorer lambda below turns a missing name into 0.0, so with an
    // empty map every candidate ties on score and falls through to price and id.
    std::map<std::string, double> scores;
    std::string model;
    std::string want;  // endpoint id, "" for none
  };
  const std::vector<Case> cases = {
      {"a name served twice goes to the lower id, whatever its price",
       {MakeEndpoint("e1", "llama", kLan, 9),
        MakeEndpoint("e2", "llama", kLan, 0)},
       {{"llama", 0.5}},
       "llama",
       "e1"},
      {"a served name beats a better score",
       {MakeEndpoint("e1", "big", kLan, 0),
        MakeEndpoint("e2", "small", kLan, 5)},
       {{"big", 0.9}, {"small", 0.1}},
       "small",
       "e2"},
      {"an unserved name is routed as auto",
       {MakeEndpoint("e1", "a", kLan, 1), MakeEndpoint("e2", "b", kLan, 1)},
       {{"b", 0.7}},
       "gpt-4o",
       "e2"},
      {"auto: the higher score wins over a lower price",
       {MakeEndpoint("e1", "a", kLan, 0), MakeEndpoint("e2", "b", kLan, 9)},
       {{"a", 0.2}, {"b", 0.3}},
       "auto",
       "e2"},
      {"kelvo-fast: the lower output price wins over a higher score",
       {MakeEndpoint("e1", "a", kLan, 2), MakeEndpoint("e2", "b", kLan, 1)},
       {{"a", 0.9}, {"b", 0.1}},
       "kelvo-fast",
       "e2"},
      {"kelvo-fast with every price 0 picks the highest score, ties to the "
       "lower id",
       {MakeEndpoint("e1", "a", kLan, 0), MakeEndpoint("e2", "b", kLan, 0),
        MakeEndpoint("e3", "c", kLan, 0)},
       {{"a", 0.1}, {"b", 0.5}, {"c", 0.5}},
       "kelvo-fast",
       "e2"},
      {"no score rows: kelvo-smart picks the lowest output price, then the "
       "lower id",
       {MakeEndpoint("e1", "a", kLan, 3), MakeEndpoint("e2", "b", kLan, 1),
        MakeEndpoint("e3", "c", kLan, 1)},
       {},
       "kelvo-smart",
       "e2"},
      {"no score rows and the empty model: the same",
       {MakeEndpoint("e1", "a", kLan, 3), MakeEndpoint("e2", "b", kLan, 1),
        MakeEndpoint("e3", "c", kLan, 1)},
       {},
       "",
       "e2"},
      {"a full tie keeps the first",
       {MakeEndpoint("e1", "a", kLan, 1), MakeEndpoint("e2", "b", kLan, 1)},
       {},
       "auto",
       "e1"},
      {"a loopback endpoint is never chosen, even alone",
       {MakeEndpoint("e1", "a", "http://127.0.0.1:11434")},
       {{"a", 1}},
       "a",
       ""},
      {"nor under the name localhost",
       {MakeEndpoint("e1", "a", "http://localhost:11434")},
       {},
       "auto",
       ""},
      {"a loopback endpoint serving the name gives way to a reachable one",
       {MakeEndpoint("e1", "a", "http://127.0.0.1:11434"),
        MakeEndpoint("e2", "b", kLan)},
       {},
       "a",
       "e2"},
      {"the provider Ollama in capitals counts",
       {MakeEndpoint("e1", "a", kLan, 0, "Ollama")},
       {},
       "auto",
       "e1"},
      {"unavailable endpoints and other providers are not candidates",
       {MakeEndpoint("e1", "a", kLan, 0, "ollama", false),
        MakeEndpoint("e2", "a", kLan, 0, "openai"),
        MakeEndpoint("e3", "c", kLan, 5)},
       {{"a", 1}},
       "a",
       "e3"},
      {"no endpoints at all", {}, {}, "auto", ""},
  };
  for (const Case& c : cases) {
    // ChooseChatEndpoint gets the scores only through this callback from model name to score, and
    // its result is empty when no candidate passes its filters.
    auto got =
        ChooseChatEndpoint(c.endpoints, c.model, [&](std::string_view m) {
          // The map is keyed by std::string with the default comparator, which won't look up a
          // string_view directly, hence the copy.
          auto it = c.scores.find(std::string(m));
          return it == c.scores.end() ? 0.0 : it->second;
        });
    // An empty result compares as the empty id, matching the "" wants, and the case name labels
    // any failure.
    EXPECT_EQ(got ? got->id : "", c.want) << c.name;
  }
}

TEST(ChatGatewayTest, RouteAliasesAndReachability) {
  // Aliases match exactly, with letter case and spaces counting, so "Auto" and " auto" below are
  // ordinary model names while the empty name is an alias.
  for (const char* alias : {"", "auto", "kelvo-smart", "kelvo-fast"}) {
    EXPECT_TRUE(IsRouteAlias(alias)) << alias;
  }
  for (const char* name : {"Auto", "kelvo", "llama3", " auto"}) {
    EXPECT_FALSE(IsRouteAlias(name)) << name;
  }
  EXPECT_TRUE(CoordinatorReachable("http://10.0.0.5:11434"));
  EXPECT_TRUE(CoordinatorReachable("http://127.0.0.2:11434"));
  EXPECT_FALSE(CoordinatorReachable("http://127.0.0.1:11434"));
  EXPECT_FALSE(CoordinatorReachable("http://localhost:11434"));
  // A host with localhost as an inner label is refused as well.
  EXPECT_FALSE(CoordinatorReachable("http://box.localhost.lan"));
}

// The accepted shape, as the cases show: optional surrounding whitespace and a trailing carriage
// return, a data: field with or without a space, and a JSON object whose usage holds integer
// prompt_tokens and completion_tokens. A usage of all zeros counts as none. So do other fields
// such as event:, comment lines, [DONE], truncated JSON, string counts and a non-object usage.
TEST(ChatGatewayTest, ParseUsageLine) {
  struct Case {
    std::string line;
    // The expected (prompt, completion) pair, or nullopt where the line must yield nothing.
    std::optional<std::pair<int64_t, int64_t>> want;
  };
  const std::vector<Case> cases = {
      {R"(data: {"usage":{"prompt_tokens":3,"completion_tokens":4}})",
       {{3, 4}}},
      {" \tdata:{\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":4}}  \r",
       {{3, 4}}},
      {R"(data:    {"choices":[],"usage":{"prompt_tokens":0,"completion_tokens":5}})",
       {{0, 5}}},
      {R"(data: {"usage":{"prompt_tokens":0,"completion_tokens":0}})",
       std::nullopt},
      {R"(data: {"usage":null})", std::nullopt},
      {R"(data: {"choices":[{"delta":{"content":"hi"}}]})", std::nullopt},
      {"data: [DONE]", std::nullopt},
      {"data:", std::nullopt},
      {"", std::nullopt},
      {R"(event: {"usage":{"prompt_tokens":3,"completion_tokens":4}})",
       std::nullopt},
      {R"(: data: {"usage":{"prompt_tokens":3,"completion_tokens":4}})",
       std::nullopt},
      {R"(data: {"usage":{"prompt_tokens":3,)", std::nullopt},
      {R"(data: {"usage":{"prompt_tokens":"3","completion_tokens":4}})",
       std::nullopt},
      {R"(data: {"usage":7})", std::nullopt},
      {"data: 42", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = ParseUsageLine(c.line);
    // ASSERT rather than EXPECT, so a mismatch stops before the lines below dereference whichever
    // optional is empty.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.line;
    if (got) {
      EXPECT_EQ(got->prompt_tokens, c.want->first) << c.line;
      EXPECT_EQ(got->completion_tokens, c.want->second) << c.line;
    }
  }
}

// ResolveOllamaAddress returns the address text, or "" when nothing fits. It considers only
// available endpoints whose provider is ollama in any letter case and whose model equals the name
// exactly. A reachable one wins wherever it sits in the list. With loopback only, the last one
// listed is returned. Aliases get no special meaning here.
TEST(ChatGatewayTest, ResolveOllamaAddress) {
  // Two loopback addresses with different ports, so the loopback-only case can tell which one came
  // back.
  const std::string lan = kLan, lo1 = "http://127.0.0.1:1",
                    lo2 = "http://localhost:2";
  struct Case {
    const char* name;
    std::vector<record::Endpoint> endpoints;
    std::string model;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"reachable after loopback",
       {MakeEndpoint("e1", "m", lo1), MakeEndpoint("e2", "m", lan)},
       "m",
       lan},
      {"reachable before loopback",
       {MakeEndpoint("e1", "m", lan), MakeEndpoint("e2", "m", lo1)},
       "m",
       lan},
      {"loopback only gives the last",
       {MakeEndpoint("e1", "m", lo1), MakeEndpoint("e2", "m", lo2)},
       "m",
       lo2},
      {"the name must match exactly", {MakeEndpoint("e1", "m", lan)}, "M", ""},
      {"an unavailable endpoint is never used",
       {MakeEndpoint("e1", "m", lan, 0, "ollama", false)},
       "m",
       ""},
      {"another provider is never used",
       {MakeEndpoint("e1", "m", lan, 0, "vllm")},
       "m",
       ""},
      {"Ollama in capitals counts",
       {MakeEndpoint("e1", "m", lan, 0, "OLLAMA")},
       "m",
       lan},
      {"no alias is understood", {MakeEndpoint("e1", "m", lan)}, "auto", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ResolveOllamaAddress(c.endpoints, c.model), c.want) << c.name;
  }
}

TEST(ChatGatewayTest, ChatUpstreamURL) {
  const std::vector<std::pair<std::string, std::string>> good = {
      {"http://10.0.0.5:11434", "http://10.0.0.5:11434/v1/chat/completions"},
      {"http://10.0.0.5:11434///", "http://10.0.0.5:11434/v1/chat/completions"},
      {"https://gpu.lan/ollama/", "https://gpu.lan/ollama/v1/chat/completions"},
      {"http://[fd00::1]:11434", "http://[fd00::1]:11434/v1/chat/completions"},
      {"HTTP://box:1", "HTTP://box:1/v1/chat/completions"},
  };
  for (const auto& [address, want] : good) {
    auto got = ChatUpstreamURL(address);
    // The streamed text is evaluated only when the assertion fails, so error() is read only when
    // got holds an error.
    ASSERT_TRUE(got) << address << ": " << got.error().text();
    EXPECT_EQ(*got, want);
  }
  // Refused addresses: other schemes, user information, any query or fragment (even an empty #), a
  // missing scheme, a missing host and an embedded CR LF.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"file:///etc/passwd",
       "upstream address scheme \"file\" is not http or https"},
      {"ftp://10.0.0.5/",
       "upstream address scheme \"ftp\" is not http or https"},
      {"gopher://10.0.0.5:70/_x",
       "upstream address scheme \"gopher\" is not http or https"},
      {"http://user:pw@10.0.0.5:11434",
       "upstream address must not carry user information"},
      {"http://user@10.0.0.5:11434",
       "upstream address must not carry user information"},
      {"http://10.0.0.5:11434/?a=b",
       "upstream address must not carry a query or fragment"},
      {"http://10.0.0.5:11434/#frag",
       "upstream address must not carry a query or fragment"},
      {"http://10.0.0.5:11434#",
       "upstream address must not carry a query or fragment"},
      {"10.0.0.5:11434", ""},
      {"", ""},
      {"http://", ""},
      {"http://10.0.0.5:11434/\r\nX: y", ""},
  };
  for (const auto& [address, want] : bad) {
    auto got = ChatUpstreamURL(address);
    // Here *got is streamed only on failure, that is, only when got holds a URL.
    ASSERT_FALSE(got) << address << " gave " << *got;
    // An empty want leaves the wording of that refusal unpinned, and only the failure itself is
    // checked.
    if (!want.empty()) { EXPECT_EQ(got.error().text(), want) << address; }
  }
}

}  // namespace
}  // namespace kelvo::api
