// What the chat gateway and the pool chat relay add to a streamed chat,
// against calling the model server directly.
//
//   ChatGatewayVsDirect: a fake model server (net::Server on 127.0.0.2)
//     answers every call with 256 event-stream lines of about 100 bytes,
//     usage last, each flushed. The coordinator runs with authentication
//     on; the caller holds a user token. One net::Client makes every call.
//     Counters:
//       ttfl_direct_p50_us, ttfl_direct_p99_us, ttfl_gateway_p50_us,
//       ttfl_gateway_p99_us, ttfl_relay_p50_us, ttfl_relay_p99_us: time to
//         the first line over 1,000 sequential calls each;
//       gateway_added_p50_us, relay_added_p50_us: the medians' difference
//         (target: under 2 ms);
//       lines_per_s_{direct,gateway,relay}_{1,32}: lines received per
//         second with 1 and 32 concurrent streams;
//       gateway_ratio_{1,32}, relay_ratio_{1,32}: through the route over
//         direct (target at 32 streams: at least 0.7).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/server.h"
#include "base/context.h"
#include "base/format.h"
#include "net/client.h"
#include "net/server.h"
#include "record/worker.h"
#include "store/store.h"

namespace kelvo::api {
namespace {

using Clock = std::chrono::steady_clock;

// Each answer is exactly this many lines: 255 content lines plus one usage line. OneCall counts a
// call as good only if it receives all of them.
constexpr int kLines = 256;
constexpr int kLatencyCalls = 1000;
// Each stream thread makes this many sequential calls. One thread makes 200 calls, and at 32
// threads each makes 20 (kStreamsPerThread32), so the run totals 640 calls.
constexpr int kStreamsPerThread1 = 200;
constexpr int kStreamsPerThread32 = 20;

double Micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// Works on a sorted copy and takes the element at index p × size, clamped to the last element. For
// 1,000 samples, p = 0.5 picks index 500 and p = 0.99 picks index 990.
double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1,
                    static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// The 256 lines of one answer, each about 100 bytes, usage last.
std::vector<std::string> AnswerLines() {
  // Each content line is a numbered prefix, padded with 'x' to 93 bytes, followed by the 7-byte
  // closing `"}}]}` and newline, so it is exactly 100 bytes. For i = 0 the prefix is 41 bytes, so
  // 52 'x' are added.
  std::vector<std::string> lines;
  for (int i = 0; i < kLines - 1; ++i) {
    std::string line =
        base::Sprintf(R"(data: {"choices":[{"delta":{"content":"%d )", i);
    line.append(100 - 7 - line.size(), 'x');
    line += "\"}}]}\n";
    lines.push_back(line);
  }
  // The usage line's completion_tokens of 255 matches the number of content lines before it.
  lines.push_back(
      R"(data: {"choices":[],"usage":{"prompt_tokens":120,"completion_tokens":255}})"
      "\n");
  return lines;
}

struct Target {
  net::Request request;
  std::string name;
};

// One streamed call: the time to its first line, and its line count.
struct CallResult {
  // The time from just before the request is sent to the arrival of the first non-empty line.
  Clock::duration first{};
  int lines = 0;
  bool ok = false;
};

CallResult OneCall(const net::Client& client, const net::Request& req) {
  net::Options opts;
  // Each call may take up to 30 seconds, so a stalled stream fails instead of hanging the
  // benchmark.
  opts.timeout = std::chrono::seconds(30);
  CallResult out;
  const auto start = Clock::now();
  auto resp = client.StreamLines(base::Context{}, req, opts, 1 << 20,
                                 [&](std::string_view line) {
                                   // Blank lines are neither counted nor timed, so only lines that
                                   // carry data reach kLines.
                                   if (line.empty()) return base::Ok();
                                   // The post-increment makes only the first counted line record
                                   // the timing.
                                   if (out.lines++ == 0)
                                     out.first = Clock::now() - start;
                                   return base::Ok();
                                 });
  // A non-200 status or any line count other than kLines, short or long, marks the call as failed.
  out.ok = resp && resp->status == 200 && out.lines == kLines;
  return out;
}

// Time to first line over kLatencyCalls sequential calls (microseconds).
std::vector<double> Latencies(const net::Client& client,
                              const net::Request& req, bool* ok) {
  std::vector<double> v;
  v.reserve(kLatencyCalls);
  // The calls run one after another, so each timing sees no contention from the others. A failed
  // call's sample is still pushed, but ok is then false and the caller discards the run.
  for (int i = 0; i < kLatencyCalls; ++i) {
    CallResult r = OneCall(client, req);
    if (!r.ok) *ok = false;
    v.push_back(Micros(r.first));
  }
  return v;
}

// Lines a second with `streams` calls in flight at once.
double LinesPerSecond(const net::Client& client, const net::Request& req,
                      int streams, int per_thread, bool* ok) {
  std::atomic<int64_t> lines{0};
  std::atomic<bool> all_ok{true};
  // The clock starts before the threads are created, so their startup counts against the rate. At
  // 32 streams the total is 32 × 20 × 256 = 163,840 lines divided by the wall time.
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < streams; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < per_thread; ++i) {
        CallResult r = OneCall(client, req);
        if (!r.ok) all_ok = false;
        lines += r.lines;
      }
    });
  }
  for (auto& t : threads) t.join();
  const double seconds =
      std::chrono::duration<double>(Clock::now() - start).count();
  // ok is only ever cleared here, never set, so one flag gathers failures across every
  // measurement.
  if (!all_ok) *ok = false;
  return static_cast<double>(lines) / seconds;
}

