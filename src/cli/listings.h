// The fleet's registry from the command line: workers, model endpoints,
// capability scores per model, the coordinator's local accounts and its
// audit log with the check of the log's hash chain.
//
// Stored text (names, statuses, audit actors and targets) passes through
// CleanCell before it reaches a table or a padded line.
#ifndef KELVO_CLI_LISTINGS_H_
#define KELVO_CLI_LISTINGS_H_

#include <string_view>

#include "apiclient/client.h"
#include "base/context.h"
#include "base/error.h"
#include "cli/dispatch.h"

namespace kelvo::cli {

// Whether `a` and `b` are equal under Unicode simple case folding, code
// point by code point. Bytes that are not UTF-8 must match exactly.
bool EqualFold(std::string_view a, std::string_view b);

// workers: ID, NAME, STATUS, ROLE, CAPS.
base::Status CmdWorkers(const base::Context& ctx, apiclient::Client& client,
                        const Args& args);
// endpoints: ID, PROVIDER, MODEL, TIER, $OUT, AVAIL.
base::Status CmdEndpoints(const base::Context& ctx, apiclient::Client& client,
                          const Args& args);
// capability [ls|list] | capability set <model> <score>.
base::Status CmdCapability(const base::Context& ctx, apiclient::Client& client,
                           const Args& args);
// account [ls|list] | create [flags] <username> | disable|enable <u> |
// role <u> <role> | rm|delete <u>. `--password -` reads the password's
// first line from standard input.
base::Status CmdAccount(const base::Context& ctx, apiclient::Client& client,
                        const Args& args);
// audit [--limit N] | audit verify. A broken chain prints its warning line
// and fails with "audit chain broken at entry id <n>", so scripts see it.
base::Status CmdAudit(const base::Context& ctx, apiclient::Client& client,
                      const Args& args);

}  // namespace kelvo::cli

#endif  // KELVO_CLI_LISTINGS_H_
