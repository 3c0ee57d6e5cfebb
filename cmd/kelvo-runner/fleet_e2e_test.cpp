// A fleet under faults, all of it built programs on 127.0.0.1: one
// coordinator with authentication, six kelvo-runner processes and an
// OpenAI-compatible stand-in whose answer is made from the prompt. Tasks
// are created at a steady rate while the coordinator is killed with -9 and
// started again on its port and database file, runners are killed with -9
// and started again, one runner stays dead until the coordinator releases
// its claim as stale and one is stopped with SIGTERM. Once the queue has
// drained every task is done once with the answer to its own brief, nothing
// is left claimed, no ledger row is booked twice and the database checks
// whole.
//
// The schedule of faults comes from a seeded generator; its waits are the
// faults themselves (how long a process stays dead), never a wait for an
// outcome, which is always polled with a deadline. The default run fits the
// test suite; a bigger one, for measuring, is set through the environment
// (one command line):
//
//   KELVO_FLEET_TASKS=480 KELVO_FLEET_COORDINATOR_KILLS=6
//   build/test/cmd/kelvo-runner/kelvo_runner_e2e_test
//       --gtest_filter='RunnerFleetTest.*'
//
// KELVO_FLEET_SEED picks another schedule, KELVO_FLEET_RUNNER_KILLS the
// runner kills (a fifth of the coordinator's rate per task by default),
// KELVO_FLEET_CREATE_EVERY_MS the spacing of task creation and
// KELVO_FLEET_STALE_TTL_SEC the coordinator's stale-claim time-out (above
// the longest coordinator outage, or live runners lose their claims). The
// line beginning "fleet figures:" holds the figures of the run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <queue>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "fakes/cli_harness.h"
#include "fakes/fake_openai.h"
#include "net/client.h"
#include "proc/child.h"
#include "runner/config.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait.h"

namespace kelvo::runner::fleet_test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

int EnvInt(const char* name, int fallback, int least) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (*end != '\0' || v < least || v > 1'000'000) {
    ADD_FAILURE() << name << "=" << text
                  << " is not a whole number >= " << least;
    return fallback;
  }
  return static_cast<int>(v);
}

struct FleetParams {
  int tasks = 0;
  int coordinator_kills = 0;
  int runner_kills = 0;
  int runners = 0;
  unsigned seed = 0;
  Millis create_every{0};
  int stale_ttl_sec = 0;

  static FleetParams FromEnv() {
    FleetParams p;
    p.tasks = EnvInt("KELVO_FLEET_TASKS", 120, 1);
    p.coordinator_kills = EnvInt("KELVO_FLEET_COORDINATOR_KILLS", 3, 0);
    p.runner_kills =
        EnvInt("KELVO_FLEET_RUNNER_KILLS", std::max(1, p.tasks / 30), 0);
    // One runner stays dead for a while, one is stopped with SIGTERM, and
    // at least one more keeps working throughout.
    p.runners = EnvInt("KELVO_FLEET_RUNNERS", 6, 3);
    p.seed = static_cast<unsigned>(EnvInt("KELVO_FLEET_SEED", 1, 0));
    p.create_every = Millis(EnvInt("KELVO_FLEET_CREATE_EVERY_MS", 100, 1));
    p.stale_ttl_sec = EnvInt("KELVO_FLEET_STALE_TTL_SEC", 10, 1);
    return p;
  }
};

// How long a killed coordinator stays away, and a killed or stopped runner.
constexpr Millis kCoordinatorAwayMin{500}, kCoordinatorAwayMax{3000};
// How long the coordinator serves at least between two kills: the runners
// heartbeat in between, so the outages never add up to the stale-claim
// time-out for a runner that is alive.
constexpr Millis kCoordinatorUpMin{2000};
// A coordinator kill waits at most kAimWait for a model answer, then up to
// kAimMax more: a runner reports and books what it was answered within
// that, so some kills land between a call's commit and its answer.
constexpr Millis kAimWait{2000}, kAimMax{40};
constexpr Millis kRunnerAwayMin{200}, kRunnerAwayMax{1500};
// How often the conductor looks at the processes and the queue.
constexpr Millis kTick{20};
constexpr Millis kQueuePoll{200};

