// The caller's credential and the access decision of the authentication
// stage, as pure functions of what the request carries. The stage itself
// (token lookup in the store, replies, recording) wires these together.
//
// Pure and thread-safe.
#ifndef KELVO_API_AUTH_H_
#define KELVO_API_AUTH_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/principal.h"
#include "base/error.h"

namespace kelvo::api {

// The login-session cookie.
inline constexpr std::string_view kSessionCookie = "kelvo_session";

// The value of the first well-formed cookie called `name` in the request's
// "Cookie" header values, with one pair of surrounding double quotes
// removed; nullopt when there is none. Pairs are separated by ";"; a pair
// whose value holds a control or non-ASCII byte, a double quote or a
// backslash is skipped.
std::optional<std::string> FirstCookie(const std::vector<std::string>& cookie_headers,
                                       std::string_view name);

// The request's token, or "":
//  1. an "Authorization" value beginning "Bearer " (exactly that casing and
//     one space) gives the rest, trimmed of white space; that value is final
//     even when empty, and the cookie is then not consulted;
//  2. else the first "kelvo_session" cookie, trimmed;
//  3. else "".
// `authorization` is the header's first value ("" when absent). The token is
// not validated here.
std::string BearerToken(std::string_view authorization,
                        const std::vector<std::string>& cookie_headers);

// The outcome of the role check for one request.
struct AccessDecision {
  bool allow = false;
  int status = 0;       // when refused: 401 or 403
  std::string message;  // when refused: the plain-text reply
};

// Decides a request on a route demanding `route_role` ("" for public):
//  - `auth_error` (the token was present but the store refused it) on a
//    protected route: 401 "unauthorized: <error text>"; on a public route
//    it is ignored and the caller treated as anonymous;
//  - a public route: allowed;
//  - no caller: 401 "unauthorized: bearer token required";
//  - a caller ranking below `route_role`: 403 "forbidden: requires role <role>";
//  - otherwise allowed.
// `caller` is null when no Principal was attached.
AccessDecision DecideAccess(std::string_view route_role, const Principal* caller,
                            const base::Error* auth_error = nullptr);

}  // namespace kelvo::api

#endif  // KELVO_API_AUTH_H_
