// Project commands: the current project (remembered in config.json), the
// coordinator's projects, their repository settings and the current
// project's protocol text.
//
//   kelvo project use|create|retire|reactivate|delete|set|show <name> ...
//   kelvo projects
//   kelvo protocol [set <file>|-]
//
// These commands read their words by hand rather than through a flag set.
#ifndef KELVO_CLI_PROJECTS_H_
#define KELVO_CLI_PROJECTS_H_

#include "base/context.h"
#include "base/error.h"
#include "cli/dispatch.h"

namespace kelvo::cli {

base::Status CmdProjectUse(const base::Context& ctx, apiclient::Client& client,
                           const Args& args);
base::Status CmdProjectCreate(const base::Context& ctx,
                              apiclient::Client& client, const Args& args);
base::Status CmdProjectRetire(const base::Context& ctx,
                              apiclient::Client& client, const Args& args);
base::Status CmdProjectReactivate(const base::Context& ctx,
                                  apiclient::Client& client, const Args& args);
base::Status CmdProjectDelete(const base::Context& ctx,
                              apiclient::Client& client, const Args& args);
base::Status CmdProjectSet(const base::Context& ctx, apiclient::Client& client,
                           const Args& args);
base::Status CmdProjectShow(const base::Context& ctx, apiclient::Client& client,
                            const Args& args);
base::Status CmdProjects(const base::Context& ctx, apiclient::Client& client,
                         const Args& args);
base::Status CmdProtocol(const base::Context& ctx, apiclient::Client& client,
                         const Args& args);
base::Status CmdProtocolSet(const base::Context& ctx, apiclient::Client& client,
                            const Args& args);

}  // namespace kelvo::cli

#endif  // KELVO_CLI_PROJECTS_H_
