// Exact role membership: a caller meets a requirement only when it holds
// every role the requirement lists, compared as exact strings. Unlike the
// ranked role check of the HTTP interface, "admin" does not imply "user".
//
// Pure and thread-safe; cost is linear in the number of roles.
#ifndef KELVO_DIRECTORY_DIRECTORY_H_
#define KELVO_DIRECTORY_DIRECTORY_H_

#include <string>
#include <vector>

#include "base/error.h"

namespace kelvo::directory {

// Every refusal of Check wraps this sentinel: "directory: unauthorized".
extern const base::Error ErrUnauthorized;

struct Requirement {
  bool allow_all = false;   // everyone passes
  std::string action;       // what is being done; named in error texts
  std::vector<std::string> roles;  // all of them must be held
};

// Nothing when `caller_roles` meet `requirement`, else an error wrapping
// ErrUnauthorized:
//   requirement == nullptr: "directory: unauthorized: no requirement provided"
//   roles missing: "...: action %q requires roles [a b] but caller is missing [b]"
//   no roles and not allow_all: "...: action %q has no roles required and
//   AllowAll is false"
base::Status Check(const std::vector<std::string>& caller_roles,
                   const Requirement* requirement);

}  // namespace kelvo::directory

#endif  // KELVO_DIRECTORY_DIRECTORY_H_
