/*
 * Tests accelerator arbitration against fake ComfyUI and Ollama servers, and tests the lease
 * across threads. GPUBench wires up one ComfyUI and two Ollama fakes with models loaded, and
 * builds a Config whose endpoint list mixes entries that must and must not be unloaded. The table
 * test calls arbitrateGPU directly and checks the requests each fake received and the lines
 * logged. The other tests drive whole runners, gpuPost, ollamaLoaded and acquireSharedGPU, and the
 * last runs two runners on threads to show the lease keeps one runner's ComfyUI free from landing
 * during the other's image task.
 */
#include "runner/gpu.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "fakes/fake_comfyui.h"
#include "fakes/fake_ollama.h"
#include "runner/harness_for_test.h"
#include "runner/image.h"
#include "testsupport/wait.h"

namespace kelvo::runner::gpu_test {
namespace {

using ::testing::ElementsAre;
using testing::Harness;
using ::testing::IsEmpty;
using testing::LogCapture;

// Builds a task with only id, type and required capabilities set; capabilities such as image-gen
// or gpu-render change how arbitrateGPU routes it.
record::Task T(std::string type, std::vector<std::string> caps = {}) {
  record::Task t;
  t.id = "t1";
  t.type = std::move(type);
  t.required_caps = record::StrList(std::move(caps));
  return t;
}

// One ComfyUI and two Ollama servers (each with two models loaded).
struct GPUBench {
  fakes::FakeComfyUI comfy;
  fakes::FakeOllama ollama{{{.name = "coder:7b"}, {.name = "chat:3b"}}};
  fakes::FakeOllama other{{{.name = "big:70b"}}};
  LogCapture logs;

  // Loads the models so each server's listing reports them; "other" holds big:70b, which no test
  // expects to see unloaded.
  GPUBench() {
    ollama.Load("coder:7b", 2048);
    ollama.Load("chat:3b", 2048);
    other.Load("big:70b", 2048);
  }

  Config Cfg(bool shared, std::string comfy_url) {
    Config cfg;
    cfg.sd = SDConfig{.endpoint = std::move(comfy_url), .shared_gpu = shared};
    // Only the first entry is unloaded: its trailing slash is trimmed, "Ollama" does not equal
    // "ollama", "openai" is another provider, and the last entry has no URL, so the other server
    // must see no request.
    cfg.endpoints = {
        {.provider = "ollama",
         .base_url = ollama.URL() + "/",
         .model = "a",
         .num_ctx = 2048},  // no calibration
        {.provider = "Ollama", .base_url = other.URL(), .model = "b"},
        {.provider = "openai", .base_url = other.URL(), .model = "c"},
        {.provider = "ollama", .base_url = "", .model = "d"},
    };
    return cfg;
  }

