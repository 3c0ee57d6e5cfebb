#include "proc/signals.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

namespace kelvo::proc {

base::Context StopOnSignals() {
  static base::Context* stop = [] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    auto [ctx, cancel] = base::WithCancel(base::Context());
    // The canceler lives in the thread, which lives as long as the process.
    std::thread([set, cancel = std::move(cancel)] {
      int sig = 0;
      while (sigwait(&set, &sig) != 0) {
      }
      cancel();
      while (sigwait(&set, &sig) != 0) {
      }
      signal(sig, SIG_DFL);
      pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
      raise(sig);
    }).detach();
    return new base::Context(ctx);
  }();
  return *stop;
}

}  // namespace kelvo::proc
