// Pruning of database snapshots ("kelvo-*.db" files in a backup
// directory), apart from Store so that it can be tested on plain files.
//
// Thread-safe as far as the file system is: two prunes of one directory at
// once may both try to remove the same file, and one of them then fails.
#ifndef KELVO_STORE_BACKUPS_H_
#define KELVO_STORE_BACKUPS_H_

#include <cstdint>
#include <string>

#include "base/error.h"

namespace kelvo::store {

// Keeps the newest `keep` snapshot files of `dir` and removes the others,
// oldest first. Snapshot files are the entries that are not directories
// and whose names start with "kelvo-" and end with ".db"; names sort in
// age order because they begin with the Unix time. keep <= 0 does nothing.
// A failure to read the directory, or the first failed removal (which
// stops the pruning), is returned unchanged with Go's os error text
// ("open <dir>: ...", "remove <path>: ...").
base::Status pruneBackups(const std::string& dir, int64_t keep);

}  // namespace kelvo::store

#endif  // KELVO_STORE_BACKUPS_H_
