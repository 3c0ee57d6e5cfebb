#include "tracker/helpers.h"

#include <algorithm>

#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"

namespace kelvo::tracker {

std::string BasicAuth(std::string_view user, std::string_view password) {
  std::string pair;
  pair.reserve(user.size() + 1 + password.size());
  pair.append(user).append(":").append(password);
  return "Basic " + base::Base64Encode(pair);
}

std::string GqlStr(std::string_view text) { return base::DumpJson(base::Json(std::string(text))); }

std::string_view Snippet(std::string_view body) { return body.substr(0, 200); }

FlexID FlexID::FromRaw(std::string_view raw_json) {
  FlexID id;
  id.text_ = std::string(base::Trim(raw_json, "\""));
  return id;
}

}  // namespace kelvo::tracker
