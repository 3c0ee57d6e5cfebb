/*
 * Builds the body excerpt used in forge error texts: it reads a bounded prefix of the body, trims
 * it, and shortens it again if needed.
 */
#include "forge/excerpt.h"

#include "base/text.h"

namespace kelvo::forge {

namespace {

constexpr size_t kReadLimit = 512;

}  // namespace

std::string SlurpBody(std::string_view body) {
  constexpr size_t kKeep = 400;
  std::string_view text = base::TrimSpace(body.substr(0, kReadLimit));
  std::string out = "\n\tbody: ";
  // For example, 600 bytes of text: 512 are read, and if more than 400 remain after trimming, 400
  // are kept plus the ellipsis.
  if (text.size() > kKeep) {
    out.append(text.substr(0, kKeep)).append("\u2026");
  } else {
    out.append(text);
  }
  return out;
}

std::string SlurpBody(const Answer& answer) {
  // A 100-byte body that broke off gives the empty text, while a cut 600-byte body still gives an
  // excerpt.
  if (answer.cut_short && answer.body.size() < kReadLimit) return "";
  return SlurpBody(answer.body);
}

}  // namespace kelvo::forge