std::string Brief(int i) {
  return base::Sprintf("fleet task %d: name the number %d", i, i * 7 + 3);
}

// What the model stand-in answers to `prompt`; a task's result must be
// exactly this for its brief.
std::string AnswerTo(std::string_view prompt) {
  std::string reversed(prompt.rbegin(), prompt.rend());
  return base::Sprintf("answer to <%s>: %s", prompt, reversed);
}

// The coordinator's API as the administrator, with a client of its own so
// the creator thread and the conductor never share the harness object the
// conductor restarts.
class Api {
 public:
  Api(std::string url, std::string token)
      : url_(std::move(url)), token_(std::move(token)) {}

  // The reply's JSON; an error for a failed exchange or a status other
  // than 200 and 204 (204 gives null).
  base::Result<Json> Call(const std::string& method, const std::string& path,
                          const std::string& json = "") const {
    net::Request req(method, url_ + path);
    req.headers.push_back({"Authorization", "Bearer " + token_});
    if (!json.empty()) {
      req.headers.push_back({"Content-Type", "application/json"});
      req.body = json;
    }
    net::Options opts;
    opts.timeout = 30s;
    opts.connect_timeout = 5s;
    auto resp = http_.Do(base::Context(), req, opts);
    if (!resp) return base::Fail("%s %s: %w", method, path, resp.error());
    if (resp->status == 204) return Json();
    if (resp->status != 200) {
      return base::Fail("%s %s: %d %s", method, path, resp->status, resp->body);
    }
    Json j = Json::parse(resp->body, nullptr, false);
    if (j.is_discarded()) {
      return base::Fail("%s %s: not JSON: %s", method, path, resp->body);
    }
    return j;
  }

  // Every task, by id.
  base::Result<std::map<std::string, Json>> Tasks(
      const std::string& query = "") const {
    return Keyed("/tasks" + query, "id");
  }

  // Every worker, by name.
  base::Result<std::map<std::string, Json>> Workers() const {
    return Keyed("/workers", "name");
  }

 private:
  // The objects of the list at `path`, by their field `key`.
  base::Result<std::map<std::string, Json>> Keyed(const std::string& path,
                                                  const char* key) const {
    auto list = Call("GET", path);
    if (!list) return base::Unexpected(list.error());
    std::map<std::string, Json> out;
    if (list->is_array()) {
      for (Json& item : *list) {
        if (!item.is_object()) continue;
        std::string k = item.value(key, "");
        out[k] = std::move(item);
      }
    }
    return out;
  }

  const std::string url_;
  const std::string token_;
  const net::Client http_;
};

// What the model stand-ins were asked: each answer carries a serial number
// as its output token count, so a row booked twice shows as two rows with
// one serial, and a task handled twice as two serials.
class ModelCalls {
 public:
  fakes::ScriptedTurn Answer(std::string_view model, std::string_view prompt) {
    std::lock_guard<std::mutex> lock(mu_);
    const int64_t serial = ++calls_;
    by_prompt_[std::string(prompt)].push_back(std::string(model));
    answered_.notify_all();
    return fakes::ScriptedTurn{.text = AnswerTo(prompt),
                               .tokens_in = static_cast<int64_t>(prompt.size()),
                               .tokens_out = serial};
  }
  int64_t Total() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  // Waits until more than `n` answers were made; false after `timeout`.
  bool WaitBeyond(int64_t n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    return answered_.wait_for(lock, timeout, [&] { return calls_ > n; });
  }
  // The models (one per runner) that answered `prompt`, in order.
  std::map<std::string, std::vector<std::string>> ByPrompt() const {
    std::lock_guard<std::mutex> lock(mu_);
    return by_prompt_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable answered_;
  int64_t calls_ = 0;
  std::map<std::string, std::vector<std::string>> by_prompt_;
};

// One kelvo-runner of the fleet, started and ended by its process id.
class FleetRunner {
 public:
  FleetRunner(std::string name, std::string dir)
      : name_(std::move(name)), dir_(std::move(dir)) {}

  const std::string& name() const { return name_; }
  std::string ConfigPath() const { return dir_ + "/runner.json"; }
  std::string LogPath() const { return dir_ + "/runner.log"; }
  bool running() const { return child_.has_value(); }

