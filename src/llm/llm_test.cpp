/*
 * Tests the factory and its helpers without making any request. A table of provider names checks
 * which concrete client New builds, that client's base URL, and the exact error text when New
 * fails. Other cases check which limits reach which clients, that AsToolCaller rejects a plain
 * Provider, and how Snippet cuts and trims. The concrete clients are inspected through
 * dynamic_cast and their accessors.
 */
#include "llm/llm.h"

#include <gtest/gtest.h>

#include "llm/anthropic.h"
#include "llm/ollama.h"
#include "llm/openai.h"

namespace kelvo::llm {
namespace {

TEST(NewTest, ProviderNames) {
  enum Kind { kNone, kAnthropic, kOpenAI, kOllama };
  struct Case {
    std::string provider, base, model, key;
    Kind kind;
    std::string want_base;  // of the built client
    std::string want_error;
  };
  // The names vary in case on purpose; every error text is compared in full.
  const Case cases[] = {
      {"OpenAI", "", "gpt", "", kOpenAI, "https://api.openai.com/v1", ""},
      {"grok", "", "grok-2", "k", kOpenAI, "https://api.x.ai/v1", ""},
      {"openai-compatible", "", "m", "", kNone, "",
       "openai-compatible: baseURL and model are required"},
      {"grok", "http://h/v1", "", "", kNone, "",
       "openai-compatible: baseURL and model are required"},
      {"OPENAI", "http://h/v1/", "m", "", kOpenAI, "http://h/v1/",
       ""},  // used as passed
      {"Claude", "", "", "", kNone, "", "anthropic: model is required"},
      {"Claude", "", "claude-x", "", kAnthropic, "https://api.anthropic.com/v1",
       ""},
      {"anthropic", "http://proxy/v1/", "claude-x", "k", kAnthropic,
       "http://proxy/v1/", ""},
      {"OLLAMA", "http://127.0.0.1:11434", "coder:7b", "", kOllama,
       "http://127.0.0.1:11434", ""},
      {"ollama", "", "coder:7b", "", kNone, "",
       "ollama: baseURL and model are required"},
      {"ollama", "http://h", "", "", kNone, "",
       "ollama: baseURL and model are required"},
      {"gemini", "http://h", "m", "", kNone, "", "unknown provider \"gemini\""},
      {"Gemini", "", "", "", kNone, "", "unknown provider \"Gemini\""},
      {"", "http://h", "m", "", kNone, "", "unknown provider \"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider + " " + c.base + " " + c.model);
    // Both limits are 0 here, so each client's own default applies.
    auto p = New(c.provider, c.base, c.model, c.key, 0, 0);
    // kNone marks a case where New must fail.
    if (c.kind == kNone) {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().text(), c.want_error);
      continue;
    }
    ASSERT_TRUE(p) << p.error().text();
    // Every client New builds must also be a ToolCaller.
    EXPECT_NE(AsToolCaller(*p), nullptr);
    switch (c.kind) {
      case kAnthropic: {
        auto* a = dynamic_cast<AnthropicProvider*>(p->get());
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->base_url(), c.want_base);
        // 0 was passed, yet 8192 is expected, so the Anthropic client replaces a limit of 0 or
        // less with its default.
        EXPECT_EQ(a->max_tokens(), 8192);
        break;
      }
      case kOpenAI: {
        auto* o = dynamic_cast<OpenAIProvider*>(p->get());
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(o->base_url(), c.want_base);
        break;
      }
      // Only kOllama reaches this branch, because kNone cases have already continued.
      default: {
        auto* o = dynamic_cast<OllamaProvider*>(p->get());
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(o->base_url(), c.want_base);
      }
    }
  }
}

// `max_tokens` reaches both the Anthropic and the Ollama clients; `context_size` reaches only
// Ollama, as num_ctx.
TEST(NewTest, LimitsReachOnlyTheClientsThatUseThem) {
  auto ollama = New("ollama", "http://h", "m", "", 256, 8192);
  ASSERT_TRUE(ollama);
  auto* o = dynamic_cast<OllamaProvider*>(ollama->get());
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->max_tokens(), 256);
  EXPECT_EQ(o->num_ctx(), 8192);

  auto claude = New("anthropic", "", "c", "", 1000, 8192);
  ASSERT_TRUE(claude);
  EXPECT_EQ(dynamic_cast<AnthropicProvider*>(claude->get())->max_tokens(),
            1000);
  // A negative limit behaves like 0: the client falls back to 8192.
  auto negative = New("anthropic", "", "c", "", -5, 0);
  ASSERT_TRUE(negative);
  EXPECT_EQ(dynamic_cast<AnthropicProvider*>(negative->get())->max_tokens(),
            8192);
}

// A provider that is not a tool caller, as a plain fallback wrapper is.
class TextOnly : public Provider {
 public:
  // Complete is the only override; it returns an empty Completion and is never called in these
  // tests.
  base::Result<Completion> Complete(const base::Context&,
                                    std::string_view) override {
    return Completion{};
  }
};

TEST(NewTest, AsToolCallerTellsTheKinds) {
  auto plain = std::make_shared<TextOnly>();
  EXPECT_EQ(AsToolCaller(plain.get()), nullptr);
  EXPECT_EQ(AsToolCaller(std::shared_ptr<Provider>(plain)), nullptr);
  auto ollama = New("ollama", "http://h", "m", "", 0, 0);
  ASSERT_TRUE(ollama);
  // The comparison is by address: the cast must reach the ToolCaller base of the same
  // OllamaProvider object.
  EXPECT_EQ(
      AsToolCaller(ollama->get()),
      static_cast<ToolCaller*>(dynamic_cast<OllamaProvider*>(ollama->get())));
}

TEST(SnippetTest, CutsAndTrims) {
  std::string big = "  " + std::string(1998, 'x');
  EXPECT_EQ(Snippet(big),
            std::string(510, 'x'));  // 512 bytes, the two blanks trimmed
  EXPECT_EQ(Snippet(""), "");
  EXPECT_EQ(Snippet("\n  model \"x\" not found \n"), "model \"x\" not found");
  // Index 511, the 512th byte, is the blank. The cut keeps 511 'a' and the blank, and the trim
  // removes the blank.
  std::string tail = std::string(511, 'a') + " " + std::string(100, 'b');
  EXPECT_EQ(Snippet(tail),
            std::string(511, 'a'));  // byte 512 is the blank, trimmed
}

}  // namespace
}  // namespace kelvo::llm