void ChatGatewayVsDirect(benchmark::State& state) {
  net::GlobalInit();
  const std::vector<std::string> answer = AnswerLines();
  // The fake model server discards the request body and flushes after every line, so each line
  // leaves as its own write. It stops as soon as a write fails.
  net::Server upstream([&](net::ResponseWriter& w, net::ServerRequest& r) {
    (void)r.ReadBody();
    w.header().Set("Content-Type", "text/event-stream");
    for (const std::string& line : answer) {
      if (!w.Write(line) || !w.Flush()) return;
    }
  });
  if (!upstream.Listen("127.0.0.2:0")) {
    state.SkipWithError("listen on 127.0.0.2");
    return;
  }
  upstream.Start();

  // The scratch directory is named by process id and emptied before use.
  const auto dir =
      std::filesystem::temp_directory_path() /
      base::Sprintf("kelvo-chat-bench-%d", static_cast<int>(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto st = store::Open((dir / "kelvo.db").string());
  if (!st) {
    state.SkipWithError("open store");
    return;
  }
  std::shared_ptr<store::Store> store = std::move(*st);
  auto token = store->CreateToken(base::Context{}, "bench-user", "user", "");
  // Registers the fake server as an available endpoint for model bench-model, the same model name
  // the request bodies carry.
  record::Endpoint e;
  e.provider = "ollama";
  e.address = "http://" + upstream.Address();
  e.model = "bench-model";
  e.machine = "bench";
  e.cost_in_per_mtok = 1;
  e.cost_out_per_mtok = 2;
  e.available = true;
  if (!token || !store->AddEndpoint(base::Context{}, e)) {
    state.SkipWithError("token or endpoint");
    return;
  }
  auto api = NewServer(store);
  api->SetAuth(true);
  net::Server http(api->Handler());
  if (!http.Listen("127.0.0.1:0")) {
    state.SkipWithError("listen");
    return;
  }
  http.Start();

  // A single client object is shared by every call and every thread.
  const net::Client client;
  net::Request direct("POST",
                      "http://" + upstream.Address() + "/v1/chat/completions");
  direct.headers = {{"Content-Type", "application/json"}};
  direct.body =
      R"({"model":"bench-model","messages":[{"role":"user","content":"hi"}],"stream":true})";
  // The gateway and relay requests reuse the direct request's body and headers, add the user's
  // bearer token, and change only the URL.
  net::Request gateway = direct;
  gateway.url = "http://" + http.Address() + "/v1/chat/completions";
  gateway.headers.push_back({"Authorization", "Bearer " + token->token});
  net::Request relay = gateway;
  relay.url = "http://" + http.Address() + "/chat";

  // The latency runs happen first, then throughput at 1 stream and then at 32, each route in the
  // order direct, gateway, relay.
  for (auto _ : state) {
    bool ok = true;
    auto direct_ttfl = Latencies(client, direct, &ok);
    auto gateway_ttfl = Latencies(client, gateway, &ok);
    auto relay_ttfl = Latencies(client, relay, &ok);
    const double d1 =
        LinesPerSecond(client, direct, 1, kStreamsPerThread1, &ok);
    const double g1 =
        LinesPerSecond(client, gateway, 1, kStreamsPerThread1, &ok);
    const double r1 = LinesPerSecond(client, relay, 1, kStreamsPerThread1, &ok);
    const double d32 =
        LinesPerSecond(client, direct, 32, kStreamsPerThread32, &ok);
    const double g32 =
        LinesPerSecond(client, gateway, 32, kStreamsPerThread32, &ok);
    const double r32 =
        LinesPerSecond(client, relay, 32, kStreamsPerThread32, &ok);
    // Any single failed or short call drops the whole run rather than reporting partial counters.
    if (!ok) {
      state.SkipWithError("a call failed or came back short");
      break;
    }
    const double dp50 = Percentile(direct_ttfl, 0.5);
    const double gp50 = Percentile(gateway_ttfl, 0.5);
    const double rp50 = Percentile(relay_ttfl, 0.5);
    state.counters["ttfl_direct_p50_us"] = dp50;
    state.counters["ttfl_direct_p99_us"] = Percentile(direct_ttfl, 0.99);
    state.counters["ttfl_gateway_p50_us"] = gp50;
    state.counters["ttfl_gateway_p99_us"] = Percentile(gateway_ttfl, 0.99);
    state.counters["ttfl_relay_p50_us"] = rp50;
    state.counters["ttfl_relay_p99_us"] = Percentile(relay_ttfl, 0.99);
    // The added latency is the gateway or relay median minus the direct median. Noise can make it
    // negative.
    state.counters["gateway_added_p50_us"] = gp50 - dp50;
    state.counters["relay_added_p50_us"] = rp50 - dp50;
    state.counters["lines_per_s_direct_1"] = d1;
    state.counters["lines_per_s_gateway_1"] = g1;
    state.counters["lines_per_s_relay_1"] = r1;
    state.counters["lines_per_s_direct_32"] = d32;
    state.counters["lines_per_s_gateway_32"] = g32;
    state.counters["lines_per_s_relay_32"] = r32;
    // Each ratio is throughput through a route divided by direct throughput at the same
    // concurrency, so a value of 1.0 means the route adds no cost.
    state.counters["gateway_ratio_1"] = g1 / d1;
    state.counters["gateway_ratio_32"] = g32 / d32;
    state.counters["relay_ratio_1"] = r1 / d1;
    state.counters["relay_ratio_32"] = r32 / d32;
  }
  http.Shutdown();
  upstream.Shutdown();
  std::filesystem::remove_all(dir);
}

// The benchmark runs once, timed in real time, and its counters are the results.
BENCHMARK(ChatGatewayVsDirect)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace kelvo::api

BENCHMARK_MAIN();
