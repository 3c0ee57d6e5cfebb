/*
 * Builds the prompt a plan stage sends to its model and turns the model's reply back into subtask
 * texts. planPrompt writes the rules, the kMaxSubtasks limit and the parent's brief into one
 * string, which the reactor uses as a plan stage's brief. parseSubtasks takes the bracketed JSON
 * array out of the reply, trims its strings and passes each one through notASubtask. That phrase
 * filter drops the verification-only and temporary-change subtasks the prompt forbids.
 */
#include "coord/plan.h"

#include <array>

#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"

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
  // The limit is printed from the same constant that caps parseSubtasks, so the prompt and the
  // parser agree.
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
  // The brief is appended last, straight after "TASK: ", so no instruction text follows it.
  out += brief;
  return out;
}

std::string notASubtask(std::string_view text) {
  // The text is lowered once, so matching ignores case, and every phrase below is written in lower
  // case.
  const std::string lower = base::ToLower(text);
  auto has = [&](std::string_view phrase) {
    return lower.find(phrase) != std::string::npos;
  };
  // These phrases match anywhere in the text, and they are checked before the verification
  // phrases, so a text that matches both reports the temporary-edit reason. The trailing space in
  // "temporarily " requires a word after it.
  for (std::string_view phrase : {"temporarily ", "temporary change",
                                  "revert the mutation", "undo the change"}) {
    if (has(phrase)) return "temporary edit with no owning revert";
  }
  for (std::string_view phrase :
       {"stage and commit", "commit all changes", "commit the changes",
        "run the test suite", "run go test", "execute go build",
        "run the full test suite"}) {
    // A verification phrase drops the text only at its start or after "only ". So "Run the test
    // suite" is dropped, while "Add a cache, then run the test suite" stays.
    if (base::HasPrefix(lower, phrase) || has("only " + std::string(phrase))) {
      return "bare verification or commit step";
    }
  }
  return "";
}

std::vector<std::string> parseSubtasks(std::string_view result_ref) {
  std::vector<std::string> out;
  // The span runs from the first '[' to the last ']', so prose before and after the array is
  // tolerated.
  const size_t open = result_ref.find('[');
  const size_t close = result_ref.rfind(']');
  if (open == std::string_view::npos || close == std::string_view::npos ||
      close < open) {
    return out;
  }
  const std::string_view text = result_ref.substr(open, close - open + 1);
  size_t consumed = 0;
  auto parsed = base::ParseJson(text, &consumed);
  // The whole span must be the one array; prose inside it is no plan.
  if (!parsed || consumed != text.size() || !parsed->is_array()) return out;
  // All elements are checked before any is kept, so a single number or object rejects the whole
  // plan rather than leaving part of it.
  std::vector<std::string> elements;
  for (const base::Json& e : *parsed) {
    if (e.is_null()) {
      elements.emplace_back();  // decodes as an empty text
    } else if (e.is_string()) {
      elements.push_back(e.get<std::string>());
    } else {
      return out;
    }
  }
  for (const std::string& e : elements) {
    // Only kept subtasks count toward the cap. Blank or dropped elements take no slot, so 25
    // elements of which 6 are blank give 19.
    if (out.size() >= static_cast<size_t>(kMaxSubtasks)) break;
    const std::string_view trimmed = base::TrimSpace(e);
    if (trimmed.empty()) continue;
    if (std::string why = notASubtask(trimmed); !why.empty()) {
      base::Logf("planner: dropping subtask (%s): %.80q", why, trimmed);
      continue;
    }
    out.emplace_back(trimmed);
  }
  return out;
}

}  // namespace kelvo::coord
