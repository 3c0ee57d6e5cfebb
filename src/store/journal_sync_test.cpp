#include "store/journal_sync.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "store/store.h"
#include "store/test_util.h"

namespace kelvo::store {

// Forwards to the Store's QueryRow and Exec so tests can run raw SQL on the store's own
// connection. It holds only a reference, so the Store must outlive the peer.
class SyncTestPeer {
 public:
  explicit SyncTestPeer(Store& s) : s_(s) {}
  base::Result<sqlite::Row> QueryRow(const base::Context& ctx,
                                     std::string_view sql) {
    return s_.QueryRow(ctx, sql);
  }
  base::Result<sqlite::ExecResult> Exec(const base::Context& ctx,
                                        std::string_view sql) {
    return s_.Exec(ctx, sql);
  }

 private:
  Store& s_;
};

namespace {

using testing::ScratchDir;

// A journal sync that the test lets through one call at a time, and that
// fails once told to.
class HeldSync {
 public:
  // Each call takes the next entry number and then blocks until Release has raised released_ to at
  // least that number. The notify_all wakes any AwaitEntered waiting for this entry. Failure is
  // checked only after release, so FailFromNow followed by ReleaseAll makes the next call fail as
  // soon as it enters.
  base::Status operator()() {
    std::unique_lock lock(mu_);
    const int me = ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_ >= me; });
    if (fail_) return base::Unexpected(base::Error("input/output error"));
    return base::Ok();
  }

  // The lambda captures this, so the HeldSync must outlive whatever holds the function. In each
  // test and fixture it is declared before the JournalSync or Store, so it is destroyed after
  // them.
  JournalSync::SyncFn Fn() {
    return [this] { return (*this)(); };
  }
  // Blocks until the n-th call has begun.
  void AwaitEntered(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return entered_ >= n; });
  }
  // Lets the calls up to the n-th return.
  void Release(int n) {
    std::lock_guard lock(mu_);
    released_ = n;
    cv_.notify_all();
  }
  // 1 << 30 is far above any call count a test reaches, so every current and later call returns
  // without waiting.
  void ReleaseAll() { Release(1 << 30); }
  void FailFromNow() {
    std::lock_guard lock(mu_);
    fail_ = true;
  }
  int entered() {
    std::lock_guard lock(mu_);
    return entered_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  int released_ = 0;
  bool fail_ = false;
};

