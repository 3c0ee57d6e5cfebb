/*
 * Runs the server's socket side: listening, an accept loop that starts one detached thread per
 * connection, a monitor thread and graceful shutdown. Live connections are ConnState objects in
 * core.conns, inserted by AcceptLoop and erased and deleted by RunConnection, both under core.mu.
 * That mutex also guards the lingering list and monitor_stop, and its cv is notified whenever a
 * connection ends. The monitor wakes every monitor_interval to expire deadlines, cancel requests
 * whose client hung up and drain lingering sockets. Shutdown stops accepting, nudges connections
 * through the grace period, forces the rest, then stops the monitor.
 */
#include "net/server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <thread>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "net/server_internal.h"

namespace kelvo::net {

const base::Error ErrServerClosed("http: Server closed");

namespace server_internal {

// Runs the current canceler under mu_, so it cannot race with SetCancel or ClearCancel replacing
// it.
void ConnState::CancelRequest() {
  std::lock_guard lock(mu_);
  if (cancel_) (*cancel_)();
}

void ConnState::SetCancel(base::Canceler c) {
  std::lock_guard lock(mu_);
  cancel_ = std::move(c);
}

// Takes the canceler out under mu_ and runs it after the lock is released, so any canceler still
// set is invoked without mu_ held.
void ConnState::ClearCancel() {
  std::optional<base::Canceler> old;
  {
    std::lock_guard lock(mu_);
    old.swap(cancel_);
  }
  if (old) (*old)();
}

int64_t ServerCore::NowNs() const {
  auto t = opts.now ? opts.now() : std::chrono::steady_clock::now();
  // 0 means "no deadline", so the clock's epoch itself is shifted by one.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             t.time_since_epoch())
             .count() +
         1;
}

void ServerCore::Log(const std::string& line) const {
  if (opts.error_log) {
    opts.error_log(line);
  } else {
    base::Log(line);
  }
}

namespace {

// At most 1024 sockets linger at once, each for up to one second.
constexpr size_t kMaxLingering = 1024;
constexpr auto kLingerTime = std::chrono::seconds(1);

// Lingering uses the real steady clock even when opts.now is set, and without NowNs's
// one-nanosecond shift.
int64_t RealNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Half-closing first lets the peer see end of stream while the server keeps reading; closing with
// unread input could make the kernel reset the connection before the reply is read.
void ServerCore::LingerClose(int fd) {
  ::shutdown(fd, SHUT_WR);
  std::lock_guard lock(mu);
  LingerLocked(fd);
}

// Caller holds core.mu. When the list is full or the server is stopping the fd is closed at once.
void ServerCore::LingerLocked(int fd) {
  if (lingering.size() >= kMaxLingering || stopping.load()) {
    ::close(fd);
    return;
  }
  lingering.push_back(
      {fd, RealNowNs() + std::chrono::nanoseconds(kLingerTime).count()});
}

}  // namespace server_internal

using server_internal::ConnState;
using server_internal::ServerCore;

namespace {

std::string FormatAddr(const sockaddr_storage& ss) {
  char ip[INET6_ADDRSTRLEN] = {};
  std::string out;
  uint16_t port = 0;
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, ip, sizeof ip);
    out.append(ip);
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    port = ntohs(a->sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], ip, sizeof ip);
      out.append(ip);
    } else {
      inet_ntop(AF_INET6, &a->sin6_addr, ip, sizeof ip);
      out.append("[").append(ip).append("]");
    }
  } else {
    return out;
  }
  out.append(":").append(std::to_string(port));
  return out;
}

using server_internal::ErrnoText;

// Sent to connections beyond max_connections; Content-Length 20 is the length of "Service
// Unavailable\n".
constexpr std::string_view kBusyReply =
    "HTTP/1.1 503 Service Unavailable\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Connection: close\r\n"
    "Content-Length: 20\r\n"
    "\r\n"
    "Service Unavailable\n";

}  // namespace

struct Server::Impl {
  ServerCore core;
  int listen_fd = -1;
  std::string address;

  std::mutex run_mu;  // guards the fields below
  std::condition_variable run_cv;
  bool serving = false;
  bool shut_down = false;
  std::thread accept_thread;
  std::thread monitor_thread;
  bool monitor_stop = false;  // under core.mu

