// Entries of a commit log, newest first, and which of them a running build
// lacks.
#ifndef KELVO_VERSION_COMMIT_LOG_H_
#define KELVO_VERSION_COMMIT_LOG_H_

#include <string>
#include <string_view>
#include <vector>

namespace kelvo::version {

struct CommitEntry {
  std::string SHA;  // abbreviated commit id
  std::string Subject;

  bool operator==(const CommitEntry&) const = default;
};

// The entries of `log` (newest first) ahead of the first one whose SHA
// equals `commit` exactly; none when `commit` is empty or not in the log.
std::vector<CommitEntry> MissingSince(const std::vector<CommitEntry>& log,
                                      std::string_view commit);

}  // namespace kelvo::version

#endif  // KELVO_VERSION_COMMIT_LOG_H_
