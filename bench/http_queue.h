// What the HTTP queue benchmarks share: a scratch database filled with
// queued tasks, a whole coordinator serving it on 127.0.0.1 with
// authentication on, and a worker's claim-and-complete loop on one kept-alive
// connection. Benchmark code only.
#ifndef KELVO_BENCH_HTTP_QUEUE_H_
#define KELVO_BENCH_HTTP_QUEUE_H_

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "api/server.h"
#include "base/context.h"
#include "base/format.h"
#include "base/json.h"
#include "net/server.h"
#include "net/testkit.h"
#include "store/sqlite.h"
#include "store/store.h"

namespace kelvo::api::bench {

using Clock = std::chrono::steady_clock;

// Each process gets its own directory under the system temp dir, named by its pid, so runs in
// parallel don't share files. The database and its -wal and -shm side files are removed first, so
// every call starts from an empty file.
inline std::string ScratchFile(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() /
             base::Sprintf("kelvo-api-bench-%d", static_cast<int>(getpid()));
  std::filesystem::create_directories(dir);
  auto path = dir / name;
  for (const char* suffix : {"", "-wal", "-shm"})
    std::filesystem::remove(path.string() + suffix);
  return path.string();
}

// Pads to eight digits, so index 42 gives task-00000042 and ids sort as text in index order.
inline std::string TaskID(int64_t i) {
  return base::Sprintf("task-%08d", static_cast<int>(i));
}

// Inserts `n` queued tasks with no requirements, in one transaction.
inline bool FillQueue(const std::string& path, int n) {
  auto db = store::OpenDatabase(path);
  if (!db) {
    std::fprintf(stderr, "open %s: %s\n", path.c_str(),
                 db.error().text().c_str());
    return false;
  }
  // All n inserts share one transaction and commit together; if Begin fails, nothing is inserted.
  auto tx = store::sqlite::Transaction::Begin(db->get());
  if (!tx) return false;
  for (int i = 0; i < n; ++i) {
    const std::string id = TaskID(i);
    // Priority cycles through 1 to 4 (i = 5 gives 2). Created and updated both grow by one per
    // task from the same base, so no two tasks share a creation time.
    const store::sqlite::Arg args[] = {id, 1 + i % 4, 1700000000 + i,
                                       1700000000 + i};
    auto r = (*db)->Exec(
        "INSERT INTO tasks (id, brief, type, priority, required_caps, "
        "pipeline, status, "
        "assigned_worker, deps, context_refs, result_ref, created, updated, "
        "project) "
        "VALUES (?, 'bench', 'plan', ?, '[]', '', 'queued', '', '[]', '[]', "
        "'', ?, ?, "
        "'default')",
        args);
    if (!r) {
      std::fprintf(stderr, "insert task: %s\n", r.error().text().c_str());
      return false;
    }
  }
  // Success is the commit's result; an insert error returns before the commit is reached.
  return static_cast<bool>(tx->Commit());
}

// A coordinator on a scratch database, authentication on, serving on
// 127.0.0.1 at a free port, with `workers` registered and a runner token.
struct Coordinator {
  std::shared_ptr<store::Store> st;
  std::unique_ptr<Server> api;
  std::unique_ptr<net::Server> http;
  std::string token;
  std::vector<std::string> workers;

