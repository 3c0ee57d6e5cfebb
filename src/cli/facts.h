// Small commands over four coordinator services: shared facts of the
// current project (fact set, fact get, facts), the registry of recurring
// host jobs (jobs, job set, job rm), a database snapshot (backup) and an
// immediate check of the coordinator's update channel (coordinator
// update). The current project is the loaded configuration's.
#ifndef KELVO_CLI_FACTS_H_
#define KELVO_CLI_FACTS_H_

#include "apiclient/client.h"
#include "base/context.h"
#include "base/error.h"
#include "cli/dispatch.h"

namespace kelvo::cli {

// fact set <key> <value>: a value with blanks must come quoted, as one
// word; a third word is refused before anything is sent.
base::Status CmdFactSet(const base::Context& ctx, apiclient::Client& client,
                        const Args& args);
// fact get <key>: the value exactly as stored.
base::Status CmdFactGet(const base::Context& ctx, apiclient::Client& client,
                        const Args& args);
base::Status CmdFacts(const base::Context& ctx, apiclient::Client& client,
                      const Args& args);
base::Status CmdJobs(const base::Context& ctx, apiclient::Client& client,
                     const Args& args);
base::Status CmdJobSet(const base::Context& ctx, apiclient::Client& client,
                       const Args& args);
base::Status CmdJobRm(const base::Context& ctx, apiclient::Client& client,
                      const Args& args);
base::Status CmdBackup(const base::Context& ctx, apiclient::Client& client,
                       const Args& args);
base::Status CmdCoordinatorUpdate(const base::Context& ctx,
                                  apiclient::Client& client, const Args& args);

}  // namespace kelvo::cli

#endif  // KELVO_CLI_FACTS_H_
