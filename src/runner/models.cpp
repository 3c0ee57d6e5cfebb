// Model detection, model selection, providers per model and the endpoint
// fallback wrapping.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "llm/llm.h"
#include "runner/ollama_server.h"
#include "runner/runner.h"

namespace kelvo::runner {

// Builds a fresh OllamaServer on each call, sharing the runner's HTTP client. The only deadline is
// whatever `ctx` carries, and the server drops entries whose name is empty.
base::Result<std::vector<std::string>> Runner::detectOllamaModels(
    const base::Context& ctx, std::string_view base_url) const {
  return OllamaServer(base_url, http_).ListModels(ctx);
}

// For each configured endpoint whose provider matches "ollama" in any ASCII case, this lists the
// server's models and registers one copy of the endpoint per name. A failed listing logs and skips
// that server. A failed registration still leaves the name in avail_models_, so endpointForModel
// falls back to endpoint_id_ for it. A name found on two servers is registered twice, and the
// later server's id overwrites model_endpoint_id_.
void Runner::registerDetectedModels(const base::Context& ctx,
                                    std::string_view machine) {
  for (const auto& ep : cfg_.endpoints) {
    if (!base::EqualFoldASCII(ep.provider, "ollama")) continue;
    // A hung server must not hold start-up before the first heartbeat.
    auto [dctx, cancel] = base::WithTimeout(ctx, detect_timeout_);
    auto names = detectOllamaModels(dctx, ep.base_url);
    // Cancelled right after the listing, because registration below runs under the caller's `ctx`
    // and not under the detection deadline.
    cancel();
    if (!names) {
      base::Logf("detect models @ %s: %v", ep.base_url, names.error());
      continue;
    }
    for (const auto& name : *names) {
      avail_models_.insert(name);
      // The copy keeps the endpoint's address, tier, prices and locality; only the model name
      // changes.
      EndpointConfig copy = ep;
      copy.model = name;
      auto id = client_.RegisterEndpoint(ctx, copy, machine, numCtxFor(name));
      if (!id) {
        base::Logf("register model endpoint %s: %v", name, id.error());
        continue;
      }
      model_endpoint_id_[name] = *id;
      // Ties the new id to the copied config, so lookups by id see the prices of the server that
      // listed the model.
      recordEndpoint(*id, copy);
    }
    if (!names->empty()) {
      base::Logf("detected %d model(s) on %s: %s", names->size(), ep.base_url,
                 base::Join(*names, ", "));
    }
  }
}

// The precedence is: the last "model=" ref after trimming, then model_by_type for the task type,
// then "default", then the "" key. A choice is used only if nothing was detected or it is among
// the detected names; otherwise `default_model` is returned. For example, refs {"model=a", "model=
// b:7b \t"} give "b:7b". A type entry with an empty value still ends the lookup and yields the
// default.
std::string Runner::selectModel(const record::Task& t,
                                std::string_view default_model,
                                const std::set<std::string>& detected,
                                const Config& cfg) {
  std::string choice;
  // There is no break, so every later "model=" ref overwrites the earlier ones, even with an empty
  // value. The prefix match is case-sensitive.
  for (const auto& ref : t.context_refs) {
    if (base::HasPrefix(ref, "model=")) {
      // 6 is the length of "model=".
      choice = std::string(base::TrimSpace(std::string_view(ref).substr(6)));
    }
  }
  if (choice.empty() && !cfg.model_by_type.empty()) {
    const auto& by_type = cfg.model_by_type;
    // Finding the key ends the chain even when its value is empty, so "default" is never consulted
    // in that case.
    if (auto it = by_type.find(t.type); it != by_type.end()) {
      choice = it->second;
    } else if (auto d = by_type.find("default"); d != by_type.end()) {
      choice = d->second;
    } else if (auto e = by_type.find(""); e != by_type.end()) {
      choice = e->second;
    }
  }
  // An empty `detected` set means nothing was listed, and any name is then accepted unchecked.
  if (!choice.empty() && (detected.empty() || detected.contains(choice))) {
    return choice;
  }
  return std::string(default_model);
}

std::string Runner::selectModelFor(const record::Task& t) const {
  if (!base_endpoint_) return "";
  return selectModel(t, base_endpoint_->model, avail_models_, cfg_);
}

// A mapped but empty id counts as absent, so the runner's own endpoint id is used.
std::string Runner::endpointForModel(std::string_view model) const {
  if (auto it = model_endpoint_id_.find(std::string(model));
      it != model_endpoint_id_.end() && !it->second.empty()) {
    return it->second;
  }
  return endpoint_id_;
}

// Builds an uncached provider for `ep` under `model`, with the context size numCtxFor gives for
// that model.
base::Result<std::shared_ptr<llm::Provider>> Runner::buildProvider(
    std::string_view model, const EndpointConfig& ep) {
  return llm::New(ep.provider, ep.base_url, model, ep.api_key, 0,
                  numCtxFor(model));
}

// With fewer than two configured endpoints, `p` is returned unwrapped. Otherwise the tool-calling
// wrapper is chosen when `p` calls tools, so AsToolCaller still finds that ability through the
// wrapper.
std::shared_ptr<llm::Provider> Runner::wrapForFallback(
    std::shared_ptr<llm::Provider> p, std::string model,
    std::shared_ptr<AnswerLog> log) {
  if (cfg_.endpoints.size() < 2) return p;
  // Must run before `p` is moved into `inner`.
  const bool tools = llm::AsToolCaller(p.get()) != nullptr;
  fallbackProvider inner(this, std::move(model), std::move(p), cfg_.endpoints,
                         std::move(log));
  if (tools) return std::make_shared<fallbackToolProvider>(std::move(inner));
  return std::make_shared<fallbackProvider>(std::move(inner));
}

// An empty model, the base model, or a missing base endpoint all use provider_, wrapped with an
// empty model name. Any other model is built against the base endpoint's provider, URL and key,
// and the bare provider is cached by name. Wrapping happens per call, so each call gets its own
// AnswerLog. A failed build is not cached.
base::Result<std::shared_ptr<llm::Provider>> Runner::providerForModel(
    std::string_view model, std::shared_ptr<AnswerLog> log) {
  if (model.empty() || !base_endpoint_ || model == base_endpoint_->model) {
    if (!provider_) return base::Fail("no LLM endpoint configured");
    return wrapForFallback(provider_, "", std::move(log));
  }
  std::shared_ptr<llm::Provider> p;
  {
    // The lock is held across llm::New, so concurrent first requests for one model build a single
    // provider.
    std::lock_guard<std::mutex> lock(provMu);
    const std::string name(model);
    if (auto it = provCache.find(name); it != provCache.end()) {
      p = it->second;
    } else {
      const EndpointConfig& base = *base_endpoint_;
      auto built = llm::New(base.provider, base.base_url, model, base.api_key,
                            0, numCtxFor(model));
      if (!built) {
        return base::Fail("build provider for model %q: %w", model,
                          built.error());
      }
      p = std::move(*built);
      provCache[name] = p;
    }
  }
  return wrapForFallback(std::move(p), std::string(model), std::move(log));
}

// Books fallback shares at the answering endpoint's prices and the rest at the primary's. For
// example, totals 10/5 with a share {endpoint 1, 7, 3} book 7/3 at endpoint 1 and 3/2 at the
// primary. Endpoint 0 shares and out-of-range indices are skipped, so their tokens land in the
// primary remainder.
void Runner::ledgerAnswered(const base::Context& ctx, std::string_view task_id,
                            std::string_view model, int64_t tokens_in,
                            int64_t tokens_out, std::string_view stage,
                            const AnswerLog* log) {
  const std::string primary_id = endpointForModel(model);
  bool booked = false;
  if (log != nullptr) {
    for (const auto& s : log->Shares()) {
      if (s.endpoint == 0 || s.endpoint >= cfg_.endpoints.size()) continue;
      const EndpointConfig& ep = cfg_.endpoints[s.endpoint];
      const std::string& id = endpoint_ids_[s.endpoint];
      // Priced as the endpoint that answered, whatever it registered as.
      bookLedger(ctx, task_id, id.empty() ? primary_id : id,
                 ep.cost_in_per_mtok, ep.cost_out_per_mtok, isLocalEndpoint(ep),
                 s.tokens_in, s.tokens_out, stage);
      tokens_in -= s.tokens_in;
      tokens_out -= s.tokens_out;
      booked = true;
    }
  }
  // Shares that exceed the totals never produce a negative primary row.
  tokens_in = std::max<int64_t>(tokens_in, 0);
  tokens_out = std::max<int64_t>(tokens_out, 0);
  // If no share was booked, the primary row is written even with zero tokens.
  if (!booked || tokens_in > 0 || tokens_out > 0) {
    ledgerTokens(ctx, task_id, primary_id, tokens_in, tokens_out, stage);
  }
}

}  // namespace kelvo::runner
