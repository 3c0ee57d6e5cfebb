// The whole coordinator as a fleet sees it after months of use: a long
// finished history and a backlog no connected worker can take. Every
// figure is read from outside, over loopback HTTP with authentication on,
// against the built kelvo-coordinator program started as a child process
// on a prepared file (its loops running: the reactor every second, the
// integration loops), and ended by its PID. The child gets
// --rate-limit=0: all callers share one token here, and the figures are
// about the queue, not about the limiter's refusals.
//
// The files, built fresh in a scratch directory on every run (one
// transaction of direct inserts on a connection with the real schema) and
// removed after it:
//   empty:    300 queued plain tasks, nothing else;
//   history:  the same 300 plus H = 100,000 finished "draft-review"
//             pipelines as the reactor leaves them (the parent, its draft
//             and review tasks, all "done"; the pipeline row "done" with
//             its draft and review task set);
//   backlog:  N queued tasks that require "gpu-render", which no worker
//             holds, ahead of 400 priority-4 tasks that require
//             "can-write"; workers idle1 ("can-execute", can take nothing)
//             and busy1 ("can-execute", "can-write"). N = 100,000, and
//             N = 1,000 for the comparison.
//
//   HistoryVsEmpty, on the empty and the history file:
//     claim p50 and p99: one worker claims up to 100 of the 300 queued
//       tasks over one kept-alive connection (GET /next, timed, then POST
//       .../complete, not timed). Target: the history file's p50 at most 3x
//       the empty file's (the p99 is held to the same ratio).
//     status page p50: GET / with an admin token. Target: at most 3x the
//       empty file's.
//     idle CPU: the child's user + system time over 10 s with no request,
//       from /proc/<pid>/stat, in percent of one core. Target: at most 1 %
//       with history.
//   BacklogVsSmall, on the backlog files:
//     idle1's poll p50 (each answered 204), one client. Target: at most 3x
//       its p50 with a backlog of 1,000.
//     busy1's claim p99, alone and while 8 clients poll as idle1 on their
//       own connections. Target: at most 50 ms with the 100,000 backlog
//       and the 8 pollers.
//
// Samples are bounded so that a slow coordinator still finishes in a few
// minutes: every figure samples up to its maximum count (100 claims, for
// instance) but stops, once it has its minimum count, when its time budget
// is spent (see the Budget constants). A coordinator that takes seconds per
// request thus gives only the minimum (3 to 10 samples), and a p99 is then
// the largest sample. The count of each figure is printed beside it. The
// targets are reported, met or not; a missed target does not stop the run.
// A closing table gives each figure, its target and whether it is met.
//
// Run: build/release/bench/fleet_scale_bench (`make bench` builds the
// coordinator with it and runs it with the others);
// --benchmark_filter=HistoryVsEmpty or =BacklogVsSmall runs one half.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "http_queue.h"
#include "net/testkit.h"
#include "proc/child.h"
#include "store/sqlite.h"
#include "store/store.h"

#ifndef KELVO_COORDINATOR_BIN
#error "KELVO_COORDINATOR_BIN must name the built kelvo-coordinator program"
#endif

namespace kelvo::api {
namespace {

using bench::Clock;
using namespace std::chrono_literals;

constexpr int kHistoryPipelines = 100000;
constexpr int kQueuedPlain = 300;
constexpr int kClaims = 100;
constexpr int kBacklog = 100000;
constexpr int kSmallBacklog = 1000;
constexpr int kWritable = 400;
constexpr int kIdlePollers = 8;
constexpr auto kIdleWindow = 10s;
// Longest wait for one reply, and for the child to answer /healthz.
constexpr auto kReplyTimeout = 120s;
constexpr auto kStartTimeout = 120s;

constexpr double kRatioTarget = 3.0;
constexpr double kBusyP99TargetMs = 50.0;
constexpr double kIdleCPUTargetPct = 1.0;

// How many samples a figure takes: up to `max`, and no more once it has
// `min` and `time` has passed since its first.
struct Budget {
  int min;
  int max;
  Clock::duration time;
};
constexpr Budget kClaimBudget{5, kClaims, 20s};
constexpr Budget kStatusBudget{3, 50, 10s};
constexpr Budget kIdlePollBudget{10, 100, 10s};
constexpr Budget kBusyAloneBudget{10, 100, 15s};
constexpr Budget kBusyContendedBudget{5, 100, 20s};

bool Enough(const Budget& b, size_t n, Clock::time_point first) {
  const auto have = static_cast<int>(n);
  return have >= b.max || (have >= b.min && Clock::now() - first >= b.time);
}

double Millis(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// The sample at `pct` percent of the sorted samples (the largest for a
// p99 of fewer than 100).
double Percentile(std::vector<double> v, int pct) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * pct / 100)];
}