// A zero-length wait_for reports readiness without blocking the test.
template <typename T>
bool Ready(const std::future<T>& f) {
  return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// Spins (yielding) until `pred` holds: for states another thread reaches
// without telling anyone.
template <typename Pred>
void SpinUntil(Pred pred) {
  while (!pred()) std::this_thread::yield();
}

// Three commits, but the second and third register after the first sync has begun. The first sync
// cannot cover them, so exactly one more sync runs for both, giving two syncs and two HeldSync
// entries.
TEST(JournalSyncTest, SyncCoversOnlyCommitsRegisteredBeforeItBegan) {
  HeldSync held;
  JournalSync sync(held.Fn());
  const uint64_t first = sync.Register();
  auto first_done =
      std::async(std::launch::async, [&] { return sync.Wait(first); });
  held.AwaitEntered(1);
  // Registered while the first sync runs: that sync cannot cover them.
  const uint64_t second = sync.Register();
  const uint64_t third = sync.Register();
  auto second_done =
      std::async(std::launch::async, [&] { return sync.Wait(second); });
  auto third_done =
      std::async(std::launch::async, [&] { return sync.Wait(third); });
  EXPECT_FALSE(Ready(first_done));

  held.Release(1);
  EXPECT_TRUE(first_done.get().has_value());
  // The second sync is for the newest ticket, third, which also covers second.
  held.AwaitEntered(2);
  EXPECT_FALSE(Ready(second_done));
  EXPECT_FALSE(Ready(third_done));
  held.Release(2);
  EXPECT_TRUE(second_done.get().has_value());
  EXPECT_TRUE(third_done.get().has_value());
  EXPECT_EQ(sync.syncs(), 2);  // three commits, two syncs
  EXPECT_EQ(held.entered(), 2);
}

// The log sink gathers lines so the test can check that the failure is logged once, although two
// waits return it.
TEST(JournalSyncTest, FailedSyncFailsItsWaitersAndEveryLaterOne) {
  std::vector<std::string> lines;
  base::DefaultLogger().SetSink(
      [&](std::string_view line) { lines.emplace_back(line); });
  {
    HeldSync held;
    JournalSync sync(held.Fn());
    const uint64_t ok = sync.Register();
    held.Release(1);
    ASSERT_TRUE(sync.Wait(ok).has_value());

    // Failing is switched on before release, so the second sync fails the moment it enters.
    held.FailFromNow();
    held.ReleaseAll();
    auto failed = sync.Wait(sync.Register());
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(base::Is(failed.error(), ErrJournalSyncFailed))
        << failed.error().text();
    EXPECT_EQ(failed.error().text(), "journal sync failed: input/output error");
    ASSERT_TRUE(sync.Failure().has_value());

    // Later commits fail at once: no further sync is tried.
    auto later = sync.Wait(sync.Register());
    ASSERT_FALSE(later.has_value());
    EXPECT_TRUE(base::Is(later.error(), ErrJournalSyncFailed));
    // Still two entries: the later Wait returned the stored failure without calling the sync
    // function again.
    EXPECT_EQ(held.entered(), 2);
    // A commit the earlier good sync covered stays good.
    EXPECT_TRUE(sync.Wait(ok).has_value());
  }
  // The sink is reset only after the JournalSync's scope ends, so anything logged while it is
  // destroyed is also counted.
  base::DefaultLogger().SetSink(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("journal sync failed: input/output error"),
            std::string::npos);
}

TEST(JournalSyncTest, StopReleasesWaitersWhileASyncIsStillRunning) {
  HeldSync held;
  JournalSync sync(held.Fn());
  const uint64_t ticket = sync.Register();
  auto waiting =
      std::async(std::launch::async, [&] { return sync.Wait(ticket); });
  held.AwaitEntered(1);
  // Stop runs on its own thread because it joins the sync thread, and that thread is blocked in
  // HeldSync until ReleaseAll.
  auto stopping = std::async(std::launch::async, [&] { sync.Stop(); });
  auto got = waiting.get();  // returns although the sync has not
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), ErrSyncStopped));
  held.ReleaseAll();
  stopping.get();  // the thread ends once the running sync returns
  // Once stopped, a new ticket gets ErrSyncStopped at once instead of blocking with no thread left
  // to sync it.
  auto after = sync.Wait(sync.Register());
  EXPECT_TRUE(!after.has_value() && base::Is(after.error(), ErrSyncStopped));
}

// Opens a store whose journal syncs go through held_. TearDown releases every held call before the
// store is destroyed, because stopping the sync thread waits for the running sync to return.
class SharedSyncStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StoreOptions options;
    options.sync_journal = held_.Fn();
    auto s = Open(path_, nullptr, std::move(options));
    ASSERT_TRUE(s.has_value()) << s.error().text();
    store_ = std::move(*s);
  }
  void TearDown() override {
    held_.ReleaseAll();
    store_.reset();
  }

  record::Task NewTask(const std::string& id) {
    record::Task t;
    t.id = id;
    t.type = "execute";
    return t;
  }
  // Counts through testing::Rows by path rather than through store_. An empty result gives "".
  std::string Count(const std::string& table) {
    auto rows = testing::Rows(path_, "SELECT COUNT(*) FROM " + table);
    return rows.empty() ? "" : rows[0];
  }

  ScratchDir dir_;
  std::string path_ = dir_.File("kelvo.db");
  HeldSync held_;
  base::Context ctx_;
  std::unique_ptr<Store> store_;
};

