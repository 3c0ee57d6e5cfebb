// The task commands: task add, done, claim, cancel, project and revalidate.
// Each takes the words after "task <sub>" and returns its error for the
// dispatcher to print; results go to Out(), warnings to Err().
#ifndef KELVO_CLI_TASKS_H_
#define KELVO_CLI_TASKS_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "apiclient/client.h"
#include "base/context.h"
#include "base/error.h"
#include "base/flags.h"
#include "cli/dispatch.h"

namespace kelvo::cli {

// The parsed flags of task add.
struct taskAddOpts {
  std::string taskType;
  int priority = 3;
  std::string pipeline;
  bool noPipeline = false;
  std::string caps;
  std::string files;
  std::string project;
  int complexity = 0;
  bool tierStrict = false;  // --complexity-strict or --tier-strict
  std::string schedule;
  std::string fileFlag;
  std::string target;
  bool targetStrict = false;
  std::string deliverable;
  bool deliverableStrict = false;
  std::string deliverableRepo;
  std::string deps;
};

// The "task add" flag set writing into `opts`; reads the configuration
// for the default of --project.
std::unique_ptr<base::FlagSet> taskAddFlagSet(taskAddOpts* opts);

// "" gives no elements; otherwise every comma splits, nothing trimmed or
// dropped.
std::vector<std::string> splitList(std::string_view text);

// The warnings task add prints after the id; "" when none applies.
std::string warnNoDispatchBehaviour(std::string_view type);
std::string warnUnrecordableReview(std::string_view type,
                                   const std::vector<std::string>& caps);

// "branch=<b> committed=<c> passed=<p>[ pr=<n>]\n\n<note>".
std::string resultRefFor(std::string_view branch, bool committed, bool passed,
                         std::string_view pr, std::string_view note);

base::Status CmdTaskAdd(const base::Context& ctx, apiclient::Client& client,
                        const Args& args);
base::Status CmdTaskDone(const base::Context& ctx, apiclient::Client& client,
                         const Args& args);
base::Status CmdTaskClaim(const base::Context& ctx, apiclient::Client& client,
                          const Args& args);
base::Status CmdTaskCancel(const base::Context& ctx, apiclient::Client& client,
                           const Args& args);
base::Status CmdTaskProject(const base::Context& ctx, apiclient::Client& client,
                            const Args& args);
base::Status CmdTaskRevalidate(const base::Context& ctx,
                               apiclient::Client& client, const Args& args);

}  // namespace kelvo::cli

#endif  // KELVO_CLI_TASKS_H_
