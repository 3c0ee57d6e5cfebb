/*
 * Builds render and image tasks from the command line and submits each to the coordinator. Each
 * command prints the new task id on standard output. Both take one positional, the command or the
 * prompt, through Positional, then fill a record::Task with a required capability and context refs
 * and call CreateTask. Render first uploads or references each --file and records output paths.
 * Image turns --size into width and height with scanImageSize and packs its options into one JSON
 * ref with imageParamsJSON.
 */
#include "cli/render_image.h"

#include <tuple>

#include "base/format.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/text.h"
#include "cli/common.h"
#include "cli/config.h"
#include "cli/files.h"
#include "cli/tasks.h"
#include "record/task.h"
#include "runner/image.h"

namespace kelvo::cli {
namespace {

constexpr std::string_view kRenderUsage =
    "command is required: kelvo render \"<command>\" [flags]";
constexpr std::string_view kImageUsage =
    "prompt is required: kelvo image \"<prompt>\" [flags]";

// Falls back to "default" when the config names no project. It is evaluated when the flag default
// is built.
std::string DefaultProject() {
  Config cfg = LoadConfig();
  return cfg.project.empty() ? "default" : cfg.project;
}

// The one positional of render and image: first when it leads, else the
// first word the flags left. Parsing ended (help, a bad flag) is returned
// as the error.
base::Result<std::string> Positional(base::FlagSet& fs, const Args& args) {
  Leading lead = TakeLeading(args);
  if (auto st = ParseFlags(fs, lead.rest); !st) {
    return base::Unexpected(FinishOutput(st).error());
  }
  if (!lead.value.empty()) return lead.value;
  return fs.Arg(0);
}

// Skips blanks before a number; a line break is no blank here.
bool SkipBlanks(std::string_view& s) {
  while (!s.empty()) {
    size_t width = 0;
    char32_t r = base::DecodeRune(s, &width);
    // Stops at "\n" or "\r\n" and returns false, so a number cannot be read across a line break. A
    // lone "\r" falls to the IsSpace check.
    if (r == '\n' || (r == '\r' && s.size() > 1 && s[1] == '\n')) return false;
    if (!base::IsSpace(r)) return true;
    s.remove_prefix(width);
  }
  // Running out of input counts as success; the caller then finds no digits.
  return true;
}

// An optional sign and decimal digits from the start of `s`.
std::optional<int64_t> ScanInt(std::string_view& s) {
  if (!SkipBlanks(s)) return std::nullopt;
  size_t n = 0;
  if (n < s.size() && (s[n] == '+' || s[n] == '-')) n++;
  size_t digits = n;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') n++;
  // A sign with no digits, or no digits at all, is no number.
  if (n == digits) return std::nullopt;
  auto v = base::ParseInt(s.substr(0, n), 10, 64);
  // Values beyond the 64-bit range fail here, and `s` is left unconsumed.
  if (!v) return std::nullopt;
  s.remove_prefix(n);
  return *v;
}

}  // namespace

std::optional<std::pair<int64_t, int64_t>> scanImageSize(
    std::string_view size) {
  // Lowercased so that "1024X768" parses like "1024x768".
  std::string lower = base::ToLower(size);
  std::string_view s = lower;
  auto w = ScanInt(s);
  // Blanks may precede each number but not the "x": " 1024 x 768" fails because a blank follows
  // 1024.
  if (!w || s.empty() || s[0] != 'x') return std::nullopt;
  s.remove_prefix(1);
  auto h = ScanInt(s);
  if (!h) return std::nullopt;
  // Text after the height is ignored and a sign is accepted, so "1024x768px" gives (1024, 768) and
  // "-5x10" gives (-5, 10).
  return std::pair{*w, *h};
}

std::string imageParamsJSON(int64_t width, int64_t height,
                            std::string_view model, std::string_view negative,
                            int64_t seed, int64_t steps) {
  // Keys are added in alphabetical order. Non-positive sizes and steps, an empty model or negative
  // prompt, and a zero seed are left out. Negative seeds are kept. For example, (1024, 768, "",
  // "", 0, 0) yields only height and width.
  base::Json params = base::Json::object();
  if (height > 0) params["height"] = height;
  if (!model.empty()) params["model"] = std::string(model);
  if (!negative.empty()) params["negative"] = std::string(negative);
  if (seed != 0) params["seed"] = seed;
  if (steps > 0) params["steps"] = steps;
  if (width > 0) params["width"] = width;
  return base::DumpJson(params);
}

base::Status CmdRender(const base::Context& ctx, apiclient::Client& client,
                       const Args& args) {
  auto fs = NewFlagSet("render");
  int* priority = fs->Int("priority", 3, "priority 1 (top) .. 4");
  std::string* workdir =
      fs->String("workdir", "", "remote working directory for the job");
  int* timeout =
      fs->Int("timeout", 0, "per-job timeout in seconds (0 = driver default)");
  std::string* files = fs->String(
      "file", "",
      "comma-separated local input files to transfer to the GPU box");
  std::string* outputs = fs->String(
      "output", "", "comma-separated remote output paths to capture back");
  bool* training = fs->Bool("training", false,
                            "mark transferred --file inputs as training data");
  bool* fast = fs->Bool("fast", false,
                        "use the direct rsync fast-path to the endpoint (still "
                        "stored on the server)");
  std::string* project =
      fs->String("project", DefaultProject(), "project this task belongs to");
  auto command = Positional(*fs, args);
  if (!command) return base::Unexpected(command.error());
  if (command->empty()) return base::Fail("%s", kRenderUsage);

  record::Task task;
  task.type = "render";
  task.brief = *command;
  task.priority = *priority;
  // Every render task requires "gpu-render", whatever the flags say.
  task.required_caps = record::StrList{"gpu-render"};
  task.project = *project;
  if (!workdir->empty()) task.context_refs.push_back("workdir=" + *workdir);
  // Only a timeout of 1 or more is sent. 0 or less leaves the driver default.
  if (*timeout >= 1) {
    task.context_refs.push_back(base::Sprintf("timeout=%d", *timeout));
  }
  // One kind applies to all files of this command.
  const std::string kind = *training ? "training" : "input";
  for (const std::string& path : splitList(*files)) {
    // Files are handled in order. The first failure stops before any task exists, and files
    // already stored are not removed here.
    auto file = uploadOrRefFile(ctx, client, path, "", kind, "", *fast);
    if (!file) return base::Fail("transfer %s: %w", path, file.error());
    task.context_refs.push_back("file:" + file->id);
    // Progress goes to standard error so standard output carries only the task id.
    Err() << base::Sprintf("stored %s on server (%s)\n", file->name, file->id);
  }
  for (const std::string& out : splitList(*outputs)) {
    task.context_refs.push_back("output:" + out);
  }
  auto id = client.CreateTask(ctx, task);
  if (!id) return FinishOutput(base::Unexpected(id.error()));
  Out() << *id << "\n";
  return FinishOutput();
}

base::Status CmdImage(const base::Context& ctx, apiclient::Client& client,
                      const Args& args) {
  auto fs = NewFlagSet("image");
  int* priority = fs->Int("priority", 3, "priority 1 (top) .. 4");
  std::string* negative = fs->String("negative", "", "negative prompt");
  std::string* size = fs->String("size", "", "image size WxH, e.g. 1024x1024");
  int* steps =
      fs->Int("steps", 0, "sampler steps (0 = runner/schnell default)");
  int64_t* seed = fs->Int64("seed", 0, "seed (0 = random)");
  std::string* model = fs->String(
      "model", "", "checkpoint/model name (overrides runner default)");
  std::string* project =
      fs->String("project", DefaultProject(), "project this task belongs to");
  auto prompt = Positional(*fs, args);
  if (!prompt) return base::Unexpected(prompt.error());
  if (prompt->empty()) return base::Fail("%s", kImageUsage);

  int64_t width = 0, height = 0;
  // Without --size, width and height stay 0 and are left out of the params.
  if (!size->empty()) {
    auto wh = scanImageSize(*size);
    if (!wh) {
      return base::Fail("invalid --size %q (want WxH, e.g. 1024x1024)", *size);
    }
    std::tie(width, height) = *wh;
  }

  record::Task task;
  task.type = "image";
  task.brief = *prompt;
  task.priority = *priority;
  task.project = *project;
  task.required_caps = record::StrList{"image-gen"};
  // A model adds a second required capability built from its slug, so only runners offering that
  // model match.
  if (!model->empty()) {
    task.required_caps.push_back("image-model:" +
                                 runner::ImageModelSlug(*model));
  }
  // The refs hold exactly one element, the params JSON.
  task.context_refs = record::StrList{
      imageParamsJSON(width, height, *model, *negative, *seed, *steps)};
  auto id = client.CreateTask(ctx, task);
  if (!id) return FinishOutput(base::Unexpected(id.error()));
  Out() << *id << "\n";
  return FinishOutput();
}

}  // namespace kelvo::cli
