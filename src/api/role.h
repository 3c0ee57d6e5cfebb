// Roles and their order: "user" < "runner" < "admin". A route admits a
// caller whose role ranks at least the route's role; a public route
// demands the empty role, which every caller meets.
//
// Pure and thread-safe.
#ifndef KELVO_API_ROLE_H_
#define KELVO_API_ROLE_H_

#include <string_view>

namespace kelvo::api {

inline constexpr std::string_view kRoleUser = "user";
inline constexpr std::string_view kRoleRunner = "runner";
inline constexpr std::string_view kRoleAdmin = "admin";

// "user" 1, "runner" 2, "admin" 3 (exact, case-sensitive); any other text,
// the empty one included, 0.
constexpr int RoleRank(std::string_view role) {
  if (role == kRoleUser) return 1;
  if (role == kRoleRunner) return 2;
  if (role == kRoleAdmin) return 3;
  return 0;
}

// True when `role` ranks at least `required`. An unknown role therefore
// passes only an unknown or empty requirement.
constexpr bool RoleAtLeast(std::string_view role, std::string_view required) {
  return RoleRank(role) >= RoleRank(required);
}

}  // namespace kelvo::api

#endif  // KELVO_API_ROLE_H_
