// One reactor pass with a long queue of plain work against the same pass
// with none.
//
//   TickQueuedVsEmpty: 100 active "execute-review" pipelines whose drafts
//     are claimed, once with 10,000 queued plain tasks beside them and once
//     with none, passes alternating between the two stores in one run.
//     Counters: queued_ms and empty_ms (median pass) and ratio (target:
//     at most 2). A pass must not decode the whole queue to find the few
//     pipeline parents in it.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/format.h"
#include "base/log.h"
#include "coord/reactor.h"
#include "store/sqlite.h"
#include "store/store.h"

namespace kelvo::coord {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPipelines = 100;
constexpr int kQueued = 10000;

std::string ScratchFile(const std::string& name) {
  auto dir =
      std::filesystem::temp_directory_path() /
      base::Sprintf("kelvo-reactor-bench-%d", static_cast<int>(getpid()));
  std::filesystem::create_directories(dir);
  auto path = dir / name;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::filesystem::remove(path.string() + suffix);
  }
  return path.string();
}

struct Setup {
  std::shared_ptr<store::Store> store;
  std::unique_ptr<Reactor> reactor;
};

// A store with kPipelines started pipelines, every draft claimed by a live
// worker, and `queued` plain queued tasks.
Setup Build(const std::string& path, int queued, const base::Clock& clock) {
  {
    auto db = store::OpenDatabase(path);
    if (!db) std::exit(1);
    auto tx = store::sqlite::Transaction::Begin(db->get());
    for (int i = 0; i < queued; ++i) {
      const std::string id = base::Sprintf("plain-%08d", i);
      const store::sqlite::Arg args[] = {id, 1 + i % 4,
                                         1700000000 - kQueued + i};
      auto r = (*db)->Exec(
          "INSERT INTO tasks (id, brief, type, priority, required_caps, "
          "pipeline, status, "
          "assigned_worker, deps, context_refs, result_ref, created, updated, "
          "project) "
          "VALUES (?, 'bench', 'execute', ?, '[\"can-execute\"]', '', "
          "'queued', '', '[]', "
          "'[]', '', ?, 0, 'default')",
          args);
      if (!r) std::exit(1);
    }
    if (!tx || !tx->Commit()) std::exit(1);
  }
  Setup s;
  auto st = store::Open(path, &clock);
  if (!st) std::exit(1);
  s.store = std::move(*st);
  s.reactor = NewReactor(s.store, {"can-execute"}, {"can-execute"}, 2, 2,
                         DefaultReviewChain(), true);
  const base::Context ctx;
  for (int i = 0; i < kPipelines; ++i) {
    record::Task parent;
    parent.brief = "bench parent";
    parent.type = "pipeline";
    parent.pipeline = "execute-review";
    parent.priority = 1;
    if (!s.store->CreateTask(ctx, parent)) std::exit(1);
  }
  if (!s.reactor->Tick(ctx)) std::exit(1);
  auto worker =
      s.store->RegisterWorker(ctx, "bench", record::StrList({"can-execute"}));
  if (!worker) std::exit(1);
  auto active = s.store->ActivePipelines(ctx);
  if (!active || active->size() != kPipelines) std::exit(1);
  for (const record::Pipeline& p : *active) {
    if (!s.store->ClaimTaskAsWithTier(ctx, p.draft_task, worker->id, 0))
      std::exit(1);
  }
  return s;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void TickQueuedVsEmpty(benchmark::State& state) {
  base::DefaultLogger().SetSink(
      [](std::string_view) {});  // a pass logs every pipeline
  base::FakeClock clock(base::FromUnix(1700000000));
  Setup queued = Build(ScratchFile("queued.db"), kQueued, clock);
  Setup empty = Build(ScratchFile("empty.db"), 0, clock);
  const base::Context ctx;
  std::vector<double> queued_ms, empty_ms;
  auto timed = [&](Setup& s, std::vector<double>& out) {
    auto start = Clock::now();
    if (!s.reactor->Tick(ctx)) std::exit(1);
    out.push_back(
        std::chrono::duration<double, std::milli>(Clock::now() - start)
            .count());
  };
  for (auto _ : state) {
    timed(queued, queued_ms);
    timed(empty, empty_ms);
  }
  base::DefaultLogger().SetSink({});
  const double q = Median(queued_ms), e = Median(empty_ms);
  state.counters["queued_ms"] = q;
  state.counters["empty_ms"] = e;
  state.counters["ratio"] = e > 0 ? q / e : 0;
  std::printf(
      "one pass, %d active pipelines: %.2f ms with %d queued tasks, %.2f ms "
      "with none "
      "(ratio %.2f)\n",
      kPipelines, q, kQueued, e, e > 0 ? q / e : 0);
}
BENCHMARK(TickQueuedVsEmpty)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace
}  // namespace kelvo::coord

BENCHMARK_MAIN();
