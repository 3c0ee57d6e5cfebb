/*
 * Runs image tasks on a ComfyUI server and finds the server's checkpoints so the runner can
 * advertise them. handleImage takes one task through four steps in order. parseImageParams lays
 * the task's JSON over the SD configuration's defaults. buildFluxWorkflow turns the result into a
 * fixed graph, and QueuePrompt gets the image back. The image is then uploaded to the coordinator
 * and the task completed; any failure before completion is reported as a task failure.
 * comfyCheckpoints fetches and shape-checks the object_info listing, imageModelCaps turns its
 * names into capability slugs through ImageModelSlug, and useBuiltInImageHooks wires these into
 * the runner's hooks.
 */
#include "runner/image.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <chrono>
#include <cstring>
#include <tuple>
#include <utility>

#include "base/crypto.h"
#include "base/duration.h"
#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "net/client.h"
#include "runner/gpu.h"

namespace kelvo::runner {
namespace {

using base::Json;

// Fallbacks used after both the task and the configuration leave a side or the step count
// non-positive.
constexpr int64_t kDefaultSide = 1024;
constexpr int64_t kDefaultSteps = 4;

// Reads into a default-constructed struct, so absent keys stay zero or empty, which
// parseImageParams treats as unset.
base::Status FromJson(const Json& j, imageParams* p) {
  return base::JsonReader(j, "imageParams")
      .Get("negative", &p->negative)
      .Get("width", &p->width)
      .Get("height", &p->height)
      .Get("steps", &p->steps)
      .Get("seed", &p->seed)
      .Get("model", &p->model)
      .status();
}

// A non-negative 63-bit value from the cryptographic random source.
base::Result<int64_t> randomSeed() {
  auto bytes = base::RandomBytes(sizeof(uint64_t));
  if (!bytes) return base::Unexpected(bytes.error());
  uint64_t v = 0;
  std::memcpy(&v, bytes->data(), sizeof(v));
  // Dropping the top bit keeps the value in 0..2^63-1, so the cast never yields a negative seed.
  return static_cast<int64_t>(v >> 1);
}

// The name the image is uploaded under: the base name of the server's file
// name, so a path from the server never becomes the coordinator's name.
std::string uploadName(std::string_view server_name) {
  // Trailing slashes go first so "dir/" does not yield an empty base name. Examples:
  // "../../etc/x.png" gives "x.png"; "/" trims to "" and "a/.." cuts to ".."; both become
  // "image.png".
  std::string_view s = base::TrimRight(server_name, "/");
  if (auto slash = s.rfind('/'); slash != std::string_view::npos) {
    s = s.substr(slash + 1);
  }
  if (s.empty() || s == "." || s == "..") return "image.png";
  return std::string(s);
}

// A ComfyUI input link: the node key and the index of that node's output.
Json link(std::string_view node, int output) {
  return Json::array({std::string(node), output});
}

// Builds the type-mismatch text the callers wrap; every JSON number is named "number", whatever
// its finer type.
base::Status objectInfoTypeError(const Json& v, std::string_view go_type) {
  return base::Fail("json: cannot unmarshal %s into Go value of type %s",
                    v.is_number() ? "number" : v.type_name(), go_type);
}

// The required inputs of CheckpointLoaderSimple (an empty object when it
// has none; nullptr when the class is absent), checking the shape of every
// class as a decoder of map[string]{input{required map[string]raw}} would.
base::Result<const Json*> checkpointRequired(const Json& doc) {
  // A null document is accepted and simply has no classes, so it ends as "class absent" rather
  // than a type error.
  if (!doc.is_object() && !doc.is_null()) {
    return base::Unexpected(
        objectInfoTypeError(doc, "map[string]comfyui.objectInfo").error());
  }
  const Json* required_of_ckpt = nullptr;
  bool has_class = false;
  if (doc.is_object()) {
    // Every class is shape-checked, not only CheckpointLoaderSimple, so one malformed entry
    // anywhere fails the whole listing.
    for (const auto& [cls, node] : doc.items()) {
      const Json* required = nullptr;
      // A null node, a null input or a null required is treated like a missing one rather than as
      // an error.
      if (!node.is_null()) {
        if (!node.is_object()) {
          return base::Unexpected(
              objectInfoTypeError(node, "comfyui.objectInfo").error());
        }
        const Json* input = base::FindKey(node, "input");
        if (input != nullptr && !input->is_null()) {
          if (!input->is_object()) {
            return base::Unexpected(
                objectInfoTypeError(*input, "comfyui.objectInput").error());
          }
          required = base::FindKey(*input, "required");
          if (required != nullptr && !required->is_null() &&
              !required->is_object()) {
            return base::Unexpected(
                objectInfoTypeError(*required, "map[string]json.RawMessage")
                    .error());
          }
        }
      }
      if (cls == "CheckpointLoaderSimple") {
        has_class = true;
        required_of_ckpt = required;
      }
    }
  }
  // nullptr is returned as a successful value meaning "no such class", which the caller keeps
  // apart from a decode error.
  if (!has_class) return nullptr;
  // Static, so the returned pointer stays valid after the call; other results point into `doc` and
  // live only as long as it does.
  static const Json kNone = Json::object();
  if (required_of_ckpt == nullptr || required_of_ckpt->is_null()) {
    return &kNone;
  }
  return required_of_ckpt;
}

}  // namespace

std::pair<int64_t, int64_t> parseSize(std::string_view text) {
  std::string lower = base::ToLower(base::TrimSpace(text));
  std::string_view w, h;
  // Cut splits at the first "x", so "10x10x10" leaves "10x10" as the height, Atoi rejects it, and
  // the pair is {0, 0}.
  if (!base::Cut(lower, "x", &w, &h)) return {0, 0};
  auto wv = base::Atoi(base::TrimSpace(w));
  auto hv = base::Atoi(base::TrimSpace(h));
  if (!wv || !hv) return {0, 0};
  // Signs pass through, so "+64x-2" gives {64, -2}; parseImageParams later replaces the
  // non-positive height with 1024.
  return {*wv, *hv};
}

base::Result<imageParams> parseImageParams(const record::Task& task,
                                           const SDConfig& sd) {
  // Precedence is: the task's parameters first, then the sd configuration's defaults, then
  // kDefaultSide and kDefaultSteps, then a random seed.
  imageParams p;
  p.model = sd.default_model;
  p.steps = sd.default_steps;
  std::tie(p.width, p.height) = parseSize(sd.default_size);
  // Only the first reference is read; a blank first reference means no parameters even when a
  // later reference holds some.
  if (!task.context_refs.empty() &&
      !base::TrimSpace(task.context_refs.front()).empty()) {
    // Read whole: text after the object is an error, as for any decoder
    // of one value.
    const std::string& raw = task.context_refs.front();
    // CompactJson is used only to reject trailing text such as `{"steps":2} trailing`; the
    // document is parsed separately just below.
    if (auto whole = base::CompactJson(raw); !whole) {
      return base::Fail("image: parse params: %w", whole.error());
    }
    auto doc = base::ParseJson(raw);
    if (!doc) return base::Fail("image: parse params: %w", doc.error());
    imageParams got;
    if (auto st = FromJson(*doc, &got); !st) {
      return base::Fail("image: parse params: %w", st.error());
    }
    // Only meaningful values override: zero or negative sizes and steps, a zero seed and empty
    // strings leave the defaults in place. A negative seed such as -5 is kept.
    if (!got.negative.empty()) p.negative = got.negative;
    if (got.width > 0) p.width = got.width;
    if (got.height > 0) p.height = got.height;
    if (got.steps > 0) p.steps = got.steps;
    if (got.seed != 0) p.seed = got.seed;
    if (!got.model.empty()) p.model = got.model;
  }
  if (p.width <= 0) p.width = kDefaultSide;
  if (p.height <= 0) p.height = kDefaultSide;
  if (p.steps <= 0) p.steps = kDefaultSteps;
  // Zero means "pick one", so a task can never ask for seed 0 itself.
  if (p.seed == 0) {
    auto seed = randomSeed();
    if (!seed) return base::Fail("image: random seed: %w", seed.error());
    p.seed = *seed;
  }
  // Checked after the seed is drawn, so a random-source failure is reported ahead of a missing
  // model.
  if (p.model.empty()) {
    return base::Fail(
        "image: no model configured (set sd.defaultModel or params.model)");
  }
  return p;
}

base::Json buildFluxWorkflow(std::string_view prompt, std::string_view negative,
                             int64_t width, int64_t height, int64_t steps,
                             int64_t seed, std::string_view model) {
  // The node keys are also the targets of every link below; renaming a node means updating each
  // link to it.
  Json g = Json::object();
  g["4"] = {{"class_type", "CheckpointLoaderSimple"},
            {"inputs", {{"ckpt_name", std::string(model)}}}};
  g["6"] = {
      {"class_type", "CLIPTextEncode"},
      {"inputs", {{"text", std::string(prompt)}, {"clip", link("4", 1)}}}};
  g["7"] = {
      {"class_type", "CLIPTextEncode"},
      {"inputs", {{"text", std::string(negative)}, {"clip", link("4", 1)}}}};
  g["5"] = {
      {"class_type", "EmptyLatentImage"},
      {"inputs", {{"width", width}, {"height", height}, {"batch_size", 1}}}};
  // cfg and denoise are written as doubles so they serialize as floating-point JSON numbers rather
  // than integers.
  g["3"] = {{"class_type", "KSampler"},
            {"inputs",
             {{"seed", seed},
              {"steps", steps},
              {"cfg", 1.0},
              {"sampler_name", "euler"},
              {"scheduler", "simple"},
              {"denoise", 1.0},
              {"model", link("4", 0)},
              {"positive", link("6", 0)},
              {"negative", link("7", 0)},
              {"latent_image", link("5", 0)}}}};
  // Outputs 0, 1 and 2 of loader node "4" feed the model, clip and vae inputs respectively.
  g["8"] = {{"class_type", "VAEDecode"},
            {"inputs", {{"samples", link("3", 0)}, {"vae", link("4", 2)}}}};
  g["9"] = {
      {"class_type", "SaveImage"},
      {"inputs", {{"filename_prefix", "kelvo"}, {"images", link("8", 0)}}}};
  return g;
}

std::string ImageModelSlug(std::string_view name) {
  std::string_view trimmed = base::TrimSpace(name);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(trimmed.data(), static_cast<int32_t>(trimmed.size())));
  // The root locale makes the lowering the same on every machine. The Kelvin sign becomes "k",
  // while "é" stays multi-byte and so turns into a separator.
  u.toLower(icu::Locale::getRoot());
  std::string lower;
  u.toUTF8String(lower);
  std::string out;
  bool in_run = false;
  // Every byte of a multi-byte character lies outside a-z and 0-9, so a
  // byte-wise walk gives the same runs as a walk by code point.
  for (char c : lower) {
    // Example: "Flux.1 [schnell].safetensors" lowers and collapses to
    // "flux-1-schnell-safetensors"; a name of only "___" yields "" after trimming.
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(c);
      in_run = false;
    } else if (!in_run) {
      out.push_back('-');
      in_run = true;
    }
  }
  return std::string(base::Trim(out, "-"));
}

