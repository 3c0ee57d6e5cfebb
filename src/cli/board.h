// land (ask the coordinator to land an approved change) and board (one
// project's tasks, or every project's, with result marks and a legend).
#ifndef KELVO_CLI_BOARD_H_
#define KELVO_CLI_BOARD_H_

#include <iosfwd>
#include <string>
#include <string_view>

#include "apiclient/client.h"
#include "base/context.h"
#include "base/error.h"
#include "cli/dispatch.h"

namespace kelvo::cli {

// The status a board row shows: "done!" for a done task whose own checks
// failed, "failed+" for a failed task with a branch, then "~", "!!" and
// "+r" for a run cut short, interrupted or resumed. Only the reference's
// first line is read: the note below it is free text.
std::string annotateStatus(std::string_view status,
                           std::string_view result_ref);

base::Status CmdLand(const base::Context& ctx, apiclient::Client& client,
                     const Args& args);
base::Status runBoard(const base::Context& ctx, apiclient::Client& client,
                      std::ostream& out, const Args& args);
base::Status CmdBoard(const base::Context& ctx, apiclient::Client& client,
                      const Args& args);

}  // namespace kelvo::cli

#endif  // KELVO_CLI_BOARD_H_
