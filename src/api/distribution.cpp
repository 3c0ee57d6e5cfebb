/*
 * Caches each served binary's "--version" answer by path and modification time, and runs
 * operator-triggered self-update checks on background threads. BinaryVersion stats the file and
 * checks the cache under mu_. On a miss it releases the lock to run the binary under
 * version_limit_, then stores the answer even when it is empty. StartApply first moves finished
 * slots out of applies_. It then adds a slot whose finished flag the new thread sets under mu_.
 * The destructor cancels the shared ctx_ and joins every thread still held.
 */
#include "api/distribution.h"

#include <sys/stat.h>

#include <iterator>
#include <optional>
#include <utility>

#include "base/format.h"
#include "base/text.h"
#include "proc/proc.h"

namespace kelvo::api {
namespace {

// Counted from the end of the apply delay, since the timeout context is made only after the sleep.
constexpr std::chrono::minutes kApplyTimeout(10);

bool SameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

Distribution::Distribution() {
  auto [ctx, cancel] = base::WithCancel(base::Context{});
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

// The threads are moved out under the lock and joined after it is released. Each thread takes mu_
// to set its flag, so joining while holding mu_ could deadlock.
Distribution::~Distribution() {
  cancel_();
  std::list<Apply> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(applies_);
  }
  for (Apply& a : threads) a.thread.join();
}

void Distribution::SetTimings(base::Duration apply_delay,
                              base::Duration version_limit) {
  std::lock_guard lock(mu_);
  apply_delay_ = apply_delay;
  version_limit_ = version_limit;
}

std::string Distribution::BinaryVersion(const std::string& path) {
  if (path.empty()) return "";
  struct stat sb;
  if (::stat(path.c_str(), &sb) != 0) return "";
  base::Duration limit;
  {
    std::lock_guard lock(mu_);
    auto it = versions_.find(path);
    // A hit needs the exact same mtime, to the nanosecond. Any change, even to an older time,
    // reruns the binary.
    if (it != versions_.end() && SameTime(it->second.mtime, sb.st_mtim))
      return it->second.ver;
    limit = version_limit_;
    ++version_runs_;
  }
  std::string ver;
  // The limit was copied under the lock so the lock is not held while the binary runs.
  auto [ctx, cancel] = base::WithTimeout(base::Context{}, limit);
  proc::Command cmd;
  cmd.argv = {path, "--version"};
  cmd.env = proc::Environ();
  cmd.discard_stderr = true;
  // 64 << 10 caps the output at 64 KiB.
  cmd.max_output = 64 << 10;
  cmd.kill_group_on_exit = true;
  cmd.wait_delay = std::chrono::milliseconds(100);
  // A run error, nonzero exit or kill leaves ver empty. That empty answer is still cached, so a
  // broken binary is not rerun until its mtime changes.
  if (auto out = proc::Run(ctx, cmd);
      out && out->exit_code == 0 && !out->killed) {
    ver = std::string(base::TrimSpace(out->output));
  }
  std::lock_guard lock(mu_);
  versions_[path] = Entry{sb.st_mtim, ver};
  return ver;
}

int Distribution::version_runs() const {
  std::lock_guard lock(mu_);
  return version_runs_;
}

int Distribution::applies_held() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(applies_.size());
}

void Distribution::StartApply(selfupdate::Options opts) {
  std::list<Apply> finished;
  {
    std::lock_guard lock(mu_);
    for (auto it = applies_.begin(); it != applies_.end();) {
      auto next = std::next(it);
      // The next iterator is taken before splice, which moves the node. Splicing moves nodes
      // without touching the other slots, whose flags running threads still point at.
      if (it->finished) finished.splice(finished.end(), applies_, it);
      it = next;
    }
    Apply& slot = applies_.emplace_back();
    // Points into the list node; std::list keeps it valid while other slots are added or spliced
    // away.
    bool* done = &slot.finished;
    try {
      // apply_delay_ is copied while mu_ is held, so a later SetTimings does not affect this
      // thread.
      slot.thread = std::thread([this, done, opts = std::move(opts), delay = apply_delay_,
                                 parent = ctx_] {
        std::optional<base::Error> failure;
        // A zero or negative delay skips the sleep and checks at once.
        if (delay <= base::Duration(0) || parent.SleepFor(delay)) {
          auto [ctx, cancel] = base::WithTimeout(parent, kApplyTimeout);
          if (auto applied = selfupdate::CheckOnce(ctx, opts); !applied) failure = applied.error();
        }
        {
          std::lock_guard lock(mu_);
          *done = true;
        }
        if (failure && opts.logf) {
          opts.logf(base::Sprintf("self-update: operator-triggered check failed: %v", *failure));
        }
      });
    } catch (...) {
      // Drops the slot without a thread so the destructor never joins a non-joinable std::thread,
      // which would throw.
      applies_.pop_back();
      throw;
    }
  }
  // A finished thread has at most its log line left to write: joining it
  // is quick, and happens outside the lock.
  for (Apply& a : finished) a.thread.join();
}

}  // namespace kelvo::api
