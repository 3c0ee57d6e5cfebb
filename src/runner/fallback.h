// Endpoint fallback: a model provider that, after a transport failure of
// its primary, tries the runner's other configured endpoints in order.
//
// A transport failure (isTransportError) is one worth trying elsewhere: the
// server could not be reached, did not answer in time, or answered with a
// status of 500 or above. Any other failure (a client error, a refusal, a
// malformed reply) is returned at once. A provider built for a fallback
// endpoint is used for one call and dropped.
//
// Each answer is noted in the wrapper's AnswerLog (when it has one) under
// the index of the configured endpoint that gave it, so its tokens are
// booked against that endpoint and priced as that endpoint is.
//
// Thread-safe as far as the providers are; the wrappers hold no state of
// their own between calls besides the shared AnswerLog, which locks.
#ifndef KELVO_RUNNER_FALLBACK_H_
#define KELVO_RUNNER_FALLBACK_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "llm/llm.h"
#include "runner/config.h"

namespace kelvo::runner {

class Runner;

// True for a failure worth trying another endpoint for: it wraps
// llm::ErrServerUnavailable, a network error of the exchange or the
// deadline-exceeded error, its text holds "connection refused", "i/o
// timeout", "no such host" or "connection reset", or it matches
// "status 5\d\d".
bool isTransportError(const base::Error& err);

// Which configured endpoints answered, with how many tokens. Shared by the
// wrappers one task's handler asks for.
class AnswerLog {
 public:
  struct Share {
    size_t endpoint = 0;  // index in the configured endpoint list
    int64_t tokens_in = 0;
    int64_t tokens_out = 0;
    int answers = 0;

    bool operator==(const Share&) const = default;
  };

  void Add(size_t endpoint, int64_t tokens_in, int64_t tokens_out);
  // By endpoint index.
  std::vector<Share> Shares() const;

 private:
  mutable std::mutex mu_;
  std::map<size_t, Share> shares_;
};

class fallbackProvider : public llm::Provider {
 public:
  // `model` empty: each fallback endpoint's own model. `endpoints[0]` is
  // the endpoint of `primary`.
  fallbackProvider(Runner* runner, std::string model,
                   std::shared_ptr<llm::Provider> primary,
                   std::vector<EndpointConfig> endpoints,
                   std::shared_ptr<AnswerLog> log);

  base::Result<llm::Completion> Complete(const base::Context& ctx,
                                         std::string_view prompt) override;

  const std::string& model() const { return model_; }
  const std::shared_ptr<llm::Provider>& primary() const { return primary_; }

 private:
  friend class fallbackToolProvider;

  // Makes `call` on the primary, then on each further endpoint after a
  // transport failure. Error when all failed:
  // "all %d endpoints failed: endpoint 0 (<url>): <err>; ...".
  template <typename T>
  base::Result<T> tryInOrder(
      const std::function<base::Result<T>(llm::Provider&)>& call,
      const std::function<llm::Usage(const T&)>& usage);

  Runner* runner_;
  std::string model_;
  std::shared_ptr<llm::Provider> primary_;
  std::vector<EndpointConfig> endpoints_;
  std::shared_ptr<AnswerLog> log_;
};

// A fallbackProvider that also makes tool-calling turns; made when the
// primary makes them. A fallback endpoint whose client cannot fails the
// turn with "endpoint does not support tool calls".
class fallbackToolProvider final : public llm::Provider,
                                   public llm::ToolCaller {
 public:
  explicit fallbackToolProvider(fallbackProvider inner);

  base::Result<llm::Completion> Complete(const base::Context& ctx,
                                         std::string_view prompt) override;
  base::Result<llm::ToolTurn> RunTools(
      const base::Context& ctx, const std::vector<llm::Message>& messages,
      const std::vector<llm::ToolDef>& tools) override;

  const fallbackProvider& inner() const { return inner_; }

 private:
  fallbackProvider inner_;
};

}  // namespace kelvo::runner

#endif  // KELVO_RUNNER_FALLBACK_H_
