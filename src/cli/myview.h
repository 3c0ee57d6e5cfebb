// myview --role R [--project P]: the work list of one role. What a seat
// holding the role could claim now, the messages to the role nobody has
// acknowledged, the approved changes still waiting to land and the failed
// tasks whose failure was operational. It reads only.
#ifndef KELVO_CLI_MYVIEW_H_
#define KELVO_CLI_MYVIEW_H_

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "apiclient/client.h"
#include "base/context.h"
#include "base/error.h"
#include "cli/dispatch.h"
#include "record/worker.h"

namespace kelvo::cli {

// The capabilities of the first listed worker whose metadata role is
// `role` exactly; several holders are not merged and liveness does not
// matter. Fails naming the held roles when none holds it.
base::Result<std::vector<std::string>> roleCapabilities(
    const base::Context& ctx, const apiclient::Client& client,
    std::string_view role);

// The distinct non-empty metadata roles, in listing order.
std::vector<std::string> knownRoles(const std::vector<record::Worker>& workers);

// Created an hour or more before `now` (both Unix seconds).
bool isStale(int64_t created, int64_t now);

// Every required capability is offered (exact text); none required is
// always satisfied.
bool capsSatisfy(const std::vector<std::string>& required,
                 const std::vector<std::string>& offered);

// Makes every listing first and prints only when all succeeded.
base::Status myViewWithOpts(const base::Context& ctx,
                            const apiclient::Client& client, const Args& args,
                            std::ostream& out);

base::Status CmdMyView(const base::Context& ctx, apiclient::Client& client,
                       const Args& args);

}  // namespace kelvo::cli

#endif  // KELVO_CLI_MYVIEW_H_
