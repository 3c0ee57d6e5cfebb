// Claiming through the store against SQLite's own floor.
//
//   ClaimCompleteVsRawFloor: claim-and-complete cycles per second through
//     the store (ClaimNext then CompleteTask, 8 threads, shared journal
//     syncs), and in the same run the raw floor: as many write transactions
//     of the claim's shape (BEGIN IMMEDIATE; UPDATE ... RETURNING; COMMIT)
//     as the cycles committed, on one connection at synchronous=FULL,
//     8 threads taking turns. Counters: store_cycles_per_s,
//     raw_cycles_per_s (raw transactions per second over the transactions
//     one cycle commits), ratio and syncs_per_cycle.
//   ClaimNextLatency/<queued>: one ClaimNext over a queue of that many
//     tasks, median and p99 in microseconds, the claim's journal sync
//     included; "first" when the first task is eligible, "none" when no
//     task is (the whole queue is judged), "lists" when the queue is spread
//     over four requirement lists the worker satisfies, so that every poll
//     merges the first few tasks of each. The 100,000 run also prints its
//     median over the 1,000 run's.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "store/sqlite.h"
#include "store/store.h"

namespace kelvo::store {
namespace {

using Clock = std::chrono::steady_clock;

// The write transactions one claim-and-complete cycle commits: the claim
// (guarded update, event and read in one), the completion's update and its
// event.
constexpr int kWriteTxPerCycle = 3;
constexpr int kThreads = 8;

std::string ScratchFile(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() /
             base::Sprintf("kelvo-claim-bench-%d", static_cast<int>(getpid()));
  std::filesystem::create_directories(dir);
  auto path = dir / name;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::filesystem::remove(path.string() + suffix);
  }
  return path.string();
}

// The requirement lists of a queue spread over several.
const std::vector<std::string>& SpreadLists() {
  static const std::vector<std::string> lists = {
      "[]", "[\"can-execute\"]", "[\"can-write\"]", "[\"can-execute\",\"can-write\"]"};
  return lists;
}

// Inserts `n` queued tasks (priorities 1-4, distinct creation times) and,
// when `caps` is not empty, makes each require it; with `spread`, the tasks
// take the lists of SpreadLists in turn, two by two.
void FillQueue(const std::string& path, int n, const std::string& caps = "",
               bool spread = false) {
  auto db = OpenDatabase(path);
  if (!db) {
    std::fprintf(stderr, "open %s: %s\n", path.c_str(), db.error().text().c_str());
    std::exit(1);
  }
  auto tx = sqlite::Transaction::Begin(db->get());
  const std::string required = caps.empty() ? "[]" : "[\"" + caps + "\"]";
  for (int i = 0; i < n; ++i) {
    const std::string id = base::Sprintf("task-%08d", i);
    const std::string& list = spread ? SpreadLists()[(i / 2) % SpreadLists().size()] : required;
    const sqlite::Arg args[] = {id, 1 + i % 4, list, 1700000000 + i, 1700000000 + i};
    auto r = (*db)->Exec(
        "INSERT INTO tasks (id, brief, type, priority, required_caps, pipeline, status, "
        "assigned_worker, deps, context_refs, result_ref, created, updated, project) "
        "VALUES (?, 'bench', 'execute', ?, ?, '', 'queued', '', '[]', '[]', '', ?, ?, "
        "'default')",
        args);
    if (!r) std::exit(1);
  }
  if (!tx || !tx->Commit()) std::exit(1);
}

double CyclesPerSecond(int64_t cycles, Clock::duration d) {
  return static_cast<double>(cycles) / std::chrono::duration<double>(d).count();
}

void ClaimCompleteVsRawFloor(benchmark::State& state) {
  const int cycles = static_cast<int>(state.range(0));
  base::Context ctx;
  double store_rate = 0, raw_rate = 0, syncs_per_cycle = 0;
  for (auto _ : state) {
    // Store cycles.
    const std::string path = ScratchFile("store.db");
    FillQueue(path, cycles);
    auto store = Open(path);
    if (!store) {
      state.SkipWithError(store.error().text().c_str());
      return;
    }
    std::vector<std::string> workers;
    for (int i = 0; i < kThreads; ++i) {
      workers.push_back((*store)->RegisterWorker(ctx, base::Sprintf("w%d", i), {})->id);
    }
    std::atomic<int64_t> done{0};
    std::atomic<bool> failed{false};
    auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        for (;;) {
          auto t = (*store)->ClaimNext(ctx, workers[i], "");
          if (!t) failed = true;
          if (!t || !t->has_value()) return;
          if (!(*store)->CompleteTask(ctx, (*t)->id, "ok")) failed = true;
          done.fetch_add(1);
        }
      });
    }
    for (auto& t : threads) t.join();
    const auto store_time = Clock::now() - start;
    if (failed || done.load() != cycles) {
      state.SkipWithError("store cycles failed");
      return;
    }
    store_rate = CyclesPerSecond(cycles, store_time);
    syncs_per_cycle = static_cast<double>((*store)->journalStats().syncs) / cycles;
    store->reset();

    // Raw floor: the same number of write transactions, of the claim's
    // shape, on one shared connection.
    const std::string raw_path = ScratchFile("raw.db");
    FillQueue(raw_path, cycles);
    auto db = OpenDatabase(raw_path);
    if (!db || !(*db)->Exec("PRAGMA synchronous=FULL")) {
      state.SkipWithError("open the raw floor's file");
      return;
    }
    std::mutex mu;
    std::atomic<int64_t> next{0};
    const int64_t total_tx = static_cast<int64_t>(cycles) * kWriteTxPerCycle;
    start = Clock::now();
    threads.clear();
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        for (int64_t n = next.fetch_add(1); n < total_tx; n = next.fetch_add(1)) {
          const std::string id = base::Sprintf("task-%08d", static_cast<int>(n % cycles));
          const std::string worker = base::Sprintf("w%d", i);
          const sqlite::Arg args[] = {worker, n, id};
          std::lock_guard<std::mutex> lock(mu);
          auto tx = sqlite::Transaction::Begin(db->get());
          auto rows = (*db)->Query(
              "UPDATE tasks SET status = CASE status WHEN 'queued' THEN 'claimed' "
              "ELSE 'queued' END, assigned_worker = ?, updated = ? WHERE id = ? "
              "RETURNING id, brief, type, priority, required_caps, pipeline, status, "
              "assigned_worker, deps, context_refs, result_ref, created, updated, project, "
              "complexity, tier_strict, schedule",
              args);
          if (!tx || !rows || rows->size() != 1 || !tx->Commit()) failed = true;
        }
      });
    }
    for (auto& t : threads) t.join();
    const auto raw_time = Clock::now() - start;
    if (failed) {
      state.SkipWithError("raw transactions failed");
      return;
    }
    raw_rate = CyclesPerSecond(total_tx, raw_time) / kWriteTxPerCycle;
    state.SetIterationTime(std::chrono::duration<double>(store_time).count());
  }
  state.counters["store_cycles_per_s"] = store_rate;
  state.counters["raw_cycles_per_s"] = raw_rate;
  state.counters["ratio"] = store_rate / raw_rate;
  state.counters["syncs_per_cycle"] = syncs_per_cycle;
  std::printf("claim+complete (%d threads): store %.0f cycles/s with shared syncs "
              "(%.2f syncs/cycle), raw floor at FULL %.0f cycles/s (%.0f tx/s), ratio %.2f\n",
              kThreads, store_rate, syncs_per_cycle, raw_rate, raw_rate * kWriteTxPerCycle,
              store_rate / raw_rate);
}
BENCHMARK(ClaimCompleteVsRawFloor)->Arg(2000)->Iterations(1)->UseManualTime()->Unit(
    benchmark::kMillisecond);

