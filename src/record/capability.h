// Capability words: the fixed vocabulary a task may require, and the check
// that holds a task's required capabilities to it.
//
// Pure and thread-safe; the tables are built once at start.
#ifndef KELVO_RECORD_CAPABILITY_H_
#define KELVO_RECORD_CAPABILITY_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kelvo::record {

// "unknown capability"; wrapped by the refusal of a word outside the
// vocabulary.
extern const base::Error ErrUnknownCapability;

// The twelve words a task may require, exact and case-sensitive. Any word
// that begins with "image-model:" is accepted besides them.
const std::vector<std::string>& CapabilityVocabulary();

// The successor of a retired capability word ("can-code" gives
// "can-execute"), or nullopt.
std::optional<std::string_view> RetiredCapabilitySuccessor(std::string_view word);

// Checks each word in order (trimmed; empty words skipped) and returns the
// first refusal:
//   capability "can-code" was retired; use "can-execute" instead
//   unknown capability: "Can-Execute"          (wraps ErrUnknownCapability)
// The list itself is not changed. Workers may register any words; only a
// task's requirements are checked.
base::Status validateCapabilities(const std::vector<std::string>& words);

}  // namespace kelvo::record

#endif  // KELVO_RECORD_CAPABILITY_H_
