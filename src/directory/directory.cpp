/*
 * Decides access in a fixed order: a null requirement is refused, allow_all passes whatever the
 * roles, an empty role list is refused, and otherwise every required role absent from the caller's
 * list is gathered so one refusal names them all.
 */
#include "directory/directory.h"

#include <algorithm>

#include "base/format.h"

namespace kelvo::directory {

const base::Error ErrUnauthorized("directory: unauthorized");

base::Status Check(const std::vector<std::string>& caller_roles,
                   const Requirement* requirement) {
  if (requirement == nullptr) {
    return base::Fail("%w: no requirement provided", ErrUnauthorized);
  }
  if (requirement->allow_all) return base::Ok();
  if (requirement->roles.empty()) {
    return base::Fail("%w: action %q has no roles required and AllowAll is false",
                      ErrUnauthorized, requirement->action);
  }
  std::vector<std::string> missing;
  for (const auto& role : requirement->roles) {
    // Exact string match, so "User" does not meet "user".
    if (std::find(caller_roles.begin(), caller_roles.end(), role) == caller_roles.end()) {
      missing.push_back(role);
    }
  }
  if (!missing.empty()) {
    return base::Fail("%w: action %q requires roles %v but caller is missing %v",
                      ErrUnauthorized, requirement->action, requirement->roles, missing);
  }
  return base::Ok();
}

}  // namespace kelvo::directory
