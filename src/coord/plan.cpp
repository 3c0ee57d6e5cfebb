#include "coord/plan.h"

#include "base/format.h"

namespace kelvo::coord {

std::string planPrompt(std::string_view brief) {
  std::string out =
      "You are a senior engineer planning a large task for a team of coding "
      "agents. Break the "
      "TASK below into an ordered list of small, self-contained subtasks, each "
      "of which one "
      "agent can implement and TEST in a single focused change (one file or "
      "one function where "
      "possible). Each later subtask may assume all earlier ones are already "
      "landed. Use the "
      "fewest subtasks that fully cover the work (at most ";
  out += base::Sprintf("%d", kMaxSubtasks);
  out += "). ";
  out +=
      "A subtask is a CHANGE TO THE CODE. Verification is part of the subtask "
      "that makes the "
      "change, never a subtask of its own: do NOT emit subtasks that only "
      "build, only run tests, "
      "only stage or commit, or that temporarily modify code and rely on "
      "something else to undo "
      "it. If the TASK describes a mutation-testing or verification protocol, "
      "that protocol "
      "belongs INSIDE the subtask it verifies — an agent that applies a "
      "temporary change must be "
      "the same agent that reverts it, in the same run.\n"
      "Before emitting each subtask, check it against these: it changes code; "
      "it can be built and "
      "tested on its own; and it leaves the tree in a state a reviewer could "
      "land. Drop any "
      "subtask that fails one of those.\n"
      "Output ONLY a JSON array of strings — each string a complete, "
      "standalone subtask "
      "instruction with enough context to act on by itself. No prose, no "
      "numbering, no keys.\n\n"
      "TASK: ";
  out += brief;
  return out;
}

}  // namespace kelvo::coord
