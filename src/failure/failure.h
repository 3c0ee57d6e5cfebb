// Sorting a failed task's reason into a failure of the work itself (the
// task was tried and did not succeed), an operational failure (a model
// server timed out or refused, a git fetch failed, an account ran out of
// credit) or neither, from the reason text alone. Listings show operators
// the operational failures: a retry may fix those.
#ifndef KELVO_FAILURE_FAILURE_H_
#define KELVO_FAILURE_FAILURE_H_

#include <string>
#include <string_view>

namespace kelvo::failure {

enum class Class { kUnclassified = 0, kWork = 1, kOperational = 2 };

struct Classification {
  Class cls = Class::kUnclassified;
  // For an operational failure: "provider timeout", "provider connection
  // lost", "git fetch failed", "provider credit exhausted" or "provider
  // server error"; empty otherwise.
  std::string label;
};

// Work failure is tested first and wins.
Classification Classify(std::string_view reason);

// The reason, lower-cased, holds one of the markers its writers (the
// reactor, the executor, the planner, an operator) use for giving up.
bool isWorkFailure(std::string_view reason);
// The operational rules in order; kUnclassified when none holds.
Classification isOperationalFailure(std::string_view reason);
// The reason, exactly as written, names an HTTP request the way the HTTP
// client's errors do: "http:", "Post \"" or "Get \"".
bool hasHTTPMarker(std::string_view reason);

}  // namespace kelvo::failure

#endif  // KELVO_FAILURE_FAILURE_H_
