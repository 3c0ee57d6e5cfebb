// The HTTP/1.1 server under the coordinator, the work daemon's control page
// and the test fakes.
//
// One thread per connection, and so per request in flight: handlers may
// block (on the database, on an upstream call) without holding up others.
// Connections are kept alive between requests. Time-outs are generous and
// guard the server against stuck clients, never against slow handlers:
//   - header_timeout: from a request's first byte to the end of its header
//     (and from accept to a new connection's first byte);
//   - idle_timeout: a kept-alive connection waiting for its next request;
//   - read_timeout / write_timeout: one stall of the client while the
//     handler reads the body or writes the reply. A handler that streams is
//     never cut off for its total length, only when the client stops
//     taking bytes for write_timeout.
// Beyond max_connections open connections a new one is answered 503 and
// closed. A client that goes away while its handler runs is noticed within
// about monitor_interval (even when the handler is not writing), and the
// request's context is then cancelled. A handler that throws gets a 500
// "Internal Server Error" reply and a log line; nothing of the exception
// reaches the client.
//
// Sockets are close-on-exec and use TCP_NODELAY.
//
// Thread-safe. Cost: one thread per open connection; one monitor thread
// that looks at every connection each monitor_interval.
#ifndef KELVO_NET_SERVER_H_
#define KELVO_NET_SERVER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "net/handler.h"

namespace kelvo::net {

// "http: Server closed": Serve ended because Shutdown was called.
extern const base::Error ErrServerClosed;

struct ServerOptions {
  size_t max_connections = 4096;
  base::Duration header_timeout = std::chrono::seconds(30);
  base::Duration idle_timeout = std::chrono::seconds(120);
  base::Duration read_timeout = std::chrono::seconds(120);
  base::Duration write_timeout = std::chrono::seconds(120);
  // Largest request line and header block.
  uint32_t max_header_bytes = 1 << 20;
  // ServerRequest body limit unless the route sets its own.
  int64_t max_body_bytes = 64 << 20;
  // How often time-outs and vanished clients are looked for.
  base::Duration monitor_interval = std::chrono::milliseconds(250);
  // Parent of every request's context.
  base::Context base_context{};
  // The steady clock that time-outs are measured on (tests pass a fake).
  std::function<base::SteadyTime()> now{};
  // Where errors of the server itself go (a handler's exception, a failed
  // accept); the program's logger when unset.
  std::function<void(const std::string&)> error_log{};
};

class Server {
 public:
  Server(Handler handler, ServerOptions opts = {});
  ~Server();  // Shutdown with no grace.
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on `addr`: "host:port", ":port" (every interface),
  // "[::1]:port"; port 0 picks a free one.
  base::Status Listen(std::string_view addr);
  // The bound "ip:port" (after Listen).
  std::string Address() const;

  // Accepts connections until Shutdown (then returns ErrServerClosed) or
  // until the listener fails (then returns that error).
  base::Status Serve();
  // Listen, then Serve.
  base::Status ListenAndServe(std::string_view addr);
  // Serve on a background thread owned by the server.
  void Start();

  // Stops accepting, closes idle connections, cancels the contexts of
  // handlers that stream, and lets other requests finish for up to `grace`;
  // then cancels every request, closes every connection and waits for the
  // handlers to return. Idempotent.
  void Shutdown(base::Duration grace = std::chrono::seconds(5));

  // Connections open right now.
  size_t OpenConnections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvo::net

#endif  // KELVO_NET_SERVER_H_
