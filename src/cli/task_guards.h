// Checks that keep task add from queueing duplicated work: the open-task
// check (does an open task of the project already target this
// identifier?) and the deliverable check (does the local clone already
// hold the symbol the work must produce?). Each search returns a result
// that tells "found", "nothing found", "did not run" and, for the
// deliverable, "inconclusive" apart; each report prints it and answers
// whether a strict caller must refuse. A failure inside a check never
// fails the command: it becomes a "DID NOT RUN" warning.
#ifndef KELVO_CLI_TASK_GUARDS_H_
#define KELVO_CLI_TASK_GUARDS_H_

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "apiclient/client.h"
#include "base/clock.h"
#include "base/context.h"

namespace kelvo::cli {

struct OpenTaskMatch {
  std::string id;
  std::string status;
  std::chrono::seconds age{0};  // 0 when the task has no creation time
};

struct OpenTaskResult {
  std::string identifier;
  bool ran = false;
  std::string reason;  // why it did not run
  std::vector<OpenTaskMatch> matches;
  int open_count = 0;
  int untagged_count = 0;  // open tasks with no "target:" reference
  bool Found() const { return !matches.empty(); }
};

OpenTaskResult CheckOpenTasks(const base::Context& ctx,
                              const apiclient::taskLister& lister,
                              std::string_view project,
                              std::string_view identifier,
                              base::SystemTime now);
// Prints the result; true when the task must be refused.
bool reportOpenTasks(std::ostream& out, bool strict,
                     const OpenTaskResult& result);

struct DeliverableResult {
  std::string symbol;
  bool ran = false;
  std::string reason;
  std::vector<std::string> commits;      // "<abbrev> <subject>", at most 10
  std::vector<std::string> branch_tips;  // "<branch> (<path>)", at most 10
  bool truncated = false;
  int remote_refs = 0;
  bool inconclusive = false;
  std::string inconclusive_reason;
  bool Found() const { return !commits.empty() || !branch_tips.empty(); }
};

// Searches the git clone at `repo_dir` ("." when empty), never fetching;
// every git run together is bounded by 20 s.
DeliverableResult CheckDeliverable(const base::Context& ctx,
                                   std::string_view repo_dir,
                                   std::string_view symbol);
bool reportDeliverable(std::ostream& out, bool strict,
                       const DeliverableResult& result);
// An advice line (ending in a newline) for a symbol short enough to match
// unrelated prose; "" otherwise.
std::string deliverableSymbolAdvice(std::string_view symbol);

}  // namespace kelvo::cli

#endif  // KELVO_CLI_TASK_GUARDS_H_
