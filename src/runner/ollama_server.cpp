/*
 * Talks to an Ollama server's management routes through one HTTP client per OllamaServer, shared
 * process-wide unless one is passed in. Each call sends to the trimmed base URL with no client
 * timeout, so the caller's context is the only bound, and replies are capped at 16 MiB. JSON
 * bodies are parsed by Decode and then mapped by the FromJson overload that matches the reply
 * type. ListModels requires status 200, LoadedModels reads any status's body, and Unload is a
 * Generate whose status must be below 300.
 */
#include "runner/ollama_server.h"

#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "net/client.h"

namespace kelvo::runner {
namespace {

using base::Json;

// Replies are small; a server that sends more is not one we understand.
constexpr int64_t kMaxOllamaReplyBytes = 16 << 20;

// A zero timeout leaves the exchange bounded by the context alone; the byte cap still applies.
net::Options NoTimeout() {
  net::Options opts;
  opts.timeout = base::Duration::zero();
  opts.max_body_bytes = kMaxOllamaReplyBytes;
  return opts;
}

struct TagEntry {
  std::string name;
};

base::Status FromJson(const Json& j, TagEntry* e) {
  return base::JsonReader(j, "tagEntry").Get("name", &e->name).status();
}

struct TagsReply {
  std::vector<TagEntry> models;
};

base::Status FromJson(const Json& j, TagsReply* r) {
  return base::JsonReader(j, "tagsReply").Get("models", &r->models).status();
}

// An unsigned member; missing or null leaves *out alone.
base::Status GetUint64(const Json& obj, std::string_view key, uint64_t* out) {
  const Json* v = base::FindKey(obj, key);
  if (v == nullptr || v->is_null()) return base::Ok();
  // A non-negative integer may be held as signed, which is why the second branch exists.
  if (v->is_number_unsigned() ||
      (v->is_number_integer() && v->get<int64_t>() >= 0)) {
    *out = v->get<uint64_t>();
    return base::Ok();
  }
  return base::Unexpected(base::Errorf(
      "json: cannot unmarshal %s into Go struct field psEntry.%s of type "
      "uint64",
      v->is_number() ? "number " + v->dump() : std::string(v->type_name()),
      key));
}

// The loaded-model record as the reply spells it.
struct PsEntry {
  LoadedOllamaModel m;
};

base::Status FromJson(const Json& j, PsEntry* e) {
  LoadedOllamaModel* m = &e->m;
  if (auto st = base::JsonReader(j, "psEntry")
                    .Get("name", &m->name)
                    .Get("model", &m->model)
                    .status();
      !st) {
    return st;
  }
  // A non-object that passed the reader leaves both sizes at 0.
  if (!j.is_object()) return base::Ok();
  if (auto st = GetUint64(j, "size", &m->size); !st) return st;
  return GetUint64(j, "size_vram", &m->size_vram);
}

struct PsReply {
  std::vector<PsEntry> models;
};

base::Status FromJson(const Json& j, PsReply* r) {
  return base::JsonReader(j, "psReply").Get("models", &r->models).status();
}

// Parse errors are returned as they are; callers prefix them with "decode <route>".
template <typename T>
base::Status Decode(std::string_view body, T* out) {
  auto j = base::ParseJson(body);
  if (!j) return base::Unexpected(j.error());
  return FromJson(*j, out);
}

// Built once on first use and never destroyed, so it is still there for calls made during process
// exit.
std::shared_ptr<const net::Client> SharedClient() {
  static const auto* client = new std::shared_ptr<const net::Client>(
      std::make_shared<const net::Client>());
  return *client;
}

}  // namespace

OllamaServer::OllamaServer(std::string_view base_url,
                           std::shared_ptr<const net::Client> http)
    : base_(std::string(base::TrimRight(base_url, "/"))),
      http_(http ? std::move(http) : SharedClient()) {}

base::Result<std::vector<std::string>> OllamaServer::ListModels(
    const base::Context& ctx) const {
  auto resp =
      http_->Do(ctx, net::Request("GET", base_ + "/api/tags"), NoTimeout());
  if (!resp) return base::Unexpected(resp.error());
  // Checked before decoding, so an error reply's body is never parsed as a listing.
  if (resp->status != 200) {
    return base::Fail("ollama /api/tags: status %d", resp->status);
  }
  TagsReply reply;
  if (auto st = Decode(resp->body, &reply); !st) {
    return base::Fail("decode /api/tags: %w", st.error());
  }
  std::vector<std::string> names;
  for (auto& m : reply.models) {
    if (!m.name.empty()) names.push_back(std::move(m.name));
  }
  return names;
}

base::Result<int> OllamaServer::Generate(const base::Context& ctx,
                                         std::string_view body) const {
  net::Request req("POST", base_ + "/api/generate");
  req.headers = {{"Content-Type", "application/json"}};
  req.body = std::string(body);
  net::Options opts = NoTimeout();
  // Only the status counts; a long body is cut rather than refused.
  opts.max_body_bytes = 1 << 16;
  opts.truncate_body = true;
  auto resp = http_->Do(ctx, req, opts);
  if (!resp) return base::Unexpected(resp.error());
  return resp->status;
}

base::Status OllamaServer::Unload(const base::Context& ctx,
                                  std::string_view model) const {
  auto status =
      Generate(ctx, base::DumpJson(Json{{"keep_alive", 0}, {"model", model}}));
  if (!status) return base::Unexpected(status.error());
  // Any status below 300 counts as success.
  if (*status >= 300) return base::Fail("status %d", *status);
  return base::Ok();
}

base::Result<std::vector<LoadedOllamaModel>> OllamaServer::LoadedModels(
    const base::Context& ctx) const {
  auto resp =
      http_->Do(ctx, net::Request("GET", base_ + "/api/ps"), NoTimeout());
  if (!resp) return base::Unexpected(resp.error());
  PsReply reply;
  if (auto st = Decode(resp->body, &reply); !st) {
    return base::Fail("decode /api/ps: %w", st.error());
  }
  std::vector<LoadedOllamaModel> out;
  for (auto& e : reply.models) out.push_back(std::move(e.m));
  return out;
}

}  // namespace kelvo::runner
