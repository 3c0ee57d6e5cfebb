/*
 * Turns a failed libcurl transfer into the package's network error. CurlFailure gathers what the
 * easy handle reports: the OS errno, remote and local addresses, and connect and TLS timings. It
 * classifies the CURLcode into a FailureKind, then passes these facts with timeout and unsent
 * flags to NetworkFailure.
 */
#include "net/curl_failure.h"

#include <string>

#include "net/client_errors.h"
#include "net/transport_failure.h"

namespace kelvo::net {
namespace {

std::string Address(const char* ip, long port) {
  if (ip == nullptr || *ip == '\0') return "";
  std::string host = ip;
  // IPv6 addresses are bracketed so the port separator stays clear; for example, ::1 with 443
  // gives [::1]:443.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(port);
}

FailureKind KindOf(CURLcode code, bool connected, bool tls_pending) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST: return FailureKind::kResolve;
    case CURLE_COULDNT_CONNECT: return FailureKind::kConnect;
    case CURLE_OPERATION_TIMEDOUT:
      // A timeout is split by stage: before connecting, during a pending TLS handshake, or after
      // both, which counts as a stall.
      if (!connected) return FailureKind::kConnectTimeout;
      return tls_pending ? FailureKind::kTLSTimeout : FailureKind::kStall;
    case CURLE_PEER_FAILED_VERIFICATION: return FailureKind::kTLSVerify;
    case CURLE_SSL_CONNECT_ERROR: return FailureKind::kTLS;
    case CURLE_RECV_ERROR: return FailureKind::kRead;
    case CURLE_SEND_ERROR: return FailureKind::kWrite;
    case CURLE_GOT_NOTHING: return FailureKind::kEOF;
    case CURLE_PARTIAL_FILE: return FailureKind::kUnexpectedEOF;
    default: return FailureKind::kOther;
  }
}

}  // namespace

base::Error CurlFailure(CURL* easy, CURLcode code, const char* errbuf, std::string_view method,
                        std::string_view url, const UrlParts& parts,
                        int64_t request_bytes) {
  TransportFacts f;
  f.host = parts.host;
  // libcurl's detailed error buffer is used when it holds text; otherwise the generic text for the
  // code is used.
  f.message = *errbuf != '\0' ? errbuf : curl_easy_strerror(code);
  long os_errno = 0;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
  f.os_errno = static_cast<int>(os_errno);
  char* ip = nullptr;
  long port = 0;
  curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip);
  curl_easy_getinfo(easy, CURLINFO_PRIMARY_PORT, &port);
  f.remote = Address(ip, port);
  // When no connection was made, this falls back to the address parsed from the URL.
  if (f.remote.empty()) f.remote = parts.address;
  curl_easy_getinfo(easy, CURLINFO_LOCAL_IP, &ip);
  curl_easy_getinfo(easy, CURLINFO_LOCAL_PORT, &port);
  f.local = Address(ip, port);
  curl_off_t connected_us = 0, tls_us = 0;
  curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connected_us);
  curl_easy_getinfo(easy, CURLINFO_APPCONNECT_TIME_T, &tls_us);
  // A zero time means that stage never completed, and TLS can only be pending for https.
  f.kind = KindOf(code, connected_us > 0, parts.scheme == "https" && tls_us == 0);
  bool timeout = f.kind == FailureKind::kConnectTimeout || f.kind == FailureKind::kStall ||
                 f.kind == FailureKind::kTLSTimeout;
  // A failed connect is the last attempt's story only: libcurl may have
  // written the request on a reused connection before (request_bytes).
  bool unsent = f.kind == FailureKind::kResolve || f.kind == FailureKind::kConnect ||
                f.kind == FailureKind::kConnectTimeout;
  return NetworkFailure(method, url, TransportCause(f), timeout, unsent, request_bytes);
}

}  // namespace kelvo::net
