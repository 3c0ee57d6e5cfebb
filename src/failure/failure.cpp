/*
 * Sorts a failure reason using plain substring tests plus one regular expression. Classify first
 * asks isWorkFailure, which lower-cases the reason and looks for any of the ten give-up markers.
 * Only when none is present does it run isOperationalFailure, whose rules are tried in a fixed
 * order and whose first match sets the label. hasHTTPMarker is the one test made on the reason as
 * written, so its markers are case-sensitive while every other test ignores case.
 */
#include "failure/failure.h"

#include <re2/re2.h>

#include <array>

#include "base/text.h"

namespace kelvo::failure {
namespace {

// Kept lower-case because isWorkFailure compares them against the lower-cased reason; a capital
// letter here could never match.
constexpr std::array<std::string_view, 10> kWorkMarkers = {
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

Classification Operational(std::string label) {
  return {Class::kOperational, std::move(label)};
}

}  // namespace

bool hasHTTPMarker(std::string_view reason) {
  return Has(reason, "http:") || Has(reason, "Post \"") ||
         Has(reason, "Get \"");
}

bool isWorkFailure(std::string_view reason) {
  const std::string lower = base::ToLower(reason);
  for (std::string_view marker : kWorkMarkers) {
    if (Has(lower, marker)) return true;
  }
  return false;
}

Classification isOperationalFailure(std::string_view reason) {
  // The executor fetches the project's base, which need not be main.
  static const re2::RE2 kFetchFailed(R"(fetch origin/\S+ failed)");
  const std::string lower = base::ToLower(reason);
  if (Has(lower, "context deadline exceeded") ||
      Has(lower, "client.timeout exceeded")) {
    return Operational("provider timeout");
  }
  // The request marker is matched as written but "context canceled" is not, so "post \"x\":
  // Context Canceled" has no marker and falls through to the later rules.
  if (hasHTTPMarker(reason) && Has(lower, "context canceled")) {
    return Operational("provider connection lost");
  }
  if (Has(lower, "dial tcp") && Has(lower, "connection refused")) {
    return Operational("provider connection lost");
  }
  // \S+ needs at least one non-space character after the slash, so "fetch origin/ failed" does not
  // match.
  if (re2::RE2::PartialMatch(lower, kFetchFailed)) {
    return Operational("git fetch failed");
  }
  if (Has(lower, "credit balance is too low")) {
    return Operational("provider credit exhausted");
  }
  // Only 500 itself counts: "status 502" matches no rule and returns an empty, unclassified
  // result.
  if (Has(lower, "status 500")) return Operational("provider server error");
  return {};
}

Classification Classify(std::string_view reason) {
  // A work marker wins even beside an operational phrase: "no change produced; model: status 500"
  // is kWork with an empty label.
  if (isWorkFailure(reason)) return {Class::kWork, ""};
  return isOperationalFailure(reason);
}

}  // namespace kelvo::failure
