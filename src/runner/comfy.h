// The runner's client of a ComfyUI image server for one job: hand over a
// workflow graph, wait until the server has produced an image for it and
// fetch the image's bytes.
//
//   auto img = QueuePrompt(ctx, cfg.sd->endpoint, graph, {.pacer = pacer});
//   if (!img) return img.error();   // "comfyui: view \"k_1.png\": status 404"
//   upload(img->bytes, img->filename);
//
// Every call goes through one process-wide HTTP client with a 120 s limit
// per request, sends no authentication header and carries the caller's
// context. Nothing is retried; a job already queued stays on the server when
// the runner gives up on it. The history is looked at once at once and then
// every 2 s for at most 600 s, measured on the pacer's steady clock (so a
// wall-clock jump neither ends nor stretches the wait); the pause ends with
// the context.
//
// The whole image is held in memory, up to ComfyOptions::max_image_bytes.
//
// Thread-safe: no state besides the shared client.
#ifndef KELVO_RUNNER_COMFY_H_
#define KELVO_RUNNER_COMFY_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "runner/runner.h"

namespace kelvo::runner {

// Images larger than this are refused rather than held in memory.
inline constexpr int64_t kMaxComfyImageBytes = int64_t{512} << 20;
// The most bytes of an error reply the queue failure quotes.
inline constexpr size_t kComfyErrorQuote = 4096;
inline constexpr base::Duration kComfyRequestTimeout =
    std::chrono::seconds(120);
inline constexpr base::Duration kComfyPollInterval = std::chrono::seconds(2);
inline constexpr base::Duration kComfyWaitLimit = std::chrono::seconds(600);

struct ComfyOptions {
  // Where the wait pauses and reads the time; RealPacer() when unset.
  Pacer pacer{};
  int64_t max_image_bytes = kMaxComfyImageBytes;
};

// The server's reference to one output image.
struct comfyImageRef {
  std::string filename;  // the file name on the server
  std::string subfolder;
  std::string type;  // the storage area, normally "output"
};

struct ComfyImage {
  std::string bytes;
  std::string filename;  // as the server named the file
};

// Queues `graph`, waits for its image and fetches it. The base URL loses
// every trailing "/" first.
base::Result<ComfyImage> QueuePrompt(const base::Context& ctx,
                                     std::string_view base_url,
                                     const base::Json& graph,
                                     const ComfyOptions& opts = {});

// POST <base>/prompt {"client_id": "kelvo-runner", "prompt": graph}; the
// prompt id. Errors: "comfyui: queue prompt: %w", "comfyui: queue prompt:
// status %d: %s" (the first 4096 bytes of the reply, trimmed), "comfyui:
// decode queue response: %w", "comfyui: queue returned no prompt_id".
base::Result<std::string> comfyQueue(const base::Context& ctx,
                                     std::string_view base_url,
                                     const base::Json& graph);

// Looks at the history until an image exists (see above). Errors: the
// history's own, the context's, "comfyui: timed out waiting for image
// (prompt %s)".
base::Result<comfyImageRef> comfyWaitImage(const base::Context& ctx,
                                           std::string_view base_url,
                                           std::string_view prompt_id,
                                           const Pacer& pacer);

// One look at GET <base>/history/<prompt id>: the first image with a file
// name of the entry's outputs, or nullopt while there is none. Errors:
// "comfyui: history: %w", "comfyui: history: status %d", "comfyui: decode
// history: %w".
base::Result<std::optional<comfyImageRef>> comfyHistoryImage(
    const base::Context& ctx, std::string_view base_url,
    std::string_view prompt_id);

// GET <base>/view?filename=&subfolder=&type= (type "output" when empty).
// Errors: "comfyui: view: %w", "comfyui: view %q: status %d", "comfyui:
// read image: %w" (also past `max_bytes`).
base::Result<std::string> comfyView(const base::Context& ctx,
                                    std::string_view base_url,
                                    const comfyImageRef& ref,
                                    int64_t max_bytes = kMaxComfyImageBytes);

// The shared ComfyUI HTTP client (built once, used from any thread).
const net::Client& comfyClient();

}  // namespace kelvo::runner

#endif  // KELVO_RUNNER_COMFY_H_