  std::vector<std::string> OllamaPaths() const {
    std::vector<std::string> out;
    for (const auto& r : ollama.Requests())
      out.push_back(r.method + " " + r.path);
    return out;
  }
};

TEST(GPUTest, ArbitrationTable) {
  struct Case {
    const char* name;
    bool sd = true;
    bool shared = true;
    bool comfy_endpoint = true;
    record::Task task;
    int frees;
    std::vector<std::string> ollama;  // requests the first server got
    std::vector<std::string> logs;
  };
  // What the first server sees when everything is unloaded: one listing, then one generate call
  // per loaded model, which makes two here.
  const std::vector<std::string> unload_all = {
      "GET /api/ps", "POST /api/generate", "POST /api/generate"};
  // Fields in order: name, sd section present, sharedGPU, ComfyUI URL set, task, expected /free
  // calls, requests to the first Ollama server, and expected log lines.
  const Case cases[] = {
      {"sharedGPU off", true, false, true, T("image"), 0, {}, {}},
      {"no sd section", false, false, true, T("review"), 0, {}, {}},
      {"review frees ComfyUI only",
       true,
       true,
       true,
       T("review"),
       1,
       {},
       {"gpu: freed ComfyUI VRAM for inference"}},
      {"image unloads every loaded model",
       true,
       true,
       true,
       T("image"),
       0,
       unload_all,
       {"gpu: unloaded ollama model coder:7b for image gen",
        "gpu: unloaded ollama model chat:3b for image gen"}},
      {"image-gen capability counts as image",
       true,
       true,
       true,
       T("plan", {"image-gen"}),
       0,
       unload_all,
       {"gpu: unloaded ollama model coder:7b for image gen",
        "gpu: unloaded ollama model chat:3b for image gen"}},
      {"gpu-render triggers nothing",
       true,
       true,
       true,
       T("image", {"gpu-render"}),
       0,
       {},
       {}},
      {"is-headed triggers nothing",
       true,
       true,
       true,
       T("draft", {"is-headed"}),
       0,
       {},
       {}},
      {"render type triggers nothing",
       true,
       true,
       true,
       T("render"),
       0,
       {},
       {}},
      {"empty endpoint: image still unloads",
       true,
       true,
       false,
       T("image"),
       0,
       unload_all,
       {"gpu: unloaded ollama model coder:7b for image gen",
        "gpu: unloaded ollama model chat:3b for image gen"}},
      {"empty endpoint: others send nothing",
       true,
       true,
       false,
       T("execute"),
       0,
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GPUBench b;
    // The doubled slash checks that unloadImageModels trims trailing slashes before appending
    // /free.
    Config cfg = b.Cfg(c.shared, c.comfy_endpoint ? b.comfy.URL() + "//" : "");
    if (!c.sd) cfg.sd.reset();
    // Clears what setup recorded, so only the requests arbitrateGPU makes are compared.
    b.ollama.ClearRequests();
    b.other.ClearRequests();
    arbitrateGPU(base::Context(), cfg, c.task);
    EXPECT_EQ(b.comfy.FreeCalls(), c.frees);
    EXPECT_EQ(b.comfy.Requests().size(), static_cast<size_t>(c.frees));
    if (c.frees > 0) {
      EXPECT_EQ(b.comfy.Requests()[0].target, "/free");
      EXPECT_EQ(b.comfy.Requests()[0].headers.Get("Content-Type"),
                "application/json");
      EXPECT_EQ(
          *b.comfy.LastFreeRequest(),
          base::Json::parse(R"({"free_memory":true,"unload_models":true})"));
    }
    EXPECT_EQ(b.OllamaPaths(), c.ollama);
    // "Ollama" with a capital O is not an Ollama endpoint here.
    EXPECT_THAT(b.other.Requests(), IsEmpty());
    EXPECT_EQ(b.logs.lines(), c.logs);
    if (!c.ollama.empty()) {
      EXPECT_THAT(b.ollama.Loaded(), IsEmpty());
      auto gen = b.ollama.RequestsTo("/api/generate");
      ASSERT_EQ(gen.size(), 2u);
      // An unload is a generate request with keep_alive 0 for the model, sent in listing order.
      EXPECT_EQ(base::Json::parse(gen[0].body),
                base::Json::parse(R"({"keep_alive":0,"model":"coder:7b"})"));
    }
  }
}

TEST(GPUTest, FailuresAreLoggedAndTheTaskRuns) {
  GPUBench b;
  // ComfyUI answering 500.
  b.comfy.FailNext(fakes::FakeComfyUI::kFree, {.status = 500});
  Harness h;
  Config cfg = b.Cfg(true, b.comfy.URL());
  cfg.coordinator = h.coord.URL();
  cfg.name = "r";
  auto opts = h.Options();
  std::vector<std::string> ran;
  opts.hooks.draft = [&](const base::Context&, Runner&, const record::Task& t) {
    ran.push_back(t.type);
  };
  opts.hooks.image = opts.hooks.draft;
  auto r = NewRunner(cfg, opts);
  ASSERT_TRUE(r.has_value());
  (*r)->handle(base::Context(), T("plan"));
  // The plan task is neither image nor render, so handle asks ComfyUI to free its memory; the
  // first /free answers 500, gpuPost reports "status 500", the failure is logged once, and the
  // task still reaches its hook.
  EXPECT_EQ(testing::LogCount(h.logs, "gpu: free ComfyUI VRAM: status 500"), 1);

  // An Ollama server that does not answer its listing: nothing unloaded,
  // nothing logged. One whose unload fails: logged per model.
  b.ollama.controls().Fail("/api/generate", 500, R"({"error":"busy"})");
  // With other down its listing fails, so ollamaLoaded returns an empty list, and no unload or log
  // line mentions big:70b.
  b.other.GoDown();
  cfg.endpoints.push_back({.provider = "ollama", .base_url = b.other.URL()});
  auto r2 = NewRunner(cfg, opts);
  ASSERT_TRUE(r2.has_value());
  (*r2)->handle(base::Context(), T("image"));
  EXPECT_EQ(
      testing::LogCount(h.logs, "gpu: unload ollama coder:7b: status 500"), 1);
  EXPECT_EQ(testing::LogCount(h.logs, "gpu: unload ollama chat:3b: status 500"),
            1);
  EXPECT_EQ(testing::LogCount(h.logs, "big:70b"), 0);
  // Both tasks reached their hooks despite every arbitration failure.
  EXPECT_THAT(ran, ElementsAre("plan", "image"));
}

TEST(GPUTest, OllamaLoadedIsEmptyOnAnyFailure) {
  net::testkit::FakeServer server;
  // The first reply is a 500 whose body is parsed anyway; the second is not JSON.
  server.OnSequence(
      "GET /api/ps",
      {{.status = 500, .body = R"({"models":[{"name":"x"},{"name":""}]})"},
       {.status = 200, .body = "not json"}});
  // The status is not examined; empty names are dropped.
  EXPECT_THAT(ollamaLoaded(base::Context(), server.URL()), ElementsAre("x"));
  EXPECT_THAT(ollamaLoaded(base::Context(), server.URL()), IsEmpty());
  // An unreachable server also yields an empty list.
  EXPECT_THAT(ollamaLoaded(base::Context(), "http://127.0.0.1:1"), IsEmpty());
}

TEST(GPUTest, GpuPostStatuses) {
  net::testkit::FakeServer server;
  // 204 and 299 pass, while 300 and 404 fail with "status %d"; the 404 body does not appear in the
  // error.
  server.OnSequence("POST /x", {{.status = 204},
                                {.status = 299},
                                {.status = 300},
                                {.status = 404, .body = "nope"}});
  EXPECT_TRUE(gpuPost(base::Context(), server.URL() + "/x", "{}").has_value());
  EXPECT_TRUE(gpuPost(base::Context(), server.URL() + "/x", "{}").has_value());
  EXPECT_EQ(gpuPost(base::Context(), server.URL() + "/x", "{}").error().text(),
            "status 300");
  EXPECT_EQ(gpuPost(base::Context(), server.URL() + "/x", "{}").error().text(),
            "status 404");
  EXPECT_FALSE(
      gpuPost(base::Context(), "http://127.0.0.1:1/x", "{}").has_value());
}

TEST(GPUTest, LeaseWaitEndsWithTheContext) {
  auto held = acquireSharedGPU(base::Context());
  ASSERT_TRUE(held.has_value());
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // Cancelled before the wait, so the second acquire returns the context error without blocking.
  cancel();
  auto second = acquireSharedGPU(ctx);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().text(), "context canceled");
  *held = gpuLease();                  // released
  // Once an empty lease is move-assigned over the held one, releasing it, the free path is tried
  // before the context is consulted, so even a cancelled context gets the lease.
  auto third = acquireSharedGPU(ctx);  // free: taken even so
  EXPECT_TRUE(third.has_value());
}

// Two runners in one process share the fakes: while one runs an image task
// (its /view held open), the other's draft must not free ComfyUI.
TEST(GPUTest, TwoRunnersNeverFreeUnderARunningImageTask) {
  GPUBench b;
  Harness h;
  // Keeps ComfyUI's image fetch open, so the image runner holds the lease until ReleaseViews.
  b.comfy.HoldViews();
  auto make = [&](const char* name) {
    Config cfg = b.Cfg(true, b.comfy.URL());
    cfg.coordinator = h.coord.URL();
    cfg.name = name;
    cfg.sd->default_model = "flux.safetensors";
    auto opts = h.Options();
    opts.pacer.now = [] { return base::SteadyTime(); };
    // Each pacing sleep completes the first queued prompt with a small image, which lets the image
    // task's polling finish.
    opts.pacer.sleep = [&b](const base::Context&, base::Duration) {
      auto ids = b.comfy.PromptIds();
      if (!ids.empty()) {
        b.comfy.Finish(ids[0],
                       fakes::ComfyImage{.filename = "k.png", .bytes = "x"});
      }
    };
    opts.hooks.draft = [](const base::Context&, Runner&, const record::Task&) {
    };
    auto r = NewRunner(cfg, opts);
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  };
  auto image_runner = make("img");
  auto draft_runner = make("txt");

  record::Task image;
  image.type = "image";
  image.brief = "cat";
  std::string image_id = h.coord.AddTask(image);
  std::string draft_id = h.coord.AddTask(T("draft"));
  std::thread a([&] {
    image_runner->handle(base::Context(), *h.coord.GetTask(image_id));
  });
  // Waits until the image task holds a view open, so that it already owns the lease when the draft
  // starts.
  ASSERT_TRUE(b.comfy.WaitForHeldView());
  std::thread d([&] {
    draft_runner->handle(base::Context(), *h.coord.GetTask(draft_id));
  });
  // The draft's runner waits for the accelerator lease.
  EXPECT_TRUE(testsupport::Eventually([] { return sharedGPUWaiters() > 0; }));
  // Exactly one waiter: the draft runner, blocked before it can free ComfyUI.
  EXPECT_EQ(sharedGPUWaiters(), 1);
  b.comfy.ReleaseViews();
  a.join();
  d.join();
  EXPECT_EQ(b.comfy.FreesDuringHeldView(), 0);
  // Only the draft's arbitration frees ComfyUI; the image task's arbitration unloads Ollama models
  // instead.
  EXPECT_EQ(b.comfy.FreeCalls(), 1);
  EXPECT_EQ(h.coord.GetTask(image_id)->status, "done");
  // /free came only after the image was fetched.
  std::vector<std::string> paths;
  for (const auto& r : b.comfy.Requests()) paths.push_back(r.path);
  ASSERT_FALSE(paths.empty());
  EXPECT_EQ(paths.back(), "/free");
}

}  // namespace
}  // namespace kelvo::runner::gpu_test
