// The planner brief: what a plan stage asks its model to do with the
// parent's brief.
//
// Pure and thread-safe.
#ifndef KELVO_COORD_PLAN_H_
#define KELVO_COORD_PLAN_H_

#include <string>
#include <string_view>
#include <vector>

namespace kelvo::coord {

// The most subtasks a plan may be turned into.
inline constexpr int kMaxSubtasks = 20;

// The planner brief with `brief` after its final "TASK: ".
std::string planPrompt(std::string_view brief);

// The subtask texts of a plan's result reference: the text from its first
// "[" to its last "]" decoded as a JSON array of strings, each trimmed,
// empty and dropped ones (notASubtask, with a log line) skipped, at most
// kMaxSubtasks. Anything that does not decode gives none. Planner output is
// untrusted: this never throws.
std::vector<std::string> parseSubtasks(std::string_view result_ref);

// Why a subtask text is no change of its own ("temporary edit with no owning
// revert", "bare verification or commit step"); empty when it stays.
std::string notASubtask(std::string_view text);

}  // namespace kelvo::coord

#endif  // KELVO_COORD_PLAN_H_
