// Database snapshots: a consistent copy of the whole database written into
// a backup directory, and pruning of the oldest copies by name.

#include "store/backups.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "base/text.h"
#include "store/store.h"

namespace kelvo::store {

namespace {

bool IsSnapshotName(std::string_view name) {
  return base::HasPrefix(name, "kelvo-") && base::HasSuffix(name, ".db");
}

bool IsDirectory(const std::string& dir, const dirent* entry) {
  if (entry->d_type != DT_UNKNOWN) return entry->d_type == DT_DIR;
  struct stat st;
  if (lstat((dir + "/" + entry->d_name).c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode);
}

// Flushes a finished snapshot to stable storage: the database writes its
// copy without syncing it.
base::Status SyncFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Unexpected(base::PathError("open", path, errno));
  int rc = fsync(fd);
  int err = errno;
  close(fd);
  if (rc != 0) return base::Unexpected(base::PathError("sync", path, err));
  return base::Ok();
}

}  // namespace

base::Status pruneBackups(const std::string& dir, int64_t keep) {
  if (keep <= 0) return base::Ok();
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return base::Unexpected(base::PathError("open", dir, errno));
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = readdir(d)) {
    std::string_view name = entry->d_name;
    if (IsSnapshotName(name) && !IsDirectory(dir, entry)) names.emplace_back(name);
  }
  const int read_err = errno;
  closedir(d);
  if (read_err != 0) return base::Unexpected(base::PathError("readdirent", dir, read_err));

  if (names.size() <= static_cast<uint64_t>(keep)) return base::Ok();
  std::sort(names.begin(), names.end());
  const size_t remove = names.size() - static_cast<size_t>(keep);
  for (size_t i = 0; i < remove; ++i) {
    const std::string path = (std::filesystem::path(dir) / names[i]).string();
    if (unlink(path.c_str()) != 0) {
      return base::Unexpected(base::PathError("remove", path, errno));
    }
  }
  return base::Ok();
}

base::Result<std::string> Store::Backup(const base::Context& ctx, std::string_view dir,
                                        int64_t keep) {
  const std::string backup_dir(dir);
  if (auto st = base::MkdirAll(backup_dir, 0755); !st) {
    return base::Fail("backup dir: %w", st.error());
  }
  if (auto r = Exec(ctx, "PRAGMA wal_checkpoint(TRUNCATE)"); !r) {
    return base::Fail("wal checkpoint: %w", r.error());
  }
  const std::string name = base::Sprintf("%s%d-%s.db", "kelvo-", unixNow(), genID());
  const std::string path = (std::filesystem::path(backup_dir) / name).string();

  // The copy goes into an empty file made beforehand, so that the snapshot
  // (every row of every table, secrets sealed or not) is the owner's alone
  // from its first byte; the database fills an empty target and keeps its
  // mode. The path is bound, never spliced into the statement.
  if (auto st = base::CreatePrivateFile(path, "", /*exclusive=*/true); !st) {
    return base::Fail("vacuum into: %w", st.error());
  }
  auto copied = Exec(ctx, "VACUUM INTO ?", path);
  if (copied) {
    if (auto st = SyncFile(path); !st) copied = base::Unexpected(st.error());
  }
  if (!copied) {
    unlink(path.c_str());  // best effort: a half copy must not count as a snapshot
    return base::Fail("vacuum into: %w", copied.error());
  }
  (void)base::FsyncDir(backup_dir);

  if (keep <= 0) return path;
  if (auto st = pruneBackups(backup_dir, keep); !st) {
    return base::Fail("prune backups: %w", st.error());
  }
  return path;
}

}  // namespace kelvo::store
