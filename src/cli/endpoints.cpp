/*
 * Subcommands that register model endpoints and remove endpoints or workers through the
 * coordinator client. Add builds one Endpoint from flags. The Ollama variant detects the models a
 * server offers and registers each one with a shared address and tier. The two removal commands
 * share RemoveEach and differ only in the client delete call and their wording. Each command
 * prints one line per success to Out() and returns through FinishOutput.
 */
#include "cli/endpoints.h"

#include <functional>
#include <string>

#include "apiclient/client.h"
#include "base/format.h"
#include "cli/common.h"
#include "cli/setup.h"
#include "record/worker.h"

namespace kelvo::cli {
namespace {

// Deletes each id in order; the first failure ends the run.
base::Status RemoveEach(
    const Args& ids, std::string_view usage, std::string_view noun,
    const std::function<base::Status(const std::string&)>& rm) {
  // With no ids, the usage text is returned as the error and nothing is deleted.
  if (ids.empty()) return base::Fail("%s", usage);
  for (const std::string& id : ids) {
    // A failure stops the loop. Ids removed earlier stay removed, and the error names the noun and
    // the id that failed.
    if (auto st = rm(id); !st) {
      return FinishOutput(base::Fail("remove %s %s: %w", noun, id, st.error()));
    }
    Out() << base::Sprintf("removed %s %s\n", noun, id);
  }
  return FinishOutput();
}

}  // namespace

base::Status CmdEndpointAdd(const base::Context& ctx, apiclient::Client& client,
                            const Args& args) {
  auto fs = NewFlagSet("endpoint add");
  std::string* provider = fs->String(
      "provider", "", "provider, e.g. anthropic, openai, ollama (required)");
  std::string* model = fs->String("model", "", "model id (required)");
  std::string* address =
      fs->String("address", "", "endpoint address / base URL");
  std::string* machine =
      fs->String("machine", "", "the worker/host this endpoint belongs to");
  // The default tier is 90. Routing sends a task only to tiers greater than or equal to its
  // complexity, so a lower tier narrows which tasks this endpoint can take.
  int* tier = fs->Int(
      "tier", 90,
      "capability tier 1-100 (local 7b≈20, 32b≈45, 70b≈60; frontier≈90); "
      "tasks route to a tier ≥ their complexity");
  double* cost_in = fs->Float64("cost-in", 0, "input cost per Mtok (USD)");
  double* cost_out = fs->Float64("cost-out", 0, "output cost per Mtok (USD)");
  if (auto st = ParseFlags(*fs, args); !st) return FinishOutput(st);
  // Provider and model are required. Address, machine, tier and costs keep their defaults when
  // omitted.
  if (provider->empty() || model->empty()) {
    return base::Fail(
        "usage: kelvo endpoint add --provider <p> --model <m> [--address "
        "--machine --tier --cost-in --cost-out]");
  }
  record::Endpoint ep;
  ep.provider = *provider;
  ep.address = *address;
  ep.model = *model;
  ep.cost_in_per_mtok = *cost_in;
  ep.cost_out_per_mtok = *cost_out;
  ep.capability_tier = *tier;
  ep.machine = *machine;
  // Endpoints are registered as available. The coordinator returns the endpoint id that is
  // printed.
  ep.available = true;
  auto id = client.AddEndpoint(ctx, ep);
  if (!id) return base::Unexpected(id.error());
  Out() << base::Sprintf("registered %s/%s on %s (id %s)\n", *provider, *model,
                         *machine, *id);
  return FinishOutput();
}

base::Status CmdEndpointAddOllama(const base::Context& ctx,
                                  apiclient::Client& client, const Args& args) {
  auto fs = NewFlagSet("endpoint add-ollama");
  std::string* url =
      fs->String("url", "http://127.0.0.1:11434", "Ollama server URL");
  int* tier = fs->Int(
      "tier", 45,
      "capability tier 1-100 for the registered endpoints (7b≈20, 32b≈45, "
      "70b≈60, frontier≈90); tasks route to a tier ≥ their complexity");
  if (auto st = ParseFlags(*fs, args); !st) return FinishOutput(st);
  // A detection error stops the command before anything is registered. Finding no models is not an
  // error: it prints a notice and succeeds.
  auto models = DetectOllamaModels(ctx, *url);
  if (!models) return base::Fail("detect ollama models: %w", models.error());
  if (models->empty()) {
    Out() << base::Sprintf("no models found at %s\n", *url);
    return FinishOutput();
  }
  // Every detected model gets the same URL and tier. The first registration failure ends the loop,
  // and earlier registrations stay in place.
  for (const std::string& model : *models) {
    record::Endpoint ep;
    ep.provider = "ollama";
    ep.address = *url;
    ep.model = model;
    ep.capability_tier = *tier;
    ep.available = true;
    auto id = client.AddEndpoint(ctx, ep);
    if (!id) {
      return FinishOutput(
          base::Fail("register ollama/%s: %w", model, id.error()));
    }
    Out() << base::Sprintf("registered ollama/%s (id %s)\n", model, *id);
  }
  return FinishOutput();
}

base::Status CmdEndpointRm(const base::Context& ctx, apiclient::Client& client,
                           const Args& args) {
  // Deletes each endpoint id given, in argument order.
  return RemoveEach(
      args, "usage: kelvo endpoint rm <id>", "endpoint",
      [&](const std::string& id) { return client.DeleteEndpoint(ctx, id); });
}

base::Status CmdWorkerRm(const base::Context& ctx, apiclient::Client& client,
                         const Args& args) {
  // Deletes each worker id given, in argument order, with worker wording in messages.
  return RemoveEach(
      args, "usage: kelvo workers rm <id>", "worker",
      [&](const std::string& id) { return client.DeleteWorker(ctx, id); });
}

}  // namespace kelvo::cli
