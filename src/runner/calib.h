// Context calibration: the largest Ollama context size (num_ctx) with which
// a model still sits, all of it or at least 98 %, in the accelerator's
// memory. Measured by loading the model at growing sizes and asking the
// server how much of it landed on the accelerator; remembered per model,
// accelerator kind and memory size in a small JSON file.
//
//   auto [num_ctx, probes] = runner::CalibrateNumCtx(ctx, base_url,
//                                                    "coder:7b", accel);
//   // 8192, [{4096 true 812} {8192 true 930} {16384 false 1960}]
//
// Nothing here fails its caller: a failed calibration gives 0, a file that
// cannot be read counts as empty, a file that cannot be written is left.
//
// Thread-safe; the file is replaced whole (a temporary file renamed over
// it), so a reader never sees half of it. Concurrent savers may lose each
// other's keys; the runner serialises them under its calibration lock.
// Cost: up to six probes of up to 120 s each.
#ifndef KELVO_RUNNER_CALIB_H_
#define KELVO_RUNNER_CALIB_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "runner/accel.h"

namespace kelvo::net {
class Client;
}

namespace kelvo::runner {

// One calibration probe.
struct ProbeResult {
  int NumCtx = 0;  // the context size tried
  bool OnGPUFull =
      false;              // the model loaded (at least 98 %) on the accelerator
  int64_t LatencyMs = 0;  // from before its first request to its end

  bool operator==(const ProbeResult&) const = default;
};

// "[{4096 true 812} {8192 false 1960}]"; "[]" for none.
std::string FormatProbes(const std::vector<ProbeResult>& probes);

struct CalibOptions {
  // The bound of one probe, its generate request and its /api/ps together.
  base::Duration probe_timeout = std::chrono::seconds(120);
  // Measures the probes' latency.
  const base::Clock* clock = &base::SystemClock();
  // Without it a process-wide client is used.
  std::shared_ptr<const net::Client> http;
};

// Sizes worth trying for `free_bytes`: from 4096, doubling, up to the first
// at or above free/256 KiB (at least 4096), at most 131072.
std::vector<int> ctxCandidates(uint64_t free_bytes);

// For "cpu": the last candidate, no probe. Otherwise the candidates in
// ascending order until one fails or spills; the last size that loaded
// fully (0 when none did), and the probes as they ran.
std::pair<int, std::vector<ProbeResult>> CalibrateNumCtx(
    const base::Context& ctx, std::string_view base_url, std::string_view model,
    const AccelInfo& accel, const CalibOptions& opts = {});

// Loads `model` at `num_ctx` and asks whether it sits on the accelerator.
// Errors: the exchanges' own, "probe num_ctx=%d: status %d", the /api/ps
// decoding's. The result's latency is set whatever the outcome.
base::Result<bool> probeLoad(const base::Context& ctx,
                             std::string_view base_url, std::string_view model,
                             int num_ctx, const CalibOptions& opts,
                             ProbeResult* result);

// The first /api/ps entry named `model` (by "name" or "model") has a size
// other than 0 and at least 98 % of it in accelerator memory. A model not
// listed is false, without error.
base::Result<bool> modelFullyOnGPU(const base::Context& ctx,
                                   std::string_view base_url,
                                   std::string_view model,
                                   const CalibOptions& opts);

// "<model>@<kind>:<total MiB>MiB".
std::string calibKey(std::string_view model, const AccelInfo& accel);

// The file's entry for `key`; 0 when the file is missing, unreadable, not
// a JSON object of integers, or lacks the key.
int loadCalibration(const std::string& path, std::string_view key);

// Sets `key` in the file, keeping its other readable entries: two-space
// indentation, sorted keys, no final newline, mode 0600. The directory is
// never created; failures are ignored.
void saveCalibration(const std::string& path, std::string_view key, int size);

}  // namespace kelvo::runner

#endif  // KELVO_RUNNER_CALIB_H_
