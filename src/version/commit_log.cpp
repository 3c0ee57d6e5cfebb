#include "version/commit_log.h"

namespace kelvo::version {

std::vector<CommitEntry> MissingSince(const std::vector<CommitEntry>& log,
                                      std::string_view commit) {
  if (commit.empty()) return {};
  for (size_t i = 0; i < log.size(); ++i) {
    if (log[i].SHA == commit) {
      return std::vector<CommitEntry>(log.begin(), log.begin() + i);
    }
  }
  return {};
}

}  // namespace kelvo::version
