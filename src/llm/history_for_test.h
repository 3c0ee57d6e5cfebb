// Small builders of conversation histories for the clients' tests.
#ifndef KELVO_LLM_HISTORY_FOR_TEST_H_
#define KELVO_LLM_HISTORY_FOR_TEST_H_

#include <string>
#include <vector>

#include "base/json.h"
#include "llm/llm.h"

namespace kelvo::llm::testing {

inline Message System(std::string text) {
  return Message{.role = "system", .content = text};
}
inline Message User(std::string text) {
  return Message{.role = "user", .content = text};
}
inline Message Assistant(std::string text, std::vector<ToolCall> calls = {}) {
  return Message{.role = "assistant", .content = text, .tool_calls = calls};
}
inline Message Tool(std::string call_id, std::string name, std::string result) {
  return Message{
      .role = "tool", .content = result, .tool_call_id = call_id, .name = name};
}

// `text` parsed, for comparisons that ignore key order; a parse failure
// gives a string naming it, so the comparison fails visibly.
inline base::Json Parsed(const std::string& text) {
  auto j = base::ParseJson(text);
  return j ? *j : base::Json("unparsable: " + text);
}

}  // namespace kelvo::llm::testing

#endif  // KELVO_LLM_HISTORY_FOR_TEST_H_
