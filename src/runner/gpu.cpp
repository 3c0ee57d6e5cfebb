/*
 * Frees one side of a shared accelerator before each task, and uses a lease so that tasks from
 * different runners in one process take turns. arbitrateGPU picks the side from the task: image
 * tasks unload every model of the Ollama endpoints, other local tasks ask ComfyUI to free its
 * memory, and render tasks do nothing. All requests go through one process-wide client, either
 * through gpuPost or through the Ollama server wrapper, and each is bounded by kGPUCallTimeout.
 * The lease is a mutex-guarded flag with a condition variable: acquireSharedGPU sets it, and
 * gpuLease's destructor clears it and wakes every waiter.
 */
#include "runner/gpu.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "net/client.h"
#include "runner/ollama_server.h"
#include "runner/runner.h"

namespace kelvo::runner {
namespace {

constexpr base::Duration kGPUCallTimeout = std::chrono::seconds(60);

// Built once on first use (thread-safe static initialisation) and shared
// by every runner of the process.
const std::shared_ptr<const net::Client>& gpuClient() {
  // Heap-allocated and never deleted, so the client stays valid during static destruction at exit.
  static const auto* client = new std::shared_ptr<const net::Client>(
      std::make_shared<const net::Client>());
  return *client;
}

// The process-wide accelerator lease.
struct leaseState {
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;
  int waiters = 0;
};

leaseState& lease() {
  static auto* s = new leaseState();
  return *s;
}

}  // namespace

base::Status gpuPost(const base::Context& ctx, const std::string& url,
                     std::string_view body) {
  net::Request req("POST", url);
  req.headers = {{"Content-Type", "application/json"}};
  req.body = std::string(body);
  net::Options opts;
  opts.timeout = kGPUCallTimeout;
  // The body is not wanted; a long one is cut rather than refused.
  opts.max_body_bytes = 1 << 16;
  opts.truncate_body = true;
  auto resp = gpuClient()->Do(ctx, req, opts);
  if (!resp) return base::Unexpected(resp.error());
  if (resp->status >= 300) return base::Fail("status %d", resp->status);
  return base::Ok();
}

std::vector<std::string> ollamaLoaded(const base::Context& ctx,
                                      std::string_view base_url) {
  auto [cctx, cancel] = base::WithTimeout(ctx, kGPUCallTimeout);
  auto models = OllamaServer(base_url, gpuClient()).LoadedModels(cctx);
  std::vector<std::string> names;
  // A failed listing and an empty one look the same to callers.
  if (!models) return names;
  for (auto& m : *models) {
    if (!m.name.empty()) names.push_back(std::move(m.name));
  }
  return names;
}

void unloadImageModels(const base::Context& ctx, const Config& cfg) {
  if (!cfg.sd || cfg.sd->endpoint.empty()) return;
  std::string url =
      std::string(base::TrimRight(cfg.sd->endpoint, "/")) + "/free";
  if (auto st =
          gpuPost(ctx, url, R"({"free_memory":true,"unload_models":true})");
      !st) {
    base::Logf("gpu: free ComfyUI VRAM: %v", st.error());
    return;
  }
  base::Log("gpu: freed ComfyUI VRAM for inference");
}

void unloadInferenceModels(const base::Context& ctx, const Config& cfg) {
  for (const auto& ep : cfg.endpoints) {
    if (ep.provider != "ollama" || ep.base_url.empty()) continue;
    std::string base(base::TrimRight(ep.base_url, "/"));
    OllamaServer server(base, gpuClient());
    // Each unload gets its own 60 s budget, so a slow model does not use up the time left for the
    // next one.
    for (const auto& name : ollamaLoaded(ctx, base)) {
      auto [uctx, cancel] = base::WithTimeout(ctx, kGPUCallTimeout);
      if (auto st = server.Unload(uctx, name); !st) {
        base::Logf("gpu: unload ollama %s: %v", name, st.error());
        continue;
      }
      base::Logf("gpu: unloaded ollama model %s for image gen", name);
    }
  }
}

void arbitrateGPU(const base::Context& ctx, const Config& cfg,
                  const record::Task& task) {
  if (!cfg.sd || !cfg.sd->shared_gpu) return;
  // Render work runs on a remote host and leaves this accelerator alone.
  if (Runner::isRenderTask(task)) return;
  // Checked after the render test, so an image task that also needs gpu-render frees nothing.
  if (Runner::isImageTask(task)) {
    unloadInferenceModels(ctx, cfg);
    return;
  }
  unloadImageModels(ctx, cfg);
}

gpuLease& gpuLease::operator=(gpuLease&& other) noexcept {
  if (this != &other) {
    // Releases any lease this object already holds before taking over the other's flag.
    this->~gpuLease();
    held_ = other.held_;
    other.held_ = false;
  }
  return *this;
}

gpuLease::~gpuLease() {
  if (!held_) return;
  held_ = false;
  leaseState& s = lease();
  {
    std::lock_guard lock(s.mu);
    s.held = false;
  }
  // Notified after the lock is dropped; every waiter re-checks the flag, and only one of them can
  // set it again.
  s.cv.notify_all();
}

base::Result<gpuLease> acquireSharedGPU(const base::Context& ctx) {
  leaseState& s = lease();
  {
    std::lock_guard lock(s.mu);
    if (!s.held) {
      s.held = true;
      gpuLease l;
      l.held_ = true;
      return l;
    }
  }
  // Registered before the lock is taken: a context that already ended runs
  // the callback at once, on this thread.
  base::Context::Callback wake = ctx.OnDone([&s] {
    // The callback takes the lock before notifying, so the wake cannot land between a waiter's
    // predicate check and its sleep.
    std::lock_guard lock(s.mu);
    s.cv.notify_all();
  });
  std::unique_lock lock(s.mu);
  ++s.waiters;
  // The predicate also checks ctx.Done, so a context that has already ended returns without
  // blocking.
  s.cv.wait(lock, [&] { return !s.held || ctx.Done(); });
  --s.waiters;
  // Still held means the wait ended with the context; if the lease came free at the same moment
  // the context ended, it is taken anyway.
  if (s.held) {
    lock.unlock();
    return base::Unexpected(*ctx.Err());
  }
  s.held = true;
  gpuLease l;
  l.held_ = true;
  return l;
}

int sharedGPUWaiters() {
  leaseState& s = lease();
  std::lock_guard lock(s.mu);
  return s.waiters;
}

}  // namespace kelvo::runner
