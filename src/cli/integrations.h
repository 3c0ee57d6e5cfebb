// Integration and sign-on settings: a project's issue tracker and
// notification channels, and the fleet's OpenID Connect and SAML sign-on.
//
//   kelvo tracker [providers|show|set|rm] [flags]
//   kelvo notify  [targets|show|set|test|rm] [flags]
//   kelvo sso     [show|set|enable|disable] [flags]
//   kelvo saml    [show|set|enable|disable] [flags]
//
// Secrets are write-only: tokens and the client secret are sent and never
// printed (a flag value "-" reads them from standard input), the replies
// carry only whether one is stored, a notification channel's URL is shown
// reduced to its scheme, host and port, and user information in any
// printed address reads "REDACTED".
#ifndef KELVO_CLI_INTEGRATIONS_H_
#define KELVO_CLI_INTEGRATIONS_H_

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "cli/dispatch.h"

namespace kelvo::cli {

base::Status CmdTracker(const base::Context& ctx, apiclient::Client& client,
                        const Args& args);
base::Status CmdNotify(const base::Context& ctx, apiclient::Client& client,
                       const Args& args);
base::Status CmdSSO(const base::Context& ctx, apiclient::Client& client,
                    const Args& args);
base::Status CmdSAML(const base::Context& ctx, apiclient::Client& client,
                     const Args& args);

// A decoded JSON value as Go's %v prints it: null "<nil>", numbers in
// their shortest form, lists "[a b]", objects "map[k:v]".
std::string GoValue(const nlohmann::json& v);

}  // namespace kelvo::cli

#endif  // KELVO_CLI_INTEGRATIONS_H_