// One line of the closing table.
struct Verdict {
  std::string figure;
  std::string measured;
  std::string target;
  bool met;
};

std::vector<Verdict>& Verdicts() {
  static std::vector<Verdict> verdicts;
  return verdicts;
}

void Judge(std::string figure, std::string measured, std::string target,
           bool met) {
  Verdicts().push_back(
      {std::move(figure), std::move(measured), std::move(target), met});
}

void JudgeRatio(const std::string& figure, double base_ms, double big_ms,
                const char* base_name, const char* big_name) {
  const double ratio = big_ms / base_ms;
  Judge(figure,
        base::Sprintf("%.2f ms %s, %.2f ms %s: %.1fx", base_ms, base_name,
                      big_ms, big_name, ratio),
        base::Sprintf("<= %.0fx", kRatioTarget), ratio <= kRatioTarget);
}

// --- Scratch files -------------------------------------------------------

// This run's scratch directory, removed at the end of the run.
std::filesystem::path ScratchRoot() {
  return std::filesystem::temp_directory_path() /
         base::Sprintf("kelvo-fleet-bench-%d", static_cast<int>(getpid()));
}

// A directory for one file and its coordinator, removed with everything in
// it.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& name) : path_(ScratchRoot() / name) {
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  std::string File(const std::string& name) const {
    return (path_ / name).string();
  }
  std::string path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// Ids shaped like the store's own (16 hex digits), distinct and in no
// particular order, so the tables' indexes fill as they do in use.
std::string HexID(uint64_t n) {
  uint64_t x = n + 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return base::Sprintf("%016x", x);
}

struct TaskRow {
  std::string id;
  std::string brief;
  std::string type;
  int priority = 3;
  std::string required_caps = "[]";
  std::string pipeline;
  std::string status;
  std::string assigned_worker;
  std::string deps = "[]";
  std::string context_refs = "[]";
  std::string result_ref;
  int64_t created = 0;
  int64_t updated = 0;
  int complexity = 0;
  bool tier_strict = false;
};

base::Status InsertTask(store::sqlite::Conn& db, const TaskRow& t) {
  const store::sqlite::Arg args[] = {
      t.id,           t.brief,           t.type,
      t.priority,     t.required_caps,   t.pipeline,
      t.status,       t.assigned_worker, t.deps,
      t.context_refs, t.result_ref,      t.created,
      t.updated,      t.complexity,      t.tier_strict};
  auto r = db.Exec(
      "INSERT INTO tasks (id, brief, type, priority, required_caps, pipeline, "
      "status, assigned_worker, deps, context_refs, result_ref, created, "
      "updated, project, complexity, tier_strict) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'default', ?, ?)",
      args);
  if (!r) return base::Fail("insert task %s: %w", t.id, r.error());
  return base::Ok();
}

// Runs `fill` on the file inside one write transaction.
template <typename Fill>
base::Status InOneTransaction(const std::string& path, Fill fill) {
  auto db = store::OpenDatabase(path);
  if (!db) return base::Fail("open %s: %w", path, db.error());
  auto tx = store::sqlite::Transaction::Begin(db->get());
  if (!tx) return base::Fail("begin: %w", tx.error());
  if (auto st = fill(**db); !st) return st;
  return tx->Commit();
}