  // Starts the monitor at most once and never once Shutdown has begun; run_mu orders this against
  // Shutdown's join.
  void StartMonitor() {
    std::lock_guard lock(run_mu);
    if (monitor_thread.joinable() || shut_down) return;
    monitor_thread = std::thread([this] { MonitorLoop(); });
  }

  // Holds core.mu for each whole pass, so no ConnState can be deleted by RunConnection while it is
  // inspected or polled. Wakes each interval and also whenever cv is notified, e.g. when a
  // connection ends.
  void MonitorLoop() {
    std::unique_lock lock(core.mu);
    std::vector<pollfd> fds;
    std::vector<ConnState*> watched;
    while (!monitor_stop) {
      core.cv.wait_for(lock, core.opts.monitor_interval);
      if (monitor_stop) break;
      const int64_t now = core.NowNs();
      fds.clear();
      watched.clear();
      for (ConnState* c : core.conns) {
        int64_t d = c->deadline.load();
        // A deadline of 0 means none. An expired connection is shut and its request cancelled
        // once; expired also keeps RunConnection from lingering it.
        if (d != 0 && now >= d && !c->expired.load()) {
          c->expired.store(true);
          ::shutdown(c->fd, SHUT_RDWR);
          c->CancelRequest();
          continue;
        }
        if (c->watch_hangup.load()) {
          fds.push_back({c->fd, POLLRDHUP, 0});
          watched.push_back(c);
        }
      }
      // A zero timeout only samples the current state; POLLRDHUP reports the client closing its
      // side.
      if (!fds.empty() && ::poll(fds.data(), fds.size(), 0) > 0) {
        for (size_t i = 0; i < fds.size(); ++i) {
          if (fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR))
            watched[i]->CancelRequest();
        }
      }
      DrainLingering(false);
    }
  }

  // Reads and drops what lingering clients still send; closes those that
  // finished or whose time is up (all of them when `all`). Under core.mu.
  void DrainLingering(bool all) {
    const int64_t now = server_internal::RealNowNs();
    auto& list = core.lingering;
    for (size_t i = 0; i < list.size();) {
      bool done = all || now >= list[i].until_ns;
      char scrap[8192];
      // Reading until the socket would block keeps the entry; end of stream or an error closes it;
      // EINTR retries.
      while (!done) {
        ssize_t n = ::recv(list[i].fd, scrap, sizeof scrap, MSG_DONTWAIT);
        if (n > 0) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n < 0 && errno == EINTR) continue;
        done = true;
      }
      if (done) {
        ::close(list[i].fd);
        // The last entry takes this slot and i stays put, so that entry is examined next.
        list[i] = list.back();
        list.pop_back();
      } else {
        ++i;
      }
    }
  }

  // ServeConnection reports whether to linger; an exception is logged and leaves linger false.
  void RunConnection(ConnState* c) {
    bool linger = false;
    try {
      linger = server_internal::ServeConnection(core, *c);
    } catch (const std::exception& e) {
      core.Log(
          base::Sprintf("http: connection %s: %s", c->remote_addr, e.what()));
    } catch (...) {
      core.Log(base::Sprintf("http: connection %s: unknown exception",
                             c->remote_addr));
    }
    c->ClearCancel();
    const int fd = c->fd;
    const bool keep_reading = linger && !c->expired.load();
    if (keep_reading) ::shutdown(fd, SHUT_WR);
    // Once the connection leaves `conns`, Shutdown may return and the
    // server be destroyed: the fd is handed over and the waiter woken under
    // the lock, and nothing of `core` is touched after it is released.
    std::lock_guard lock(core.mu);
    core.conns.erase(c);
    delete c;
    if (keep_reading) {
      core.LingerLocked(fd);
    } else {
      ::close(fd);
    }
    core.cv.notify_all();
  }

  // Sends without blocking or raising SIGPIPE, then lingers so the client can read the reply.
  void Refuse(int fd) {
    ::send(fd, kBusyReply.data(), kBusyReply.size(),
           MSG_NOSIGNAL | MSG_DONTWAIT);
    core.LingerClose(fd);
  }

  // Once stopping is set, any accept failure means shutdown and returns ErrServerClosed.
  base::Status AcceptLoop() {
    int backoff_ms = 0;
    for (;;) {
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&ss), &len,
                         SOCK_CLOEXEC);
      if (fd < 0) {
        int err = errno;
        if (core.stopping.load()) return base::Unexpected(ErrServerClosed);
        if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
          // Out of descriptors or memory: wait for connections to end.
          backoff_ms = backoff_ms == 0 ? 5 : std::min(backoff_ms * 2, 1000);
          core.Log(base::Sprintf("http: accept error: %s; retrying in %dms",
                                 ErrnoText(err), backoff_ms));
          std::this_thread::sleep_for(std::chrono::milliseconds(backoff_ms));
          continue;
        }
        return base::Fail("accept: %s", ErrnoText(err));
      }
      backoff_ms = 0;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

      auto* c = new ConnState;
      c->fd = fd;
      c->remote_addr = FormatAddr(ss);
      {
        std::lock_guard lock(core.mu);
        // Checked under core.mu, so a socket accepted as Shutdown begins is closed instead of
        // served.
        if (core.stopping.load()) {
          ::close(fd);
          delete c;
          return base::Unexpected(ErrServerClosed);
        }
        // Refuse runs after the lock is released because LingerClose takes core.mu itself.
        if (core.conns.size() >= core.opts.max_connections) {
          delete c;
          c = nullptr;
        } else {
          core.conns.insert(c);
        }
      }
      if (c == nullptr) {
        Refuse(fd);
        continue;
      }
      // The connection is already in conns, so a failed thread start removes it again and wakes
      // waiters.
      try {
        std::thread([this, c] { RunConnection(c); }).detach();
      } catch (const std::exception& e) {
        core.Log(base::Sprintf("http: cannot start connection thread: %s",
                               e.what()));
        {
          std::lock_guard lock(core.mu);
          core.conns.erase(c);
        }
        core.cv.notify_all();
        ::close(fd);
        delete c;
      }
    }
  }

  // Shuts idle connections and signals streaming handlers; with `force`,
  // every connection and every handler.
  void Nudge(bool force) {
    // Shutting an idle socket ends its wait for the next request; cancelling a streaming request
    // lets its handler return.
    std::lock_guard lock(core.mu);
    for (ConnState* c : core.conns) {
      if (force || c->idle.load()) ::shutdown(c->fd, SHUT_RDWR);
      if (force || c->streaming.load()) c->CancelRequest();
    }
  }
};