base::Result<std::vector<std::string>> comfyCheckpoints(
    const base::Context& ctx, std::string_view base_url) {
  net::Request req("GET", std::string(base::TrimRight(base_url, "/")) +
                              "/object_info/CheckpointLoaderSimple");
  net::Options opts;
  opts.timeout = kComfyRequestTimeout;
  opts.max_body_bytes = kMaxObjectInfoBytes;
  // An over-long listing is cut at kMaxObjectInfoBytes instead of failing the request. The cut
  // JSON then fails to parse with "unexpected EOF".
  opts.truncate_body = true;
  auto resp = comfyClient().Do(ctx, req, opts);
  if (!resp) return base::Fail("comfyui: object_info: %w", resp.error());
  if (resp->status != 200) {
    return base::Fail("comfyui: object_info: status %d", resp->status);
  }
  auto doc = base::ParseJson(resp->body);
  if (!doc) return base::Fail("comfyui: decode object_info: %w", doc.error());
  auto required = checkpointRequired(*doc);
  if (!required) {
    return base::Fail("comfyui: decode object_info: %w", required.error());
  }
  if (*required == nullptr) {
    return base::Fail("comfyui: object_info: no CheckpointLoaderSimple");
  }
  // The required entry for ckpt_name must be a non-empty array whose first element is the list of
  // names; anything else is "malformed".
  auto def = (*required)->find("ckpt_name");
  if (def == (*required)->end()) {
    return base::Fail("comfyui: object_info: no ckpt_name");
  }
  if (!def->is_array() || def->empty()) {
    return base::Fail("comfyui: object_info: malformed ckpt_name");
  }
  const Json& list = def->front();
  std::vector<std::string> names;
  // A null name list is an empty result, not an error.
  if (list.is_null()) return names;
  if (!list.is_array()) {
    return base::Fail("comfyui: object_info: decode ckpt_name list: %w",
                      objectInfoTypeError(list, "[]string").error());
  }
  for (const auto& n : list) {
    if (!n.is_string()) {
      return base::Fail("comfyui: object_info: decode ckpt_name list: %w",
                        objectInfoTypeError(n, "string").error());
    }
    names.push_back(n.get<std::string>());
  }
  return names;
}

