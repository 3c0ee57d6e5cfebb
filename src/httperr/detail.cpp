/*
 * Cuts the body at kDetailLimit bytes before trimming, so white space beyond the limit never
 * counts.
 */
#include "httperr/detail.h"

#include "base/text.h"

namespace kelvo::httperr {

std::string Detail(std::string_view body) {
  return std::string(base::TrimSpace(body.substr(0, kDetailLimit)));
}

std::string Detail(const net::Response* response) {
  if (response == nullptr) return "";
  return Detail(response->body);
}

}  // namespace kelvo::httperr
