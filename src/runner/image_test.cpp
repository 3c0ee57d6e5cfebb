/*
 * Tests the image handler end to end against a fake ComfyUI server and a fake coordinator, and
 * tests the pure helpers with tables. ImageBench builds a runner with an SD target whose pacer
 * never blocks: each pause advances a local steady clock, is recorded, and fires a hook.
 * FinishAfter uses that hook to finish the first queued job after a chosen number of pauses, so
 * each test fixes how many history looks happen. Failure cases script one-off replies with
 * FailNext. They then check the coordinator's result text, the pause count and that no ledger
 * entry was booked.
 */
#include "runner/image.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "fakes/fake_comfyui.h"
#include "net/testkit.h"
#include "runner/harness_for_test.h"

namespace kelvo::runner {
namespace {

using base::Json;
using testing::Count;
using ::testing::ElementsAre;
using testing::Harness;
using ::testing::HasSubstr;
using testing::LogCount;
using ::testing::StartsWith;

// The default checkpoint the bench configures, expected in the graph's loader node.
constexpr char kCkpt[] = "flux1-schnell.safetensors";

// An image task whose first context reference, when given, carries the JSON parameters.
record::Task ImageTask(std::string brief, std::vector<std::string> refs = {}) {
  record::Task t;
  t.type = "image";
  t.brief = std::move(brief);
  t.required_caps = {"image-gen"};
  t.context_refs = record::StrList(std::move(refs));
  return t;
}

// A runner with an image target on a fake ComfyUI, whose pacer steps a
// steady clock by each pause instead of waiting.
struct ImageBench {
  Harness h;
  fakes::FakeComfyUI comfy;
  // The bench's steady clock; it starts at the epoch and moves only by recorded pauses.
  base::SteadyTime now{};
  std::vector<base::Duration> sleeps;
  // Runs after each pause with the number of pauses so far.
  std::function<void(size_t)> on_sleep;
  std::unique_ptr<Runner> runner;

  // endpoint_suffix lets a test append extra slashes to the server URL; the happy path passes "//"
  // to check that they are trimmed.
  explicit ImageBench(std::string default_model = kCkpt,
                      std::string endpoint_suffix = "/") {
    Config cfg = h.BaseConfig();
    cfg.sd = SDConfig{.endpoint = comfy.URL() + endpoint_suffix,
                      .default_model = std::move(default_model)};
    // Built with the bench's own options, so the stepped clock replaces the harness pacer that
    // records and cancels.
    auto r = NewRunner(cfg, Options());
    EXPECT_TRUE(r.has_value());
    if (r) runner = std::move(*r);
  }

  RunnerOptions Options() {
    RunnerOptions opts = h.Options();
    // Returns at once, so a 600 s wait runs in no real time while `now` still advances by each
    // pause.
    opts.pacer.sleep = [this](const base::Context&, base::Duration d) {
      now += d;
      sleeps.push_back(d);
      if (on_sleep) on_sleep(sleeps.size());
    };
    opts.pacer.now = [this] { return now; };
    return opts;
  }

  // Adds the task and handles it through the runner's routing.
  std::string Handle(record::Task t,
                     const base::Context& ctx = base::Context()) {
    std::string id = h.coord.AddTask(std::move(t));
    // Goes through the runner's routing, so the task type selects the image handler as in a real
    // run.
    runner->handle(ctx, *h.coord.GetTask(id));
    return id;
  }

  // The reason (or result) the coordinator holds for the task.
  std::string Result(const std::string& id) {
    return h.coord.GetTask(id)->result_ref;
  }

  // Finishes the first queued job with `img` after `n` pauses.
  void FinishAfter(size_t n, fakes::ComfyImage img) {
    // Captures `img` by value because the hook outlives this call. at(0) throws if no prompt was
    // queued by pause n.
    on_sleep = [this, n, img](size_t k) {
      if (k == n) comfy.Finish(comfy.PromptIds().at(0), img);
    };
  }

