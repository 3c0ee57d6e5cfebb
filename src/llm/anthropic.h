// The client of the Anthropic messages interface: POST <base>/messages.
//
// RunTools sends the history with its system messages as text blocks (the
// last one marked for prompt caching, with the caching header), tool
// definitions and tool results; Complete is a tool turn with one user
// message and no tools. Failures read "anthropic: <step>: ..." and never
// wrap ErrServerUnavailable, whatever the status.
//
// Thread-safe; no mutable state.
#ifndef KELVO_LLM_ANTHROPIC_H_
#define KELVO_LLM_ANTHROPIC_H_

#include <memory>
#include <string>
#include <vector>

#include "llm/llm.h"
#include "net/client.h"

namespace kelvo::llm {

class AnthropicProvider final : public Provider, public ToolCaller {
 public:
  static constexpr int kDefaultMaxTokens = 8192;
  static constexpr auto kDefaultTimeout = std::chrono::seconds(300);

  // Use NewAnthropic.
  AnthropicProvider(std::string base_url, std::string model,
                    std::string api_key, int max_tokens,
                    const ClientOptions& opts);

  base::Result<Completion> Complete(const base::Context& ctx,
                                    std::string_view prompt) override;
  base::Result<ToolTurn> RunTools(const base::Context& ctx,
                                  const std::vector<Message>& messages,
                                  const std::vector<ToolDef>& tools) override;

  const std::string& base_url() const { return base_url_; }
  int max_tokens() const { return max_tokens_; }

 private:
  // Content-Type, anthropic-version, the key when set and the caching
  // header exactly when a system block is sent.
  net::Headers SetHeaders(bool has_system) const;

  std::string base_url_;
  std::string model_;
  std::string api_key_;
  int max_tokens_;
  net::Options http_;
  net::Client client_;
};

// Fails with "anthropic: model is required" when the model is empty. An
// empty base URL means the public service; `max_tokens` of 0 or less
// means 8192. No request is made.
base::Result<std::shared_ptr<AnthropicProvider>> NewAnthropic(
    std::string base_url, std::string model, std::string api_key,
    int max_tokens, const ClientOptions& opts = {});

}  // namespace kelvo::llm

#endif  // KELVO_LLM_ANTHROPIC_H_
