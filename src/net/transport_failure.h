// The cause text of a failed exchange, from what the transport observed.
//
// Internal to the client: the exchange classifies its transport's failure
// into a kind and collects the addresses involved; this turns them into
// the cause a Go HTTP client would report ("dial tcp 127.0.0.1:1: connect:
// connection refused"). Pure and thread-safe.
#ifndef KELVO_NET_TRANSPORT_FAILURE_H_
#define KELVO_NET_TRANSPORT_FAILURE_H_

#include <string>

#include "base/error.h"

namespace kelvo::net {

enum class FailureKind {
  kResolve,         // the host name did not resolve
  kConnect,         // the TCP connection was refused or unreachable
  kConnectTimeout,  // the connection was not made in time
  kStall,           // the transfer fell below the low-speed limit
  kTLS,             // the TLS handshake failed
  kTLSTimeout,      // the TLS handshake did not finish in time
  kTLSVerify,       // the server's certificate did not verify
  kRead,            // receiving failed (reset, ...)
  kWrite,           // sending failed (broken pipe, reset, ...)
  kEOF,             // the server closed without answering
  kUnexpectedEOF,   // the answer was cut short
  kOther,
};

struct TransportFacts {
  FailureKind kind = FailureKind::kOther;
  int os_errno = 0;     // the system's error, when there is one
  std::string host;     // the host name of the URL
  std::string remote;   // "ip:port" ("[v6]:port") of the server, or host:port
  std::string local;    // "ip:port" of our end, when connected
  std::string message;  // the transport's own words, for what Go has no text for
};

base::Error TransportCause(const TransportFacts& facts);

}  // namespace kelvo::net

#endif  // KELVO_NET_TRANSPORT_FAILURE_H_
