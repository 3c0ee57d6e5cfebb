/*
 * Wraps a model provider so that a call failing for a transport reason is tried again on each
 * further configured endpoint in turn, while any other outcome is returned as it is.
 * isTransportError decides whether to move on. tryInOrder runs that loop for both plain
 * completions and tool turns, building a fresh provider through the runner for each fallback
 * endpoint. The winning endpoint's token usage goes into the shared AnswerLog, and
 * fallbackToolProvider reuses the same loop, adding only the step that turns each provider into a
 * tool caller.
 */
#include "runner/fallback.h"

#include <re2/re2.h>

#include <utility>

#include "base/format.h"
#include "base/text.h"
#include "net/client_errors.h"
#include "runner/runner.h"

namespace kelvo::runner {

bool isTransportError(const base::Error& err) {
  if (base::Is(err, llm::ErrServerUnavailable) || net::IsNetworkError(err) ||
      base::Is(err, base::ErrDeadlineExceeded)) {
    return true;
  }
  const std::string& text = err.text();
  for (std::string_view s : {"connection refused", "i/o timeout",
                             "no such host", "connection reset"}) {
    if (text.find(s) != std::string::npos) return true;
  }
  // Compiled once and never freed; because the match is partial, text such as "upstream: status
  // 503" counts, while "status 404" does not.
  static const RE2* const kServerStatus = new RE2(R"(status 5\d\d)");
  return RE2::PartialMatch(text, *kServerStatus);
}

void AnswerLog::Add(size_t endpoint, int64_t tokens_in, int64_t tokens_out) {
  std::lock_guard<std::mutex> lock(mu_);
  // operator[] default-constructs a Share on an index's first answer, so its endpoint is set here
  // rather than left at zero.
  Share& s = shares_[endpoint];
  s.endpoint = endpoint;
  s.tokens_in += tokens_in;
  s.tokens_out += tokens_out;
  ++s.answers;
}

std::vector<AnswerLog::Share> AnswerLog::Shares() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Share> out;
  // The map is keyed by endpoint index, so the list comes out in ascending index order.
  for (const auto& [i, s] : shares_) out.push_back(s);
  return out;
}

fallbackProvider::fallbackProvider(Runner* runner, std::string model,
                                   std::shared_ptr<llm::Provider> primary,
                                   std::vector<EndpointConfig> endpoints,
                                   std::shared_ptr<AnswerLog> log)
    : runner_(runner),
      model_(std::move(model)),
      primary_(std::move(primary)),
      endpoints_(std::move(endpoints)),
      log_(std::move(log)) {}

template <typename T>
base::Result<T> fallbackProvider::tryInOrder(
    const std::function<base::Result<T>(llm::Provider&)>& call,
    const std::function<llm::Usage(const T&)>& usage) {
  auto note = [&](size_t i, const base::Result<T>& r) {
    if (r && log_) {
      llm::Usage u = usage(*r);
      log_->Add(i, u.tokens_in, u.tokens_out);
    }
  };
  // Endpoint 0 is the primary, which already exists; a success or any non-transport error ends the
  // search here and is booked to index 0.
  auto first = call(*primary_);
  if (first || !isTransportError(first.error())) {
    note(0, first);
    return first;
  }
  std::vector<std::string> failures;
  failures.push_back(base::Sprintf(
      "endpoint 0 (%s): %v", endpoints_.empty() ? "" : endpoints_[0].base_url,
      first.error()));
  // Starts at 1 because index 0 was the primary; with one or no configured endpoints the loop is
  // skipped and the single collected failure is returned.
  for (size_t i = 1; i < endpoints_.size(); ++i) {
    const EndpointConfig& ep = endpoints_[i];
    const std::string& model = model_.empty() ? ep.model : model_;
    auto p = runner_->buildProvider(model, ep);
    // A build failure is recorded in the final message but does not stop the search.
    if (!p) {
      failures.push_back(base::Sprintf("endpoint %d (%s): provider build: %v",
                                       i, ep.base_url, p.error()));
      continue;
    }
    auto r = call(**p);
    if (r || !isTransportError(r.error())) {
      note(i, r);
      return r;
    }
    failures.push_back(
        base::Sprintf("endpoint %d (%s): %v", i, ep.base_url, r.error()));
  }
  return base::Fail("all %d endpoints failed: %s", endpoints_.size(),
                    base::Join(failures, "; "));
}

base::Result<llm::Completion> fallbackProvider::Complete(
    const base::Context& ctx, std::string_view prompt) {
  return tryInOrder<llm::Completion>(
      [&](llm::Provider& p) { return p.Complete(ctx, prompt); },
      [](const llm::Completion& c) {
        return llm::Usage{c.tokens_in, c.tokens_out};
      });
}

fallbackToolProvider::fallbackToolProvider(fallbackProvider inner)
    : inner_(std::move(inner)) {}

base::Result<llm::Completion> fallbackToolProvider::Complete(
    const base::Context& ctx, std::string_view prompt) {
  return inner_.Complete(ctx, prompt);
}

base::Result<llm::ToolTurn> fallbackToolProvider::RunTools(
    const base::Context& ctx, const std::vector<llm::Message>& messages,
    const std::vector<llm::ToolDef>& tools) {
  return inner_.tryInOrder<llm::ToolTurn>(
      [&](llm::Provider& p) -> base::Result<llm::ToolTurn> {
        // A provider without tool support yields an error that isTransportError rejects, so the
        // search stops at that endpoint rather than trying later ones.
        llm::ToolCaller* tc = llm::AsToolCaller(&p);
        if (tc == nullptr) {
          return base::Unexpected(
              base::Error("endpoint does not support tool calls"));
        }
        return tc->RunTools(ctx, messages, tools);
      },
      [](const llm::ToolTurn& t) { return t.usage; });
}

}  // namespace kelvo::runner
