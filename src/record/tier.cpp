/*
 * Maps a model name to a tier: a frontier-family substring gives 90; otherwise the first digit run
 * directly before "b" picks a size band; anything else gives 0.
 */
#include "record/tier.h"

#include <re2/re2.h>

#include <array>
#include <string>

#include "base/text.h"

namespace kelvo::record {

namespace {

constexpr std::array<std::string_view, 6> kFrontierFamilies = {"opus",   "sonnet", "gpt-4",
                                                               "gpt-5", "gemini", "grok"};

const RE2& ModelSizePattern() {
  static const RE2 pattern("(\\d+)b");
  return pattern;
}

}  // namespace

int TierForModel(std::string_view name) {
  if (base::TrimSpace(name).empty()) return 0;
  const std::string lower = base::ToLower(name);
  for (std::string_view family : kFrontierFamilies) {
    if (lower.find(family) != std::string::npos) return 90;
  }
  std::string digits;
  // PartialMatch takes the leftmost match. In "m3.3:70b" neither run of 3 is followed by b, so 70
  // is taken and lands in the 60 band.
  if (!RE2::PartialMatch(lower, ModelSizePattern(), &digits)) return 0;
  auto n = base::Atoi(digits);
  if (!n) return 0;
  if (*n < 10) return 20;
  if (*n <= 39) return 45;
  if (*n <= 79) return 60;
  return 70;
}

}  // namespace kelvo::record
