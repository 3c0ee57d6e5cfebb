// A trivial GET served by the kelvo server and, in the same run, by a
// minimal synchronous Beast server (one thread per connection, read a
// request, write a reply), both loaded from loopback by client threads
// that each keep one connection alive. BM_ServerVsBeast prints both rates
// and their ratio; the kelvo server should keep at least 0.7 of the
// minimal server's rate.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/router.h"
#include "net/server.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using asio::ip::tcp;

// Each client thread keeps one connection with one request in flight, so at most four requests are
// outstanding per server.
constexpr int kClients = 4;
constexpr char kBody[] = "hello world\n";

// The reference: the smallest synchronous Beast server that answers the
// same request with the same reply.
class BeastServer {
 public:
  // Binding to port 0 on loopback takes a free port; the accept thread starts at once.
  BeastServer() : acceptor_(ioc_, {asio::ip::address_v4::loopback(), 0}) {
    accept_thread_ = std::thread([this] { AcceptLoop(); });
  }
  // accept blocks, so a throwaway connection to the server's own port wakes it, and AcceptLoop
  // then sees stop_ and returns. Session threads end when their clients close, as Load's threads
  // do before it returns.
  ~BeastServer() {
    stop_ = true;
    {
      tcp::socket wake(ioc_);
      boost::system::error_code ec;
      wake.connect(acceptor_.local_endpoint(), ec);
    }
    accept_thread_.join();
    for (auto& t : sessions_) t.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }

 private:
  void AcceptLoop() {
    for (;;) {
      tcp::socket socket(ioc_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      // stop_ is checked after accept, so the wake-up connection is dropped instead of getting a
      // session.
      if (ec || stop_) return;
      // Turning off Nagle's delay suits small request-reply traffic and matches the client's
      // TCP_NODELAY.
      socket.set_option(tcp::no_delay(true));
      sessions_.emplace_back(
          [s = std::move(socket)]() mutable { Session(std::move(s)); });
    }
  }

  static void Session(tcp::socket socket) {
    // The buffer outlives each request, so bytes read past one request stay for the next.
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      boost::system::error_code ec;
      http::read(socket, buffer, req, ec);
      if (ec) break;
      http::response<http::string_body> res{http::status::ok, req.version()};
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      // The reply keeps the connection open exactly when the request allows, which HTTP/1.1 does
      // by default. prepare_payload then sets Content-Length, which the client needs to find the
      // end of the reply.
      res.keep_alive(req.keep_alive());
      res.body() = kBody;
      res.prepare_payload();
      http::write(socket, res, ec);
      if (ec || !res.keep_alive()) break;
    }
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_both, ec);
  }

  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stop_{false};
  std::thread accept_thread_;
  std::vector<std::thread> sessions_;
};

class KelvoServer {
 public:
  KelvoServer() {
    // Only GET /hello is routed, the path the clients request; the Beast server answers any path.
    router_.Handle("GET /hello", [](kelvo::net::ResponseWriter& w,
                                    kelvo::net::ServerRequest&) {
      kelvo::net::WriteText(w, 200, kBody);
    });
    server_ = std::make_unique<kelvo::net::Server>(router_.AsHandler());
    if (!server_->Listen("127.0.0.1:0")) std::abort();
    server_->Start();
    const std::string addr = server_->Address();
    port_ = std::stoi(addr.substr(addr.rfind(':') + 1));
  }
  int port() const { return port_; }

 private:
  kelvo::net::Router router_;
  std::unique_ptr<kelvo::net::Server> server_;
  int port_ = 0;
};

int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    std::abort();
  // TCP_NODELAY sends each small request at once instead of waiting on Nagle's delay.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Sends one request and reads its reply to the end; false on any failure.
bool RoundTrip(int fd, std::string& buf) {
  static constexpr std::string_view kReq =
      "GET /hello HTTP/1.1\r\nHost: bench\r\n\r\n";
  // MSG_NOSIGNAL makes a closed peer fail the send instead of raising SIGPIPE.
  if (::send(fd, kReq.data(), kReq.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(kReq.size())) {
    return false;
  }
  buf.clear();
  // need stays npos until the header block is complete, then becomes the reply's full length.
  size_t need = std::string::npos;
  char tmp[4096];
  while (need == std::string::npos || buf.size() < need) {
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
    if (need == std::string::npos) {
      size_t end = buf.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      // The lookup is case-sensitive and must fall inside the headers; a reply without it, such as
      // a chunked one, fails.
      size_t cl = buf.find("Content-Length: ");
      if (cl == std::string::npos || cl > end) return false;
      // Sixteen is the length of the Content-Length prefix. With the blank line found at 90 and a
      // 12-byte body, the body starts at 94 and need is 106.
      need = end + 4 + std::strtoul(buf.c_str() + cl + 16, nullptr, 10);
    }
  }
  // More bytes than need, such as the start of another reply, also fail.
  return buf.size() == need;
}

// kClients threads, each on its own kept-alive connection, send requests
// back to back for `duration`. Returns requests per second.
double Load(int port, std::chrono::milliseconds duration) {
  std::atomic<bool> go{false}, stop{false};
  std::atomic<int64_t> total{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      int fd = Connect(port);
      std::string buf;
      while (!go.load()) std::this_thread::yield();
      int64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        // Any failed round trip aborts the whole run rather than skewing the count.
        if (!RoundTrip(fd, buf)) std::abort();
        ++n;
      }
      total += n;
      ::close(fd);
    });
  }
  auto start = std::chrono::steady_clock::now();
  go = true;
  std::this_thread::sleep_for(duration);
  stop = true;
  for (auto& t : clients) t.join();
  // The span includes joining the threads, so it also covers requests still in flight when stop
  // was set.
  double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  return static_cast<double>(total.load()) / secs;
}

void BM_KelvoServer(benchmark::State& state) {
  KelvoServer server;
  double rate = 0;
  // Each iteration loads for 500 ms and overwrites rate, so the counter shows the last iteration's
  // rate.
  for (auto _ : state)
    rate = Load(server.port(), std::chrono::milliseconds(500));
  state.counters["req_per_s"] = rate;
}

void BM_MinimalBeast(benchmark::State& state) {
  BeastServer server;
  double rate = 0;
  for (auto _ : state)
    rate = Load(server.port(), std::chrono::milliseconds(500));
  state.counters["req_per_s"] = rate;
}

// Both servers in alternating rounds, so that a change of machine load hits
// both alike.
void BM_ServerVsBeast(benchmark::State& state) {
  KelvoServer kelvo_server;
  BeastServer beast_server;
  double kelvo = 0, beast_rate = 0;
  for (auto _ : state) {
    // Each round runs Beast first and then kelvo, 700 ms each.
    for (int round = 0; round < 3; ++round) {
      beast_rate += Load(beast_server.port(), std::chrono::milliseconds(700));
      kelvo += Load(kelvo_server.port(), std::chrono::milliseconds(700));
    }
  }
  // The sums cover three rounds per iteration, so this gives the mean rate; a kelvo mean of 28,000
  // against Beast's 40,000 gives a ratio of 0.7.
  kelvo /= 3.0 * static_cast<double>(state.iterations());
  beast_rate /= 3.0 * static_cast<double>(state.iterations());
  state.counters["kelvo_req_per_s"] = kelvo;
  state.counters["beast_req_per_s"] = beast_rate;
  state.counters["ratio"] = kelvo / beast_rate;
}

// Real time is reported because the load runs on threads other than the benchmark's own.
BENCHMARK(BM_KelvoServer)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_MinimalBeast)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ServerVsBeast)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
