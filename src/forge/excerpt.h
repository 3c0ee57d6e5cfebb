// The excerpt of a failed answer that every forge connector puts after
// "status %d" in its error texts.
#ifndef KELVO_FORGE_EXCERPT_H_
#define KELVO_FORGE_EXCERPT_H_

#include <string>
#include <string_view>

#include "forge/call.h"

namespace kelvo::forge {

// "\n\tbody: " followed by the body's first 512 bytes, trimmed of white
// space and, when more than 400 bytes remain, cut to 400 bytes plus "…".
// A blank body gives the prefix alone. Pure; thread-safe.
std::string SlurpBody(std::string_view body);

// The excerpt of `answer`: the empty text when its body broke off before
// the 512 bytes the excerpt reads, else SlurpBody of its body.
std::string SlurpBody(const Answer& answer);

}  // namespace kelvo::forge

#endif  // KELVO_FORGE_EXCERPT_H_
