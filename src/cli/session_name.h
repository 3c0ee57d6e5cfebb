// The session name of a seat: the name the coordinator registered under
// the seat's worker id, which is what it addresses claims and messages to.
#ifndef KELVO_CLI_SESSION_NAME_H_
#define KELVO_CLI_SESSION_NAME_H_

#include <string>
#include <string_view>

#include "apiclient/client.h"
#include "base/context.h"
#include "base/error.h"

namespace kelvo::cli {

// The name of the first listed worker whose id is `worker_id` (possibly
// empty). Errors: "resolve session name for worker id %q: %w" when the
// listing fails, "worker id %q is not registered with the coordinator; ..."
// when no worker has the id.
base::Result<std::string> resolveSessionName(const base::Context& ctx,
                                             const apiclient::Client& client,
                                             std::string_view worker_id);

}  // namespace kelvo::cli

#endif  // KELVO_CLI_SESSION_NAME_H_
