// The records and small rules of SCIM user provisioning (scim_routes.cpp).
//
// Pulls in nlohmann: include it only in handler files and tests.
#ifndef KELVO_API_SCIM_H_
#define KELVO_API_SCIM_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "net/response.h"
#include "record/account.h"

namespace kelvo::api {

// The user record of every reply.
base::OrderedJson ScimUser(const record::Account& a);
// The list reply: every record, no paging.
base::OrderedJson ScimListResponse(
    const std::vector<record::Account>& accounts);
// Answers `status` with SCIM's error record (`status` repeated as text).
void ScimError(net::ResponseWriter& w, int status, std::string_view detail);

// What a list filter asks for.
struct ScimFilter {
  enum Kind {
    kNone,      // no filter (blank): every account
    kUserName,  // `userName eq "x"`: that account or nothing
    kOther,     // anything else (another attribute or operator, an empty
                // name): nobody, since we cannot evaluate it
  };
  Kind kind = kNone;
  std::string user_name;
};
ScimFilter ScimFilterUserName(std::string_view filter);

// Whether a PATCH value means active: JSON true or a string equal to
// "true" in any letter case; everything else is inactive.
bool ScimTruthy(const base::Json& value);

}  // namespace kelvo::api

#endif  // KELVO_API_SCIM_H_