// H finished "draft-review" pipelines spread over the last four months:
// the parent (which carries the template), the draft stage (same type as
// the parent, the reactor's local capabilities), the review (depends on
// the draft, refers to its result and its parent, complexity 60,
// tier-strict), all done, and the pipeline row done with both stage tasks
// set.
base::Status AddHistory(const std::string& path, int pipelines) {
  return InOneTransaction(path, [&](store::sqlite::Conn& db) -> base::Status {
    const int64_t start =
        static_cast<int64_t>(std::time(nullptr)) - 120LL * 24 * 3600;
    for (int i = 0; i < pipelines; ++i) {
      const int64_t t = start + 100LL * i;
      const std::string parent = HexID(3ULL * i), draft = HexID(3ULL * i + 1),
                        review = HexID(3ULL * i + 2);
      const std::string result = base::Sprintf("branch:feature/history-%d", i);
      const std::string brief =
          base::Sprintf("Write up finding %d for the weekly note", i);
      const int priority = 1 + i % 4;
      TaskRow p{.id = parent,
                .brief = brief,
                .type = "brief",
                .priority = priority,
                .pipeline = "draft-review",
                .status = "done",
                .result_ref = result,
                .created = t,
                .updated = t + 90};
      TaskRow d{.id = draft,
                .brief = brief,
                .type = "brief",
                .priority = priority,
                .required_caps = R"(["can-execute"])",
                .status = "done",
                .assigned_worker = base::Sprintf("drafter-%d", i % 7),
                .result_ref = result,
                .created = t + 1,
                .updated = t + 40};
      TaskRow r{.id = review,
                .brief = "Review the draft for task " + parent,
                .type = "review",
                .priority = priority,
                .required_caps = R"(["can-review"])",
                .status = "done",
                .assigned_worker = base::Sprintf("reviewer-%d", i % 3),
                .deps = base::Sprintf(R"(["%s"])", draft),
                .context_refs =
                    base::Sprintf(R"(["%s","subject=%s"])", result, parent),
                .result_ref = "approve",
                .created = t + 41,
                .updated = t + 80,
                .complexity = 60,
                .tier_strict = true};
      for (const TaskRow* row : {&p, &d, &r}) {
        if (auto st = InsertTask(db, *row); !st) return st;
      }
      const store::sqlite::Arg args[] = {parent, draft, review, t + 90};
      auto ins = db.Exec(
          "INSERT INTO pipelines (parent_task, template, draft_task, "
          "review_task, attempts, status, updated, review_stage, "
          "continuations, subtasks, draft_verdict) "
          "VALUES (?, 'draft-review', ?, ?, 0, 'done', ?, 0, 0, '[]', '')",
          args);
      if (!ins)
        return base::Fail("insert pipeline %s: %w", parent, ins.error());
    }
    return base::Ok();
  });
}

// `gpu` queued tasks that require "gpu-render" (priorities 1-4, queued over
// the last day), then `writable` priority-4 tasks that require "can-write",
// queued after them: in claim order every "gpu-render" task comes first.
base::Status AddBacklog(const std::string& path, int gpu, int writable) {
  return InOneTransaction(path, [&](store::sqlite::Conn& db) -> base::Status {
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    const int64_t start = now - gpu - 3600;
    for (int i = 0; i < gpu; ++i) {
      TaskRow t{.id = HexID(1000000ULL + i),
                .brief = base::Sprintf("Render shot %d", i),
                .type = "execute",
                .priority = 1 + i % 4,
                .required_caps = R"(["gpu-render"])",
                .status = "queued",
                .created = start + i,
                .updated = start + i};
      if (auto st = InsertTask(db, t); !st) return st;
    }
    for (int i = 0; i < writable; ++i) {
      TaskRow t{.id = HexID(5000000ULL + i),
                .brief = base::Sprintf("Write section %d", i),
                .type = "execute",
                .priority = 4,
                .required_caps = R"(["can-write"])",
                .status = "queued",
                .created = now - 600 + i,
                .updated = now - 600 + i};
      if (auto st = InsertTask(db, t); !st) return st;
    }
    return base::Ok();
  });
}

// What the callers need: a runner token (polls, completions), an admin
// token (the status page) and the workers' ids by name.
struct Callers {
  std::string runner_token;
  std::string admin_token;
  std::vector<std::string> worker_ids;
};

base::Result<Callers> AddCallers(
    const std::string& path,
    const std::vector<std::pair<std::string, store::StrList>>& workers) {
  auto st = store::Open(path);
  if (!st) return base::Fail("open store: %w", st.error());
  base::Context ctx;
  Callers out;
  auto runner = (*st)->CreateToken(ctx, "bench-runner", "runner", "");
  if (!runner) return base::Fail("runner token: %w", runner.error());
  out.runner_token = runner->token;
  auto admin = (*st)->CreateToken(ctx, "bench-admin", "admin", "");
  if (!admin) return base::Fail("admin token: %w", admin.error());
  out.admin_token = admin->token;
  for (const auto& [name, caps] : workers) {
    auto w = (*st)->RegisterWorker(ctx, name, caps);
    if (!w) return base::Fail("register %s: %w", name, w.error());
    out.worker_ids.push_back(w->id);
  }
  return out;
}

