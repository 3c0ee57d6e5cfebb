// Model clients: the worker side's only way to talk to a language model.
//
// Two small interfaces: a Provider turns one prompt into one reply text; a
// ToolCaller makes one turn of a tool-calling conversation over the whole
// history. Each client here (Anthropic messages, OpenAI-compatible chat
// completions, Ollama) implements both; New builds the one a provider name
// asks for.
//
//   auto p = llm::New("ollama", "http://127.0.0.1:11434", "coder:7b", "", 0,
//   8192); if (!p) return Fail("build provider: %w", p.error()); if (auto tools
//   = llm::AsToolCaller(*p)) { auto turn = tools->RunTools(ctx, history, defs);
//   }
//
// Every call is one HTTP request under the caller's Context and the
// client's own whole-exchange time-out; cancelling the Context ends it
// within milliseconds as an "http" failure that wraps the cancellation.
// Nothing is retried here. Only a reply of status 500 or above to a tool
// turn of an OpenAI-compatible or Ollama server wraps ErrServerUnavailable.
// API keys travel only in their header: never in a URL or an error text.
//
// Thread-safe: clients hold no mutable state and may serve several callers
// at once.
#ifndef KELVO_LLM_LLM_H_
#define KELVO_LLM_LLM_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kelvo::llm {

// The result of one completion.
struct Completion {
  std::string text{};
  int64_t tokens_in = 0;   // prompt tokens as the server counted them
  int64_t tokens_out = 0;  // generated tokens

  bool operator==(const Completion&) const = default;
};

struct ToolCall {
  std::string id{};         // the server's id of the call; may be empty
  std::string name{};       // the tool's name
  std::string arguments{};  // JSON text of the arguments object

  bool operator==(const ToolCall&) const = default;
};

// One message of a tool-calling conversation.
struct Message {
  std::string role{};     // "system", "user", "assistant" or "tool"
  std::string content{};  // the text; for "tool" the tool's result
  std::vector<ToolCall> tool_calls{};  // "assistant": the calls asked for
  std::string tool_call_id{};          // "tool": the call this answers
  std::string name{};                  // "tool": the tool that answered

  bool operator==(const Message&) const = default;
};

// One tool offered to the model.
struct ToolDef {
  std::string name{};
  std::string description{};
  // JSON schema of the arguments object, as raw JSON text; embedded in
  // requests as a JSON value (its key order kept), never as a string.
  std::string parameters{};
};

struct Usage {
  int64_t tokens_in = 0;
  int64_t tokens_out = 0;

  bool operator==(const Usage&) const = default;
};

// The outcome of one tool-calling turn. `message` has the role "assistant"
// and is meant to be appended to the history unchanged.
struct ToolTurn {
  Message message{};
  Usage usage{};
  // "tool_calls" when the model asked for tools, as far as the server
  // says; otherwise the server's own stop reason.
  std::string stop_reason{};
};

// "llm: server unavailable": a model server answered a tool turn with a
// status of 500 or above. Found with base::Is through wraps.
extern const base::Error ErrServerUnavailable;

class Provider {
 public:
  virtual ~Provider() = default;
  // Sends `prompt` as the only input (no system text, no tools) and
  // returns the reply text and token counts.
  virtual base::Result<Completion> Complete(const base::Context& ctx,
                                            std::string_view prompt) = 0;
};

class ToolCaller {
 public:
  virtual ~ToolCaller() = default;
  // Sends the whole history and the tool definitions (none when `tools` is
  // empty) and returns the model's next message. Runs no tools, keeps no
  // history.
  virtual base::Result<ToolTurn> RunTools(
      const base::Context& ctx, const std::vector<Message>& messages,
      const std::vector<ToolDef>& tools) = 0;
};

// The same object seen as a ToolCaller, or nullptr when it is not one.
ToolCaller* AsToolCaller(Provider* provider);
std::shared_ptr<ToolCaller> AsToolCaller(
    const std::shared_ptr<Provider>& provider);

// Settings of a client's HTTP exchange; tests shorten them.
struct ClientOptions {
  // The whole exchange of one request. Zero: the client's default (300 s
  // for Anthropic and OpenAI-compatible servers, 900 s for Ollama).
  base::Duration timeout{};
  // The most reply bytes read. A larger success reply fails as
  // "decode response"; a larger error reply is cut (only its head is shown).
  int64_t max_body_bytes = 32 << 20;
};

// Builds the client for a provider name from the runner configuration,
// matched without regard to case: "grok", "openai", "openai-compatible"
// (OpenAI-compatible), "claude", "anthropic" (Anthropic), "ollama". An
// empty base URL means the public service for "grok", "openai", "claude"
// and "anthropic"; a non-empty one is used exactly as passed. The key is
// used by Anthropic and OpenAI-compatible clients, `max_tokens` by the
// Anthropic and Ollama clients, `context_size` by Ollama alone. Any other
// name fails with "unknown provider %q" (the name as passed); the clients'
// own construction errors come back unchanged. No request is made.
base::Result<std::shared_ptr<Provider>> New(std::string_view provider,
                                            std::string_view base_url,
                                            std::string_view model,
                                            std::string_view api_key,
                                            int max_tokens, int context_size,
                                            const ClientOptions& opts = {});

// An error reply's body cut down for messages: its first 512 bytes (fewer
// when shorter), trimmed of white space at both ends.
std::string Snippet(std::string_view body);

// The public bases used when no base URL is configured (build settings).
std::string_view XAIBaseURL();
std::string_view OpenAIBaseURL();
std::string_view AnthropicBaseURL();

}  // namespace kelvo::llm

#endif  // KELVO_LLM_LLM_H_
