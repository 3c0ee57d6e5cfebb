/*
 * Builds model clients from a provider name and provides the helpers shared by all clients. New
 * lowercases the name, supplies a default base only for "grok" and "openai", and hands the
 * remaining settings to one of three client constructors. Each constructor's typed Result is
 * widened to a shared Provider pointer. AsToolCaller finds out at run time whether a Provider also
 * implements ToolCaller, and Snippet shortens error bodies for messages.
 */
#include "llm/llm.h"

#include <algorithm>

#include "base/format.h"
#include "base/text.h"
#include "llm/anthropic.h"
#include "llm/ollama.h"
#include "llm/openai.h"

namespace kelvo::llm {

const base::Error ErrServerUnavailable("llm: server unavailable");

// The three bases come from build-time macros, so they are fixed for a given build.
std::string_view XAIBaseURL() { return KELVO_XAI_BASE_URL; }
std::string_view OpenAIBaseURL() { return KELVO_OPENAI_BASE_URL; }
std::string_view AnthropicBaseURL() { return KELVO_ANTHROPIC_BASE_URL; }

// A cross-cast: it succeeds only when the dynamic type derives from both Provider and ToolCaller,
// and gives nullptr otherwise.
ToolCaller* AsToolCaller(Provider* provider) {
  return dynamic_cast<ToolCaller*>(provider);
}

// The result shares ownership with `provider`; it is empty when the cast fails.
std::shared_ptr<ToolCaller> AsToolCaller(
    const std::shared_ptr<Provider>& provider) {
  return std::dynamic_pointer_cast<ToolCaller>(provider);
}

// The cut comes before the trim, so leading blanks count toward the 512 bytes. For example, two
// blanks followed by 1998 'x' keep 512 bytes, which trim to 510 'x'.
std::string Snippet(std::string_view body) {
  return std::string(
      base::TrimSpace(body.substr(0, std::min<size_t>(body.size(), 512))));
}

base::Result<std::shared_ptr<Provider>> New(std::string_view provider,
                                            std::string_view base_url,
                                            std::string_view model,
                                            std::string_view api_key,
                                            int max_tokens, int context_size,
                                            const ClientOptions& opts) {
  // A generic lambda, so one helper accepts each constructor's Result<shared_ptr<Derived>> type.
  // An error passes through unchanged.
  auto widen = [](auto made) -> base::Result<std::shared_ptr<Provider>> {
    if (!made) return base::Unexpected(made.error());
    return std::shared_ptr<Provider>(std::move(*made));
  };
  std::string name = base::ToLower(provider);
  // "openai-compatible" gets no default base, so an empty base reaches NewOpenAICompatible and
  // fails there.
  if (name == "grok" || name == "openai" || name == "openai-compatible") {
    std::string base(base_url);
    if (base.empty() && name == "grok") base = XAIBaseURL();
    if (base.empty() && name == "openai") base = OpenAIBaseURL();
    return widen(NewOpenAICompatible(base, std::string(model),
                                     std::string(api_key), opts));
  }
  // The base is passed exactly as given, even when empty; `context_size` is not used for this
  // client.
  if (name == "claude" || name == "anthropic") {
    return widen(NewAnthropic(std::string(base_url), std::string(model),
                              std::string(api_key), max_tokens, opts));
  }
  // The Ollama constructor takes no key.
  if (name == "ollama") {
    return widen(NewOllama(std::string(base_url), std::string(model),
                           max_tokens, context_size, opts));
  }
  // The message quotes `provider` as passed, not the lowercased name, so "Gemini" is reported as
  // "Gemini".
  return base::Fail("unknown provider %q", provider);
}

}  // namespace kelvo::llm