// --- The coordinator program ---------------------------------------------

// A free TCP port on 127.0.0.1, as the kernel hands one out; the child
// binds it a moment later (a start that loses the port is retried).
base::Result<int> FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail("socket: errno %d", errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  const bool ok =
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  const int err = errno;
  ::close(fd);
  if (!ok) return base::Fail("bind 127.0.0.1:0: errno %d", err);
  return static_cast<int>(ntohs(addr.sin_port));
}

// The built kelvo-coordinator serving `db` on 127.0.0.1 with --auth on.
class CoordinatorProcess {
 public:
  static base::Result<std::unique_ptr<CoordinatorProcess>> Start(
      const std::string& dir, const std::string& db) {
    base::Error last("no attempt");
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto port = FreeLoopbackPort();
      if (!port) return base::Unexpected(port.error());
      auto p = std::unique_ptr<CoordinatorProcess>(new CoordinatorProcess);
      p->address_ = base::Sprintf("127.0.0.1:%d", *port);
      p->log_ = dir + "/coordinator.log";
      auto child = proc::Child::Start(
          {.argv = {KELVO_COORDINATOR_BIN, "--db", db, "--addr", p->address_,
                    "--auth", "--rate-limit=0"},
           .env = {"HOME=" + dir, "PATH=/usr/bin:/bin", "LANG=C.UTF-8"}},
          p->log_);
      if (!child) return base::Fail("start coordinator: %w", child.error());
      p->child_.emplace(std::move(*child));
      auto ready = p->AwaitReady();
      if (ready) return p;
      last = ready.error();
    }
    return base::Unexpected(last);
  }

  ~CoordinatorProcess() {
    if (!child_) return;
    (void)child_->Signal(SIGTERM);
    (void)child_->Wait(15s);
    // A child still running is killed with its group by ~Child.
  }

  const std::string& address() const { return address_; }
  Clock::duration start_time() const { return start_time_; }

  // The child's user + system CPU time so far, in seconds.
  base::Result<double> CPUSeconds() const {
    auto stat = base::ReadFile(
        base::Sprintf("/proc/%d/stat", static_cast<int>(child_->pid())));
    if (!stat) return base::Unexpected(stat.error());
    // The command name may hold spaces: fields are counted after its ')'.
    const size_t paren = stat->rfind(')');
    if (paren == std::string::npos) return base::Fail("unreadable /proc stat");
    std::istringstream fields(stat->substr(paren + 1));
    std::string field;
    uint64_t utime = 0, stime = 0;
    // After the name: state is field 3; utime is field 14, stime field 15.
    for (int n = 3; n <= 15 && fields >> field; ++n) {
      if (n == 14) utime = std::stoull(field);
      if (n == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) /
           static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

  std::string LogTail() const {
    auto text = base::ReadFile(log_);
    if (!text) return "(no log)";
    return text->size() > 3000 ? text->substr(text->size() - 3000) : *text;
  }

 private:
  CoordinatorProcess() = default;

  base::Status AwaitReady() {
    const auto start = Clock::now();
    while (Clock::now() - start < kStartTimeout) {
      auto ended = child_->Wait(100ms);
      if (!ended) return base::Unexpected(ended.error());
      if (ended->has_value()) {
        child_.reset();
        return base::Fail("coordinator exited at start: %s", LogTail());
      }
      auto reply = net::testkit::Do(address_, "GET", "/healthz");
      if (reply && reply->status == 200) {
        start_time_ = Clock::now() - start;
        return base::Ok();
      }
    }
    return base::Fail("coordinator did not answer /healthz in time: %s",
                      LogTail());
  }

  std::string address_;
  std::string log_;
  std::optional<proc::Child> child_;
  Clock::duration start_time_{};
};

// One kept-alive connection with a bearer token.
class Client {
 public:
  static base::Result<Client> Dial(const std::string& address,
                                   const std::string& token) {
    auto conn = net::testkit::TestConn::Dial(address, kReplyTimeout);
    if (!conn) return base::Unexpected(conn.error());
    return Client(std::move(*conn), "Authorization: Bearer " + token + "\r\n");
  }

  // GET `target`; the reply and its time in milliseconds.
  base::Result<net::testkit::ClientResponse> Get(const std::string& target,
                                                 double* ms) {
    const auto start = Clock::now();
    if (auto st = conn_.Send("GET " + target + " HTTP/1.1\r\nHost: bench\r\n" +
                             auth_ + "\r\n");
        !st) {
      return base::Unexpected(st.error());
    }
    auto reply = conn_.ReadResponse();
    *ms = Millis(Clock::now() - start);
    return reply;
  }

  base::Status Complete(const std::string& id) {
    const std::string body = R"({"resultRef":"ok"})";
    if (auto st = conn_.Send(
            "POST /tasks/" + id + "/complete HTTP/1.1\r\nHost: bench\r\n" +
            auth_ + "Content-Type: application/json\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body);
        !st) {
      return st;
    }
    auto reply = conn_.ReadResponse();
    if (!reply) return base::Unexpected(reply.error());
    if (reply->status != 204)
      return base::Fail("complete %s: status %d", id, reply->status);
    return base::Ok();
  }

 private:
  Client(net::testkit::TestConn conn, std::string auth)
      : conn_(std::move(conn)), auth_(std::move(auth)) {}

  net::testkit::TestConn conn_;
  std::string auth_;
};

// Times GET `target` until `budget` says enough; every reply must have
// status `want`. The first request counts like the others, as the first
// claim does.
base::Result<std::vector<double>> TimeGets(Client& client,
                                           const std::string& target, int want,
                                           const Budget& budget) {
  std::vector<double> ms;
  double took = 0;
  const auto first = Clock::now();
  while (!Enough(budget, ms.size(), first)) {
    auto reply = client.Get(target, &took);
    if (!reply) return base::Fail("GET %s: %w", target, reply.error());
    if (reply->status != want) {
      return base::Fail("GET %s: status %d, want %d: %s", target, reply->status,
                        want, reply->body.substr(0, 300));
    }
    ms.push_back(took);
  }
  return ms;
}

// A worker's claims until `budget` says enough: each GET /next must hand
// over a task (timed), which is then completed (not timed).
base::Result<std::vector<double>> TimeClaims(Client& client,
                                             const std::string& worker,
                                             const Budget& budget) {
  std::vector<double> ms;
  double took = 0;
  const auto first = Clock::now();
  while (!Enough(budget, ms.size(), first)) {
    auto reply = client.Get("/next?worker=" + worker, &took);
    if (!reply) return base::Fail("claim: %w", reply.error());
    if (reply->status != 200) {
      return base::Fail("claim: status %d: %s", reply->status,
                        reply->body.substr(0, 300));
    }
    auto task = base::ParseJson(reply->body);
    if (!task || !task->contains("id"))
      return base::Fail("claim: no task in the reply");
    ms.push_back(took);
    if (auto st = client.Complete((*task)["id"].get<std::string>()); !st) {
      return base::Unexpected(st.error());
    }
  }
  return ms;
}

std::string Describe(const std::vector<double>& ms) {
  return base::Sprintf("p50 %8.2f ms  p99 %8.2f ms  (%d samples)",
                       Percentile(ms, 50), Percentile(ms, 99),
                       static_cast<int>(ms.size()));
}

// The one iteration of a benchmark: the measurements of its two files, in
// turn, timed together. False, with the benchmark skipped and the failing
// file named, when either fails.
template <typename First, typename Second>
bool MeasureBoth(benchmark::State& state, const char* first_name, First first,
                 const char* second_name, Second second) {
  for (auto _ : state) {
    const auto start = Clock::now();
    base::Status st = first();
    const char* failed = first_name;
    if (st) {
      st = second();
      failed = second_name;
    }
    if (!st) {
      state.SkipWithError(
          base::Sprintf("%s: %s", failed, st.error().text()).c_str());
      return false;
    }
    state.SetIterationTime(
        std::chrono::duration<double>(Clock::now() - start).count());
  }
  return true;
}

// --- HistoryVsEmpty ------------------------------------------------------

struct HistoryFigures {
  std::vector<double> claim_ms;
  std::vector<double> status_ms;
  double idle_cpu_pct = 0;
  Clock::duration fill_time{};
  Clock::duration start_time{};
};

base::Status MeasureHistoryFile(const std::string& name, int pipelines,
                                HistoryFigures* out) {
  ScratchDir dir(name);
  const std::string db = dir.File("kelvo.db");
  const auto fill_start = Clock::now();
  if (!bench::FillQueue(db, kQueuedPlain)) return base::Fail("fill the queue");
  if (pipelines > 0) {
    if (auto st = AddHistory(db, pipelines); !st) return st;
  }
  out->fill_time = Clock::now() - fill_start;
  auto callers = AddCallers(db, {{"claimer", store::StrList({"can-execute"})}});
  if (!callers) return base::Unexpected(callers.error());

  auto coordinator = CoordinatorProcess::Start(dir.path(), db);
  if (!coordinator) return base::Unexpected(coordinator.error());
  CoordinatorProcess& c = **coordinator;
  out->start_time = c.start_time();

  {
    auto claimer = Client::Dial(c.address(), callers->runner_token);
    if (!claimer) return base::Unexpected(claimer.error());
    auto ms = TimeClaims(*claimer, callers->worker_ids[0], kClaimBudget);
    if (!ms) return base::Fail("%w: %s", ms.error(), c.LogTail());
    out->claim_ms = std::move(*ms);
  }
  {
    auto admin = Client::Dial(c.address(), callers->admin_token);
    if (!admin) return base::Unexpected(admin.error());
    auto status = TimeGets(*admin, "/", 200, kStatusBudget);
    if (!status) return base::Unexpected(status.error());
    out->status_ms = std::move(*status);
  }

  // No request from here on (the connections are closed): the coordinator
  // is left to its loops.
  std::this_thread::sleep_for(1s);
  auto before = c.CPUSeconds();
  std::this_thread::sleep_for(kIdleWindow);
  auto after = c.CPUSeconds();
  if (!before || !after) return base::Fail("read the child's CPU time");
  out->idle_cpu_pct = 100 * (*after - *before) /
                      std::chrono::duration<double>(kIdleWindow).count();
  return base::Ok();
}

void HistoryVsEmpty(benchmark::State& state) {
  HistoryFigures empty, history;
  if (!MeasureBoth(
          state, "empty file",
          [&] { return MeasureHistoryFile("empty", 0, &empty); },
          "history file",
          [&] {
            return MeasureHistoryFile("history", kHistoryPipelines, &history);
          })) {
    return;
  }
  const double claim50[] = {Percentile(empty.claim_ms, 50),
                            Percentile(history.claim_ms, 50)};
  const double claim99[] = {Percentile(empty.claim_ms, 99),
                            Percentile(history.claim_ms, 99)};
  const double status50[] = {Percentile(empty.status_ms, 50),
                             Percentile(history.status_ms, 50)};
  state.counters["empty_claim_p50_ms"] = claim50[0];
  state.counters["history_claim_p50_ms"] = claim50[1];
  state.counters["empty_claim_p99_ms"] = claim99[0];
  state.counters["history_claim_p99_ms"] = claim99[1];
  state.counters["empty_status_p50_ms"] = status50[0];
  state.counters["history_status_p50_ms"] = status50[1];
  state.counters["empty_idle_cpu_pct"] = empty.idle_cpu_pct;
  state.counters["history_idle_cpu_pct"] = history.idle_cpu_pct;

  std::printf(
      "files: empty = %d queued plain tasks; history = the same plus %d "
      "finished draft-review pipelines\n",
      kQueuedPlain, kHistoryPipelines);
  for (const auto* f : {&empty, &history}) {
    const bool big = f == &history;
    std::printf(
        "  %-8s built in %.1f s, coordinator answered /healthz %.1f s after "
        "start\n",
        big ? "history" : "empty", Millis(f->fill_time) / 1000,
        Millis(f->start_time) / 1000);
    std::printf("  %-8s claim (GET /next)           %s\n",
                big ? "history" : "empty", Describe(f->claim_ms).c_str());
    std::printf("  %-8s status page (GET /)         %s\n",
                big ? "history" : "empty", Describe(f->status_ms).c_str());
    std::printf("  %-8s idle CPU over %d s          %.2f %% of one core\n",
                big ? "history" : "empty",
                static_cast<int>(kIdleWindow.count()), f->idle_cpu_pct);
  }
  JudgeRatio("claim p50, history / empty", claim50[0], claim50[1], "empty",
             "history");
  JudgeRatio("claim p99, history / empty", claim99[0], claim99[1], "empty",
             "history");
  JudgeRatio("status page p50, history / empty", status50[0], status50[1],
             "empty", "history");
  Judge("idle CPU with history, 10 s without requests",
        base::Sprintf("%.2f %% of one core (empty file: %.2f %%)",
                      history.idle_cpu_pct, empty.idle_cpu_pct),
        base::Sprintf("<= %.0f %%", kIdleCPUTargetPct),
        history.idle_cpu_pct <= kIdleCPUTargetPct);
}
BENCHMARK(HistoryVsEmpty)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// --- BacklogVsSmall ------------------------------------------------------

struct BacklogFigures {
  std::vector<double> idle_poll_ms;
  std::vector<double> busy_alone_ms;
  std::vector<double> busy_contended_ms;
  std::vector<double> idle_contended_ms;  // the 8 pollers' own polls
  Clock::duration fill_time{};
  Clock::duration start_time{};
};

// busy1's claims while kIdlePollers clients poll as idle1, each on its own
// connection, from before busy1's first claim to after its last.
base::Status MeasureContended(const std::string& address,
                              const Callers& callers, BacklogFigures* out) {
  const std::string idle_poll = "/next?worker=" + callers.worker_ids[0];
  std::atomic<bool> stop{false};
  std::atomic<int> polling{0};
  std::vector<std::vector<double>> idle_ms(kIdlePollers);
  std::vector<std::string> errors(kIdlePollers);
  std::vector<std::thread> pollers;
  for (int i = 0; i < kIdlePollers; ++i) {
    pollers.emplace_back([&, i] {
      auto client = Client::Dial(address, callers.runner_token);
      if (!client) {
        errors[i] = client.error().text();
        polling.fetch_add(1);
        return;
      }
      bool counted = false;
      double took = 0;
      while (!stop.load()) {
        if (!counted) {
          counted = true;
          polling.fetch_add(1);
        }
        auto reply = client->Get(idle_poll, &took);
        if (!reply || reply->status != 204) {
          errors[i] =
              reply ? base::Sprintf("idle1 poll: status %d", reply->status)
                    : reply.error().text();
          return;
        }
        idle_ms[i].push_back(took);
      }
    });
  }
  while (polling.load() < kIdlePollers) std::this_thread::sleep_for(1ms);
  base::Status result = base::Ok();
  auto busy = Client::Dial(address, callers.runner_token);
  if (!busy) {
    result = base::Unexpected(busy.error());
  } else if (auto ms =
                 TimeClaims(*busy, callers.worker_ids[1], kBusyContendedBudget);
             !ms) {
    result = base::Unexpected(ms.error());
  } else {
    out->busy_contended_ms = std::move(*ms);
  }
  stop = true;
  for (auto& t : pollers) t.join();
  for (int i = 0; i < kIdlePollers; ++i) {
    if (!errors[i].empty() && result)
      result = base::Fail("poller %d: %s", i, errors[i]);
    out->idle_contended_ms.insert(out->idle_contended_ms.end(),
                                  idle_ms[i].begin(), idle_ms[i].end());
  }
  return result;
}

base::Status MeasureBacklogFile(int backlog, BacklogFigures* out) {
  ScratchDir dir(base::Sprintf("backlog-%d", backlog));
  const std::string db = dir.File("kelvo.db");
  const auto fill_start = Clock::now();
  if (auto st = AddBacklog(db, backlog, kWritable); !st) return st;
  out->fill_time = Clock::now() - fill_start;
  auto callers =
      AddCallers(db, {{"idle1", store::StrList({"can-execute"})},
                      {"busy1", store::StrList({"can-execute", "can-write"})}});
  if (!callers) return base::Unexpected(callers.error());

  auto coordinator = CoordinatorProcess::Start(dir.path(), db);
  if (!coordinator) return base::Unexpected(coordinator.error());
  CoordinatorProcess& c = **coordinator;
  out->start_time = c.start_time();

  {
    auto idle = Client::Dial(c.address(), callers->runner_token);
    if (!idle) return base::Unexpected(idle.error());
    auto ms = TimeGets(*idle, "/next?worker=" + callers->worker_ids[0], 204,
                       kIdlePollBudget);
    if (!ms) return base::Unexpected(ms.error());
    out->idle_poll_ms = std::move(*ms);
  }
  {
    auto busy = Client::Dial(c.address(), callers->runner_token);
    if (!busy) return base::Unexpected(busy.error());
    auto ms = TimeClaims(*busy, callers->worker_ids[1], kBusyAloneBudget);
    if (!ms) return base::Unexpected(ms.error());
    out->busy_alone_ms = std::move(*ms);
  }
  return MeasureContended(c.address(), *callers, out);
}

void BacklogVsSmall(benchmark::State& state) {
  BacklogFigures small, big;
  if (!MeasureBoth(
          state, "backlog 1,000",
          [&] { return MeasureBacklogFile(kSmallBacklog, &small); },
          "backlog 100,000",
          [&] { return MeasureBacklogFile(kBacklog, &big); })) {
    return;
  }
  const double idle50[] = {Percentile(small.idle_poll_ms, 50),
                           Percentile(big.idle_poll_ms, 50)};
  const double alone99[] = {Percentile(small.busy_alone_ms, 99),
                            Percentile(big.busy_alone_ms, 99)};
  const double contended99[] = {Percentile(small.busy_contended_ms, 99),
                                Percentile(big.busy_contended_ms, 99)};
  state.counters["small_idle1_poll_p50_ms"] = idle50[0];
  state.counters["big_idle1_poll_p50_ms"] = idle50[1];
  state.counters["small_busy1_alone_p99_ms"] = alone99[0];
  state.counters["big_busy1_alone_p99_ms"] = alone99[1];
  state.counters["small_busy1_contended_p99_ms"] = contended99[0];
  state.counters["big_busy1_contended_p99_ms"] = contended99[1];

  std::printf(
      "files: backlog N = %d and N = %d queued \"gpu-render\" tasks ahead of "
      "%d \"can-write\" tasks; idle1 can take none, busy1 the \"can-write\" "
      "ones\n",
      kSmallBacklog, kBacklog, kWritable);
  for (const auto* f : {&small, &big}) {
    const int n = f == &small ? kSmallBacklog : kBacklog;
    std::printf(
        "  N=%-6d built in %.1f s, coordinator answered /healthz %.1f s after "
        "start\n",
        n, Millis(f->fill_time) / 1000, Millis(f->start_time) / 1000);
    std::printf("  N=%-6d idle1 poll (204), alone           %s\n", n,
                Describe(f->idle_poll_ms).c_str());
    std::printf("  N=%-6d busy1 claim, alone                %s\n", n,
                Describe(f->busy_alone_ms).c_str());
    std::printf("  N=%-6d busy1 claim, %d idle1 pollers      %s\n", n,
                kIdlePollers, Describe(f->busy_contended_ms).c_str());
    std::printf("  N=%-6d idle1 polls meanwhile (%d clients) %s\n", n,
                kIdlePollers, Describe(f->idle_contended_ms).c_str());
  }
  JudgeRatio("idle1 poll p50, backlog 100,000 / 1,000", idle50[0], idle50[1],
             "at 1,000", "at 100,000");
  Judge("busy1 claim p99, backlog 100,000, 8 idle1 pollers",
        base::Sprintf("%.2f ms (%d samples; alone: %.2f ms; at 1,000: %.2f ms)",
                      contended99[1],
                      static_cast<int>(big.busy_contended_ms.size()),
                      alone99[1], contended99[0]),
        base::Sprintf("<= %.0f ms", kBusyP99TargetMs),
        contended99[1] <= kBusyP99TargetMs);
}
BENCHMARK(BacklogVsSmall)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

void PrintVerdicts() {
  if (Verdicts().empty()) return;
  std::printf("\n%-52s %-64s %-10s %s\n", "figure", "measured", "target",
              "verdict");
  for (const Verdict& v : Verdicts()) {
    std::printf("%-52s %-64s %-10s %s\n", v.figure.c_str(), v.measured.c_str(),
                v.target.c_str(), v.met ? "met" : "NOT MET");
  }
}

}  // namespace
}  // namespace kelvo::api

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  kelvo::api::PrintVerdicts();
  std::error_code ec;
  std::filesystem::remove_all(kelvo::api::ScratchRoot(), ec);
  return 0;
}
