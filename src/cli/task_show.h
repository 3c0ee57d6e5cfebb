// task show <task-id> [--brief-only]: one task as the coordinator holds it,
// with the pipeline it takes part in and its brief.
#ifndef KELVO_CLI_TASK_SHOW_H_
#define KELVO_CLI_TASK_SHOW_H_

#include <ostream>
#include <string_view>

#include "apiclient/client.h"
#include "base/context.h"
#include "base/error.h"
#include "cli/dispatch.h"

namespace kelvo::cli {

// The command on `out`. The id is the first word unless it begins with
// "-"; a blank id is a usage error and nothing is fetched.
base::Status taskShow(const base::Context& ctx, apiclient::Client& client,
                      const Args& args, std::ostream& out);
base::Status CmdTaskShow(const base::Context& ctx, apiclient::Client& client,
                         const Args& args);

// The pipeline block of task `id`: nothing for a task in no pipeline, a
// warning line for a lookup that failed otherwise; never an error.
void showPipelineInfo(const base::Context& ctx, apiclient::Client& client,
                      std::string_view id, std::ostream& out);

}  // namespace kelvo::cli

#endif  // KELVO_CLI_TASK_SHOW_H_