  // Runs in a fixed order: fill the file, open the store on it, mint the runner token, register
  // the workers, then serve. Any failure sets *err and returns null, destroying the partly built
  // coordinator.
  static std::unique_ptr<Coordinator> Start(const std::string& path, int tasks,
                                            int workers, std::string* err,
                                            bool shared_syncs = true) {
    // FillQueue's database handle is a local, so it is gone before the store opens the same file.
    if (!FillQueue(path, tasks)) {
      *err = "fill queue";
      return nullptr;
    }
    auto c = std::make_unique<Coordinator>();
    store::StoreOptions options;
    options.shared_syncs = shared_syncs;
    auto st = store::Open(path, nullptr, std::move(options));
    if (!st) {
      *err = st.error().text();
      return nullptr;
    }
    c->st = std::move(*st);
    base::Context ctx;
    auto token = c->st->CreateToken(ctx, "bench-runner", "runner", "");
    if (!token) {
      *err = token.error().text();
      return nullptr;
    }
    c->token = token->token;
    for (int i = 0; i < workers; ++i) {
      // Workers are named w0, w1 and so on, but the ids the store returns, not the names, are kept
      // for the /next query.
      auto w = c->st->RegisterWorker(ctx, base::Sprintf("w%d", i), {});
      if (!w) {
        *err = w.error().text();
        return nullptr;
      }
      c->workers.push_back(w->id);
    }
    c->api = NewServer(c->st);
    // With auth on, each request needs the runner token, which WorkerLoop sends as a Bearer
    // header.
    c->api->SetAuth(true);
    c->http = std::make_unique<net::Server>(c->api->Handler());
    // Port 0 lets the system pick a free port; Address reports the chosen one to clients.
    if (auto l = c->http->Listen("127.0.0.1:0"); !l) {
      *err = l.error().text();
      return nullptr;
    }
    c->http->Start();
    return c;
  }

  // Shutdown runs before any member is destroyed, and a coordinator that failed before http was
  // made skips it.
  ~Coordinator() {
    if (http) http->Shutdown();
  }
};

// One worker's loop on its own connection: poll, complete, until the queue
// answers 204, `max_cycles` are done or the deadline passes. Each poll's
// time goes to `poll_micros` when given. False on any unexpected reply.
inline bool WorkerLoop(const Coordinator& c, const std::string& worker,
                       int max_cycles, Clock::time_point deadline,
                       std::atomic<int64_t>* cycles,
                       std::vector<double>* poll_micros) {
  auto conn = net::testkit::TestConn::Dial(c.http->Address());
  if (!conn) return false;
  const std::string auth = "Authorization: Bearer " + c.token + "\r\n";
  // HTTP/1.1 without a Connection: close header keeps the connection open, so each poll and
  // completion reuses it.
  const std::string poll = "GET /next?worker=" + worker +
                           " HTTP/1.1\r\nHost: bench\r\n" + auth + "\r\n";
  const std::string body = R"({"resultRef":"ok"})";
  for (int n = 0; n < max_cycles; ++n) {
    // Passing the deadline returns false, the same as an unexpected reply.
    if (Clock::now() > deadline) return false;
    const auto start = Clock::now();
    if (!conn->Send(poll)) return false;
    auto reply = conn->ReadResponse();
    if (!reply) return false;
    // The time covers both sending the poll and reading the whole reply.
    if (poll_micros != nullptr) {
      poll_micros->push_back(
          std::chrono::duration<double, std::micro>(Clock::now() - start)
              .count());
    }
    // 204 means nothing is left to claim, which ends the loop with success.
    if (reply->status == 204) return true;
    if (reply->status != 200) return false;
    auto task = base::ParseJson(reply->body);
    if (!task || !task->contains("id")) return false;
    const std::string id = (*task)["id"].get<std::string>();
    // Content-Length is the body's byte count, 18 for this body.
    const std::string complete =
        "POST /tasks/" + id + "/complete HTTP/1.1\r\nHost: bench\r\n" + auth +
        "Content-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    if (!conn->Send(complete)) return false;
    auto done = conn->ReadResponse();
    if (!done || done->status != 204) return false;
    // A cycle counts only once the completion answers 204; cycles must not be null, unlike
    // poll_micros.
    cycles->fetch_add(1);
  }
  return true;
}

// 5000 cycles over 2.5 s give 2000 per second.
inline double PerSecond(int64_t n, Clock::duration d) {
  return static_cast<double>(n) / std::chrono::duration<double>(d).count();
}

}  // namespace kelvo::api::bench

#endif  // KELVO_BENCH_HTTP_QUEUE_H_
