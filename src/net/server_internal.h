// Shared state of the server's accept loop, its connection threads and its
// monitor. Internal to net/; not for other packages.
#ifndef KELVO_NET_SERVER_INTERNAL_H_
#define KELVO_NET_SERVER_INTERNAL_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "net/server.h"

namespace kelvo::net::server_internal {

// One open connection, shared by its thread and the monitor. The monitor
// touches `fd` only under ServerCore::mu, and the connection leaves the
// registry before its fd is closed, so the monitor never acts on a reused
// descriptor.
struct ConnState {
  int fd = -1;
  std::string remote_addr;
  // Steady-clock nanoseconds at which the current read or write gives up;
  // 0 while no time-out runs (a handler working, a stream between writes).
  std::atomic<int64_t> deadline{0};
  // Waiting for the next request: Shutdown may close it.
  std::atomic<bool> idle{false};
  // A handler runs and the request body is consumed: a hang-up of the
  // client now means it has gone.
  std::atomic<bool> watch_hangup{false};
  // The handler has flushed: it streams until its context ends.
  std::atomic<bool> streaming{false};
  // A time-out fired and the socket was shut down.
  std::atomic<bool> expired{false};

  // Ends the running request's context (no-op between requests).
  void CancelRequest();
  void SetCancel(base::Canceler c);
  // Ends the request's context and forgets it.
  void ClearCancel();

 private:
  std::mutex mu_;
  std::optional<base::Canceler> cancel_;
};

struct ServerCore {
  Handler handler;
  ServerOptions opts;
  std::atomic<bool> stopping{false};

  // Guards the registry, the lingering list and the monitor's wake-ups.
  std::mutex mu;
  std::condition_variable cv;
  std::unordered_set<ConnState*> conns;

  struct Lingering {
    int fd;
    int64_t until_ns;  // real steady time
  };
  std::vector<Lingering> lingering;

  int64_t NowNs() const;
  void Arm(ConnState& c, base::Duration d) const {
    c.deadline.store(NowNs() + d.count());
  }
  static void Disarm(ConnState& c) { c.deadline.store(0); }
  void Log(const std::string& line) const;

  // Shuts the sending side of `fd`, then lets the monitor read and drop
  // what the client still sends for a short while before closing it, so
  // that the client reads our last reply instead of a reset.
  void LingerClose(int fd);
  // LingerClose's second half, for a caller that holds `mu` and has shut
  // the sending side already.
  void LingerLocked(int fd);
};

// Serves requests on one accepted connection until it should close. Returns
// true when the connection may hold unread request bytes (close it with
// LingerClose); the caller then closes the fd either way.
bool ServeConnection(ServerCore& core, ConnState& c);

// Sends all of `data`; false on an error. Used for the few replies that the
// server writes outside a handler.
bool SendAllNow(int fd, std::string_view data);

// The C library's text for an errno value.
std::string ErrnoText(int err);

}  // namespace kelvo::net::server_internal

#endif  // KELVO_NET_SERVER_INTERNAL_H_