  base::Status Start() {
    if (child_) return base::Fail("start %s: still running", name_);
    log_start_ = Log().size();
    auto child =
        proc::Child::Start({.argv = {KELVO_RUNNER_BIN, "-config", ConfigPath()},
                            .env = {"HOME=" + dir_, "PATH=/usr/bin:/bin",
                                    "LANG=C.UTF-8", "TZ=UTC"}},
                           LogPath());
    if (!child) return base::Fail("start %s: %w", name_, child.error());
    child_.emplace(std::move(*child));
    return base::Ok();
  }

  // Sends `sig` and waits for the end: the outcome, or an error when the
  // process is still there after the deadline (it is then killed).
  base::Result<proc::Outcome> End(int sig) {
    if (!child_) return base::Fail("end %s: not running", name_);
    if (auto st = child_->Signal(sig); !st) {
      return base::Fail("signal %s: %w", name_, st.error());
    }
    auto ended = child_->Wait(testsupport::kArrivalDeadline);
    if (!ended) return base::Fail("wait %s: %w", name_, ended.error());
    if (!ended->has_value()) {
      child_.reset();  // kills the group and reaps it
      return base::Fail("%s still running %ds after signal %d", name_,
                        testsupport::kArrivalDeadline.count() * 60, sig);
    }
    child_.reset();
    return **ended;
  }

  // The outcome when the process ended on its own; nullopt while it runs.
  std::optional<proc::Outcome> Exited() {
    if (!child_) return std::nullopt;
    auto ended = child_->Wait(0ms);
    if (!ended || !ended->has_value()) return std::nullopt;
    child_.reset();
    return **ended;
  }

  std::string Log() const {
    auto text = base::ReadFile(LogPath());
    return text ? *text : "";
  }
  // The output of the latest start.
  std::string LatestLog() const {
    std::string all = Log();
    return all.substr(std::min(log_start_, all.size()));
  }

 private:
  const std::string name_;
  const std::string dir_;
  std::optional<proc::Child> child_;
  size_t log_start_ = 0;
};

std::string Tail(const std::string& text, size_t n = 4000) {
  return text.size() <= n ? text : "...\n" + text.substr(text.size() - n);
}

// `PRAGMA integrity_check` of the database file: "ok", or what it found.
std::string IntegrityCheck(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) !=
      SQLITE_OK) {
    std::string err = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    return "open: " + err;
  }
  std::string found;
  char* err = nullptr;
  int rc = sqlite3_exec(
      db, "PRAGMA integrity_check",
      [](void* out, int n, char** values, char**) {
        auto* s = static_cast<std::string*>(out);
        for (int i = 0; i < n; ++i) {
          if (!s->empty()) *s += "; ";
          *s += values[i] != nullptr ? values[i] : "NULL";
        }
        return 0;
      },
      &found, &err);
  if (rc != SQLITE_OK) found = "check: " + std::string(err ? err : "?");
  sqlite3_free(err);
  sqlite3_close(db);
  return found;
}

// The faults of the run, in time order.
struct Fault {
  enum Kind { kKillCoordinator, kKillRunner, kTermRunner, kStartRunner };
  Clock::time_point at;
  Kind kind;
  size_t runner = 0;
  Millis away{0};
  // A coordinator kill lands this long after a model answer: while the
  // runner that got it reports the completion and books the row.
  Millis aim{0};
  bool operator>(const Fault& o) const { return at > o.at; }
};
using FaultQueue =
    std::priority_queue<Fault, std::vector<Fault>, std::greater<Fault>>;

