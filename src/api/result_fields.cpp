/*
 * Reads a branch and a test verdict from the first line of a result reference; FirstLineFields
 * cuts the text at its first CR or LF before splitting it into fields.
 */
#include "api/result_fields.h"

#include <vector>

#include "base/text.h"

namespace kelvo::api {
namespace {

std::vector<std::string> FirstLineFields(std::string_view ref) {
  const size_t eol = ref.find_first_of("\r\n");
  return base::Fields(eol == std::string_view::npos ? ref : ref.substr(0, eol));
}

}  // namespace

std::string BranchFromResult(std::string_view result_ref) {
  for (const std::string& f : FirstLineFields(result_ref)) {
    if (f.starts_with("branch=")) return f.substr(7);
  }
  return "";
}

Verification VerificationFromResult(std::string_view result_ref) {
  Verification v;
  for (const std::string& f : FirstLineFields(result_ref)) {
    if (!f.starts_with("passed=")) continue;
    const std::string_view rest = std::string_view(f).substr(7);
    // Every passed= field overwrites both flags, so the last one decides: "passed=true
    // passed=maybe" ends unknown.
    v.known = rest == "true" || rest == "false";
    v.passed = rest == "true";
  }
  return v;
}

}  // namespace kelvo::api
