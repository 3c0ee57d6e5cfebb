// Shared accelerator arbitration: on a machine whose one accelerator serves
// both the local Ollama servers (text models) and a ComfyUI server (image
// models), the runner frees the other side's memory before each task.
//
// With the `sd` section's sharedGPU switch on, an image task first unloads
// every model the configured Ollama servers hold, and any other task that
// runs on this machine first asks ComfyUI to free its memory; render tasks
// (which run on a remote host) trigger nothing. Every failure is logged and
// the task runs anyway; nothing is retried.
//
//   arbitrateGPU(ctx, r.cfg(), task);   // before the task is routed
//
// Each request goes through one process-wide HTTP client with a 60 s
// overall time-out, besides the caller's context.
//
// Two runners in one process must not free the accelerator under each
// other's running task: `handle` holds the process-wide accelerator lease
// (acquireSharedGPU) from arbitration to the end of the task whenever
// sharedGPU is on. A process with one runner never waits on it.
//
// Thread-safe.
#ifndef KELVO_RUNNER_GPU_H_
#define KELVO_RUNNER_GPU_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "record/task.h"
#include "runner/config.h"

namespace kelvo::runner {

// Frees the side of the accelerator the task does not use (see above).
void arbitrateGPU(const base::Context& ctx, const Config& cfg,
                  const record::Task& task);

// POST <sd endpoint>/free {"free_memory": true, "unload_models": true}
// when the endpoint is set; logs the outcome.
void unloadImageModels(const base::Context& ctx, const Config& cfg);

// For each endpoint whose provider is exactly "ollama" and whose base URL
// is set, in configuration order (once per endpoint): unloads every model
// its server holds, logging each outcome.
void unloadInferenceModels(const base::Context& ctx, const Config& cfg);

// The non-empty names of GET <base>/api/ps in the server's order; empty on
// any failure (nothing is logged). The reply status is not examined.
std::vector<std::string> ollamaLoaded(const base::Context& ctx,
                                      std::string_view base_url);

// One POST of the JSON `body` with "Content-Type: application/json". A
// transport failure is returned unchanged; a reply status of 300 or more is
// "status %d". The reply body is not read.
base::Status gpuPost(const base::Context& ctx, const std::string& url,
                     std::string_view body);

// Holds the process-wide accelerator lease while it lives.
class gpuLease {
 public:
  gpuLease() = default;
  gpuLease(gpuLease&& other) noexcept : held_(other.held_) {
    other.held_ = false;
  }
  gpuLease& operator=(gpuLease&& other) noexcept;
  ~gpuLease();
  gpuLease(const gpuLease&) = delete;
  gpuLease& operator=(const gpuLease&) = delete;

  bool held() const { return held_; }

 private:
  friend base::Result<gpuLease> acquireSharedGPU(const base::Context& ctx);

  // How many threads wait for the lease right now (for tests and
  // diagnostics).
  int sharedGPUWaiters();
  bool held_ = false;
};

// Waits for the accelerator lease; the wait ends with `ctx` (its error).
// Not reentrant: a thread that holds the lease must not ask again.
base::Result<gpuLease> acquireSharedGPU(const base::Context& ctx);

// How many threads wait for the lease right now (for tests and
// diagnostics).
int sharedGPUWaiters();

}  // namespace kelvo::runner

#endif  // KELVO_RUNNER_GPU_H_
