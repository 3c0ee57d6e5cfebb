// Roles and their order: "user" < "runner" < "admin". A route admits a
// caller whose role ranks at least the route's role; a public route
// demands the empty role, which every caller meets.
//
// Pure and thread-safe.
#ifndef KELVO_API_ROLE_H_
#define KELVO_API_ROLE_H_

#include <string_view>

#include "record/role.h"

namespace kelvo::api {

inline constexpr std::string_view kRoleUser = "user";
inline constexpr std::string_view kRoleRunner = "runner";
inline constexpr std::string_view kRoleAdmin = "admin";

// The ranks themselves are shared with the store and the clients.
using record::RoleAtLeast;
using record::RoleRank;

}  // namespace kelvo::api

#endif  // KELVO_API_ROLE_H_
