// Roles and their order: "user" < "runner" < "admin". A route admits a
// caller whose role ranks at least the route's role.
//
// Pure and thread-safe; the rank table is built once at start.
#ifndef KELVO_RECORD_ROLE_H_
#define KELVO_RECORD_ROLE_H_

#include <string_view>

namespace kelvo::record {

// "user" 1, "runner" 2, "admin" 3 (exact); any other text, "" included, 0.
int RoleRank(std::string_view role);

// A role is valid when its rank is not 0.
inline bool ValidRole(std::string_view role) { return RoleRank(role) != 0; }

// True when `role` ranks at least `required`. An unknown role passes only
// an unknown or empty requirement; any role passes one.
inline bool RoleAtLeast(std::string_view role, std::string_view required) {
  return RoleRank(role) >= RoleRank(required);
}

}  // namespace kelvo::record

#endif  // KELVO_RECORD_ROLE_H_
