// The planner brief: what a plan stage asks its model to do with the
// parent's brief.
//
// Pure and thread-safe.
#ifndef KELVO_COORD_PLAN_H_
#define KELVO_COORD_PLAN_H_

#include <string>
#include <string_view>

namespace kelvo::coord {

// The most subtasks a plan may be turned into.
inline constexpr int kMaxSubtasks = 20;

// The planner brief with `brief` after its final "TASK: ".
std::string planPrompt(std::string_view brief);

}  // namespace kelvo::coord

#endif  // KELVO_COORD_PLAN_H_
