/*
 * Batches journal syncs for committed writes. A committer takes a ticket from Register and blocks
 * in Wait until the background thread has run one sync covering that ticket. The thread takes the
 * highest ticket, syncs outside the lock, and on success releases every waiter up to that ticket.
 * A failure is kept for good and returned by every current and later Wait. OpenFileDataSync builds
 * the sync function: it syncs the journal's directory once, then each call runs fdatasync on the
 * file.
 */
#include "store/journal_sync.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <utility>

#include "base/files.h"
#include "base/format.h"
#include "base/log.h"

namespace kelvo::store {

const base::Error ErrJournalSyncFailed("journal sync failed");
const base::Error ErrSyncStopped("store closed before the commit was synced");

JournalSync::JournalSync(SyncFn sync) : sync_(std::move(sync)) {
  thread_ = std::thread([this] { Loop(); });
}

JournalSync::~JournalSync() { Stop(); }

uint64_t JournalSync::Register() {
  std::lock_guard lock(mu_);
  ++registered_;
  work_.notify_one();
  // Tickets start at 1, so a ticket equals the number of commits registered up to and including
  // this one.
  return registered_;
}

base::Status JournalSync::Wait(uint64_t ticket) {
  std::unique_lock lock(mu_);
  synced_cv_.wait(lock,
                  [&] { return synced_ >= ticket || failure_ || stopped_; });
  // A ticket already covered succeeds even after a later failure or stop.
  if (synced_ >= ticket) return base::Ok();
  if (failure_) return base::Unexpected(*failure_);
  return base::Unexpected(ErrSyncStopped);
}

std::optional<base::Error> JournalSync::Failure() const {
  std::lock_guard lock(mu_);
  return failure_;
}

void JournalSync::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  work_.notify_all();
  synced_cv_.notify_all();
  // When Stop runs on the loop thread itself, it skips the join, because joining there would
  // deadlock.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
    thread_.join();
}

int64_t JournalSync::syncs() const {
  std::lock_guard lock(mu_);
  return syncs_;
}

void JournalSync::Loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    work_.wait(
        lock, [&] { return stopped_ || (registered_ > synced_ && !failure_); });
    if (stopped_) return;
    // Every commit registered so far is in the file before this sync
    // starts, so this one sync covers all of them.
    const uint64_t target = registered_;
    lock.unlock();
    base::Status st = base::Ok();
    // Exceptions become a failure, so the thread does not terminate the process.
    try {
      st = sync_();
    } catch (const std::exception& e) {
      st = base::Unexpected(base::Error(e.what()));
    } catch (...) {
      st = base::Unexpected(base::Error("unknown exception"));
    }
    lock.lock();
    if (st) {
      synced_ = target;
      ++syncs_;
    } else {
      failure_ = base::Errorf("%w: %v", ErrJournalSyncFailed, st.error());
      base::Logf(
          "FATAL STORAGE ERROR: %v. Writes that were waiting for this sync "
          "have failed, and "
          "every later write fails until the coordinator restarts: the data "
          "may not be on disk.",
          *failure_);
    }
    synced_cv_.notify_all();
  }
}

namespace {

struct SyncedFile {
  std::string path;
  int fd = -1;
  ~SyncedFile() {
    if (fd >= 0) ::close(fd);
  }
};

std::string DirName(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

base::Result<JournalSync::SyncFn> OpenFileDataSync(std::string path) {
  // The lambda below holds the shared_ptr, so the descriptor stays open as long as the SyncFn
  // exists.
  auto file = std::make_shared<SyncedFile>();
  file->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file->fd < 0)
    return base::Fail("open journal %q: %w", path, base::ErrnoError(errno));
  file->path = std::move(path);
  const std::string dir = DirName(file->path);
  int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Syncing the directory makes the journal's directory entry durable.
  if (dir_fd < 0 || ::fsync(dir_fd) != 0) {
    const int err = errno;
    if (dir_fd >= 0) ::close(dir_fd);
    return base::Fail("sync journal directory %q: %w", dir,
                      base::ErrnoError(err));
  }
  ::close(dir_fd);
  return JournalSync::SyncFn([file]() -> base::Status {
    if (::fdatasync(file->fd) != 0) {
      return base::Fail("sync journal %q: %w", file->path,
                        base::ErrnoError(errno));
    }
    return base::Ok();
  });
}

}  // namespace kelvo::store
