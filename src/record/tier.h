// Model tiers: the scale (0, 20, 45, 60, 70, 90) on which tasks state the
// least capability they need (complexity) and workers their strongest
// model (max tier).
//
// Pure and thread-safe; the size pattern is compiled once at start.
#ifndef KELVO_RECORD_TIER_H_
#define KELVO_RECORD_TIER_H_

#include <string_view>

namespace kelvo::record {

// The tier of a model name: 90 for a frontier family ("opus", "sonnet",
// "gpt-4", "gpt-5", "gemini", "grok", any letter case); else by the first
// run of digits followed by "b" (the size in billions): below 10 gives 20,
// up to 39 45, up to 79 60, more 70; 0 for a blank name, a name without a
// size or a size that does not fit 64 bits.
int TierForModel(std::string_view name);

}  // namespace kelvo::record

#endif  // KELVO_RECORD_TIER_H_
