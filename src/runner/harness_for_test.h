// A runner test bench: a stand-in coordinator, a pacer whose sleeps return
// at once (recorded, with a hook per sleep), a hand-driven ticker and the
// captured log.
#ifndef KELVO_RUNNER_HARNESS_FOR_TEST_H_
#define KELVO_RUNNER_HARNESS_FOR_TEST_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/loop.h"
#include "fakes/fake_coordinator.h"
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
    // Never the machine's own accelerator or the user's calibration file.
    opts.accel = AccelInfo{"cpu", uint64_t{16} << 30, uint64_t{16} << 30};
    opts.calib_path = "";
    // Never the user's role-wake payload.
    opts.hooks.converge_role_wake = [](Runner&) {};
    return opts;
  }

  base::Status Run(Runner& r) { return r.Run(ctx); }
};

}  // namespace kelvo::runner::testing

#endif  // KELVO_RUNNER_HARNESS_FOR_TEST_H_