Server::Server(Handler handler, ServerOptions opts)
    : impl_(std::make_unique<Impl>()) {
  impl_->core.handler = std::move(handler);
  impl_->core.opts = std::move(opts);
  // A non-positive interval becomes 250 ms; it paces both the monitor and Shutdown's grace loop.
  if (impl_->core.opts.monitor_interval <= base::Duration::zero()) {
    impl_->core.opts.monitor_interval = std::chrono::milliseconds(250);
  }
}

// Zero grace forces every connection at once; the destructor still waits for every handler to
// return.
Server::~Server() { Shutdown(base::Duration::zero()); }

// E.g. "[::1]:8080" gives host "::1" and port "8080"; "localhost:" gives port "0", for which the
// system picks a free port that Address() then reports.
base::Status Server::Listen(std::string_view addr) {
  std::string host, port;
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() ||
        addr[close + 1] != ':') {
      return base::Fail("listen tcp %s: missing port in address", addr);
    }
    host.assign(addr.substr(1, close - 1));
    port.assign(addr.substr(close + 2));
  } else {
    size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) {
      return base::Fail("listen tcp %s: missing port in address", addr);
    }
    host.assign(addr.substr(0, colon));
    port.assign(addr.substr(colon + 1));
  }
  if (port.empty()) port.push_back('0');

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(),
                         &hints, &res);
  if (rc != 0) return base::Fail("listen tcp %s: %s", addr, ::gai_strerror(rc));

  // Every interface: one IPv6 socket that takes IPv4 too, when the host has
  // IPv6. A named host: its IPv4 address first.
  std::vector<addrinfo*> order;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    if ((ai->ai_family == AF_INET6) == host.empty()) order.push_back(ai);
  }
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    if ((ai->ai_family == AF_INET6) != host.empty()) order.push_back(ai);
  }
  std::string last_error = "no address";
  int fd = -1;
  for (addrinfo* ai : order) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC,
                  ai->ai_protocol);
    if (fd < 0) {
      last_error = ErrnoText(errno);
      continue;
    }
    int one = 1, zero = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ai->ai_family == AF_INET6 && host.empty()) {
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 &&
        ::listen(fd, SOMAXCONN) == 0)
      break;
    last_error = ErrnoText(errno);
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(res);
  if (fd < 0) return base::Fail("listen tcp %s: %s", addr, last_error);

  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  impl_->listen_fd = fd;
  impl_->address = FormatAddr(ss);
  return base::Ok();
}

