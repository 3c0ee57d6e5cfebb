// One request through libcurl, redirects included. Internal to the client:
// Client's public calls are thin layers over RunExchange.
//
// Thread-safe: the shared connection cache is guarded by its own locks;
// everything else lives on the calling thread's stack.
#ifndef KELVO_NET_EXCHANGE_H_
#define KELVO_NET_EXCHANGE_H_

#include <functional>
#include <mutex>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "net/client.h"

namespace kelvo::net {

// What the calls of one Client share: connections, DNS answers and TLS
// sessions.
class ConnectionCache {
 public:
  ConnectionCache();
  ~ConnectionCache();
  ConnectionCache(const ConnectionCache&) = delete;
  ConnectionCache& operator=(const ConnectionCache&) = delete;

  void* handle() const { return share_; }  // a CURLSH*
  // The lock guarding one kind of shared data (libcurl's curl_lock_data).
  std::mutex& LockFor(int data) { return locks_[data % 8]; }

 private:
  void* share_;
  std::mutex locks_[8];
};

// The hosts no proxy is used for: the environment's no_proxy list plus the
// loopback names and addresses; nullptr before GlobalInit.
const char* NoProxyList();

struct ExchangeHooks {
  // Whether the final answer's body goes to on_data rather than into
  // Response::body. Absent: never.
  std::function<bool(int status)> stream;
  // For a streamed answer, before its first chunk.
  std::function<base::Status(const Response& head)> on_head;
  std::function<base::Status(std::string_view chunk)> on_data;
};

// Errors of the hooks come back unchanged; ErrStop from on_data ends the
// exchange successfully.
base::Result<Response> RunExchange(const ConnectionCache& cache, const base::Context& ctx,
                                   const Request& req, const Options& opts,
                                   const ExchangeHooks& hooks);

}  // namespace kelvo::net

#endif  // KELVO_NET_EXCHANGE_H_
