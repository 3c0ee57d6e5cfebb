/*
 * Exercises FakeComfyUI through real HTTP requests made with net::Client. The lifecycle test
 * queues a prompt, checks that history stays empty until Finish, and then reads the image back
 * through /view. It also checks the test-side accessors: prompt ids, client id, graph, free-call
 * count and last free body. The second test scripts a single 500 on the history route and checks
 * that a prompt body without a graph is refused.
 */
#include "fakes/fake_comfyui.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "net/client.h"

namespace kelvo::fakes {
namespace {

// On a body that does not parse, this records a non-fatal failure showing the body and returns an
// empty Json, so the test's later comparisons fail instead of dereferencing nothing.
base::Json Decode(const net::Response& resp) {
  auto doc = base::ParseJson(resp.body);
  EXPECT_TRUE(doc.has_value()) << resp.body;
  return doc ? *doc : base::Json();
}

TEST(FakeComfyUITest, JobLifecycle) {
  FakeComfyUI comfy;
  comfy.SetCheckpoints({"flux1-schnell.safetensors", "sdxl.safetensors"});
  net::Client http;
  base::Context ctx;

  auto info = http.Do(
      ctx,
      net::Request("GET", comfy.URL() + "/object_info/CheckpointLoaderSimple"));
  ASSERT_TRUE(info.has_value()) << info.error().text();
  // The checkpoint names set by SetCheckpoints are expected back in the same order, as element 0
  // of ckpt_name.
  EXPECT_EQ(
      Decode(
          *info)["CheckpointLoaderSimple"]["input"]["required"]["ckpt_name"][0],
      base::Json({"flux1-schnell.safetensors", "sdxl.safetensors"}));

  net::Request queue("POST", comfy.URL() + "/prompt");
  queue.body =
      R"({"client_id":"kelvo-runner","prompt":{"9":{"class_type":"SaveImage"}}})";
  auto queued = http.Do(ctx, queue);
  ASSERT_TRUE(queued.has_value()) << queued.error().text();
  ASSERT_EQ(queued->status, 200);
  // Every later step in this test is keyed on the prompt_id read from this reply.
  std::string id = Decode(*queued)["prompt_id"];
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(comfy.PromptIds(), std::vector<std::string>{id});
  EXPECT_EQ(comfy.ClientId(id), "kelvo-runner");
  EXPECT_EQ((*comfy.Graph(id))["9"]["class_type"], "SaveImage");

  // Unfinished: the history has no entry for the job.
  auto pending =
      http.Do(ctx, net::Request("GET", comfy.URL() + "/history/" + id));
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(Decode(*pending), base::Json::object());

  ASSERT_TRUE(comfy.Finish(
      id, ComfyImage{.filename = "kelvo_00001_.png", .bytes = "PNGDATA"}));
  auto done = http.Do(ctx, net::Request("GET", comfy.URL() + "/history/" + id));
  ASSERT_TRUE(done.has_value());
  // Finish supplied only a filename and bytes, yet the history entry is expected to carry an empty
  // subfolder and type "output" under node "9".
  EXPECT_EQ(Decode(*done)[id]["outputs"]["9"]["images"][0],
            base::Json({{"filename", "kelvo_00001_.png"},
                        {"subfolder", ""},
                        {"type", "output"}}));

  auto view = http.Do(
      ctx,
      net::Request(
          "GET", comfy.URL() +
                     "/view?filename=kelvo_00001_.png&subfolder=&type=output"));
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->status, 200);
  EXPECT_EQ(view->body, "PNGDATA");
  // A filename that no finished job produced is expected to get a 404, not an empty 200.
  auto missing = http.Do(
      ctx, net::Request("GET", comfy.URL() + "/view?filename=other.png"));
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, 404);

  net::Request free_req("POST", comfy.URL() + "/free");
  free_req.body = R"({"free_memory":true,"unload_models":true})";
  auto freed = http.Do(ctx, free_req);
  ASSERT_TRUE(freed.has_value());
  EXPECT_EQ(freed->status, 200);
  EXPECT_EQ(comfy.FreeCalls(), 1);
  EXPECT_EQ((*comfy.LastFreeRequest())["unload_models"], true);
  // Finish on an id that was never queued returns false.
  EXPECT_FALSE(comfy.Finish("unknown", ComfyImage{}));
}

// One FailNext call affects only the next history request; the second request gets the normal 200.
// Both requests still appear in Requests(). A prompt body with no "prompt" key is refused with 400
// and leaves no prompt id behind.
TEST(FakeComfyUITest, ScriptedFailure) {
  FakeComfyUI comfy;
  comfy.FailNext(FakeComfyUI::kHistory, {.status = 500, .body = "boom"});
  net::Client http;
  auto first =
      http.Do(base::Context(), net::Request("GET", comfy.URL() + "/history/x"));
  auto second =
      http.Do(base::Context(), net::Request("GET", comfy.URL() + "/history/x"));
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(first->status, 500);
  EXPECT_EQ(second->status, 200);
  EXPECT_EQ(comfy.Requests().size(), 2u);

  net::Request bad("POST", comfy.URL() + "/prompt");
  bad.body = R"({"client_id":"x"})";
  auto refused = http.Do(base::Context(), bad);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 400);
  EXPECT_TRUE(comfy.PromptIds().empty());
}

}  // namespace
}  // namespace kelvo::fakes
