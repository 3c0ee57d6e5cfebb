// A runner test bench: a stand-in coordinator, a pacer whose sleeps return
// at once (recorded, with a hook per sleep), a hand-driven ticker, a report
// sender that waits for the test and the captured log; and the task benches
// built on it.
#ifndef KELVO_RUNNER_HARNESS_FOR_TEST_H_
#define KELVO_RUNNER_HARNESS_FOR_TEST_H_

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/loop.h"
#include "base/text.h"
#include "fakes/fake_coordinator.h"
#include "fakes/fake_ollama.h"
#include "fakes/fake_openai.h"
#include "runner/config.h"
#include "runner/runner.h"
#include "runner/test_util.h"

namespace kelvo::runner::testing {

// A session transport that takes nothing; enough for a runner to accept a
// session block.
class NullTransport : public SessionTransport {
 public:
  SessionAck Ack(const base::Context&, std::string_view,
                 base::Duration) override {
    return {};
  }
  base::Status CreateSession(const base::Context&) override {
    return base::Ok();
  }
  base::Status Deliver(const base::Context&, std::string_view,
                       std::string_view) override {
    return base::Ok();
  }
};

// Requests to the coordinator with this method whose path starts `path`.
inline int Count(const fakes::FakeCoordinator& coord, std::string_view method,
                 std::string_view path) {
  int n = 0;
  for (const auto& r : coord.Requests()) {
    if (r.method == method && r.path.starts_with(path)) ++n;
  }
  return n;
}

// Log lines that contain `text`.
inline int LogCount(const LogCapture& logs, std::string_view text) {
  int n = 0;
  for (const auto& l : logs.lines()) {
    if (l.find(text) != std::string::npos) ++n;
  }
  return n;
}

struct Harness {
  LogCapture logs;
  fakes::FakeCoordinator coord;
  base::ManualTicker ticker;
  std::vector<base::Duration> sleeps;
  // Called after each sleep with the number of sleeps so far.
  std::function<void(size_t n)> on_sleep;
  // When set, the run is cancelled at this sleep.
  size_t cancel_after_sleeps = 0;
  // The report sender's waits before sending a kept report again, in
  // order (guarded by retry_mu: the sender has a thread of its own).
  std::mutex retry_mu;
  std::vector<base::Duration> retry_waits;
  // Called on the sender's thread at each of its waits, with the number of
  // waits so far; the wait then ends at once. Unset: the wait lasts until
  // the run ends, so nothing is sent again unless the test asks.
  std::function<void(size_t n)> on_retry_wait;
  base::Context ctx;
  base::Canceler cancel;

  Harness() {
    auto [c, cancel_fn] = base::WithCancel(base::Context());
    ctx = c;
    cancel = std::move(cancel_fn);
  }

  EndpointConfig Endpoint(std::string provider, int tier) {
    return EndpointConfig{.provider = std::move(provider),
                          .base_url = "http://127.0.0.1:9",
                          .model = "m0",
                          .tier = tier};
  }

  // A runner with one OpenAI-compatible endpoint (never probed).
  Config BaseConfig() {
    Config cfg;
    cfg.coordinator = coord.URL();
    cfg.name = "test-runner";
    cfg.capabilities = record::StrList::Empty();
    cfg.endpoints = {Endpoint("openai", 30)};
    cfg.poll_interval_sec = 3;
    cfg.heartbeat_interval_sec = 30;
    return cfg;
  }

  RunnerOptions Options() {
    RunnerOptions opts;
    opts.pacer.sleep = [this](const base::Context&, base::Duration d) {
      sleeps.push_back(d);
      if (on_sleep) on_sleep(sleeps.size());
      if (cancel_after_sleeps != 0 && sleeps.size() >= cancel_after_sleeps) {
        cancel();
      }
    };
    opts.pacer.ticks = ticker.Factory();
    opts.reports.wait = [this](const base::Context& c, base::Duration d) {
      size_t n = 0;
      {
        std::lock_guard<std::mutex> lock(retry_mu);
        retry_waits.push_back(d);
        n = retry_waits.size();
      }
      if (on_retry_wait) {
        on_retry_wait(n);
        return;
      }
      while (!c.Done()) c.SleepFor(std::chrono::hours(1));
    };
    // Never the machine's own accelerator or the user's calibration file.
    opts.accel = AccelInfo{"cpu", uint64_t{16} << 30, uint64_t{16} << 30};
    opts.calib_path = "";
    // Never the user's role-wake payload.
    opts.hooks.converge_role_wake = [](Runner&) {};
    return opts;
  }

  base::Status Run(Runner& r) { return r.Run(ctx); }
};

// What the task benches share: a harness, the configuration a test
// adjusts, a run until the queue is empty and the task's calls as sent.
struct TaskBench {
  Harness h;
  Config cfg = h.BaseConfig();

  // Builds a runner from `cfg` and runs it until its queue is empty (the
  // first poll sleep ends the run); nullptr, with a test failure, when it
  // cannot be built.
  std::unique_ptr<Runner> RunOnce() {
    h.cancel_after_sleeps = 1;
    auto r = NewRunner(cfg, h.Options());
    EXPECT_TRUE(r.has_value()) << r.error().text();
    if (!r) return nullptr;
    EXPECT_FALSE(h.Run(**r).has_value());
    return std::move(*r);
  }

  // The paths of the task's reports, diagnostic and ledger entries, in the
  // order they were POSTed.
  std::vector<std::string> Reports(const std::string& id) const {
    std::vector<std::string> out;
    for (const auto& req : h.coord.Requests()) {
      if (req.method != "POST") continue;
      if (req.path == "/ledger" || req.path == "/diag" ||
          base::HasPrefix(req.path, "/tasks/" + id)) {
        out.push_back(req.path);
      }
    }
    return out;
  }
};

// A local Ollama server as the base endpoint and, optionally, a paid
// OpenAI-compatible fallback; no model detection; reference prices 3 and
// 15 per million tokens.
struct ModelBench : TaskBench {
  fakes::FakeOllama ollama{{{.name = "local:7b"}}};
  fakes::FakeOpenAI paid;

  explicit ModelBench(bool fallback = false) {
    cfg.endpoints = {EndpointConfig{
        .provider = "ollama", .base_url = ollama.URL(), .model = "local:7b", .tier = 10}};
    if (fallback) {
      cfg.endpoints.push_back(EndpointConfig{.provider = "openai",
                                             .base_url = paid.URL(),
                                             .model = "gpt-paid",
                                             .tier = 60,
                                             .cost_in_per_mtok = 3,
                                             .cost_out_per_mtok = 15});
    }
    cfg.auto_detect_models = false;
    cfg.frontier_ref_in_per_mtok = 3;
    cfg.frontier_ref_out_per_mtok = 15;
  }
};

}  // namespace kelvo::runner::testing

#endif  // KELVO_RUNNER_HARNESS_FOR_TEST_H_