std::vector<std::string> imageModelCaps(const base::Context& ctx,
                                        std::string_view base_url) {
  auto names = comfyCheckpoints(ctx, base_url);
  std::vector<std::string> caps;
  // Discovery failure never blocks the runner: it is logged and only the plain image-gen
  // capability remains.
  if (!names) {
    base::Logf(
        "image-model discovery on %s failed: %v (advertising image-gen only)",
        base_url, names.error());
    return caps;
  }
  for (const auto& n : *names) {
    std::string slug = ImageModelSlug(n);
    // Names whose slug is empty are skipped, and duplicates are kept, so "A.safetensors" and
    // "a.safetensors" both add "image-model:a-safetensors".
    if (!slug.empty()) caps.push_back("image-model:" + slug);
  }
  return caps;
}

void handleImage(const base::Context& ctx, Runner& r, const record::Task& task,
                 const ImageOptions& opts) {
  // Uses the pacer's clock, not the wall clock, so the logged duration follows whatever clock the
  // runner was built with.
  const base::SteadyTime start = r.pacer().now();
  std::string prompt(base::TrimSpace(task.brief));
  // The prompt and configuration checks come before parameter parsing, so these failures reach
  // ComfyUI with no request at all.
  if (prompt.empty()) {
    r.reportFail(ctx, task.id, base::Error("image: empty prompt"));
    return;
  }
  if (!r.cfg().sd) {
    r.reportFail(ctx, task.id,
                 base::Error("image task requires a Stable Diffusion target; "
                             "this runner has none"));
    return;
  }
  const SDConfig& sd = *r.cfg().sd;
  auto p = parseImageParams(task, sd);
  if (!p) {
    r.reportFail(ctx, task.id, p.error());
    return;
  }
  Json graph = buildFluxWorkflow(prompt, p->negative, p->width, p->height,
                                 p->steps, p->seed, p->model);
  ComfyOptions comfy = opts.comfy;
  // Unset pacer functions fall back to the runner's, so a runner with a stepped clock also drives
  // the history wait without real sleeping.
  if (!comfy.pacer.sleep) comfy.pacer.sleep = r.pacer().sleep;
  if (!comfy.pacer.now) comfy.pacer.now = r.pacer().now;
  auto img = QueuePrompt(ctx, sd.endpoint, graph, comfy);
  if (!img) {
    r.reportFail(ctx, task.id, base::Errorf("image: %w", img.error()));
    return;
  }
  auto file = r.client().UploadFileBytes(
      ctx, task.id, uploadName(img->filename), "output", img->bytes);
  if (!file) {
    r.reportFail(ctx, task.id, base::Errorf("image: upload: %w", file.error()));
    return;
  }
  std::string ref = base::Sprintf(
      "image=%s file=%s (%dx%d steps=%d seed=%d model=%s)", file->name,
      file->id, p->width, p->height, p->steps, p->seed, p->model);
  // A failed completion is only logged, never reported as a failure; the task keeps its status and
  // the uploaded file stays.
  if (auto st = r.completeTask(ctx, task.id, ref); !st) {
    base::Logf("report image for %s: %v", task.id, st.error());
    return;
  }
  // Rounded to milliseconds before formatting; two 2 s pauses on a stepped clock log as "4s".
  auto elapsed =
      std::chrono::round<std::chrono::milliseconds>(r.pacer().now() - start);
  base::Logf("generated image for task %s -> file %s (%s, %s)", task.id,
             file->id, file->name, base::DurationValue(elapsed));
}

void useBuiltInImageHooks(RunnerHooks* hooks) {
  // Each hook is filled only when unset, so hooks the caller already supplied are kept.
  if (!hooks->arbitrate) {
    hooks->arbitrate = [](const base::Context& ctx, Runner& r,
                          const record::Task& t) {
      arbitrateGPU(ctx, r.cfg(), t);
    };
  }
  if (!hooks->image) {
    hooks->image = [](const base::Context& ctx, Runner& r,
                      const record::Task& t) { handleImage(ctx, r, t); };
  }
  if (!hooks->image_model_caps) {
    hooks->image_model_caps = [](const base::Context& ctx, Runner& r) {
      // A runner without an SD target advertises no image models and makes no request.
      if (!r.cfg().sd) return std::vector<std::string>();
      return imageModelCaps(ctx, r.cfg().sd->endpoint);
    };
  }
}

}  // namespace kelvo::runner
