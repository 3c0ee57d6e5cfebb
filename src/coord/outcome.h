// What the reactor reads from a finished stage's result reference, and the
// context-reference markers it writes into the stages it makes.
//
// A result reference's first line is a list of space-separated key=value
// fields ("branch=feat/x committed=true passed=true"), then a blank line and
// a free note. Only the first line is read; keys and the values "true" and
// "false" are compared exactly, case included.
//
// Pure and thread-safe.
#ifndef KELVO_COORD_OUTCOME_H_
#define KELVO_COORD_OUTCOME_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "record/task.h"

namespace kelvo::coord {

// The reading of a result reference's first line.
struct execOutcome {
  std::string branch;            // the last "branch=" value
  bool committed = false;        // "committed=true"
  bool committed_known = false;  // "committed=true" or "committed=false" seen
  bool passed = false;           // "passed=true"
  bool passed_known = false;     // "passed=true" or "passed=false" seen
  bool is_outcome = false;  // any committed=/passed=, or already-landed=true
  bool already_landed = false;  // "already-landed=true"
};

// The outcome and the last "pr=" value.
execOutcome parseExecOutcomeFull(std::string_view result_ref, std::string* pr);
execOutcome parseExecOutcome(std::string_view result_ref);

// True when the last exact "committed=true"/"committed=false" field of the
// first line is "committed=false".
bool producedNothing(std::string_view result_ref);

// The branch to continue on when the draft committed work without passing;
// false (and *branch untouched) otherwise.
bool draftNeedsContinuation(const record::Task& draft, std::string* branch);

// "already landed: no review needed": the work is landed and the stage
// closes without a review. Compared by identity.
extern const base::Error errAlreadyLanded;

// The branch a review can be opened on, errAlreadyLanded, or the reason no
// review can be opened.
base::Result<std::string> reviewableBranch(std::string_view result_ref);

// "continue=<branch>" followed by `refs` without their "continue=" entries.
std::vector<std::string> continuationRefs(std::string_view branch,
                                          const std::vector<std::string>& refs);

// The marker that asks for a more capable worker, matched as a whole entry.
inline constexpr std::string_view kEscalatedRef = "escalated=true";

}  // namespace kelvo::coord

#endif  // KELVO_COORD_OUTCOME_H_
