// Registering model endpoints by hand and removing endpoints and workers:
//
//   kelvo endpoint add --provider <p> --model <m> [--address] [--machine]
//                      [--tier] [--cost-in] [--cost-out]
//   kelvo endpoint add-ollama [--url] [--tier]
//   kelvo endpoint rm <id...>
//   kelvo workers rm <id...>
//
// Registering the same provider, address, model and machine again updates
// the endpoint the coordinator already has. A command stops at its first
// failure and leaves what it did before in place.
#ifndef KELVO_CLI_ENDPOINTS_H_
#define KELVO_CLI_ENDPOINTS_H_

#include "base/context.h"
#include "base/error.h"
#include "cli/dispatch.h"

namespace kelvo::cli {

base::Status CmdEndpointAdd(const base::Context& ctx, apiclient::Client& client,
                            const Args& args);
base::Status CmdEndpointAddOllama(const base::Context& ctx,
                                  apiclient::Client& client, const Args& args);
base::Status CmdEndpointRm(const base::Context& ctx, apiclient::Client& client,
                           const Args& args);
base::Status CmdWorkerRm(const base::Context& ctx, apiclient::Client& client,
                         const Args& args);

}  // namespace kelvo::cli

#endif  // KELVO_CLI_ENDPOINTS_H_
