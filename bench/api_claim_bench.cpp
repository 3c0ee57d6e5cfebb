// The work queue over HTTP against SQLite's own floor.
//
//   HTTPClaimCompleteVsRawFloor: claim-and-complete cycles per second over
//     loopback HTTP with authentication on (64 workers, each on its own
//     kept-alive connection: GET /next, then POST /tasks/{id}/complete),
//     once with shared journal syncs (the default) and once with every
//     commit syncing itself (--sync-commits=false, synchronous=FULL); and
//     in the same run the raw floor: the statements those cycles commit, in
//     the same number and shape (the claim's read of the queue index, its
//     guarded update and its event; the completion's read and update; the
//     completion's event), on one connection at synchronous=FULL under a
//     mutex, 64 threads taking turns. Counters: the three rates, each
//     store mode's ratio to the floor, and journal syncs per cycle.
//   NextLatency: GET /next at 100 concurrent pollers, each completing what
//     it is handed; p50 and p99 in microseconds.
//
// Both are bounded: a fixed number of tasks and a deadline after which the
// workers stop (the run is then reported as failed).

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/server.h"
#include "base/context.h"
#include "base/format.h"
#include "base/json.h"
#include "net/server.h"
#include "net/testkit.h"
#include "store/sqlite.h"
#include "store/store.h"

#include "http_queue.h"

namespace kelvo::api {
namespace {

using bench::Clock;
using bench::Coordinator;
using bench::FillQueue;
using bench::PerSecond;
using bench::ScratchFile;
using bench::WorkerLoop;

// claim (update + event), completion (read + update), completion's event.
constexpr int kWriteTxPerCycle = 3;
constexpr auto kDeadline = std::chrono::seconds(120);

// The floor: `cycles` x kWriteTxPerCycle write transactions of the HTTP
// cycle's shape on one connection at synchronous=FULL, `threads` threads
// taking turns under one mutex. The claim reads the queue through the
// store's own index, as the poll does.
bool RawFloor(int cycles, int threads, Clock::duration* took) {
  const std::string path = ScratchFile("raw.db");
  if (!FillQueue(path, cycles)) return false;
  auto db = store::OpenDatabase(path);
  if (!db || !(*db)->Exec("PRAGMA synchronous=FULL")) return false;
  std::mutex mu;
  std::atomic<int64_t> next{0};
  std::atomic<bool> failed{false};
  const auto start = Clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      const std::string worker = base::Sprintf("w%d", t);
      for (int64_t i = next.fetch_add(1); i < cycles; i = next.fetch_add(1)) {
        const int64_t now = 1700000000 + i;
        store::sqlite::Conn* conn = db->get();
        std::string id;
        {
          std::lock_guard lock(mu);
          auto tx = store::sqlite::Transaction::Begin(conn);
          const store::sqlite::Arg poll[] = {"", "", 32};
          auto queued = conn->Query(
              "SELECT id, type, deps, required_caps, project, complexity, "
              "COALESCE(tier_strict,0), created, COALESCE(schedule,'') FROM tasks "
              "WHERE status = 'queued' AND (pipeline IS NULL OR pipeline = '') "
              "AND (? = '' OR project = ?) ORDER BY priority ASC, created ASC, rowid ASC "
              "LIMIT ?",
              poll);
          if (!tx || !queued || queued->empty()) {
            failed = true;
            return;
          }
          id = (*queued)[0][0].AsText();
          const store::sqlite::Arg claim[] = {worker, now, id};
          auto rows = conn->Query(
              "UPDATE tasks SET status = 'claimed', assigned_worker = ?, updated = ? "
              "WHERE id = ? AND status = 'queued' RETURNING id, brief, type, priority, "
              "required_caps, pipeline, status, assigned_worker, deps, context_refs, result_ref, "
              "created, updated, project, complexity, tier_strict, schedule",
              claim);
          const store::sqlite::Arg event[] = {id, worker, now};
          auto ev = conn->Exec(
              "INSERT INTO events (kind, task_id, worker_id, data, ts) "
              "VALUES ('task.assigned', ?, ?, '', ?)",
              event);
          if (!rows || rows->size() != 1 || !ev || !tx->Commit()) failed = true;
        }
        {
          std::lock_guard lock(mu);
          auto tx = store::sqlite::Transaction::Begin(conn);
          const store::sqlite::Arg key[] = {id};
          auto cur = conn->Query("SELECT COALESCE(result_ref, '') FROM tasks WHERE id = ?", key);
          const store::sqlite::Arg done[] = {now, id};
          auto up = conn->Exec(
              "UPDATE tasks SET status = 'done', result_ref = 'ok', updated = ? WHERE id = ?",
              done);
          if (!tx || !cur || !up || !tx->Commit()) failed = true;
        }
        {
          std::lock_guard lock(mu);
          const store::sqlite::Arg event[] = {id, now};
          if (!conn->Exec("INSERT INTO events (kind, task_id, worker_id, data, ts) "
                          "VALUES ('task.completed', ?, '', 'ok', ?)",
                          event)) {
            failed = true;
          }
        }
      }
    });
  }
  for (auto& t : pool) t.join();
  *took = Clock::now() - start;
  return !failed;
}

