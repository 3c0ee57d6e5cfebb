// What the distribution routes and the refresh of served binaries keep
// between requests: the version cache of the served binaries, the
// background installations started by POST /update/check, and the two
// delays tests shorten.
//
// The version of a served binary is its own "--version" answer (standard
// output only, white space trimmed), read under a time limit and cached by
// path until the file's modification time (to the nanosecond) changes; a
// binary that cannot say its version is cached as "" just the same.
//
// Thread-safe: the cache has its own lock, never held while a binary runs,
// so two requests racing a changed file may both run it (the last stores).
#ifndef KELVO_API_DISTRIBUTION_H_
#define KELVO_API_DISTRIBUTION_H_

#include <chrono>
#include <ctime>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "selfupdate/selfupdate.h"

namespace kelvo::api {

class Distribution {
 public:
  Distribution();
  // Cancels the background installations' waits and joins them.
  ~Distribution();
  Distribution(const Distribution&) = delete;
  Distribution& operator=(const Distribution&) = delete;

  // How long a background installation waits before it starts, so the
  // answer reaches the administrator first, and how long a served binary
  // may take to say its version.
  void SetTimings(base::Duration apply_delay, base::Duration version_limit);

  // The served binary's version; "" for an empty path, a file whose
  // metadata cannot be read, or a binary that fails, prints nothing or
  // overruns the limit.
  std::string BinaryVersion(const std::string& path);

  // Runs `opts`' CheckOnce on its own thread after the apply delay, within
  // 10 minutes; a failure is logged through opts.logf as
  // "self-update: operator-triggered check failed: <error>". The threads of
  // earlier installations that have finished are joined first, so they do
  // not pile up until the server ends. A thread counts as finished once its
  // check has returned, before it logs the failure.
  void StartApply(selfupdate::Options opts);

  // How many binaries were run for their version (for tests).
  int version_runs() const;
  // How many installation threads are held, running or not yet joined
  // (for tests).
  int applies_held() const;

 private:
  struct Entry {
    timespec mtime{};
    std::string ver;
  };
  // One background installation.
  struct Apply {
    std::thread thread;
    bool finished = false;  // under mu_
  };

  mutable std::mutex mu_;
  std::map<std::string, Entry> versions_;
  int version_runs_ = 0;
  base::Duration apply_delay_ = std::chrono::seconds(1);
  base::Duration version_limit_ = std::chrono::seconds(5);
  base::Context ctx_;
  base::Canceler cancel_;
  std::list<Apply> applies_;  // stable addresses for the threads' flags
};

}  // namespace kelvo::api

#endif  // KELVO_API_DISTRIBUTION_H_
