/*
 * Checks that the HTTP client refuses a TLS server whose certificate it cannot verify.
 * SelfSignedServer makes a one-hour self-signed P-256 certificate and binds a loopback listener on
 * a port the kernel picks. It serves on a background thread until it is destroyed. The test sends
 * a GET, expects a network error whose text names the failed verification, and uses got_request to
 * confirm that no request bytes reached the server.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/text.h"
#include "net/client.h"

namespace kelvo::net {
namespace {

// A TLS listener on 127.0.0.1 with a fresh self-signed certificate: any
// client that verifies certificates must refuse it.
class SelfSignedServer {
 public:
  SelfSignedServer() {
    key_ = EVP_EC_gen("P-256");
    cert_ = X509_new();
    // The version field counts from zero, so 2 selects X.509 v3.
    X509_set_version(cert_, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert_), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert_), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert_), 3600);
    X509_set_pubkey(cert_, key_);
    X509_NAME* name = X509_get_subject_name(cert_);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Setting the issuer to the subject and signing with the certificate's own key leaves no
    // authority the client could trust.
    X509_set_issuer_name(cert_, name);
    X509_sign(cert_, key_, EVP_sha256());
    tls_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(tls_, cert_);
    SSL_CTX_use_PrivateKey(tls_, key_);

    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 in the zeroed address lets the kernel choose a free port, which getsockname reads
    // back so the test can build its URL.
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 8);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The thread starts last, so Serve only runs once every member is set up.
    thread_ = std::thread([this] { Serve(); });
  }

  ~SelfSignedServer() {
    // Serve checks stop_ at least every 20 ms, so join returns shortly after this store.
    stop_ = true;
    thread_.join();
    close(fd_);
    SSL_CTX_free(tls_);
    X509_free(cert_);
    EVP_PKEY_free(key_);
  }

  int port() const { return port_; }
  bool got_request() const { return got_request_; }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The short poll timeout keeps the loop coming back to stop_ instead of blocking forever in
      // accept.
      if (poll(&p, 1, 20) <= 0) continue;
      int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      SSL* ssl = SSL_new(tls_);
      SSL_set_fd(ssl, conn);
      // Only a completed handshake can carry a request, so got_request_ stays false when the
      // client rejects the certificate.
      if (SSL_accept(ssl) == 1) {
        char buf[1024];
        if (SSL_read(ssl, buf, sizeof buf) > 0) got_request_ = true;
        const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        SSL_write(ssl, reply, sizeof reply - 1);
      }
      SSL_free(ssl);
      close(conn);
    }
  }

  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
  SSL_CTX* tls_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> got_request_{false};
  std::thread thread_;
};

TEST(ClientTLSTest, RefusesAnUnverifiedCertificate) {
  SelfSignedServer server;
  Client client;
  std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/";
  auto resp = client.Do(base::Context(), Request("GET", url));
  // The streamed status is only evaluated when the assertion fails, which is exactly when a
  // response exists.
  ASSERT_FALSE(resp.has_value()) << "status " << resp->status;
  EXPECT_TRUE(base::HasPrefix(resp.error().text(),
                              "Get \"" + url + "\": tls: failed to verify certificate: "))
      << resp.error().text();
  EXPECT_TRUE(IsNetworkError(resp.error()));
  // The refusal has to happen during the handshake, before the client sends any request bytes.
  EXPECT_FALSE(server.got_request());
}

}  // namespace
}  // namespace kelvo::net
