// A child process started without waiting for it: for callers that must
// signal it and then wait for its end with a deadline (end-to-end tests of
// the long-running programs).
//
//   auto child = proc::Child::Start({.argv = {bin, "-config", path}, .env = env},
//                                   log_path);
//   ...
//   (void)child->Signal(SIGTERM);
//   auto end = child->Wait(std::chrono::seconds(10));
//
// The child runs in a session of its own with standard input from
// /dev/null and both output streams appended to a file. Destroying a Child
// whose process has not been waited for kills its group and reaps it.
#ifndef KELVO_PROC_CHILD_H_
#define KELVO_PROC_CHILD_H_

#include <sys/types.h>

#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "proc/proc.h"

namespace kelvo::proc {

class Child {
 public:
  // Starts `cmd` (argv, env and dir are used; the output settings are
  // not) with its output going to `log_path`, created when missing.
  static base::Result<Child> Start(const Command& cmd,
                                   const std::string& log_path);

  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }

  // Sends `sig` to the process; an error once it has been reaped.
  base::Status Signal(int sig) const;

  // Waits at most `timeout` for the process to end and reaps it: the exit
  // code, or the signal that ended it. nullopt when it still runs.
  base::Result<std::optional<Outcome>> Wait(base::Duration timeout);

 private:
  explicit Child(pid_t pid) : pid_(pid) {}

  pid_t pid_ = -1;
  bool reaped_ = false;
};

}  // namespace kelvo::proc

#endif  // KELVO_PROC_CHILD_H_
