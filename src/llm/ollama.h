// The client of an Ollama model server: Complete through POST
// <base>/api/generate, RunTools through POST <base>/api/chat with tool
// definitions and calls in the server's native form. Both send "stream"
// false, the chat call also "think" false, and both the options object
// ("num_ctx", "num_predict") only when one of its values is set.
//
// History arguments and tool schemas are embedded as JSON values (key order
// kept), so text that is not valid JSON fails before anything is sent. Reply
// arguments become compact JSON text (white space removed, nothing
// reordered or respelt). Complete fails as "ollama: ...", RunTools as
// "runtools: ...", the latter wrapping ErrServerUnavailable for a status of
// 500 or above.
//
// Thread-safe; no mutable state.
#ifndef KELVO_LLM_OLLAMA_H_
#define KELVO_LLM_OLLAMA_H_

#include <memory>
#include <string>
#include <vector>

#include "llm/llm.h"
#include "net/client.h"

namespace kelvo::llm {

class OllamaProvider final : public Provider, public ToolCaller {
 public:
  static constexpr auto kDefaultTimeout = std::chrono::seconds(900);

  // Use NewOllama.
  OllamaProvider(std::string base_url, std::string model, int max_tokens,
                 int num_ctx, const ClientOptions& opts);

  base::Result<Completion> Complete(const base::Context& ctx,
                                    std::string_view prompt) override;
  base::Result<ToolTurn> RunTools(const base::Context& ctx,
                                  const std::vector<Message>& messages,
                                  const std::vector<ToolDef>& tools) override;

  const std::string& base_url() const { return base_url_; }
  int max_tokens() const { return max_tokens_; }
  int num_ctx() const { return num_ctx_; }

 private:
  std::string base_url_;
  std::string model_;
  int max_tokens_;
  int num_ctx_;
  net::Options http_;
  net::Client client_;
};

// Fails with "ollama: baseURL and model are required" when either is empty;
// limits of 0 or less leave the server's defaults. No request is made.
base::Result<std::shared_ptr<OllamaProvider>> NewOllama(
    std::string base_url, std::string model, int max_tokens, int num_ctx,
    const ClientOptions& opts = {});

}  // namespace kelvo::llm

#endif  // KELVO_LLM_OLLAMA_H_
