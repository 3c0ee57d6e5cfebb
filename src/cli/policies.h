// Governance switches: a project's data-egress policy, its land policy and
// the fleet's frontier mode.
//
//   kelvo policy      [show|set|rm] [--project] [--local-only[=true|false]]
//   kelvo land-policy [show|set|rm] [--project] [--min-approvers] [--landers]
//   kelvo frontier    [status|on|off|auto]
//
// `policy set` changes only the local-only switch: the project's command
// policy (mode and allow-list) is read first and sent back unchanged, since
// the coordinator stores the policy record whole.
#ifndef KELVO_CLI_POLICIES_H_
#define KELVO_CLI_POLICIES_H_

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "cli/dispatch.h"

namespace kelvo::cli {

base::Status CmdPolicy(const base::Context& ctx, apiclient::Client& client,
                       const Args& args);
base::Status CmdLandPolicy(const base::Context& ctx, apiclient::Client& client,
                           const Args& args);
base::Status CmdFrontier(const base::Context& ctx, apiclient::Client& client,
                         const Args& args);

// "frontier: <mode>", and for the three known modes a second line with
// their description.
void printFrontier(std::string_view mode);

}  // namespace kelvo::cli

#endif  // KELVO_CLI_POLICIES_H_
