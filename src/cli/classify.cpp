#include "cli/classify.h"

#include <array>

#include "base/text.h"

namespace kelvo::cli {
namespace {

// Reasons the work itself gave up with: retrying changes nothing.
constexpr std::array<std::string_view, 10> kWorkFailures = {
    "hit max iterations",
    "review rejected after max attempts",
    "execute stage failed after max attempts",
    "no change produced",
    "branch mismatch",
    "pipeline stalled: no stage left to run",
    "a subtask failed",
    "planner produced no usable subtasks",
    "review: no execute branch in context",
    "cancelled by operator",
};

bool Has(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

}  // namespace

Classification Classify(std::string_view reason) {
  const std::string lower = base::ToLower(reason);
  for (std::string_view w : kWorkFailures) {
    if (Has(lower, w)) return {FailureClass::kWork, ""};
  }
  auto op = [](std::string label) {
    return Classification{FailureClass::kOperational, std::move(label)};
  };
  if (Has(lower, "context deadline exceeded") ||
      Has(lower, "client.timeout exceeded")) {
    return op("provider timeout");
  }
  // An HTTP call cut short ("Post \"https://...\": context canceled") or a
  // refused connection: the provider went away mid-call.
  // The verbs are matched in the reason's own case: "post" alone is too
  // common a word.
  const bool http_call =
      Has(lower, "http:") || Has(reason, "Post \"") || Has(reason, "Get \"");
  const bool cut_short = Has(lower, "context canceled") ||
                         Has(lower, "context deadline exceeded");
  if ((http_call && cut_short) ||
      (Has(lower, "dial tcp") && Has(lower, "connection refused"))) {
    return op("provider connection lost");
  }
  if (Has(lower, "fetch origin/main failed")) return op("git fetch failed");
  if (Has(lower, "credit balance is too low")) {
    return op("provider credit exhausted");
  }
  if (Has(lower, "status 500")) return op("provider server error");
  return {};
}

}  // namespace kelvo::cli
