// The session commands: a seat registers itself as a worker under a name
// and keeps the identity the coordinator gave it in config.json, reports
// that it is alive, and lists every worker with its age. Also the age text
// the listings share.
#ifndef KELVO_CLI_SESSIONS_H_
#define KELVO_CLI_SESSIONS_H_

#include <cstdint>
#include <string>

#include "apiclient/client.h"
#include "base/context.h"
#include "base/error.h"
#include "cli/dispatch.h"

namespace kelvo::cli {

// The age of Unix second `unix` against Clock(): "never" for 0, "just now"
// for a future time, else "<n>s ago", "<n>m ago", "<n>h ago" or "<n>d ago"
// (whole units, rounded down).
std::string ago(int64_t unix);

// session register [--name N] [--role R] [--host H] [--caps a,b]
// [--pipelines p,q] [--meta k=v,...] [--max-tier T]. The name defaults to
// the host name, then "session"; a seat already registered under another
// name is refused before any request. The configuration directory is
// checked before registering, so a registration that could not be saved
// never happens.
base::Status CmdSessionRegister(const base::Context& ctx,
                                apiclient::Client& client, const Args& args);
// session heartbeat: reports this seat "idle" under its configured name.
base::Status CmdSessionHeartbeat(const base::Context& ctx,
                                 apiclient::Client& client, const Args& args);
// sessions: every worker, runners included, as a table.
base::Status CmdSessions(const base::Context& ctx, apiclient::Client& client,
                         const Args& args);

}  // namespace kelvo::cli

#endif  // KELVO_CLI_SESSIONS_H_
