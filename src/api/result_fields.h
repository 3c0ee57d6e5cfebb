// Readers of the fields of a stage's result reference, shared by the land
// and revalidate routes.
//
// A result reference's first line holds space-separated key=value fields
// ("branch=task/x committed=true passed=true"); after it come a blank line
// and a note a model wrote. Only the first line is read, as the reactor
// reads it: a note that mentions "passed=true" must not pass a failed
// change through the land's test gate.
//
// Pure and thread-safe.
#ifndef KELVO_API_RESULT_FIELDS_H_
#define KELVO_API_RESULT_FIELDS_H_

#include <string>
#include <string_view>

namespace kelvo::api {

// The rest of the first field that begins with "branch="; empty when there
// is none, or when that field is the bare "branch=".
std::string BranchFromResult(std::string_view result_ref);

struct Verification {
  bool passed = false;
  bool known = false;  // the last "passed=" field was exactly true or false
};

// The last field that begins with "passed=": "true" is a known pass,
// "false" a known failure, anything else (or no such field) unknown.
Verification VerificationFromResult(std::string_view result_ref);

}  // namespace kelvo::api

#endif  // KELVO_API_RESULT_FIELDS_H_
