// Shared syncs of the write-ahead journal (group commit).
//
// The store's connection commits without syncing (synchronous=NORMAL). A
// writer registers its commit here while it still holds the connection,
// frees the connection, and then waits until a sync of the journal that
// began after its commit has finished; only then is the write
// acknowledged. One thread does the syncs: it takes the newest registered
// commit, syncs the journal once and wakes every writer that sync covered,
// so the writers that commit while one sync runs share the next.
//
//   uint64_t ticket = sync.Register();   // connection still held
//   lease.reset();                        // connection free
//   if (auto st = sync.Wait(ticket); !st) return st;   // now durable
//
// A failed sync fails the writers waiting for it and every later one, for
// the life of the object: once a sync of a file has failed, the kernel may
// have dropped its dirty pages, so no later acknowledgement could be
// trusted. Stop wakes every waiter with ErrSyncStopped and ends the thread.
//
// Thread-safe.
#ifndef KELVO_STORE_JOURNAL_SYNC_H_
#define KELVO_STORE_JOURNAL_SYNC_H_

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/error.h"

namespace kelvo::store {

// The failure that every write after a failed sync returns, wrapped with
// the sync's own error: "journal sync failed: <cause>".
extern const base::Error ErrJournalSyncFailed;
// Returned to writers still waiting when the store closes.
extern const base::Error ErrSyncStopped;

class JournalSync {
 public:
  // Makes the journal durable; called on the sync thread with no lock held.
  using SyncFn = std::function<base::Status()>;

  // Starts the sync thread.
  explicit JournalSync(SyncFn sync);
  // Stop.
  ~JournalSync();
  JournalSync(const JournalSync&) = delete;
  JournalSync& operator=(const JournalSync&) = delete;

  // Records a commit that has just been made and returns its ticket. Call
  // it before anyone else can commit on the connection, so that tickets
  // follow the order of the commits.
  uint64_t Register();
  // Blocks until a sync that began after the ticket's Register has
  // finished. Errors: the failed sync's (wrapping ErrJournalSyncFailed), or
  // ErrSyncStopped when Stop came first.
  base::Status Wait(uint64_t ticket);
  // The failure every later write must return, once a sync has failed.
  std::optional<base::Error> Failure() const;

  // Wakes every waiter (ErrSyncStopped unless its sync already finished)
  // and joins the thread after the sync in progress, if any, returns.
  // Idempotent.
  void Stop();

  // Syncs that finished successfully.
  int64_t syncs() const;

 private:
  void Loop();

  SyncFn sync_;
  mutable std::mutex mu_;
  std::condition_variable work_;       // the thread: a commit to cover, or stop
  std::condition_variable synced_cv_;  // waiters: a sync ended, or stop
  uint64_t registered_ = 0;            // newest ticket handed out
  uint64_t synced_ = 0;                // newest ticket a finished sync covers
  int64_t syncs_ = 0;
  std::optional<base::Error> failure_;
  bool stopped_ = false;
  std::thread thread_;
};

// A SyncFn that fdatasyncs the file at `path` on a descriptor of its own,
// opened now: a sync covers the file whoever wrote to it, and the
// descriptor keeps working when the file is truncated or reused. The
// directory is synced once now, so that the file's entry is durable too.
// Errors: "open journal %q: ...", "sync journal directory %q: ..."; the
// SyncFn's: "sync journal %q: <system error>".
base::Result<JournalSync::SyncFn> OpenFileDataSync(std::string path);

}  // namespace kelvo::store

#endif  // KELVO_STORE_JOURNAL_SYNC_H_
