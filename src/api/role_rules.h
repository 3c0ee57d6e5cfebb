// The roles that routes demand, as one ordered list of rules over the
// request's method and decoded path. The first rule that matches gives the
// route's role and marks the route as mapped; a request no rule matches
// needs the "user" role and is unmapped. A public route demands "".
//
// Paths are compared byte for byte and case-sensitively, methods exactly
// (so "post" is not POST). Pure and thread-safe; the rule list is built
// once and never changes. Cost: a few dozen string comparisons.
#ifndef KELVO_API_ROLE_RULES_H_
#define KELVO_API_ROLE_RULES_H_

#include <string_view>
#include <vector>

namespace kelvo::api {

struct RoleRule {
  enum class MethodMatch {
    kAny,     // every method
    kOnly,    // exactly `method`
    kExcept,  // every method but `method`
  };
  MethodMatch method_match = MethodMatch::kAny;
  std::string_view method;
  // The path matches when it equals one of `exact`, or when some prefix or
  // suffix is listed and it begins with one of `prefixes` (if any) and ends
  // with one of `suffixes` (if any).
  std::vector<std::string_view> exact;
  std::vector<std::string_view> prefixes;
  std::vector<std::string_view> suffixes;
  std::string_view role;  // "" for a public route

  bool Matches(std::string_view req_method, std::string_view path) const;
};

// The ordered rules; the default ("user", unmapped) is not among them.
const std::vector<RoleRule>& RoleRules();

struct RouteRole {
  std::string_view role;  // "" public, "user", "runner" or "admin"
  bool mapped = false;    // a rule other than the default matched
};

// The role that `method` on the decoded `path` demands.
RouteRole RequiredRoleWithSignal(std::string_view method, std::string_view path);

}  // namespace kelvo::api

#endif  // KELVO_API_ROLE_RULES_H_