TEST_F(SharedSyncStoreTest, WriteReturnsOnlyAfterASyncThatBeganAfterItsCommit) {
  auto first = std::async(std::launch::async, [&] {
    return store_->CreateTask(ctx_, NewTask("a"));
  });
  // The first sync has begun, so task a is committed but still waits for that sync to finish.
  held_.AwaitEntered(1);
  // Committed and visible, but not acknowledged while its sync runs.
  EXPECT_EQ(Count("tasks"), "1");
  EXPECT_FALSE(Ready(first));

  // A write that commits while that sync runs waits for the next one.
  auto second = std::async(std::launch::async, [&] {
    return store_->CreateTask(ctx_, NewTask("b"));
  });
  // Two commits means b has committed and registered while sync 1 is held. Releasing earlier could
  // let sync 2 start before b's commit, and b would then need a third sync.
  SpinUntil([&] { return store_->journalStats().commits == 2; });
  held_.Release(1);
  ASSERT_TRUE(first.get().has_value());
  held_.AwaitEntered(2);
  EXPECT_FALSE(Ready(second));
  held_.Release(2);
  ASSERT_TRUE(second.get().has_value());
  EXPECT_EQ(store_->journalStats().syncs, 2);
}

// While the first write's sync is held, all twelve writers commit and queue. One more sync covers
// all of them, so 13 commits cost 2 syncs.
TEST_F(SharedSyncStoreTest, ConcurrentWritesShareSyncs) {
  constexpr int kWriters = 12;
  auto first = std::async(std::launch::async, [&] {
    return store_->CreateTask(ctx_, NewTask("first"));
  });
  held_.AwaitEntered(1);
  std::vector<std::future<base::Result<std::string>>> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.push_back(std::async(std::launch::async, [&, i] {
      return store_->CreateTask(ctx_, NewTask("t" + std::to_string(i)));
    }));
  }
  // Every writer has committed and waits; one more sync covers them all.
  SpinUntil([&] { return store_->journalStats().commits == kWriters + 1; });
  held_.ReleaseAll();
  ASSERT_TRUE(first.get().has_value());
  for (auto& w : writers) ASSERT_TRUE(w.get().has_value());
  EXPECT_EQ(store_->journalStats().commits, kWriters + 1);
  EXPECT_EQ(store_->journalStats().syncs, 2);
}

// With the sync held, anything that registered a ticket and waited would hang here. The commit
// count staying 1 shows that neither the read nor the write that matched no row registered.
TEST_F(SharedSyncStoreTest, ReadsAndWritesWithNothingToCommitNeverWait) {
  auto first = std::async(std::launch::async, [&] {
    return store_->CreateTask(ctx_, NewTask("a"));
  });
  held_.AwaitEntered(1);
  // The sync is held: anything that waited for one would hang here.
  auto task = store_->GetTask(ctx_, "a");
  ASSERT_TRUE(task.has_value()) << task.error().text();
  auto none =
      store_->Release(ctx_, "no-such-task", "w");  // an update of no row
  EXPECT_TRUE(!none.has_value() && IsNotFound(none.error()));
  EXPECT_EQ(store_->journalStats().commits, 1);
  EXPECT_FALSE(Ready(first));
  held_.ReleaseAll();
  EXPECT_TRUE(first.get().has_value());
}

TEST_F(SharedSyncStoreTest, FailedSyncFailsWaitingAndLaterWritesButNotReads) {
  // The logger is silenced so the failure's log line does not reach the test output.
  base::DefaultLogger().SetSink([](std::string_view) {});
  held_.FailFromNow();
  held_.ReleaseAll();
  auto waited = store_->CreateTask(ctx_, NewTask("a"));
  ASSERT_FALSE(waited.has_value());
  EXPECT_TRUE(base::Is(waited.error(), ErrJournalSyncFailed))
      << waited.error().text();

  // Later writes, single statements and transactions alike, are refused
  // before they change anything.
  auto later = store_->CreateTask(ctx_, NewTask("b"));
  EXPECT_TRUE(!later.has_value() &&
              base::Is(later.error(), ErrJournalSyncFailed));
  auto setting = store_->SetFrontierMode(ctx_, "off");
  EXPECT_TRUE(!setting.has_value() &&
              base::Is(setting.error(), ErrJournalSyncFailed));
  // A raw Exec through the peer is refused as well. The counts that follow show nothing changed:
  // still one task, and none with brief 'x'.
  SyncTestPeer peer(*store_);
  auto update = peer.Exec(ctx_, "UPDATE tasks SET brief = 'x'");
  EXPECT_TRUE(!update.has_value() &&
              base::Is(update.error(), ErrJournalSyncFailed));
  EXPECT_EQ(Count("tasks"), "1");
  EXPECT_EQ(
      testing::Rows(path_, "SELECT COUNT(*) FROM tasks WHERE brief = 'x'"),
      std::vector<std::string>{"0"});
  // Only the one failed sync ran; the refused writes never called the sync function.
  EXPECT_EQ(held_.entered(), 1);

  // Reads go on.
  auto task = store_->GetTask(ctx_, "a");
  EXPECT_TRUE(task.has_value());
  auto mode = store_->FrontierMode(ctx_);
  EXPECT_TRUE(mode.has_value());
  base::DefaultLogger().SetSink(nullptr);
}