TEST(RunnerFleetTest, EveryTaskDoneOnceThroughCrashes) {
  const FleetParams p = FleetParams::FromEnv();
  std::mt19937_64 rng(p.seed);
  auto uniform = [&](Millis lo, Millis hi) {
    return Millis(
        std::uniform_int_distribution<int64_t>(lo.count(), hi.count())(rng));
  };

  auto coord = fakes::TestCoordinator::Start();
  ASSERT_TRUE(coord) << coord.error().text();
  fakes::TestCoordinator& c = **coord;
  // Copied now: the harness object changes while it restarts.
  const std::string url = c.URL(), admin = c.AdminToken();
  const Api api(url, admin);

  // Claims of a worker silent for the time-out go back to the queue.
  auto profile = api.Call("GET", "/enroll");
  ASSERT_TRUE(profile) << profile.error().text();
  (*profile)["workerStaleTtlSec"] = p.stale_ttl_sec;
  auto put = api.Call("PUT", "/enroll", profile->dump());
  ASSERT_TRUE(put) << put.error().text();

  ModelCalls calls;
  auto answer = [&calls](std::string_view model, std::string_view prompt) {
    return calls.Answer(model, prompt);
  };
  fakes::FakeOpenAI model;
  model.AnswerWith(answer);
  // The model server of the runner that dies holding a claim: its first
  // request waits there until that runner is killed.
  fakes::FakeOpenAI held_model;
  held_model.AnswerWith(answer);
  const std::string path(fakes::FakeOpenAI::kPath);
  held_model.controls().Hold(path);

  testsupport::TempDir home("kelvo-fleet");
  ASSERT_FALSE(home.path().empty());
  const size_t doomed = p.runners - 1;   // left dead until released
  const size_t stopped = p.runners - 2;  // stopped with SIGTERM
  std::vector<FleetRunner> runners;
  runners.reserve(p.runners);
  for (int i = 0; i < p.runners; ++i) {
    const std::string name = base::Sprintf("fleet-%d", i);
    const std::string dir = home.path() + "/" + name;
    ASSERT_TRUE(base::MkdirAll(dir, 0700));
    auto token = c.MintToken(name, "runner");
    ASSERT_TRUE(token) << token.error().text();
    Config cfg;
    cfg.coordinator = url;
    cfg.token = *token;
    cfg.name = name;
    cfg.capabilities = record::StrList::Empty();
    cfg.endpoints = {EndpointConfig{
        .provider = "openai-compatible",
        .base_url = size_t(i) == doomed ? held_model.URL() : model.URL(),
        .model = base::Sprintf("m%d", i),
        .tier = 30,
        .cost_in_per_mtok = 3,
        .cost_out_per_mtok = 15}};
    cfg.poll_interval_sec = 1;
    cfg.heartbeat_interval_sec = 1;
    cfg.update_check_interval_sec = -1;
    cfg.auto_detect_models = false;
    runners.emplace_back(name, dir);
    ASSERT_TRUE(base::WriteFile(runners.back().ConfigPath(),
                                base::DumpJson(ToJson(cfg)), 0600));
  }
  // Whatever happens below, every process started here ends by its id.
  struct EndAll {
    std::vector<FleetRunner>& runners;
    ~EndAll() {
      for (auto& r : runners) {
        if (r.running()) (void)r.End(SIGKILL);
      }
    }
  } end_all{runners};
  for (auto& r : runners) ASSERT_TRUE(r.Start()) << r.name();

  // The schedule: coordinator and runner kills spread over the time the
  // tasks are created, and the SIGTERM half-way.
  const auto start = Clock::now();
  const Millis window = p.create_every * p.tasks;
  auto at = [&](double lo, double hi) {
    return start + uniform(Millis(int64_t(window.count() * lo)),
                           Millis(int64_t(window.count() * hi)));
  };
  FaultQueue faults;
  for (int i = 0; i < p.coordinator_kills; ++i) {
    faults.push({at(0.05, 0.95), Fault::kKillCoordinator, 0,
                 uniform(kCoordinatorAwayMin, kCoordinatorAwayMax),
                 uniform(Millis(0), kAimMax)});
  }
  for (int i = 0; i < p.runner_kills; ++i) {
    faults.push({at(0.05, 0.95), Fault::kKillRunner,
                 std::uniform_int_distribution<size_t>(0, doomed - 1)(rng),
                 uniform(kRunnerAwayMin, kRunnerAwayMax)});
  }
  faults.push({start + window / 2, Fault::kTermRunner, stopped,
               uniform(kRunnerAwayMin, kRunnerAwayMax)});

  // The creator: one task per brief at a steady rate. A create whose
  // answer is lost is looked up by its brief once the coordinator answers,
  // and sent again only when it never arrived.
  std::vector<std::string> ids(p.tasks);
  std::atomic<int> creates_failed{0}, creates_found{0};
  std::atomic<bool> creating{true}, stop_creating{false};
  std::string create_error;
  std::thread creator([&] {
    const Api own(url, admin);
    for (int i = 0; i < p.tasks && !stop_creating; ++i) {
      std::this_thread::sleep_until(start + p.create_every * i);
      const std::string body = Json{{"brief", Brief(i)}}.dump();
      auto made = own.Call("POST", "/tasks", body);
      if (!made) ++creates_failed;
      const auto give_up = Clock::now() + testsupport::kArrivalDeadline;
      while (!made && !stop_creating && Clock::now() < give_up) {
        std::this_thread::sleep_for(50ms);
        auto all = own.Tasks();
        if (!all) continue;
        for (const auto& [id, t] : *all) {
          if (t.value("brief", "") == Brief(i)) made = Json{{"id", id}};
        }
        if (made) {
          ++creates_found;
        } else {
          made = own.Call("POST", "/tasks", body);
        }
      }
      if (!made) {
        create_error = made.error().text();
        break;
      }
      ids[i] = made->value("id", "");
    }
    creating = false;
  });
  struct JoinCreator {
    std::thread& t;
    std::atomic<bool>& stop;
    ~JoinCreator() {
      stop = true;
      if (t.joinable()) t.join();
    }
  } join_creator{creator, stop_creating};

  // The conductor: faults in their turn, and between them runners that
  // ended on their own, and the runner that dies holding a claim.
  bool coordinator_up = true;
  Clock::time_point coordinator_back;
  int coordinator_kills = 0, runner_kills = 0, starts_refused = 0;
  std::vector<std::string> crashes;
  std::optional<proc::Outcome> sigterm_outcome;
  enum { kAwaitHold, kDead, kBack } doomed_state = kAwaitHold;
  Clock::time_point doomed_killed, doomed_looked;
  std::optional<Millis> released_after;
  std::set<std::string> doomed_claims;
  std::string doomed_id;

  auto restart_later = [&](size_t i, Millis away) {
    faults.push({Clock::now() + away, Fault::kStartRunner, i, away});
  };
  auto look_after_runners = [&] {
    for (size_t i = 0; i < runners.size(); ++i) {
      auto ended = runners[i].Exited();
      if (!ended) continue;
      const std::string log = runners[i].LatestLog();
      if (ended->exit_code == 1 &&
          log.find("register worker:") != std::string::npos) {
        // Started while the coordinator was away: a supervisor starts it
        // again, as here.
        ++starts_refused;
      } else {
        crashes.push_back(base::Sprintf("%s ended (exit %d, signal %d):\n%s",
                                        runners[i].name(), ended->exit_code,
                                        ended->signal, Tail(log)));
      }
      restart_later(i, kRunnerAwayMin);
    }
    if (doomed_state == kAwaitHold &&
        held_model.controls().WaitHeld(path, 1, 0ms)) {
      auto end = runners[doomed].End(SIGKILL);
      EXPECT_TRUE(end) << end.error().text();
      doomed_killed = Clock::now();
      held_model.controls().Release(path);
      doomed_state = kDead;
    } else if (doomed_state == kDead && coordinator_up &&
               Clock::now() - doomed_looked >= kQueuePoll) {
      // Stays dead until none of its claims is left.
      doomed_looked = Clock::now();
      if (doomed_id.empty()) {
        auto workers = api.Workers();
        if (workers && workers->contains(runners[doomed].name())) {
          doomed_id = (*workers)[runners[doomed].name()].value("id", "");
        }
      }
      if (doomed_id.empty()) return;
      auto claimed = api.Tasks("?status=claimed&worker=" + doomed_id);
      if (!claimed) return;
      for (const auto& [id, t] : *claimed) doomed_claims.insert(id);
      if (claimed->empty()) {
        released_after =
            std::chrono::duration_cast<Millis>(Clock::now() - doomed_killed);
        doomed_state = kBack;
        EXPECT_TRUE(runners[doomed].Start());
      }
    }
  };
  auto run_until = [&](Clock::time_point until) {
    while (Clock::now() < until) {
      look_after_runners();
      std::this_thread::sleep_for(kTick);
    }
  };

  while (creating || !faults.empty() || doomed_state != kBack) {
    if (!creating && faults.empty() &&
        Clock::now() - start > window + testsupport::kArrivalDeadline) {
      break;  // the doomed runner's state is checked below
    }
    if (faults.empty() || Clock::now() < faults.top().at) {
      look_after_runners();
      std::this_thread::sleep_for(kTick);
      continue;
    }
    const Fault f = faults.top();
    faults.pop();
    switch (f.kind) {
      case Fault::kKillCoordinator: {
        if (Clock::now() < coordinator_back + kCoordinatorUpMin) {
          Fault later = f;
          later.at = coordinator_back + kCoordinatorUpMin;
          faults.push(later);
          break;
        }
        // Aimed at the calls that follow an answer; a queue without work
        // gets a kill at whatever moment.
        if (calls.WaitBeyond(calls.Total(), kAimWait)) {
          std::this_thread::sleep_for(f.aim);
        }
        c.Kill();
        coordinator_up = false;
        ++coordinator_kills;
        run_until(Clock::now() + f.away);
        auto st = c.Restart();
        ASSERT_TRUE(st) << st.error().text();
        coordinator_up = true;
        coordinator_back = Clock::now();
        break;
      }
      case Fault::kKillRunner: {
        // The drawn runner, or the next one that is running.
        size_t i = f.runner;
        for (size_t n = 0; n < doomed && !runners[i].running(); ++n) {
          i = (i + 1) % doomed;
        }
        if (!runners[i].running()) break;
        auto end = runners[i].End(SIGKILL);
        ASSERT_TRUE(end) << end.error().text();
        ++runner_kills;
        restart_later(i, f.away);
        break;
      }
      case Fault::kTermRunner: {
        // Sent once the runner stops on signals: a process stopped before
        // that ends by the signal's default action, as any program would.
        if (!runners[f.runner].running() ||
            runners[f.runner].LatestLog().find("kelvo-runner starting:") ==
                std::string::npos) {
          Fault later = f;
          later.at = Clock::now() + kTick;
          faults.push(later);
          break;
        }
        auto end = runners[f.runner].End(SIGTERM);
        ASSERT_TRUE(end) << end.error().text();
        sigterm_outcome = *end;
        EXPECT_EQ(end->exit_code, 0) << "after SIGTERM\n"
                                     << Tail(runners[f.runner].LatestLog());
        restart_later(f.runner, f.away);
        break;
      }
      case Fault::kStartRunner:
        if (!runners[f.runner].running()) {
          ASSERT_TRUE(runners[f.runner].Start());
        }
        break;
    }
  }
  creator.join();
  ASSERT_TRUE(create_error.empty()) << create_error;
  ASSERT_EQ(doomed_state, kBack)
      << (doomed_state == kAwaitHold
              ? "the runner meant to die holding a claim never held one"
              : "the claim of the runner left dead was never released");

  // From here on only runners that ended on their own start again.
  auto step = [&] {
    look_after_runners();
    while (!faults.empty() && Clock::now() >= faults.top().at) {
      const Fault f = faults.top();
      faults.pop();
      if (!runners[f.runner].running()) {
        EXPECT_TRUE(runners[f.runner].Start()) << runners[f.runner].name();
      }
    }
    std::this_thread::sleep_for(kTick);
  };

  // Drained: nothing queued or claimed is left (or the deadline passed).
  std::map<std::string, Json> tasks;
  const auto drain_until = Clock::now() + testsupport::kArrivalDeadline;
  for (auto last_poll = Clock::time_point();; step()) {
    if (Clock::now() - last_poll < kQueuePoll) continue;
    last_poll = Clock::now();
    auto all = api.Tasks();
    ASSERT_TRUE(all) << all.error().text();
    tasks = std::move(*all);
    bool open = false;
    for (const auto& [id, t] : tasks) {
      const std::string s = t.value("status", "");
      open = open || (s != "done" && s != "failed");
    }
    if (!open || Clock::now() > drain_until) break;
  }
  const auto drained = Clock::now();

  // A row follows its task's completion: every runner heartbeats twice
  // more, and any report or row it kept goes out on the first answer.
  const int64_t drained_unix =
      std::chrono::duration_cast<std::chrono::seconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count();
  const auto settle_until = Clock::now() + testsupport::kArrivalDeadline;
  for (auto last_poll = Clock::time_point();; step()) {
    if (Clock::now() - last_poll < kQueuePoll) continue;
    last_poll = Clock::now();
    auto workers = api.Workers();
    ASSERT_TRUE(workers) << workers.error().text();
    bool settled = true;
    for (const auto& r : runners) {
      auto w = workers->find(r.name());
      settled =
          settled && w != workers->end() &&
          w->second.value("lastHeartbeat", int64_t(0)) >= drained_unix + 2;
    }
    if (settled) break;
    ASSERT_LT(Clock::now(), settle_until) << "the runners stopped heartbeating";
  }

  // Every runner stops cleanly.
  for (auto& r : runners) {
    if (!r.running()) continue;
    auto end = r.End(SIGTERM);
    ASSERT_TRUE(end) << end.error().text();
    EXPECT_EQ(end->exit_code, 0) << r.name() << "\n" << Tail(r.LatestLog());
  }

  auto rows = api.Call("GET", "/runs");
  ASSERT_TRUE(rows) << rows.error().text();
  const std::string coordinator_log = c.Log();
  c.Stop();
  const std::string integrity = IntegrityCheck(c.DataDir() + "/kelvo.db");

  // Each brief has one task, done with the answer to that brief.
  int done = 0, failed = 0, lost = 0, stuck = 0, wrong = 0;
  std::set<std::string> ours;
  for (int i = 0; i < p.tasks; ++i) {
    ours.insert(ids[i]);
    auto t = tasks.find(ids[i]);
    if (ids[i].empty() || t == tasks.end()) {
      ++lost;
      ADD_FAILURE() << "task " << i << " (" << ids[i] << ") is gone";
      continue;
    }
    const std::string status = t->second.value("status", "");
    if (status == "done") {
      ++done;
    } else if (status == "failed") {
      ++failed;
    } else {
      ++stuck;
    }
    EXPECT_EQ(status, "done") << t->second.dump();
    if (status == "done" &&
        t->second.value("resultRef", "") != AnswerTo(Brief(i))) {
      ++wrong;
      ADD_FAILURE() << "task " << i
                    << " has the wrong result: " << t->second.dump();
    }
  }
  for (const auto& [id, t] : tasks) {
    EXPECT_TRUE(ours.contains(id)) << "a task nobody created: " << t.dump();
  }

  // A row booked twice is the same answer (task, endpoint, stage, tokens)
  // in two rows; a task handled twice has two answers, each booked once.
  std::map<std::string, int> same_row;
  std::map<std::string, int> rows_of_task;
  if (rows->is_array()) {
    for (const Json& r : *rows) {
      ++rows_of_task[r.value("taskId", "")];
      ++same_row[base::Sprintf("%s|%s|%s|%d|%d", r.value("taskId", ""),
                               r.value("endpointId", ""), r.value("stage", ""),
                               r.value("tokensIn", int64_t(0)),
                               r.value("tokensOut", int64_t(0)))];
    }
  }
  int double_rows = 0;
  for (const auto& [key, n] : same_row) {
    if (n > 1) {
      double_rows += n - 1;
      ADD_FAILURE() << "ledger row booked " << n << " times: " << key;
    }
  }
  // A row is dropped rather than risk a second one when its call may have
  // reached the coordinator, and lost with a runner killed while it was
  // kept: counted and shown, not a failure.
  int without_row = 0;
  for (const std::string& id : ours) {
    if (rows_of_task[id] != 0) continue;
    ++without_row;
    std::cout << "no ledger row for task " << id << "; its runners said:\n";
    for (const auto& r : runners) {
      const std::string log = r.Log();
      for (size_t at = log.find(id); at != std::string::npos;
           at = log.find(id, at + 1)) {
        const size_t from = log.rfind('\n', at) + 1;
        std::cout << "  " << r.name() << ": "
                  << log.substr(from, log.find('\n', at) - from) << "\n";
        at = log.find('\n', at);
        if (at == std::string::npos) break;
      }
    }
  }

  // The claims the coordinator released as stale: of the runner left dead,
  // and of any runner that was away (dead, or cut off by the coordinator's
  // own outages) for longer than the time-out.
  std::set<std::string> released;
  {
    const std::string mark = "released task ";
    for (size_t at = coordinator_log.find(mark); at != std::string::npos;
         at = coordinator_log.find(mark, at + 1)) {
      const size_t from = at + mark.size();
      released.insert(
          coordinator_log.substr(from, coordinator_log.find(':', from) - from));
    }
  }

  // What the model was asked: more than once for a task run again after
  // its runner died, and by two runners only for a task released as stale
  // in between (the held request of the runner left dead may reach the
  // answer once let go, its runner gone).
  std::set<std::string> stale_briefs;
  for (const std::string& id : released) {
    if (tasks.contains(id)) stale_briefs.insert(tasks[id].value("brief", ""));
  }
  int asked_again = 0, asked_by_two = 0;
  std::string by_two;
  for (const auto& [prompt, models] : calls.ByPrompt()) {
    asked_again += models.size() > 1;
    if (std::set<std::string>(models.begin(), models.end()).size() > 1) {
      ++asked_by_two;
      if (!stale_briefs.contains(prompt)) {
        by_two += base::Sprintf("\n  %q by %v", prompt, models);
      }
    }
  }

  const int sanitizer_reports = [&] {
    int n = 0;
    std::vector<std::string> logs = {coordinator_log};
    for (const auto& r : runners) logs.push_back(r.Log());
    for (const std::string& log : logs) {
      for (std::string_view mark : {"ERROR: AddressSanitizer",
                                    "ERROR: LeakSanitizer", "runtime error:"}) {
        for (size_t at = log.find(mark); at != std::string::npos;
             at = log.find(mark, at + 1)) {
          ++n;
        }
      }
    }
    return n;
  }();

  const double seconds = std::chrono::duration<double>(drained - start).count();
  std::cout << base::Sprintf(
                   "fleet figures: seed=%d tasks=%d runners=%d "
                   "coordinator_kills=%d runner_kills=%d sigterm_exit=%d "
                   "stale_release=%.1fs stale_released=%d drain=%.1fs "
                   "done=%d failed=%d "
                   "lost=%d wrong=%d stuck_claims=%d double_ledger_rows=%d "
                   "tasks_without_row=%d model_calls=%d asked_again=%d "
                   "asked_by_two_runners=%d creates_failed=%d "
                   "creates_found=%d starts_refused=%d crashes=%d "
                   "sanitizer_reports=%d integrity=%s",
                   p.seed, p.tasks, p.runners, coordinator_kills, runner_kills,
                   sigterm_outcome ? sigterm_outcome->exit_code : -1,
                   released_after ? released_after->count() / 1000.0 : -1.0,
                   released.size(), seconds, done, failed, lost, wrong, stuck,
                   double_rows, without_row, calls.Total(), asked_again,
                   asked_by_two, creates_failed.load(), creates_found.load(),
                   starts_refused, crashes.size(), sanitizer_reports, integrity)
            << std::endl;

  EXPECT_EQ(coordinator_kills, p.coordinator_kills);
  EXPECT_TRUE(sigterm_outcome.has_value());
  EXPECT_EQ(done, p.tasks);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(stuck, 0) << "tasks left queued or claimed";
  EXPECT_EQ(double_rows, 0);
  EXPECT_EQ(integrity, "ok");
  EXPECT_EQ(sanitizer_reports, 0) << Tail(coordinator_log);
  for (const std::string& crash : crashes) ADD_FAILURE() << crash;
  // The claim of the runner left dead went back to the queue through the
  // stale-claim release, and that task too ended done.
  EXPECT_FALSE(doomed_claims.empty());
  for (const std::string& id : doomed_claims) {
    EXPECT_NE(coordinator_log.find("released task " + id + ": claiming worker"),
              std::string::npos)
        << id;
    EXPECT_EQ(tasks[id].value("status", ""), "done") << tasks[id].dump();
  }
  EXPECT_EQ(by_two, "")
      << "a task went to a second runner while the first still held it";
  for (const std::string& id : released) EXPECT_TRUE(ours.contains(id)) << id;
  if (HasFailure()) {
    std::cerr << "--- coordinator log ---\n" << Tail(coordinator_log, 16000);
    for (const auto& r : runners) {
      std::cerr << "--- " << r.name() << " ---\n" << Tail(r.Log(), 6000);
    }
  }
}

}  // namespace
}  // namespace kelvo::runner::fleet_test