std::string Server::Address() const { return impl_->address; }

// At most one Serve runs at a time, and none after Shutdown; serving is cleared and run_cv
// notified on return so Shutdown can wait for it.
base::Status Server::Serve() {
  {
    std::lock_guard lock(impl_->run_mu);
    if (impl_->shut_down) return base::Unexpected(ErrServerClosed);
    if (impl_->listen_fd < 0) return base::Fail("serve: not listening");
    if (impl_->serving) return base::Fail("serve: already serving");
    impl_->serving = true;
  }
  impl_->StartMonitor();
  base::Status st = impl_->AcceptLoop();
  {
    std::lock_guard lock(impl_->run_mu);
    impl_->serving = false;
  }
  impl_->run_cv.notify_all();
  return st;
}

base::Status Server::ListenAndServe(std::string_view addr) {
  if (auto st = Listen(addr); !st) return st;
  return Serve();
}

// ErrServerClosed is the normal end of Serve here and is not logged.
void Server::Start() {
  std::lock_guard lock(impl_->run_mu);
  if (impl_->accept_thread.joinable() || impl_->shut_down) return;
  impl_->accept_thread = std::thread([this] {
    auto st = Serve();
    if (!st && !base::Is(st.error(), ErrServerClosed)) {
      impl_->core.Log(base::Sprintf("http: serve: %v", st.error()));
    }
  });
}

// Only the first call acts. Shutting the listening socket makes the blocked accept4 fail; the
// accept thread and any other Serve caller are awaited before the fd is closed.
void Server::Shutdown(base::Duration grace) {
  Impl& im = *impl_;
  {
    std::lock_guard lock(im.run_mu);
    if (im.shut_down) return;
    im.shut_down = true;
  }
  im.core.stopping.store(true);
  if (im.listen_fd >= 0) ::shutdown(im.listen_fd, SHUT_RDWR);
  if (im.accept_thread.joinable()) im.accept_thread.join();
  {
    std::unique_lock lock(im.run_mu);
    im.run_cv.wait(lock, [&] { return !im.serving; });
  }
  if (im.listen_fd >= 0) {
    ::close(im.listen_fd);
    im.listen_fd = -1;
  }

  // Let running requests finish, closing connections as they fall idle and
  // ending streams, which would never finish by themselves.
  const auto give_up = std::chrono::steady_clock::now() + grace;
  // Each pass re-nudges connections that have since gone idle; a 10 s grace at 250 ms allows up to
  // 40 passes, and a zero grace leaves after one.
  for (;;) {
    im.Nudge(false);
    std::unique_lock lock(im.core.mu);
    if (im.core.conns.empty()) break;
    auto now = std::chrono::steady_clock::now();
    if (now >= give_up) break;
    auto step = std::min<std::chrono::steady_clock::duration>(
        give_up - now, im.core.opts.monitor_interval);
    im.core.cv.wait_for(lock, step, [&] { return im.core.conns.empty(); });
  }
  // After the grace every socket is shut and every handler cancelled, then the wait for conns to
  // empty has no limit.
  im.Nudge(true);
  {
    std::unique_lock lock(im.core.mu);
    im.core.cv.wait(lock, [&] { return im.core.conns.empty(); });
    im.monitor_stop = true;
  }
  im.core.cv.notify_all();
  if (im.monitor_thread.joinable()) im.monitor_thread.join();
  std::lock_guard lock(im.core.mu);
  // Closes every lingering socket; none can be added now, since LingerLocked closes at once while
  // stopping.
  im.DrainLingering(true);
}

size_t Server::OpenConnections() const {
  std::lock_guard lock(impl_->core.mu);
  return impl_->core.conns.size();
}

}  // namespace kelvo::net
