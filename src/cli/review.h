// The review commands: list the reviews waiting for a verdict and the
// approved changes waiting to land, show, claim, approve and reject.
#ifndef KELVO_CLI_REVIEW_H_
#define KELVO_CLI_REVIEW_H_

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "apiclient/client.h"
#include "base/context.h"
#include "base/error.h"
#include "cli/dispatch.h"
#include "record/task.h"

namespace kelvo::cli {

// The caveat words set in `text` ("ran-long", "interrupted", "resumed",
// in that order).
std::vector<std::string> draftCaveats(std::string_view text);
// The caveats of a task's context references joined by ",".
std::string reviewCaveatCell(const record::Task& task);
// The value of the first "branch=" field after the verdict's first ":".
std::string branchFromDraftVerdict(std::string_view verdict);

// The one review task whose id begins with `prefix`; `purpose` is "read"
// or "write" and picks the wording of the refusals.
base::Result<record::Task> findReviewTask(const base::Context& ctx,
                                          const apiclient::Client& client,
                                          std::string_view prefix,
                                          std::string_view purpose);

base::Status cmdReviewListWithOutput(const base::Context& ctx,
                                     apiclient::Client& client,
                                     const Args& args, std::ostream& out);

base::Status CmdReview(const base::Context& ctx, apiclient::Client& client,
                       const Args& args);

}  // namespace kelvo::cli

#endif  // KELVO_CLI_REVIEW_H_
