// The work queue over HTTP with and without open event streams.
//
//   ClaimCompleteWithIdleStreams: claim-and-complete cycles per second over
//     loopback HTTP with authentication on (64 workers, each on its own
//     kept-alive connection: GET /next, then POST /tasks/{id}/complete),
//     once with no event stream open and once with as many GET /events
//     streams as the default cap allows (256), each polling the store every
//     500 ms (the default) and read by a client that only listens. Each run
//     has a coordinator and database of its own. Counters: both rates and
//     their ratio (streams / none); the streams see every event the cycles
//     make, so the ratio includes their reads and writes of those.
//
// Bounded: a fixed number of tasks and a deadline after which the workers
// stop (the run is then reported as failed).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/event_streams.h"
#include "api/server.h"
#include "base/context.h"
#include "base/format.h"
#include "http_queue.h"

namespace kelvo::api {
namespace {

using bench::Clock;
using bench::Coordinator;
using bench::PerSecond;
using bench::ScratchFile;
using bench::WorkerLoop;

constexpr auto kDeadline = std::chrono::seconds(180);
constexpr int kWorkers = 64;

// Event-stream clients that only listen: each connects, sends GET /events
// and waits for ": connected"; then one thread reads and drops whatever
// arrives on any of them until the set is destroyed.
class IdleStreams {
 public:
  ~IdleStreams() {
    stop_ = true;
    if (drain_.joinable()) drain_.join();
    for (int fd : fds_) ::close(fd);
  }

  bool Open(const std::string& address, const std::string& token, int n,
            std::string* err) {
    const size_t colon = address.rfind(':');
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port =
        htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
    ::inet_pton(AF_INET, address.substr(0, colon).c_str(), &sa.sin_addr);
    const std::string req =
        "GET /events HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer " +
        token + "\r\n\r\n";
    for (int i = 0; i < n; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        *err = "socket";
        return false;
      }
      fds_.push_back(fd);
      timeval tv{.tv_sec = 10, .tv_usec = 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
          ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) !=
              static_cast<ssize_t>(req.size())) {
        *err = "connect or send";
        return false;
      }
      std::string got;
      char buf[4096];
      while (got.find(": connected") == std::string::npos) {
        ssize_t k = ::recv(fd, buf, sizeof buf, 0);
        if (k <= 0) {
          *err = "stream " + std::to_string(i) + " refused or silent: " + got;
          return false;
        }
        got.append(buf, static_cast<size_t>(k));
      }
    }
    drain_ = std::thread([this] { Drain(); });
    return true;
  }

 private:
  void Drain() {
    std::vector<pollfd> pfds;
    for (int fd : fds_) pfds.push_back({.fd = fd, .events = POLLIN});
    char buf[1 << 16];
    while (!stop_) {
      if (::poll(pfds.data(), pfds.size(), 100) <= 0) continue;
      for (pollfd& p : pfds) {
        if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        if (::recv(p.fd, buf, sizeof buf, MSG_DONTWAIT) <= 0)
          p.fd = -1;  // ignored by poll
      }
    }
  }

  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::thread drain_;
};

// One run of `cycles` claim-and-complete cycles with `streams` idle event
// streams open meanwhile; the rate in cycles per second.
bool RunCycles(int cycles, int streams, double* rate, std::string* err) {
  auto c = Coordinator::Start(
      ScratchFile(streams > 0 ? "streams.db" : "no-streams.db"), cycles,
      kWorkers, err);
  if (!c) return false;
  IdleStreams idle;
  if (streams > 0) {
    auto user =
        c->st->CreateToken(base::Context{}, "bench-watcher", "user", "");
    if (!user) {
      *err = user.error().text();
      return false;
    }
    if (!idle.Open(c->http->Address(), user->token, streams, err)) return false;
    if (c->api->event_streams().open() != streams) {
      *err = "streams not all open";
      return false;
    }
  }
  std::atomic<int64_t> done{0};
  std::atomic<bool> failed{false};
  const auto deadline = Clock::now() + kDeadline;
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < kWorkers; ++i) {
    threads.emplace_back([&, i] {
      if (!WorkerLoop(*c, c->workers[i], cycles, deadline, &done, nullptr))
        failed = true;
    });
  }
  for (auto& t : threads) t.join();
  const auto took = Clock::now() - start;
  if (failed || done.load() != cycles) {
    *err = base::Sprintf(
        "http cycles with %d streams failed or ran past the deadline (%d done)",
        streams, static_cast<int>(done.load()));
    return false;
  }
  *rate = PerSecond(cycles, took);
  return true;
}

void ClaimCompleteWithIdleStreams(benchmark::State& state) {
  const int cycles = static_cast<int>(state.range(0));
  const int streams = static_cast<int>(EventStreamSlots::kDefaultCap);
  double none = 0, with = 0;
  for (auto _ : state) {
    std::string err;
    if (!RunCycles(cycles, 0, &none, &err)) {
      state.SkipWithError(err.c_str());
      return;
    }
    std::printf("  no event stream: %6.0f cycles/s\n", none);
    if (!RunCycles(cycles, streams, &with, &err)) {
      state.SkipWithError(err.c_str());
      return;
    }
    state.SetIterationTime(cycles / none + cycles / with);
  }
  state.counters["no_streams_cycles_per_s"] = none;
  state.counters["idle_streams_cycles_per_s"] = with;
  state.counters["ratio"] = with / none;
  std::printf(
      "claim+complete over HTTP (%d workers, auth on, %d tasks):\n"
      "  no event stream          : %6.0f cycles/s\n"
      "  %d streams at 500 ms    : %6.0f cycles/s\n"
      "  ratio (streams / none)   : %.2f\n",
      kWorkers, cycles, none, streams, with, with / none);
}
BENCHMARK(ClaimCompleteWithIdleStreams)
    ->Arg(3000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelvo::api

BENCHMARK_MAIN();