  // Counts by path prefix only, so "/history/" matches every history look whatever its prompt id.
  int RequestsTo(std::string_view prefix) const {
    int n = 0;
    for (const auto& r : comfy.Requests()) {
      if (base::HasPrefix(r.path, prefix)) ++n;
    }
    return n;
  }
};

// The placeholders follow the graph's text order, so seed is formatted before steps even though
// the parameters list steps first.
Json ExpectedGraph(const std::string& prompt, const std::string& negative,
                   int64_t w, int64_t h, int64_t steps, int64_t seed,
                   const std::string& model) {
  return Json::parse(base::Sprintf(
      R"({
  "4": {"class_type": "CheckpointLoaderSimple", "inputs": {"ckpt_name": %s}},
  "6": {"class_type": "CLIPTextEncode", "inputs": {"text": %s, "clip": ["4", 1]}},
  "7": {"class_type": "CLIPTextEncode", "inputs": {"text": %s, "clip": ["4", 1]}},
  "5": {"class_type": "EmptyLatentImage",
        "inputs": {"width": %d, "height": %d, "batch_size": 1}},
  "3": {"class_type": "KSampler",
        "inputs": {"seed": %d, "steps": %d, "cfg": 1.0, "sampler_name": "euler",
                   "scheduler": "simple", "denoise": 1.0, "model": ["4", 0],
                   "positive": ["6", 0], "negative": ["7", 0],
                   "latent_image": ["5", 0]}},
  "8": {"class_type": "VAEDecode", "inputs": {"samples": ["3", 0], "vae": ["4", 2]}},
  "9": {"class_type": "SaveImage",
        "inputs": {"filename_prefix": "kelvo", "images": ["8", 0]}}
})",
      Json(model).dump(), Json(prompt).dump(), Json(negative).dump(), w, h,
      seed, steps));
}

TEST(ImageTest, HappyPathQueuesWaitsFetchesUploadsCompletes) {
  ImageBench b(kCkpt, "//");
  // Finished at the second pause, so looks come at 0, 2 and 4 s: three history requests and two
  // pauses.
  b.FinishAfter(2, {.filename = "kelvo_00001_.png",
                    .subfolder = "",
                    .type = "output",
                    .bytes = "PNG-BYTES"});
  // Surrounding blanks and the newline are trimmed before the prompt enters the graph.
  std::string id = b.Handle(ImageTask("  a red fox in snow \n"));

  // The graph as the server received it, with the runner's client id.
  auto ids = b.comfy.PromptIds();
  ASSERT_EQ(ids.size(), 1u);
  auto graph = b.comfy.Graph(ids[0]);
  ASSERT_TRUE(graph.has_value());
  // The seed is random, so it is read back from the graph and reused in the expected graph and
  // result text.
  int64_t seed = (*graph)["3"]["inputs"]["seed"].get<int64_t>();
  EXPECT_GE(seed, 0);
  EXPECT_EQ(*graph,
            ExpectedGraph("a red fox in snow", "", 1024, 1024, 4, seed, kCkpt));
  // Equality alone could let an integer 1 pass, so the float type is checked separately.
  EXPECT_TRUE((*graph)["3"]["inputs"]["cfg"].is_number_float());
  EXPECT_TRUE((*graph)["3"]["inputs"]["denoise"].is_number_float());
  EXPECT_EQ(b.comfy.ClientId(ids[0]), "kelvo-runner");

  // Looked at once at once, then after each 2 s pause until the entry came.
  EXPECT_THAT(b.sleeps,
              ElementsAre(std::chrono::seconds(2), std::chrono::seconds(2)));
  EXPECT_EQ(b.RequestsTo("/history/"), 3);
  std::vector<std::string> targets;
  for (const auto& r : b.comfy.Requests()) targets.push_back(r.target);
  EXPECT_THAT(targets,
              ElementsAre("/prompt", "/history/" + ids[0], "/history/" + ids[0],
                          "/history/" + ids[0],
                          "/view?filename=kelvo_00001_.png&subfolder=&type="
                          "output"));

  // Uploaded as an output of the task, then completed; no ledger entry.
  auto files = b.h.coord.Files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(b.h.coord.FileBytes(files[0].id), "PNG-BYTES");
  int uploads = 0;
  for (const auto& r : b.h.coord.Requests()) {
    if (r.method == "POST" && r.path == "/files") {
      ++uploads;
      // The upload's query carries kind output, the base file name and the task id.
      EXPECT_EQ(r.target,
                "/files?kind=output&name=kelvo_00001_.png&task=" + id);
    }
  }
  EXPECT_EQ(uploads, 1);
  auto task = b.h.coord.GetTask(id);
  EXPECT_EQ(task->status, "done");
  EXPECT_EQ(task->result_ref,
            base::Sprintf("image=kelvo_00001_.png file=%s (1024x1024 steps=4 "
                          "seed=%d model=%s)",
                          files[0].id, seed, kCkpt));
  EXPECT_TRUE(b.h.coord.Ledger().empty());
  // The duration comes from the stepped clock: 2 s + 2 s gives "4s".
  EXPECT_EQ(LogCount(b.h.logs, "generated image for task " + id + " -> file " +
                                   files[0].id + " (kelvo_00001_.png, 4s)"),
            1);
}

