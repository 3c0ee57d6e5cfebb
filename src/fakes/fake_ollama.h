// A stand-in for an Ollama model server on 127.0.0.1, for tests of the
// model client, the runner's liveness check, model listing, context
// calibration and accelerator arbitration.
//
//   fakes::FakeOllama ollama({{.name = "coder:7b", .fit_num_ctx = 8192}});
//   ollama.ScriptChat({{.calls = {{"c1", "read_file",
//   R"({"path":"a.go"})"}}}}); auto p = llm::New("ollama", ollama.URL(),
//   "coder:7b", "", 0, 0);
//
// Routes:
//   GET  /api/tags      {"models":[{"name","model","size"}]} in the order added
//   GET  /api/ps        {"models":[{"name","model","size","size_vram"}]}, the
//                       loaded models in the order they were loaded
//   POST /api/generate  with "keep_alive" 0 and no prompt: unloads the model;
//                       with an empty prompt: loads it; otherwise loads it
//                       at options.num_ctx (2048 when absent) and answers the
//                       next scripted completion
//   POST /api/chat      loads the model like a completion and answers the next
//                       scripted turn
// A model is loaded fully on the accelerator up to its fit limit and partly
// beyond it. A model the fake does not know is 404 {"error": ...}; a body
// that is not a JSON object, or one without a model, is 400. A request whose
// "stream" is not false is answered as a stream of JSON lines, as the real
// server does. Every request is recorded; PathControls adds failures,
// delays and holds per path.
//
// GoDown closes the listener (connections are refused) and cuts open
// replies; ComeUp listens again on the same address. Models, loaded state,
// scripts and the request record survive both.
//
// Thread-safe, except that GoDown, ComeUp and the request readers belong to
// the test's own thread.
#ifndef KELVO_FAKES_FAKE_OLLAMA_H_
#define KELVO_FAKES_FAKE_OLLAMA_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fakes/scripted_turn.h"
#include "net/testkit.h"

namespace kelvo::fakes {

struct FakeOllamaModel {
  std::string name{};
  uint64_t size = uint64_t{4} << 30;  // bytes of the loaded model
  // The largest num_ctx that still sits fully on the accelerator; 0: any.
  int64_t fit_num_ctx = 0;
  // Percent of the model on the accelerator beyond the fit limit.
  int spill_percent = 95;
};

struct FakeCompletion {
  std::string text = "ok";
  int64_t tokens_in = 1;
  int64_t tokens_out = 1;
  std::string done_reason = "stop";
  std::string raw_body{};  // when set, the whole reply body as it stands
};

struct LoadedModel {
  std::string name{};
  int64_t num_ctx = 0;
  uint64_t size = 0;
  uint64_t size_vram = 0;

  bool operator==(const LoadedModel&) const = default;
};

class FakeOllama {
 public:
  explicit FakeOllama(std::vector<FakeOllamaModel> models = {});
  ~FakeOllama();
  FakeOllama(const FakeOllama&) = delete;
  FakeOllama& operator=(const FakeOllama&) = delete;

  // "http://127.0.0.1:<port>", the same after ComeUp.
  std::string URL() const;

  void AddModel(FakeOllamaModel model);
  // Completions of /api/generate in turn; the last repeats. Default: one
  // completion "ok" with counts 1 and 1.
  void ScriptCompletions(std::vector<FakeCompletion> completions);
  // Turns of /api/chat in turn; the last repeats. Default: the text "ok".
  void ScriptChat(std::vector<ScriptedTurn> turns);
  // Loads a model as a request would (for tests that start with models in
  // memory). False for a model the fake does not know.
  bool Load(const std::string& name, int64_t num_ctx);
  std::vector<LoadedModel> Loaded() const;

  PathControls& controls() { return *controls_; }

  void GoDown();
  void ComeUp();

  // Every request since the start (or ClearRequests), across restarts, as
  // it arrived (a path with doubled slashes is recorded as sent and then
  // redirected to its clean form).
  std::vector<net::testkit::RecordedRequest> Requests() const;
  // Those whose decoded path is exactly `path`.
  std::vector<net::testkit::RecordedRequest> RequestsTo(
      std::string_view path) const;
  void ClearRequests();

  struct State;

 private:
  void Start();

  std::shared_ptr<State> state_;
  std::shared_ptr<PathControls> controls_;
  std::string address_;
  std::unique_ptr<net::testkit::FakeServer> server_;
};

}  // namespace kelvo::fakes

#endif  // KELVO_FAKES_FAKE_OLLAMA_H_
