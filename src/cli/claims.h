// addresses (which role and worker addresses a message can reach, and
// whether they are alive), budget (a project's monthly spend limit) and
// the advisory path claims: claim, claims and unclaim. Claims are only
// intentions other sessions can see; nothing enforces them.
#ifndef KELVO_CLI_CLAIMS_H_
#define KELVO_CLI_CLAIMS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "apiclient/client.h"
#include "base/context.h"
#include "base/error.h"
#include "cli/dispatch.h"
#include "record/worker.h"

namespace kelvo::cli {

// The addresses table for `workers` at Unix time `now`: one row per role
// (sorted) with its holder's liveness, then one per worker in list order.
// A heartbeat at most `window` seconds from now is live.
base::Result<std::string> buildAddresses(
    const std::vector<record::Worker>& workers, int64_t now, int64_t window);

base::Status CmdAddresses(const base::Context& ctx, apiclient::Client& client,
                          const Args& args);
base::Status CmdBudget(const base::Context& ctx, apiclient::Client& client,
                       const Args& args);
base::Status CmdClaim(const base::Context& ctx, apiclient::Client& client,
                      const Args& args);
base::Status CmdClaims(const base::Context& ctx, apiclient::Client& client,
                       const Args& args);
base::Status CmdUnclaim(const base::Context& ctx, apiclient::Client& client,
                        const Args& args);

}  // namespace kelvo::cli

#endif  // KELVO_CLI_CLAIMS_H_