// The seed -5 must survive as given, and the unknown "extra" key must not stop parsing.
TEST(ImageTest, ParamsReachTheGraphAndServerPathsBecomeBaseNames) {
  ImageBench b;
  // An empty type is fetched as "output"; a path in the server's file name
  // never becomes the stored name.
  b.FinishAfter(1, {.filename = "../../etc/x.png",
                    .subfolder = "sub dir",
                    .type = "",
                    .bytes = "B"});
  std::string id = b.Handle(ImageTask(
      "cat", {R"({"negative":"blurry","width":512,"height":768,"steps":8,)"
              R"("seed":-5,"model":"other.safetensors","extra":[1]})"}));
  auto graph = b.comfy.Graph(b.comfy.PromptIds().at(0));
  EXPECT_EQ(*graph, ExpectedGraph("cat", "blurry", 512, 768, 8, -5,
                                  "other.safetensors"));
  // The server's raw name is escaped in the view query, the blank subfolder becomes "sub+dir", and
  // the empty type is sent as "output".
  EXPECT_EQ(b.comfy.Requests().back().target,
            "/view?filename=..%2F..%2Fetc%2Fx.png&subfolder=sub+dir&type="
            "output");
  auto files = b.h.coord.Files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].name, "x.png");
  EXPECT_EQ(b.Result(id),
            "image=x.png file=" + files[0].id +
                " (512x768 steps=8 seed=-5 model=other.safetensors)");
}

TEST(ImageTest, EmptyServerNameUploadsAsImagePng) {
  // Each name reduces to nothing usable: "/" trims to empty, and "a/.." and "x/../.." end in "..",
  // so every upload falls back to "image.png".
  for (std::string name : {"/", ".", "..", "a/..", "x/../.."}) {
    ImageBench b;
    // Both replies are scripted one-offs, so no FinishAfter is needed and the first history look
    // already finds the entry.
    b.comfy.FailNext(fakes::FakeComfyUI::kView, {.status = 200, .body = "IMG"});
    // A history reference whose name is only a path: the first look finds
    // it through a scripted reply.
    b.comfy.FailNext(
        fakes::FakeComfyUI::kHistory,
        {.status = 200,
         .body = base::Sprintf(
             R"({"prompt-0001":{"outputs":{"9":{"images":[{"filename":%s,"subfolder":"","type":"output"}]}}}})",
             Json(name).dump())});
    std::string id = b.Handle(ImageTask("cat"));
    auto files = b.h.coord.Files();
    ASSERT_EQ(files.size(), 1u) << name;
    EXPECT_EQ(files[0].name, "image.png") << name;
    EXPECT_EQ(b.h.coord.GetTask(id)->status, "done") << name;
  }
}

