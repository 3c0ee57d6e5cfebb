// The fleet's local models offered to chat clients: the OpenAI-compatible
// gateway (POST /v1/chat/completions, GET /v1/models, the capability
// scores) and the plainer pool chat relay (GET /chat/models, POST /chat).
//
// The pool is the Ollama endpoints that runners register. The gateway picks
// one endpoint among those the coordinator can reach, forwards the caller's
// request to its own chat-completion route and books the tokens in the
// ledger; the relay takes the endpoint that serves the named model and
// copies its event stream back, booking nothing.
//
// Choosing is a pure function of the endpoint list and a score lookup, so
// it can be tested without a store:
//
//   auto chosen = ChooseChatEndpoint(endpoints, "kelvo-fast",
//                                    [&](std::string_view m) { return
//                                    scores[m]; });
//
// Upstream calls send only the request body and "Content-Type", follow no
// redirect, have no time-out of their own and end when the caller goes.
//
// Thread-safe: free functions; the handlers run on their request's thread.
#ifndef KELVO_API_CHAT_GATEWAY_H_
#define KELVO_API_CHAT_GATEWAY_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/client.h"
#include "net/response.h"
#include "record/worker.h"
#include "store/store.h"

namespace kelvo::api {

// The largest chat request body read: conversations carrying images are
// large. Beyond it the caller gets 413.
inline constexpr int64_t kMaxChatBodyBytes = 32 << 20;
// The longest event-stream line the gateway relays.
inline constexpr size_t kMaxChatLineBytes = 1 << 20;
// The largest piece the relay writes (and flushes) at a time.
inline constexpr size_t kRelayChunkBytes = 4096;

// False for an address naming the runner's own machine ("localhost" or
// "127.0.0.1" anywhere in it): the coordinator cannot reach it under that
// name. A guess, not a guard: other loopback spellings pass.
bool CoordinatorReachable(std::string_view address);

// The empty model, "auto", "kelvo-smart" and "kelvo-fast".
bool IsRouteAlias(std::string_view model);

// An available Ollama endpoint (provider in any letter case) that
// CoordinatorReachable accepts.
bool IsPoolCandidate(const record::Endpoint& e);

// The endpoint that serves a chat for `model`, from `endpoints` in listing
// order: the first candidate serving a model name exactly, else the best
// candidate by score (or, for "kelvo-fast", by output price); nullopt when
// there is no candidate.
std::optional<record::Endpoint> ChooseChatEndpoint(
    const std::vector<record::Endpoint>& endpoints, std::string_view model,
    const std::function<double(std::string_view model)>& score);

// ChooseChatEndpoint over the store's endpoints and capability scores. A
// listing failure finds nothing.
std::optional<record::Endpoint> RouteChatEndpoint(const base::Context& ctx,
                                                  store::Store& st,
                                                  std::string_view model);

struct ChatUsage {
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
};

// The usage that one event-stream line carries ("data: {...,"usage":{...}}"),
// or nullopt for any other line, "[DONE]", bad JSON, a null usage or both
// counts at or below 0.
std::optional<ChatUsage> ParseUsageLine(std::string_view line);

// Books one "api-chat" ledger row for the counts on `endpoint`; nothing when
// both are 0. Runs on a context of its own with a short deadline, so a
// caller that has gone does not lose the booking; a failure is logged.
void LedgerChat(store::Store& st, int64_t prompt_tokens,
                int64_t completion_tokens, const record::Endpoint& endpoint);

// The address of the endpoint that relays a chat with `model`, from
// `endpoints` in listing order: the first available Ollama endpoint serving
// the exact name whose address the coordinator can reach, else the last
// such endpoint on a loopback address, else "".
std::string ResolveOllamaAddress(const std::vector<record::Endpoint>& endpoints,
                                 std::string_view model);
// ResolveOllamaAddress over the store's endpoints; "" when listing fails.
std::string ResolveOllama(const base::Context& ctx, store::Store& st,
                          std::string_view model);

// `address` (trailing "/" removed) followed by "/v1/chat/completions", when
// the address is an http or https URL with a host and no user information,
// query or fragment; else an error naming what is wrong. Checked with
// libcurl's parser, the one the client sends with.
base::Result<std::string> ChatUpstreamURL(std::string_view address);

// The client options of an upstream chat call: no overall time-out (the
// caller's context bounds it), the default connect time-out, no redirects.
net::Options ChatUpstreamOptions();

// The client the chat routes share (connections are reused between calls).
const net::Client& ChatClient();

// Relays an upstream answer that was not streamed: its status and its body
// as JSON, so a client sees the upstream's error rather than an empty
// success.
void WriteUpstreamAnswer(net::ResponseWriter& w, const net::Response& resp);

}  // namespace kelvo::api

#endif  // KELVO_API_CHAT_GATEWAY_H_
