// A loopback HTTP/1.1 server for the client's tests, on plain sockets so it
// can misbehave on purpose: hang, reset, close early, send half a body.
//
// Each connection runs on its own thread and may carry several requests.
// The handler sees the parsed request and the connection; it answers with
// Reply/Send or acts on the socket. Every request is recorded. The port
// can refuse connections for a while: a server built not listening has its
// port bound, so connecting is refused until Listen; StopListening refuses
// new connections again while open ones go on.
#ifndef KELVO_NET_CLIENT_TEST_SERVER_H_
#define KELVO_NET_CLIENT_TEST_SERVER_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "net/client.h"

namespace kelvo::net::testing {

struct SeenRequest {
  std::string method;
  std::string target;
  Headers headers;  // in the order received
  std::string body;
  bool chunked = false;

  std::string_view Header(std::string_view name) const { return HeaderValue(headers, name); }
  bool Has(std::string_view name) const {
    for (const auto& h : headers) {
      if (base::EqualFoldASCII(h.name, name)) return true;
    }
    return false;
  }
};

class Conn {
 public:
  Conn(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}

  void Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  void Reply(int status, const Headers& headers, std::string_view body) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
    for (const auto& h : headers) out += h.name + ": " + h.value + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    out += body;
    Send(out);
  }

  // Ends the connection with a TCP reset.
  void Reset() {
    linger l{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    Close();
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Blocks until the client goes away or the server stops.
  void Hang() {
    char buf[4096];
    while (fd_ >= 0 && !stopping_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) > 0 && ::recv(fd_, buf, sizeof buf, 0) <= 0) return;
    }
  }

  bool closed() const { return fd_ < 0; }

  // Reads one request; false at the end of the connection.
  bool ReadRequest(SeenRequest& req) {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return false;
    }
    std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    auto lines = base::Split(head, "\r\n");
    auto first = base::Fields(lines[0]);
    if (first.size() < 2) return false;
    req.method = first[0];
    req.target = first[1];
    for (size_t i = 1; i < lines.size(); ++i) {
      std::string_view name, value;
      if (base::Cut(lines[i], ":", &name, &value)) {
        req.headers.push_back({std::string(name), std::string(base::TrimSpace(value))});
      }
    }
    if (base::EqualFoldASCII(req.Header("Transfer-Encoding"), "chunked")) {
      req.chunked = true;
      for (;;) {
        size_t eol;
        while ((eol = buf_.find("\r\n")) == std::string::npos) {
          if (!Fill()) return false;
        }
        size_t size = std::strtoul(buf_.substr(0, eol).c_str(), nullptr, 16);
        buf_.erase(0, eol + 2);
        if (!Need(size + 2)) return false;
        req.body += buf_.substr(0, size);
        buf_.erase(0, size + 2);
        if (size == 0) break;
      }
    } else if (req.Has("Content-Length")) {
      size_t size = std::strtoul(std::string(req.Header("Content-Length")).c_str(), nullptr, 10);
      if (!Need(size)) return false;
      req.body = buf_.substr(0, size);
      buf_.erase(0, size);
    }
    return true;
  }

 private:
  bool Fill() {
    char tmp[65536];
    for (;;) {
      if (stopping_) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) return false;
      buf_.append(tmp, static_cast<size_t>(n));
      return true;
    }
  }
  bool Need(size_t n) {
    while (buf_.size() < n) {
      if (!Fill()) return false;
    }
    return true;
  }

  int fd_;
  const std::atomic<bool>& stopping_;
  std::string buf_;
};

class TestServer {
 public:
  using Handler = std::function<void(const SeenRequest&, Conn&)>;

  explicit TestServer(Handler handler, bool listening = true) : handler_(std::move(handler)) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (listening) Listen();
  }

  ~TestServer() {
    stopping_ = true;
    StopListening();
    for (auto& t : conns_) t.join();
  }

  // Starts accepting connections on the bound port; once only.
  void Listen() {
    std::lock_guard<std::mutex> lock(listen_mu_);
    if (listen_fd_ < 0 || acceptor_.joinable()) return;
    listen(listen_fd_, 64);
    acceptor_ = std::thread([this] { Accept(); });
  }

  // Closes the port for good: connecting is refused from now on. Open
  // connections go on; a handler may call it.
  void StopListening() {
    std::lock_guard<std::mutex> lock(listen_mu_);
    if (listen_fd_ < 0) return;
    accepting_ = false;
    if (acceptor_.joinable()) acceptor_.join();
    ::close(listen_fd_);
    listen_fd_ = -1;
  }

  int port() const { return port_; }
  std::string URL(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  std::vector<SeenRequest> requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }
  int connections() const { return connections_; }

 private:
  void Accept() {
    while (!stopping_ && accepting_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections_;
      conns_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  void Serve(int fd) {
    Conn conn(fd, stopping_);
    SeenRequest req;
    while (!conn.closed() && conn.ReadRequest(req)) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        seen_.push_back(req);
      }
      handler_(req, conn);
      req = SeenRequest();
    }
    conn.Close();
  }

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> accepting_{true};
  std::atomic<int> connections_{0};
  std::mutex listen_mu_;  // guards listen_fd_ and acceptor_ after start
  std::thread acceptor_;
  std::vector<std::thread> conns_;
  mutable std::mutex mu_;
  std::vector<SeenRequest> seen_;
};

}  // namespace kelvo::net::testing

#endif  // KELVO_NET_CLIENT_TEST_SERVER_H_