TEST_F(SharedSyncStoreTest, CloseReleasesWaiters) {
  auto waiting = std::async(std::launch::async, [&] {
    return store_->CreateTask(ctx_, NewTask("a"));
  });
  held_.AwaitEntered(1);
  // Close runs on its own thread because it waits for the held sync to return before it can
  // finish.
  auto closing =
      std::async(std::launch::async, [&] { return store_->Close(); });
  auto got = waiting.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), ErrSyncStopped)) << got.error().text();
  held_.ReleaseAll();
  EXPECT_TRUE(closing.get().has_value());
  auto after = store_->GetTask(ctx_, "a");
  // After Close, reads fail with sqlite::ErrClosed rather than with a sync error.
  EXPECT_TRUE(!after.has_value() && base::Is(after.error(), sqlite::ErrClosed));
}

// The connection commits without its own sync only while shared syncs
// cover it; a database that is not in write-ahead mode never shares.
TEST(SyncModeTest, SynchronousFollowsTheMode) {
  ScratchDir dir;
  base::Context ctx;
  struct Case {
    const char* name;
    bool shared;
    const char* file;
    std::string want;  // PRAGMA synchronous: 1 NORMAL, 2 FULL
    bool syncs_shared;
  };
  const Case cases[] = {
      {"shared", true, "shared.db", "1", true},
      {"full", false, "full.db", "2", false},
      {"in memory", true, ":memory:", "2", false},
  };
  for (const Case& c : cases) {
    int calls = 0;
    StoreOptions options;
    options.shared_syncs = c.shared;
    options.sync_journal = [&calls] {
      ++calls;
      return base::Ok();
    };
    // ":memory:" is passed through unchanged so it is not turned into a file in the scratch
    // directory.
    const std::string path =
        std::string(c.file) == ":memory:" ? c.file : dir.File(c.file);
    auto s = Open(path, nullptr, std::move(options));
    ASSERT_TRUE(s.has_value()) << c.name << ": " << s.error().text();
    auto sync = SyncTestPeer(**s).QueryRow(ctx, "PRAGMA synchronous");
    ASSERT_TRUE(sync.has_value()) << c.name;
    EXPECT_EQ((*sync)[0].AsText(), c.want) << c.name;
    record::Task t;
    t.type = "execute";
    ASSERT_TRUE((*s)->CreateTask(ctx, t).has_value()) << c.name;
    (void)(*s)->Close();
    // Checked after Close, so every sync the write caused has already run.
    EXPECT_EQ(calls > 0, c.syncs_shared) << c.name;
  }
}

// Without an injected function the journal file itself is synced.
TEST(SyncModeTest, DefaultSyncsTheJournalFile) {
  // With no injected function, a write still produces at least one sync. OpenFileDataSync on a
  // missing file fails at open, before any sync.
  ScratchDir dir;
  base::Context ctx;
  auto s = Open(dir.File("kelvo.db"));
  ASSERT_TRUE(s.has_value()) << s.error().text();
  record::Task t;
  t.type = "execute";
  ASSERT_TRUE((*s)->CreateTask(ctx, t).has_value());
  EXPECT_GE((*s)->journalStats().syncs, 1);

  auto missing = OpenFileDataSync(dir.File("no-such-file-wal"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().text().find("open journal"), std::string::npos);
}

}  // namespace
}  // namespace kelvo::store