// The HTTP cycles of one sync mode: the rate and journal syncs per cycle.
struct HTTPRun {
  double cycles_per_s = 0;
  double syncs_per_cycle = 0;
  double commits_per_cycle = 0;
  Clock::duration took{};
};

bool RunHTTP(int cycles, int workers, bool shared_syncs, HTTPRun* out, std::string* err) {
  auto c = Coordinator::Start(ScratchFile(shared_syncs ? "http-shared.db" : "http-full.db"),
                              cycles, workers, err, shared_syncs);
  if (!c) return false;
  const auto before = c->st->journalStats();
  std::atomic<int64_t> done{0};
  std::atomic<bool> failed{false};
  const auto deadline = Clock::now() + kDeadline;
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < workers; ++i) {
    threads.emplace_back([&, i] {
      if (!WorkerLoop(*c, c->workers[i], cycles, deadline, &done, nullptr)) failed = true;
    });
  }
  for (auto& t : threads) t.join();
  out->took = Clock::now() - start;
  if (failed || done.load() != cycles) {
    *err = "http cycles failed or ran past the deadline";
    return false;
  }
  const auto after = c->st->journalStats();
  out->cycles_per_s = PerSecond(cycles, out->took);
  out->syncs_per_cycle = static_cast<double>(after.syncs - before.syncs) / cycles;
  out->commits_per_cycle = static_cast<double>(after.commits - before.commits) / cycles;
  return true;
}

void HTTPClaimCompleteVsRawFloor(benchmark::State& state) {
  const int cycles = static_cast<int>(state.range(0));
  constexpr int kWorkers = 64;
  HTTPRun shared, full;
  double raw_rate = 0;
  for (auto _ : state) {
    std::string err;
    if (!RunHTTP(cycles, kWorkers, true, &shared, &err) ||
        !RunHTTP(cycles, kWorkers, false, &full, &err)) {
      state.SkipWithError(err.c_str());
      return;
    }
    Clock::duration raw_time{};
    if (!RawFloor(cycles, kWorkers, &raw_time)) {
      state.SkipWithError("raw transactions failed");
      return;
    }
    raw_rate = PerSecond(cycles, raw_time);
    state.SetIterationTime(std::chrono::duration<double>(shared.took).count());
  }
  state.counters["shared_cycles_per_s"] = shared.cycles_per_s;
  state.counters["full_cycles_per_s"] = full.cycles_per_s;
  state.counters["raw_full_cycles_per_s"] = raw_rate;
  state.counters["shared_ratio"] = shared.cycles_per_s / raw_rate;
  state.counters["full_ratio"] = full.cycles_per_s / raw_rate;
  state.counters["shared_syncs_per_cycle"] = shared.syncs_per_cycle;
  state.counters["full_syncs_per_cycle"] = full.syncs_per_cycle;
  std::printf(
      "claim+complete over HTTP (%d workers, auth on, %d tasks):\n"
      "  shared syncs : %6.0f cycles/s  ratio to floor %.2f  %.2f syncs/cycle "
      "(%.2f commits/cycle)\n"
      "  plain FULL   : %6.0f cycles/s  ratio to floor %.2f  %.2f syncs/cycle "
      "(one per commit)\n"
      "  raw floor    : %6.0f cycles/s  (FULL, queue index, one connection under a mutex, "
      "%d syncs/cycle)\n"
      "  shared / FULL: %.2f\n",
      kWorkers, cycles, shared.cycles_per_s, shared.cycles_per_s / raw_rate,
      shared.syncs_per_cycle, shared.commits_per_cycle, full.cycles_per_s,
      full.cycles_per_s / raw_rate, full.syncs_per_cycle, raw_rate, kWriteTxPerCycle,
      shared.cycles_per_s / full.cycles_per_s);
}
BENCHMARK(HTTPClaimCompleteVsRawFloor)
    ->Arg(3000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void NextLatency(benchmark::State& state) {
  constexpr int kPollers = 100;
  constexpr int kPollsEach = 20;
  std::vector<double> all;
  for (auto _ : state) {
    std::string err;
    auto c = Coordinator::Start(ScratchFile("latency.db"), kPollers * kPollsEach, kPollers, &err);
    if (!c) {
      state.SkipWithError(err.c_str());
      return;
    }
    std::vector<std::vector<double>> micros(kPollers);
    std::atomic<int64_t> done{0};
    std::atomic<bool> failed{false};
    const auto deadline = Clock::now() + kDeadline;
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < kPollers; ++i) {
      threads.emplace_back([&, i] {
        if (!WorkerLoop(*c, c->workers[i], kPollsEach, deadline, &done, &micros[i])) {
          failed = true;
        }
      });
    }
    for (auto& t : threads) t.join();
    if (failed) {
      state.SkipWithError("pollers failed or ran past the deadline");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    for (const auto& m : micros) all.insert(all.end(), m.begin(), m.end());
  }
  if (all.empty()) return;
  std::sort(all.begin(), all.end());
  const double p50 = all[all.size() / 2];
  const double p99 = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  state.counters["p50_us"] = p50;
  state.counters["p99_us"] = p99;
  std::printf("GET /next at %d concurrent pollers (%zu polls): p50 %.0f us, p99 %.0f us\n",
              kPollers, all.size(), p50, p99);
}
BENCHMARK(NextLatency)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelvo::api

BENCHMARK_MAIN();
