// Image tasks: a prompt and its parameters turned into an image by a
// ComfyUI server, uploaded to the coordinator as an output file of the
// task, and the task completed with a one-line result reference:
//
//   image=k_00001_.png file=<id> (1024x1024 steps=4 seed=<n> model=<ckpt>)
//
// The runner advertises "image-gen" and one "image-model:<slug>" per
// checkpoint the server offers; ImageModelSlug is the rule the command-line
// client applies to the model it asks for, so the two meet.
//
// The handler runs on the runner's task thread and keeps nothing between
// tasks; it books no ledger entry on any path.
//
// Thread-safe: pure functions besides the HTTP calls.
#ifndef KELVO_RUNNER_IMAGE_H_
#define KELVO_RUNNER_IMAGE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "record/task.h"
#include "runner/comfy.h"
#include "runner/config.h"
#include "runner/runner.h"

namespace kelvo::runner {

// The most bytes of the checkpoint listing that are read.
inline constexpr int64_t kMaxObjectInfoBytes = int64_t{4} << 20;

// An image task's parameters after defaults.
struct imageParams {
  std::string negative;
  int64_t width = 0;
  int64_t height = 0;
  int64_t steps = 0;
  int64_t seed = 0;
  std::string model;

  bool operator==(const imageParams&) const = default;
};

struct ImageOptions {
  // The pacer of the history wait and the image size cap; the runner's
  // pacer when its functions are unset.
  ComfyOptions comfy{};
};

// Handles one image task to its end: completes or fails it.
void handleImage(const base::Context& ctx, Runner& r, const record::Task& task,
                 const ImageOptions& opts = {});

// The task's parameters over the `sd` configuration's defaults. Errors:
// "image: parse params: %w", "image: no model configured (set
// sd.defaultModel or params.model)", "image: random seed: %w".
base::Result<imageParams> parseImageParams(const record::Task& task,
                                           const SDConfig& sd);

// "WxH" (any case, blanks around either number) or {0, 0}.
std::pair<int64_t, int64_t> parseSize(std::string_view text);

// The fixed text-to-image graph in ComfyUI's API format, nodes "3" to "9".
base::Json buildFluxWorkflow(std::string_view prompt, std::string_view negative,
                             int64_t width, int64_t height, int64_t steps,
                             int64_t seed, std::string_view model);

// A checkpoint name as a capability slug: trimmed, fully lower-cased
// (Unicode), runs of anything but a-z and 0-9 as one "-", "-" trimmed.
std::string ImageModelSlug(std::string_view name);

// The checkpoint names GET <base>/object_info/CheckpointLoaderSimple lists,
// in the server's order. Errors: "comfyui: object_info: %w", "comfyui:
// object_info: status %d", "comfyui: decode object_info: %w", "comfyui:
// object_info: no CheckpointLoaderSimple", "comfyui: object_info: no
// ckpt_name", "comfyui: object_info: malformed ckpt_name", "comfyui:
// object_info: decode ckpt_name list: %w".
base::Result<std::vector<std::string>> comfyCheckpoints(
    const base::Context& ctx, std::string_view base_url);

// "image-model:<slug>" per checkpoint with a non-empty slug, duplicates
// kept; none (and a log line) when the listing fails.
std::vector<std::string> imageModelCaps(const base::Context& ctx,
                                        std::string_view base_url);

// Fills the runner's missing image hooks with the built-in ones: the
// accelerator arbitration, route 4's handler and the image-model
// capabilities.
void useBuiltInImageHooks(RunnerHooks* hooks);

}  // namespace kelvo::runner

#endif  // KELVO_RUNNER_IMAGE_H_