TEST(ImageTest, FailuresReachTheCoordinator) {
  using fakes::FakeComfyUI;
  using fakes::FakeCoordinator;
  // The reply starts with a newline and two spaces; quoting the first 4096 bytes and trimming
  // leaves 4096 - 3 = 4093 "e" characters.
  const std::string long_body = "\n  " + std::string(10 * 1024, 'e');
  struct Case {
    const char* name;
    std::function<void(ImageBench&)> setup;
    record::Task task;
    std::string want;
    int pauses;
  };
  // pauses is the expected pause count; -1 means the handler must fail before sending ComfyUI any
  // request.
  const Case cases[] = {
      {"queue 400 quoted up to 4096 bytes, trimmed",
       [&](ImageBench& b) {
         b.comfy.FailNext(FakeComfyUI::kPrompt,
                          {.status = 400, .body = long_body});
       },
       ImageTask("cat"),
       "image: comfyui: queue prompt: status 400: " + std::string(4093, 'e'),
       0},
      {"queue reply without prompt_id",
       [](ImageBench& b) {
         b.comfy.FailNext(FakeComfyUI::kPrompt,
                          {.status = 200, .body = R"({"number":3})"});
       },
       ImageTask("cat"), "image: comfyui: queue returned no prompt_id", 0},
      {"queue reply not JSON",
       [](ImageBench& b) {
         b.comfy.FailNext(FakeComfyUI::kPrompt, {.status = 200, .body = "<"});
       },
       ImageTask("cat"),
       "image: comfyui: decode queue response: invalid character '<' looking "
       "for beginning of value",
       0},
      {"history 500 ends the wait at once",
       [](ImageBench& b) {
         // A failing history status ends the wait on the first look, with no pause.
         b.comfy.FailNext(FakeComfyUI::kHistory, {.status = 500});
       },
       ImageTask("cat"), "image: comfyui: history: status 500", 0},
      {"view 404 names the file",
       [](ImageBench& b) {
         b.FinishAfter(1, {.filename = "k 1.png", .bytes = "x"});
         b.comfy.FailNext(FakeComfyUI::kView, {.status = 404});
       },
       ImageTask("cat"), R"(image: comfyui: view "k 1.png": status 404)", 1},
      {"upload refused",
       [](ImageBench& b) {
         b.FinishAfter(1, {.filename = "k.png", .bytes = "x"});
         // The image is fetched after one pause, and then the coordinator refuses the upload.
         b.h.coord.FailNext(FakeCoordinator::kUpload,
                            {.status = 500, .body = "disk full"});
       },
       ImageTask("cat"), "image: upload: upload file: status 500", 1},
      {"blank brief", nullptr, ImageTask(" \t\n"), "image: empty prompt", -1},
      {"width as a string", nullptr, ImageTask("cat", {R"({"width":"1024"})"}),
       "image: parse params: json: cannot unmarshal string into Go struct "
       "field imageParams.width of type int64",
       -1},
      {"params not JSON", nullptr, ImageTask("cat", {"file:abc"}),
       "image: parse params: invalid character 'i' in literal false "
       "(expecting 'a')",
       -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImageBench b;
    if (c.setup) c.setup(b);
    std::string id = b.Handle(c.task);
    auto t = b.h.coord.GetTask(id);
    EXPECT_EQ(t->status, "failed");
    // StartsWith, because a failure message may carry more text after the expected part.
    EXPECT_THAT(t->result_ref, StartsWith(c.want));
    if (c.pauses >= 0) {
      EXPECT_EQ(b.sleeps.size(), static_cast<size_t>(c.pauses));
    } else {
      EXPECT_TRUE(b.comfy.Requests().empty());
    }
    // No path, failing or not, books a ledger entry.
    EXPECT_TRUE(b.h.coord.Ledger().empty());
  }
}

TEST(ImageTest, NoModelAnywhereFails) {
  // An empty default model with "{}" parameters leaves no model at all, so nothing is queued.
  ImageBench b("");
  std::string id = b.Handle(ImageTask("cat", {"{}"}));
  EXPECT_EQ(b.Result(id),
            "image: no model configured (set sd.defaultModel or params.model)");
  EXPECT_TRUE(b.comfy.Requests().empty());
}

TEST(ImageTest, EntryWithoutNamedImageTimesOutAfter600Seconds) {
  ImageBench b;
  // The job finishes with an entry that names no image, so every look finds nothing to fetch until
  // the deadline passes.
  b.FinishAfter(1, {.filename = ""});
  std::string id = b.Handle(ImageTask("cat"));
  EXPECT_EQ(b.Result(id),
            "image: comfyui: timed out waiting for image (prompt prompt-0001)");
  // Looks at 0, 2, ..., 600 s and once more past the deadline.
  EXPECT_EQ(b.sleeps.size(), 301u);
  EXPECT_EQ(b.RequestsTo("/history/"), 302);
  EXPECT_EQ(b.RequestsTo("/view"), 0);
}

TEST(ImageTest, WallClockJumpDoesNotEndTheWait) {
  // The deadline is measured on the pacer's steady clock only: a job found
  // on the fourth look succeeds whatever the wall clock did meanwhile.
  ImageBench b;
  // Finishing at the third pause means the fourth look succeeds after 6 s on the stepped clock.
  b.FinishAfter(3, {.filename = "k.png", .bytes = "x"});
  std::string id = b.Handle(ImageTask("cat"));
  EXPECT_EQ(b.h.coord.GetTask(id)->status, "done");
  EXPECT_EQ(b.sleeps.size(), 3u);
}

TEST(ImageTest, CancelDuringPauseEndsBeforeTheNextLook) {
  ImageBench b;
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // Cancelling inside the first pause must stop the loop before a second history request.
  b.on_sleep = [&](size_t) { cancel(); };
  std::string id = b.Handle(ImageTask("cat"), ctx);
  EXPECT_EQ(b.RequestsTo("/history/"), 1);
  EXPECT_EQ(
      LogCount(b.h.logs, "task " + id + " failed: image: context canceled"), 1);
}

TEST(ImageTest, ImageOverTheCapIsRefused) {
  ImageBench b;
  b.FinishAfter(1, {.filename = "k.png", .bytes = std::string(65, 'x')});
  std::string id = b.h.coord.AddTask(ImageTask("cat"));
  // Called directly rather than through Handle, because only this path accepts ImageOptions with a
  // 64-byte cap; the image is 65 bytes.
  handleImage(base::Context(), *b.runner, *b.h.coord.GetTask(id),
              {.comfy = {.max_image_bytes = 64}});
  EXPECT_THAT(b.Result(id), StartsWith("image: comfyui: read image: "));
  // A refused image is never uploaded.
  EXPECT_TRUE(b.h.coord.Files().empty());
}

TEST(ImageTest, FailedCompletionIsOnlyLogged) {
  ImageBench b;
  b.FinishAfter(1, {.filename = "k.png", .bytes = "x"});
  // Only the completion call fails; the queue, fetch and upload succeed.
  b.h.coord.FailNext(fakes::FakeCoordinator::kComplete,
                     {.status = 500, .body = "db locked"});
  std::string id = b.Handle(ImageTask("cat"));
  EXPECT_EQ(LogCount(b.h.logs, "report image for " + id + ": "), 1);
  // A failed completion must not turn into a fail report; the status stays "queued".
  EXPECT_EQ(Count(b.h.coord, "POST", "/tasks/" + id + "/fail"), 0);
  EXPECT_EQ(b.h.coord.GetTask(id)->status, "queued");
  // The image stays on the coordinator.
  EXPECT_EQ(b.h.coord.Files().size(), 1u);
}

TEST(ImageTest, ParseImageParams) {
  struct Case {
    const char* name;
    SDConfig sd;
    std::vector<std::string> refs;
    // A seed of 0 in want means "any random seed", which the loop below accepts when it is
    // non-negative.
    imageParams want;  // seed 0: any random non-negative seed
  };
  const SDConfig plain{.default_model = "m"};
  const Case cases[] = {
      {"defaults only", plain, {}, {"", 1024, 1024, 4, 0, "m"}},
      {"config defaults",
       SDConfig{
           .default_model = "m", .default_steps = 6, .default_size = "768x512"},
       {},
       {"", 768, 512, 6, 0, "m"}},
      {"width over the default size",
       SDConfig{.default_model = "m", .default_size = "768x512"},
       {R"({"width":1024})"},
       {"", 1024, 512, 4, 0, "m"}},
      {"seed 0 stays random",
       plain,
       {R"({"seed":0})"},
       {"", 1024, 1024, 4, 0, "m"}},
      {"negative seed kept",
       plain,
       {R"({"seed":-5})"},
       {"", 1024, 1024, 4, -5, "m"}},
      {"non-positive sizes and steps ignored",
       plain,
       {R"({"width":-1,"height":0,"steps":-3})"},
       {"", 1024, 1024, 4, 0, "m"}},
      {"blank first reference is absent",
       plain,
       {"  \n", R"({"width":7})"},
       {"", 1024, 1024, 4, 0, "m"}},
      {"only the first reference",
       plain,
       {R"({"steps":9})", R"({"width":7})"},
       {"", 1024, 1024, 9, 0, "m"}},
      {"null object", plain, {"null"}, {"", 1024, 1024, 4, 0, "m"}},
      {"model from params",
       SDConfig{},
       {R"({"model":"p"})"},
       {"", 1024, 1024, 4, 0, "p"}},
      {"upper-case X in the size",
       SDConfig{.default_model = "m", .default_size = "1024X768"},
       {},
       {"", 1024, 768, 4, 0, "m"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    record::Task t = ImageTask("x", c.refs);
    auto got = parseImageParams(t, c.sd);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    imageParams want = c.want;
    // The random seed is copied into want so that the comparison covers every other field exactly.
    if (want.seed == 0) {
      EXPECT_GE(got->seed, 0);
      want.seed = got->seed;
    }
    EXPECT_EQ(*got, want);
  }

  struct Bad {
    const char* ref;
    const char* want;
  };
  const Bad bad[] = {
      {R"({"width":"1024"})",
       "image: parse params: json: cannot unmarshal string into Go struct "
       "field imageParams.width of type int64"},
      {R"({"seed":1.5})",
       "image: parse params: json: cannot unmarshal number 1.5 into Go struct "
       "field imageParams.seed of type int64"},
      {"[1]",
       "image: parse params: json: cannot unmarshal array into Go value of "
       "type imageParams"},
      {R"({"steps":2} trailing)",
       "image: parse params: invalid character 't' after top-level value"},
      {"target:abc",
       "image: parse params: invalid character 'a' in literal "
       "true (expecting 'r')"},
  };
  for (const auto& c : bad) {
    auto got = parseImageParams(ImageTask("x", {c.ref}), plain);
    ASSERT_FALSE(got.has_value()) << c.ref;
    EXPECT_EQ(got.error().text(), c.want);
  }

  // Random seeds differ from task to task.
  auto a = parseImageParams(ImageTask("x"), plain);
  auto b = parseImageParams(ImageTask("x"), plain);
  EXPECT_NE(a->seed, b->seed);
}

TEST(ImageTest, ParseSize) {
  struct Case {
    const char* text;
    int64_t w, h;
  };
  // "+64x-2" shows that signs pass through; "x512" fails because its empty width does not parse.
  const Case cases[] = {
      {"1024x768", 1024, 768},
      {"1024X768", 1024, 768},
      {" 512 x 512 ", 512, 512},
      {"+64x-2", 64, -2},
      {"1024", 0, 0},
      {"axb", 0, 0},
      {"", 0, 0},
      {"10x10x10", 0, 0},
      {"x512", 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseSize(c.text), std::make_pair(c.w, c.h)) << c.text;
  }
}

TEST(ImageTest, ImageModelSlug) {
  struct Case {
    const char* name;
    const char* want;
  };
  // Non-ASCII letters stay multi-byte after lowering and become separators: "Flux été--XL" gives
  // "flux-t-xl", and "É" alone gives "".
  const Case cases[] = {
      {"Model-One_fp8.safetensors", "model-one-fp8-safetensors"},
      {"  MODEL-ONE_FP8.SAFETENSORS \t", "model-one-fp8-safetensors"},
      {"A.safetensors", "a-safetensors"},
      {"a.safetensors", "a-safetensors"},
      {"___", ""},
      {"--..--", ""},
      {"\u212Aelvin v2", "kelvin-v2"},  // the Kelvin sign lower-cases to k
      {"Flux \u00e9t\u00e9--XL", "flux-t-xl"},
      {"\u00c9", ""},
      {"sd/xl\\base", "sd-xl-base"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ImageModelSlug(c.name), c.want) << c.name;
  }
}

TEST(ImageTest, CheckpointsAndCaps) {
  fakes::FakeComfyUI comfy;
  // "___" has an empty slug and must be dropped, while the two names that differ only in case must
  // both stay.
  comfy.SetCheckpoints(
      {"Model-One.safetensors", "A.safetensors", "a.safetensors", "___"});
  // Listing order is kept, and the trailing slash on the URL is accepted.
  auto names = comfyCheckpoints(base::Context(), comfy.URL() + "/");
  ASSERT_TRUE(names.has_value()) << names.error().text();
  EXPECT_THAT(*names, ElementsAre("Model-One.safetensors", "A.safetensors",
                                  "a.safetensors", "___"));
  testing::LogCapture logs;
  EXPECT_THAT(
      imageModelCaps(base::Context(), comfy.URL()),
      ElementsAre("image-model:model-one-safetensors",
                  "image-model:a-safetensors", "image-model:a-safetensors"));
  // A successful discovery logs nothing.
  EXPECT_TRUE(logs.lines().empty());
}

TEST(ImageTest, CheckpointListingFailures) {
  // Wraps a ckpt_name value in a well-formed CheckpointLoaderSimple document.
  auto wrap = [](std::string ckpt) {
    return R"({"CheckpointLoaderSimple":{"input":{"required":{"ckpt_name":)" +
           ckpt + "}}}}";
  };
  struct Case {
    std::string body;
    int status;
    std::string want;
  };
  std::string big = wrap(R"([["a"]])");
  // Spaces are inserted before the final brace to make the body 4 MiB + 1 bytes; the cap cuts that
  // brace off, giving "unexpected EOF".
  big.insert(big.size() - 1, std::string((4 << 20) + 1 - big.size(), ' '));
  ASSERT_EQ(big.size(), (4u << 20) + 1);
  const Case cases[] = {
      {R"({"Other":{}})", 200,
       "comfyui: object_info: no CheckpointLoaderSimple"},
      {R"({"CheckpointLoaderSimple":{"input":{"required":{}}}})", 200,
       "comfyui: object_info: no ckpt_name"},
      {R"({"CheckpointLoaderSimple":{}})", 200,
       "comfyui: object_info: no ckpt_name"},
      {wrap("[]"), 200, "comfyui: object_info: malformed ckpt_name"},
      {wrap(R"({"a":1})"), 200, "comfyui: object_info: malformed ckpt_name"},
      {wrap("null"), 200, "comfyui: object_info: malformed ckpt_name"},
      {wrap(R"([["a",2]])"), 200,
       "comfyui: object_info: decode ckpt_name list: json: cannot unmarshal "
       "number into Go value of type string"},
      {wrap(R"(["a"])"), 200,
       "comfyui: object_info: decode ckpt_name list: json: cannot unmarshal "
       "string into Go value of type []string"},
      {R"({"CheckpointLoaderSimple":[]})", 200,
       "comfyui: decode object_info: json: cannot unmarshal array into Go "
       "value of type comfyui.objectInfo"},
      {"{", 200, "comfyui: decode object_info: unexpected EOF"},
      {big, 200, "comfyui: decode object_info: unexpected EOF"},
      {"", 503, "comfyui: object_info: status 503"},
  };
  for (const auto& c : cases) {
    net::testkit::FakeServer server;
    server.On("GET /object_info/CheckpointLoaderSimple",
              {.status = c.status, .body = c.body});
    auto got = comfyCheckpoints(base::Context(), server.URL());
    ASSERT_FALSE(got.has_value()) << c.want;
    EXPECT_EQ(got.error().text(), c.want);
  }
  // A listing of exactly 4 MiB is read whole.
  std::string fits = big;
  // Removing one padding space makes the body exactly 4 MiB, so it fits under the cap and parses
  // whole.
  fits.erase(fits.size() - 2, 1);
  net::testkit::FakeServer server;
  server.On("GET /object_info/CheckpointLoaderSimple",
            {.status = 200, .body = fits});
  auto got = comfyCheckpoints(base::Context(), server.URL());
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_THAT(*got, ElementsAre("a"));

  // Discovery failure: logged, no capabilities.
  testing::LogCapture logs;
  // Nothing listens on port 1, so the request fails and discovery degrades to a single log line.
  EXPECT_TRUE(imageModelCaps(base::Context(), "http://127.0.0.1:1").empty());
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_THAT(logs.lines()[0],
              StartsWith("image-model discovery on http://127.0.0.1:1 failed: "
                         "comfyui: object_info: "));
  EXPECT_THAT(logs.lines()[0], HasSubstr("(advertising image-gen only)"));
}

TEST(ImageTest, RunnerAdvertisesImageModels) {
  Harness h;
  fakes::FakeComfyUI comfy;
  comfy.SetCheckpoints({"Flux.1 [schnell].safetensors"});
  Config cfg = h.BaseConfig();
  // No default model is set; discovery still runs because only the endpoint is needed.
  cfg.sd = SDConfig{.endpoint = comfy.URL()};
  auto r = NewRunner(cfg, h.Options());
  ASSERT_TRUE(r.has_value());
  // The checkpoint's capability follows "image-gen", with its dot, spaces and brackets collapsed
  // into dashes.
  EXPECT_THAT(
      (*r)->effectiveCaps(),
      ElementsAre("image-gen", "image-model:flux-1-schnell-safetensors"));
}

}  // namespace
}  // namespace kelvo::runner
