/*
 * Holds the ordered list of role rules and the matcher that RequiredRoleWithSignal walks.
 * RoleRules builds the list once through a function-local static. The lookup returns the first
 * matching rule's role with mapped set, or "user" unmapped when none matches, so an earlier rule
 * hides every later rule that would match the same request.
 */
#include "api/role_rules.h"

#include <algorithm>

#include "api/role.h"

namespace kelvo::api {
namespace {

using M = RoleRule::MethodMatch;
// The empty role, which a public route demands.
constexpr std::string_view kPublic = "";

// A linear, exact, case-sensitive search.
bool AnyEqual(const std::vector<std::string_view>& list, std::string_view path) {
  return std::find(list.begin(), list.end(), path) != list.end();
}

// Each entry reads: method match, method, exact paths, prefixes, suffixes, role. Order decides
// overlaps. The exact "/update/check" (admin) sits above the "/update/" prefix (public); POST
// "/diag" (runner) sits above the kExcept "/diag" rule (admin); and the DELETE "/workers/" rule
// makes DELETE /workers/x/heartbeat admin before the runner heartbeat rule is reached.
std::vector<RoleRule> BuildRules() {
  return {
      {M::kAny, "", {"/healthz", "/app", "/manifest.webmanifest", "/sw.js", "/apple-touch-icon.png"},
       {"/icon"}, {}, kPublic},
      {M::kAny, "",
       {"/login", "/signup", "/logout", "/session", "/my", "/sso/login", "/sso/callback",
        "/saml/login", "/saml/acs", "/saml/metadata"},
       {}, {}, kPublic},
      {M::kAny, "", {"/update/check"}, {}, {}, kRoleAdmin},
      {M::kAny, "", {}, {"/update/"}, {}, kPublic},
      {M::kAny, "", {"/install-work.sh", "/install.sh"}, {}, {}, kPublic},
      {M::kAny, "", {}, {"/accounts"}, {}, kRoleAdmin},
      {M::kAny, "", {"/enroll"}, {}, {}, kRoleAdmin},
      {M::kAny, "", {}, {"/tokens"}, {}, kRoleAdmin},
      {M::kAny, "", {"/frontier"}, {}, {}, kRoleAdmin},
      {M::kAny, "", {}, {"/integrations"}, {}, kRoleAdmin},
      {M::kAny, "", {"/sso/config", "/saml/config"}, {}, {}, kRoleAdmin},
      {M::kAny, "", {}, {"/scim/"}, {}, kRoleAdmin},
      {M::kAny, "", {}, {"/budget", "/policy", "/land-policy"}, {}, kRoleAdmin},
      {M::kOnly, "DELETE", {}, {"/projects/", "/workers/", "/endpoints/"}, {}, kRoleAdmin},
      {M::kOnly, "POST", {}, {}, {"/land"}, kRoleAdmin},
      {M::kOnly, "POST", {}, {"/tasks/"}, {"/revalidate"}, kRoleAdmin},
      {M::kOnly, "POST", {}, {"/reports/"}, {"/status"}, kRoleAdmin},
      {M::kAny, "", {"/cost"}, {}, {}, kRoleAdmin},
      {M::kAny, "", {}, {"/audit"}, {}, kRoleAdmin},
      {M::kOnly, "POST", {"/diag"}, {}, {}, kRoleRunner},
      {M::kExcept, "POST", {"/diag"}, {}, {}, kRoleAdmin},
      {M::kOnly, "POST", {"/models/capability"}, {}, {}, kRoleRunner},
      {M::kOnly, "POST", {"/workers/register"}, {}, {}, kRoleRunner},
      {M::kAny, "", {}, {"/workers/"}, {"/heartbeat", "/metadata"}, kRoleRunner},
      {M::kOnly, "POST", {"/endpoints"}, {}, {}, kRoleRunner},
      {M::kOnly, "POST", {}, {"/endpoints/"}, {"/available"}, kRoleRunner},
      {M::kAny, "", {"/next"}, {}, {}, kRoleRunner},
      {M::kOnly, "POST", {}, {"/tasks/"}, {"/complete", "/fail", "/review"}, kRoleRunner},
      {M::kOnly, "POST", {"/ledger"}, {}, {}, kRoleRunner},
      {M::kAny, "", {}, {"/runner/"}, {}, kRoleRunner},
  };
}

}  // namespace

// The method filter comes first, so a rule for another method never matches, even on an exact
// path.
bool RoleRule::Matches(std::string_view req_method, std::string_view path) const {
  switch (method_match) {
    case M::kAny:
      break;
    case M::kOnly:
      if (req_method != method) return false;
      break;
    case M::kExcept:
      if (req_method == method) return false;
      break;
  }
  if (AnyEqual(exact, path)) return true;
  // Without this guard a rule with no matching exact path and no affixes would satisfy both
  // empty-list tests below and match every path.
  if (prefixes.empty() && suffixes.empty()) return false;
  auto begins = [&](std::string_view p) { return path.starts_with(p); };
  auto ends = [&](std::string_view s) { return path.ends_with(s); };
  // An empty list counts as met. A rule with only the suffix "/land" therefore matches any path
  // that ends with it, for example POST /anything/land.
  return (prefixes.empty() || std::any_of(prefixes.begin(), prefixes.end(), begins)) &&
         (suffixes.empty() || std::any_of(suffixes.begin(), suffixes.end(), ends));
}

const std::vector<RoleRule>& RoleRules() {
  // The static is initialised once, and thread-safely, on the first call; later calls share the
  // same vector.
  static const std::vector<RoleRule> rules = BuildRules();
  return rules;
}

RouteRole RequiredRoleWithSignal(std::string_view method, std::string_view path) {
  for (const auto& rule : RoleRules()) {
    if (rule.Matches(method, path)) return {rule.role, true};
  }
  // The default is not among the rules, so mapped false marks exactly the requests no rule
  // matched.
  return {kRoleUser, false};
}

}  // namespace kelvo::api