// Medians of the "first" runs by queue size, for the ratio the 100,000 run
// prints.
std::map<int, double>& FirstMedians() {
  static std::map<int, double> medians;
  return medians;
}

enum class Queue { kFirst, kNone, kLists };

void ClaimNextLatency(benchmark::State& state, Queue queue) {
  const int queued = static_cast<int>(state.range(0));
  const bool none_eligible = queue == Queue::kNone;
  base::Context ctx;
  const std::string path = ScratchFile(base::Sprintf("latency-%d.db", queued));
  FillQueue(path, queued, none_eligible ? "can-review" : "", queue == Queue::kLists);
  auto store = Open(path);
  if (!store) {
    state.SkipWithError(store.error().text().c_str());
    return;
  }
  auto worker = (*store)->RegisterWorker(
      ctx, "w", queue == Queue::kLists ? StrList{"can-execute", "can-write"} : StrList{});
  // One poll to warm the page cache.
  if (auto t = (*store)->ClaimNext(ctx, worker->id, ""); t && t->has_value()) {
    (void)(*store)->Release(ctx, (*t)->id, worker->id);
  }
  std::vector<double> micros;
  for (auto _ : state) {
    auto start = Clock::now();
    auto t = (*store)->ClaimNext(ctx, worker->id, "");
    auto took = Clock::now() - start;
    if (!t || t->has_value() == none_eligible) {
      state.SkipWithError("unexpected claim result");
      return;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(took).count());
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    // Keep the queue at its size: the claimed task goes back.
    if (t->has_value()) (void)(*store)->Release(ctx, (*t)->id, worker->id);
  }
  std::sort(micros.begin(), micros.end());
  const double median = micros[micros.size() / 2];
  const double p99 = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  state.counters["median_us"] = median;
  state.counters["p99_us"] = p99;
  std::printf("ClaimNext, %d queued, %s: p50 %.0f us, p99 %.0f us (%zu polls)\n", queued,
              queue == Queue::kNone    ? "none eligible"
              : queue == Queue::kFirst ? "first eligible"
                                       : "first eligible, four lists",
              median, p99, micros.size());
  if (queue == Queue::kFirst) {
    FirstMedians()[queued] = median;
    auto small = FirstMedians().find(1000);
    if (queued == 100000 && small != FirstMedians().end()) {
      std::printf("ClaimNext p50 at 100,000 queued / p50 at 1,000 queued: %.2f\n",
                  median / small->second);
    }
  }
}
BENCHMARK_CAPTURE(ClaimNextLatency, first, Queue::kFirst)
    ->Arg(100)->Arg(1000)->Arg(10000)->Arg(100000)->Iterations(200)->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(ClaimNextLatency, lists, Queue::kLists)
    ->Arg(100)->Arg(100000)->Iterations(200)->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(ClaimNextLatency, none, Queue::kNone)
    ->Arg(100)->Arg(10000)->Arg(100000)->Iterations(20)->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kelvo::store

BENCHMARK_MAIN();
