#include "forge/excerpt.h"

#include "base/text.h"

namespace kelvo::forge {

std::string SlurpBody(std::string_view body) {
  constexpr size_t kReadLimit = 512;
  constexpr size_t kKeep = 400;
  std::string_view text = base::TrimSpace(body.substr(0, kReadLimit));
  std::string out = "\n\tbody: ";
  if (text.size() > kKeep) {
    out.append(text.substr(0, kKeep)).append("\u2026");
  } else {
    out.append(text);
  }
  return out;
}

}  // namespace kelvo::forge
