/*
 * Turns the failure an exchange has classified into the cause text a Go client would print. Each
 * FailureKind picks a fixed template and fills it with the remote address, the local->remote pair,
 * the host, the system error text or the lower-cased transport message. kOther, and any kind no
 * case covers, falls back to the message alone.
 */
#include "net/transport_failure.h"

#include <cerrno>

#include "base/files.h"
#include "base/format.h"
#include "base/text.h"

namespace kelvo::net {
namespace {

// A zero errno takes the fallback, so a refused connect with no system error still reads
// "connection refused".
std::string Errno(int err, int fallback) {
  return base::ErrnoError(err != 0 ? err : fallback).text();
}

// Go's messages start in lower case; an acronym ("SSL ...") stays as it is.
std::string Lower(const std::string& message) {
  std::string out = message;
  // Lowers only the first letter, and only when the second is not upper case: "Bad cert" becomes
  // "bad cert", while "SSL error" stays as it is.
  if (!out.empty() && !(out.size() > 1 && std::isupper(static_cast<unsigned char>(out[1])))) {
    out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  }
  return out;
}

std::string Conn(const TransportFacts& f) {
  // "local->remote" once connected; the remote address alone before that.
  return f.local.empty() ? f.remote : f.local + "->" + f.remote;
}

}  // namespace

base::Error TransportCause(const TransportFacts& f) {
  using base::Errorf;
  switch (f.kind) {
    case FailureKind::kResolve:
      return Errorf("dial tcp: lookup %s: no such host", f.host);
    case FailureKind::kConnect:
      return Errorf("dial tcp %s: connect: %s", f.remote, Errno(f.os_errno, ECONNREFUSED));
    case FailureKind::kConnectTimeout:
      return Errorf("dial tcp %s: i/o timeout", f.remote);
    case FailureKind::kStall:
      return Errorf("read tcp %s: i/o timeout", Conn(f));
    case FailureKind::kTLS:
      return Errorf("tls: %s", Lower(f.message));
    case FailureKind::kTLSTimeout:
      return base::Error("net/http: TLS handshake timeout");
    case FailureKind::kTLSVerify:
      return Errorf("tls: failed to verify certificate: %s", Lower(f.message));
    case FailureKind::kRead:
      // Without a system error the transport's own words are used and the "read:" step is left
      // out.
      if (f.os_errno == 0) return Errorf("read tcp %s: %s", Conn(f), Lower(f.message));
      return Errorf("read tcp %s: read: %s", Conn(f), Errno(f.os_errno, 0));
    case FailureKind::kWrite:
      if (f.os_errno == 0) return Errorf("write tcp %s: %s", Conn(f), Lower(f.message));
      return Errorf("write tcp %s: write: %s", Conn(f), Errno(f.os_errno, 0));
    case FailureKind::kEOF:
      return base::Error("EOF");
    case FailureKind::kUnexpectedEOF:
      return base::Error("unexpected EOF");
    case FailureKind::kOther:
      break;
  }
  return base::Error(Lower(f.message));
}

}  // namespace kelvo::net
