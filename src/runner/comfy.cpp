/*
 * Submits a workflow graph to an image-generation server over HTTP and fetches the first resulting
 * image. QueuePrompt runs three steps in order. comfyQueue posts the graph and returns the prompt
 * id. comfyWaitImage then polls the history route through comfyHistoryImage until an image
 * reference appears or the wait limit passes. Finally comfyView downloads that image's bytes. All
 * requests share one process-wide net::Client and the same per-request timeout. The Pacer supplies
 * clock and sleep, so waiting can be driven without real time.
 */
#include "runner/comfy.h"

#include <memory>
#include <optional>
#include <utility>

#include "base/format.h"
#include "base/text.h"
#include "net/client.h"
#include "net/urlencoded.h"

namespace kelvo::runner {

// Found by argument-dependent lookup from the history's decoder.
base::Status FromJson(const base::Json& j, comfyImageRef* r) {
  // Reads the three fields that locate an image on the server. An empty type is later treated as
  // "output" by comfyView.
  return base::JsonReader(j, "comfyImageRef")
      .Get("filename", &r->filename)
      .Get("subfolder", &r->subfolder)
      .Get("type", &r->type)
      .status();
}

namespace {

using base::Json;

std::string stripBase(std::string_view base_url) {
  return std::string(base::TrimRight(base_url, "/"));
}

net::Options requestOptions() {
  net::Options opts;
  opts.timeout = kComfyRequestTimeout;
  return opts;
}

// The graph keeps its floating-point inputs spelt as such ("cfg": 1.0), so
// the server reads them as the floats its nodes declare.
std::string encodeBody(const Json& body) {
  // Compact dump (indent -1). The replace handler substitutes invalid UTF-8 instead of throwing on
  // it.
  return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

struct historyNode {
  std::vector<comfyImageRef> images;
};

base::Status FromJson(const Json& j, historyNode* n) {
  return base::JsonReader(j, "historyNode").Get("images", &n->images).status();
}

// Builds a type-mismatch message in the decoder's usual wording. Every numeric kind is reported as
// "number".
base::Status typeError(const Json& v, std::string_view go_type) {
  return base::Fail("json: cannot unmarshal %s into Go value of type %s",
                    v.is_number() ? "number" : v.type_name(), go_type);
}

// The first image with a file name in the entry for one prompt.
base::Result<std::optional<comfyImageRef>> entryImage(const Json& entry) {
  // A null entry or null outputs means "no image yet", not an error.
  if (entry.is_null()) return std::optional<comfyImageRef>();
  if (!entry.is_object())
    return base::Unexpected(typeError(entry, "comfyui.historyEntry").error());
  const Json* outputs = base::FindKey(entry, "outputs");
  if (outputs == nullptr || outputs->is_null()) {
    return std::optional<comfyImageRef>();
  }
  if (!outputs->is_object()) {
    return base::Unexpected(
        typeError(*outputs, "map[string]comfyui.historyNode").error());
  }
  std::optional<comfyImageRef> found;
  // Every node is decoded, so a malformed node fails the call even when an image was already
  // found.
  for (const auto& [id, node_json] : outputs->items()) {
    historyNode node;
    if (!node_json.is_null()) {
      if (auto st = FromJson(node_json, &node); !st) {
        return base::Unexpected(st.error());
      }
    }
    for (auto& img : node.images) {
      // Keeps only the first image with a non-empty filename and skips later ones.
      if (!found && !img.filename.empty()) found = std::move(img);
    }
  }
  return found;
}

}  // namespace

const net::Client& comfyClient() {
  // Allocated once and never deleted, so no destructor runs for it at exit.
  static const auto* client = new net::Client();
  return *client;
}

base::Result<std::string> comfyQueue(const base::Context& ctx,
                                     std::string_view base_url,
                                     const base::Json& graph) {
  std::string body;
  try {
    // Building or dumping the JSON can throw; the exception text becomes a marshal error.
    body = encodeBody(Json{{"client_id", "kelvo-runner"}, {"prompt", graph}});
  } catch (const std::exception& e) {
    return base::Fail("comfyui: marshal prompt: %w", base::Error(e.what()));
  }
  net::Request req("POST", stripBase(base_url) + "/prompt");
  req.headers = {{"Content-Type", "application/json"}};
  req.body = std::move(body);
  net::Options opts = requestOptions();
  opts.max_body_bytes = 16 << 20;
  opts.truncate_body = true;
  auto resp = comfyClient().Do(ctx, req, opts);
  if (!resp) return base::Fail("comfyui: queue prompt: %w", resp.error());
  if (resp->status != 200) {
    std::string_view text = resp->body;
    // An error reply is quoted only up to kComfyErrorQuote bytes, trimmed of surrounding space.
    if (text.size() > kComfyErrorQuote) text = text.substr(0, kComfyErrorQuote);
    return base::Fail("comfyui: queue prompt: status %d: %s", resp->status,
                      base::TrimSpace(text));
  }
  auto doc = base::ParseJson(resp->body);
  std::string id;
  // A parse failure and a bad prompt_id field are both decode errors. A valid reply with an empty
  // id is reported separately below.
  if (doc) {
    if (auto st = base::JsonReader(*doc, "queueResponse")
                      .Get("prompt_id", &id)
                      .status();
        !st) {
      return base::Fail("comfyui: decode queue response: %w", st.error());
    }
  } else {
    return base::Fail("comfyui: decode queue response: %w", doc.error());
  }
  if (id.empty()) return base::Fail("comfyui: queue returned no prompt_id");
  return id;
}

base::Result<std::optional<comfyImageRef>> comfyHistoryImage(
    const base::Context& ctx, std::string_view base_url,
    std::string_view prompt_id) {
  // The prompt id is path-escaped so it stays one segment.
  net::Request req(
      "GET", stripBase(base_url) + "/history/" + net::PathEscape(prompt_id));
  auto resp = comfyClient().Do(ctx, req, requestOptions());
  if (!resp) return base::Fail("comfyui: history: %w", resp.error());
  if (resp->status != 200) {
    return base::Fail("comfyui: history: status %d", resp->status);
  }
  auto doc = base::ParseJson(resp->body);
  if (!doc) return base::Fail("comfyui: decode history: %w", doc.error());
  // A null document, or one without the prompt's key, means the job is not finished and yields an
  // empty optional.
  if (doc->is_null()) return std::optional<comfyImageRef>();
  if (!doc->is_object()) {
    return base::Fail(
        "comfyui: decode history: %w",
        typeError(*doc, "map[string]comfyui.historyEntry").error());
  }
  auto it = doc->find(std::string(prompt_id));
  if (it == doc->end()) return std::optional<comfyImageRef>();
  auto img = entryImage(*it);
  if (!img) return base::Fail("comfyui: decode history: %w", img.error());
  return *img;
}

base::Result<comfyImageRef> comfyWaitImage(const base::Context& ctx,
                                           std::string_view base_url,
                                           std::string_view prompt_id,
                                           const Pacer& pacer) {
  // The deadline is fixed once from the pacer's clock. Time is compared only after an empty poll,
  // so an image found after the limit is still returned.
  const base::SteadyTime deadline = pacer.now() + kComfyWaitLimit;
  for (;;) {
    if (auto err = ctx.Err()) return base::Unexpected(*err);
    auto img = comfyHistoryImage(ctx, base_url, prompt_id);
    if (!img) return base::Unexpected(img.error());
    if (*img) return **img;
    if (pacer.now() > deadline) {
      return base::Fail("comfyui: timed out waiting for image (prompt %s)",
                        prompt_id);
    }
    // Sleeps through the pacer with ctx. A cancellation is then seen by the check at the top of
    // the next pass.
    pacer.sleep(ctx, kComfyPollInterval);
  }
}

base::Result<std::string> comfyView(const base::Context& ctx,
                                    std::string_view base_url,
                                    const comfyImageRef& ref,
                                    int64_t max_bytes) {
  // An empty type defaults to "output". Keys are encoded sorted, e.g.
  // filename=a.png&subfolder=&type=output.
  std::string type = ref.type.empty() ? "output" : ref.type;
  std::string query = net::EncodeSortedQuery({{"filename", ref.filename},
                                              {"subfolder", ref.subfolder},
                                              {"type", type}});
  net::Request req("GET", stripBase(base_url) + "/view?" + query);
  net::Options opts = requestOptions();
  opts.max_body_bytes = max_bytes;
  auto resp = comfyClient().Do(ctx, req, opts);
  if (!resp) {
    // An image over max_bytes is reported as a read error, distinct from other transport failures.
    if (base::Is(resp.error(), net::ErrBodyTooLarge)) {
      return base::Fail("comfyui: read image: %w", resp.error());
    }
    return base::Fail("comfyui: view: %w", resp.error());
  }
  if (resp->status != 200) {
    return base::Fail("comfyui: view %q: status %d", ref.filename,
                      resp->status);
  }
  return std::move(resp->body);
}

base::Result<ComfyImage> QueuePrompt(const base::Context& ctx,
                                     std::string_view base_url,
                                     const base::Json& graph,
                                     const ComfyOptions& opts) {
  const std::string base = stripBase(base_url);
  Pacer pacer = opts.pacer;
  // Pacer functions the caller left unset are filled from the real pacer, so a caller may set only
  // one of them.
  Pacer real = RealPacer();
  if (!pacer.sleep) pacer.sleep = real.sleep;
  if (!pacer.now) pacer.now = real.now;
  auto id = comfyQueue(ctx, base, graph);
  if (!id) return base::Unexpected(id.error());
  auto ref = comfyWaitImage(ctx, base, *id, pacer);
  if (!ref) return base::Unexpected(ref.error());
  auto bytes = comfyView(ctx, base, *ref, opts.max_image_bytes);
  if (!bytes) return base::Unexpected(bytes.error());
  return ComfyImage{.bytes = std::move(*bytes), .filename = ref->filename};
}

}  // namespace kelvo::runner
