// Sorting a failed task's reason into a failure of the work itself, an
// operational failure (the provider or git got in the way) or neither, so
// listings can point an operator at the failures a retry may fix.
#ifndef KELVO_CLI_CLASSIFY_H_
#define KELVO_CLI_CLASSIFY_H_

#include <string>
#include <string_view>

namespace kelvo::cli {

enum class FailureClass { kUnclassified, kWork, kOperational };

struct Classification {
  FailureClass cls = FailureClass::kUnclassified;
  // For an operational failure: "provider timeout", "provider connection
  // lost", "git fetch failed", "provider credit exhausted" or "provider
  // server error"; empty otherwise.
  std::string label;
};

Classification Classify(std::string_view reason);

}  // namespace kelvo::cli

#endif  // KELVO_CLI_CLASSIFY_H_
