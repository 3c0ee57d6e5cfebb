// The runner's side of an Ollama model server's management interface: the
// model listing (GET /api/tags), a raw generate request (POST
// /api/generate, used for calibration probes and to load or drop models),
// the loaded models (GET /api/ps) and the unloading of one model. The
// completion and tool-calling calls live in the model client
// (llm/ollama.h).
//
// No call has a time-out of its own: the caller's context bounds it. No
// call is retried.
//
//   runner::OllamaServer server(ep.base_url);
//   auto names = server.ListModels(ctx);
//   if (!names) return names.error();  // "ollama /api/tags: status 500"
//
// Thread-safe: immutable after construction; copies share one HTTP client.
#ifndef KELVO_RUNNER_OLLAMA_SERVER_H_
#define KELVO_RUNNER_OLLAMA_SERVER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kelvo::net {
class Client;
}

namespace kelvo::runner {

// One entry of GET /api/ps.
struct LoadedOllamaModel {
  std::string name;
  std::string model;
  uint64_t size = 0;       // bytes of the loaded model
  uint64_t size_vram = 0;  // of which in accelerator memory

  bool operator==(const LoadedOllamaModel&) const = default;
};

class OllamaServer {
 public:
  // `base_url` with its trailing "/" characters removed. Without `http` a
  // process-wide client is used.
  explicit OllamaServer(std::string_view base_url,
                        std::shared_ptr<const net::Client> http = nullptr);

  const std::string& base() const { return base_; }

  // The non-empty model names of GET /api/tags, in the server's order.
  // Errors: the exchange's own, "ollama /api/tags: status %d",
  // "decode /api/tags: %w".
  base::Result<std::vector<std::string>> ListModels(
      const base::Context& ctx) const;

  // POST /api/generate with the encoded JSON `body`; the reply's status.
  // The reply body is not looked at. Errors: the exchange's own.
  base::Result<int> Generate(const base::Context& ctx,
                             std::string_view body) const;

  // Drops `model` from memory at once: a generate request with "keep_alive"
  // 0 and no prompt. Errors: the exchange's own, "status %d" for a reply
  // status of 300 or more.
  base::Status Unload(const base::Context& ctx, std::string_view model) const;

  // GET /api/ps (any status); the loaded models in the server's order.
  // Errors: the exchange's own, "decode /api/ps: %w".
  base::Result<std::vector<LoadedOllamaModel>> LoadedModels(
      const base::Context& ctx) const;

 private:
  std::string base_;
  std::shared_ptr<const net::Client> http_;
};

}  // namespace kelvo::runner

#endif  // KELVO_RUNNER_OLLAMA_SERVER_H_
