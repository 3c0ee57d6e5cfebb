/*
 * Checks a task's required capability words against a fixed vocabulary. CapabilityVocabulary
 * builds its list once as a function-local static, and RetiredCapabilitySuccessor scans a constant
 * alias table. validateCapabilities trims each word and skips empty and image-model words. It
 * refuses a retired word before it looks the word up, and it stops at the first refusal.
 */
#include "record/capability.h"

#include <algorithm>

#include "base/format.h"
#include "base/text.h"

namespace kelvo::record {

const base::Error ErrUnknownCapability("unknown capability");

namespace {

constexpr std::string_view kImageModelPrefix = "image-model:";

struct RetiredAlias {
  std::string_view word;
  std::string_view successor;
};
// Each entry maps a word no longer accepted to the word that replaces it; a lookup is a linear
// scan in table order.
constexpr RetiredAlias kRetiredAliases[] = {{"can-code", "can-execute"}};

}  // namespace

const std::vector<std::string>& CapabilityVocabulary() {
  static const std::vector<std::string> vocabulary = {
      "can-execute", "can-land",  "can-review", "can-test",   "can-write", "frontier",
      "gpu-render",  "can-session", "image-gen", "is-lead", "has-gpu",   "is-server"};
  return vocabulary;
}

std::optional<std::string_view> RetiredCapabilitySuccessor(std::string_view word) {
  for (const auto& alias : kRetiredAliases) {
    if (alias.word == word) return alias.successor;
  }
  return std::nullopt;
}

base::Status validateCapabilities(const std::vector<std::string>& words) {
  const auto& vocabulary = CapabilityVocabulary();
  for (const std::string& raw : words) {
    const std::string_view word = base::TrimSpace(raw);
    if (word.empty() || base::HasPrefix(word, kImageModelPrefix)) continue;
    // This check runs before the vocabulary lookup, so "can-code", which is not in the vocabulary,
    // gets the message naming its successor instead of the unknown-capability error.
    if (auto successor = RetiredCapabilitySuccessor(word)) {
      return base::Fail("capability %q was retired; use %q instead", word, *successor);
    }
    if (std::find(vocabulary.begin(), vocabulary.end(), word) == vocabulary.end()) {
      // The error wraps ErrUnknownCapability, so callers can match the sentinel and not the text.
      return base::Fail("%w: %q", ErrUnknownCapability, word);
    }
  }
  return base::Ok();
}

}  // namespace kelvo::record
