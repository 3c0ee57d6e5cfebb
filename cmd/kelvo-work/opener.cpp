/*
 * Starts the platform's URL opener as a detached child with a cleared signal mask and default
 * handling for three signals, and reaps it on a thread of its own. Every failure only logs,
 * together with the URL for the user to visit by hand.
 */
#include "opener.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "base/log.h"
#include "proc/proc.h"

extern char** environ;

namespace kelvo::work {

#if defined(__APPLE__)
const char kOpener[] = "open";
#else
const char kOpener[] = "xdg-open";
#endif

void openBrowser(const std::string& url) {
  auto fail = [&url](const base::Error& err) {
    base::Logf("open browser (%s): %v — visit %s manually", kOpener, err, url);
  };
  auto path = proc::LookPath(kOpener);
  if (!path) {
    fail(path.error());
    return;
  }
  // The daemon blocks SIGINT and SIGTERM for its signal thread; the opener
  // (and the browser it may start) must not inherit that.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  // The empty mask replaces the blocked set the child would otherwise inherit from the calling
  // thread.
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  // Ignored signal dispositions survive exec, so these three are reset to default in the child as
  // well.
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::string arg0 = kOpener;
  std::string arg1 = url;
  // posix_spawn takes non-const char*, so the arguments are copied into strings that outlive the
  // call.
  std::vector<char*> argv = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = 0;
  int rc =
      posix_spawn(&pid, path->c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself rather than setting errno.
  if (rc != 0) {
    fail(base::Error(
        base::Sprintf("fork/exec %s: %s", *path, std::strerror(rc))));
    return;
  }
  // Waiting for the child keeps it from lingering as a zombie; waitpid is retried only while it is
  // interrupted by a signal.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace kelvo::work
