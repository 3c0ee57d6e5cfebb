// A stand-in ComfyUI image server for tests, on 127.0.0.1.
//
// It speaks the part of the server's HTTP interface the runner uses:
//   POST /prompt     {"client_id", "prompt": graph} -> {"prompt_id", "number",
//   "node_errors"} GET  /history/{id}   {} until the test finishes the job,
//   then
//                        {"<id>": {"prompt": [...], "outputs": {...}, "status":
//                        {...}}}
//   GET  /view?filename=&subfolder=&type=   the finished image's bytes
//   GET  /object_info/CheckpointLoaderSimple   the checkpoint list
//   POST /free       {"free_memory", "unload_models"}; counted
// Jobs never finish by themselves: the test finishes one when it wants the
// runner to see it, so no test waits on time.
//
//   fakes::FakeComfyUI comfy;
//   comfy.SetCheckpoints({"flux1-schnell.safetensors"});
//   ... start the image task against comfy.URL() ...
//   ASSERT_TRUE(comfy.WaitForPrompts(1));
//   comfy.Finish(comfy.PromptIds()[0], {.filename = "k_00001_.png", .bytes =
//   png});
//
// Every request is recorded (Requests()); a route's next replies can be
// scripted to fail (FailNext).
//
// Thread-safe: tests may script and finish jobs while requests arrive.
#ifndef KELVO_FAKES_FAKE_COMFYUI_H_
#define KELVO_FAKES_FAKE_COMFYUI_H_

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "net/testkit.h"
#include "testsupport/wait.h"

namespace kelvo::fakes {

// One image a finished job produced.
struct ComfyImage {
  std::string filename{};  // "" makes an output entry without a usable image
  std::string subfolder{};
  std::string type = "output";  // the server's storage area
  std::string bytes{};          // served by /view
  std::string node = "9";       // the output node that saved it
};

class FakeComfyUI {
 public:
  // Route names for FailNext.
  static constexpr char kPrompt[] = "POST /prompt";
  static constexpr char kHistory[] = "GET /history/{id}";
  static constexpr char kView[] = "GET /view";
  static constexpr char kObjectInfo[] =
      "GET /object_info/CheckpointLoaderSimple";
  static constexpr char kFree[] = "POST /free";

  FakeComfyUI();
  ~FakeComfyUI();
  FakeComfyUI(const FakeComfyUI&) = delete;
  FakeComfyUI& operator=(const FakeComfyUI&) = delete;

  // "http://127.0.0.1:<port>"
  std::string URL() const;

  // The checkpoint names /object_info lists, in this order (none at first).
  void SetCheckpoints(std::vector<std::string> names);

  // Ids of the queued prompts, oldest first.
  std::vector<std::string> PromptIds() const;
  // The workflow graph and client id a prompt was queued with.
  std::optional<base::Json> Graph(std::string_view prompt_id) const;
  std::optional<std::string> ClientId(std::string_view prompt_id) const;
  // Blocks until `n` prompts were queued; false when `timeout` passed first.
  bool WaitForPrompts(
      size_t n, base::Duration timeout = testsupport::kArrivalDeadline) const;

  // Finishes a queued job: its history entry appears with these images
  // (in this order within each node) and /view serves their bytes. A job
  // finished again gets the new images. False for an unknown id.
  bool Finish(std::string_view prompt_id, std::vector<ComfyImage> images);
  bool Finish(std::string_view prompt_id, ComfyImage image) {
    return Finish(prompt_id, std::vector<ComfyImage>{std::move(image)});
  }

  // While held, /view requests wait (unanswered) until ReleaseViews, or
  // until the fake goes away.
  void HoldViews();
  void ReleaseViews();
  // Blocks until a /view request is being held; false after `timeout`.
  bool WaitForHeldView(
      base::Duration timeout = testsupport::kArrivalDeadline) const;

  // How many times /free was called, and the last body it got.
  int FreeCalls() const;
  // How many /free calls arrived while a /view request was being held.
  int FreesDuringHeldView() const;
  std::optional<base::Json> LastFreeRequest() const;

  // The next `times` requests to `route` (one of the k* names) get `reply`
  // instead of an answer; a negative count means every request from now on.
  void FailNext(std::string_view route, net::testkit::Reply reply,
                int times = 1);

  std::vector<net::testkit::RecordedRequest> Requests() const;
  bool WaitForRequests(
      size_t n, base::Duration timeout = testsupport::kArrivalDeadline) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::unique_ptr<net::testkit::FakeServer> server_;
};

}  // namespace kelvo::fakes

#endif  // KELVO_FAKES_FAKE_COMFYUI_H_
