// The client of servers that speak the OpenAI chat-completions interface
// (the OpenAI and xAI services, and self-hosted imitations): POST
// <base>/chat/completions, with a bearer key when one is set.
//
// Complete sends exactly the model and one user message. RunTools sends
// the history and tool definitions; when tools were offered and the reply
// holds no structured call, a call written as JSON in the reply text is
// taken as the call (ParseContentToolCall). Complete fails as "openai: ...",
// RunTools as "runtools: ...", the latter wrapping ErrServerUnavailable for
// a status of 500 or above.
//
// Thread-safe; no mutable state.
#ifndef KELVO_LLM_OPENAI_H_
#define KELVO_LLM_OPENAI_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/llm.h"
#include "net/client.h"

namespace kelvo::llm {

class OpenAIProvider final : public Provider, public ToolCaller {
 public:
  static constexpr auto kDefaultTimeout = std::chrono::seconds(300);

  // Use NewOpenAICompatible.
  OpenAIProvider(std::string base_url, std::string model, std::string api_key,
                 const ClientOptions& opts);

  base::Result<Completion> Complete(const base::Context& ctx,
                                    std::string_view prompt) override;
  base::Result<ToolTurn> RunTools(const base::Context& ctx,
                                  const std::vector<Message>& messages,
                                  const std::vector<ToolDef>& tools) override;

  const std::string& base_url() const { return base_url_; }

 private:
  base::Result<ToolTurn> ChatWithTools(const base::Context& ctx,
                                       const std::vector<Message>& messages,
                                       const std::vector<ToolDef>& tools);
  // The bearer key header when a key is set.
  net::Headers AuthHeaders() const;

  std::string base_url_;
  std::string model_;
  std::string api_key_;
  net::Options http_;
  net::Client client_;
};

// Fails with "openai-compatible: baseURL and model are required" when
// either is empty. No request is made.
base::Result<std::shared_ptr<OpenAIProvider>> NewOpenAICompatible(
    std::string base_url, std::string model, std::string api_key,
    const ClientOptions& opts = {});

// A tool call written as JSON in a reply text, optionally in a code fence:
// {"name": "...", "arguments": ...}. Text after the first JSON value is
// ignored; arguments written as a JSON string are unwrapped once; missing
// or blank arguments give "{}"; otherwise their text is kept as written.
// The call's id is "call_content_1". nullopt when the text holds no such
// call (prose, an array, no name).
std::optional<ToolCall> ParseContentToolCall(std::string_view text);

}  // namespace kelvo::llm

#endif  // KELVO_LLM_OPENAI_H_
