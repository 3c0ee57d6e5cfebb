/*
 * Maps a role name to its rank by an exact, case-sensitive scan of a three-entry table, and gives
 * 0 for any other name.
 */
#include "record/role.h"

namespace kelvo::record {

namespace {

struct RoleEntry {
  std::string_view role;
  int rank;
};
constexpr RoleEntry kRoleRanks[] = {{"user", 1}, {"runner", 2}, {"admin", 3}};

}  // namespace

int RoleRank(std::string_view role) {
  for (const auto& e : kRoleRanks) {
    if (e.role == role) return e.rank;
  }
  return 0;
}

}  // namespace kelvo::record
