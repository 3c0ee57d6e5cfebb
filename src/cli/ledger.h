// The coordinator's accounting and observation logs from the command line:
// cost (frontier spending and what local models saved), runs (the run
// ledger), stats (per-worker outcomes with a review pass rate), wakes (the
// wake decisions of agent seats) and diag (the diagnostic log, listed or
// exported to a local file to hand to support).
//
// Times print in local time through the client's clock (cli/times.h);
// stored text in tables passes through CleanCell, while the export keeps
// it as stored.
#ifndef KELVO_CLI_LEDGER_H_
#define KELVO_CLI_LEDGER_H_

#include <string>

#include "apiclient/client.h"
#include "base/context.h"
#include "base/error.h"
#include "cli/dispatch.h"

namespace kelvo::cli {

base::Status CmdCost(const base::Context& ctx, apiclient::Client& client,
                     const Args& args);
base::Status CmdRuns(const base::Context& ctx, apiclient::Client& client,
                     const Args& args);
// A bad --since is the command's error (exit 1), not a flag error.
base::Status CmdStats(const base::Context& ctx, apiclient::Client& client,
                      const Args& args);
base::Status CmdWakes(const base::Context& ctx, apiclient::Client& client,
                      const Args& args);
// diag [list] [flags] | diag export [--limit N] [--out DIR].
base::Status CmdDiag(const base::Context& ctx, apiclient::Client& client,
                     const Args& args);
base::Status cmdDiagList(const base::Context& ctx, apiclient::Client& client,
                         const Args& args);
// Writes the export atomically (mode 0644): a link planted at the file's
// name is replaced, never followed, and a failed write leaves no file.
base::Status cmdDiagExport(const base::Context& ctx, apiclient::Client& client,
                           const Args& args);

// The default export directory: $HOME/Desktop, else $HOME/Documents (each
// only when it is a directory), else $HOME; "." without a home.
std::string exportDir();

}  // namespace kelvo::cli

#endif  // KELVO_CLI_LEDGER_H_
