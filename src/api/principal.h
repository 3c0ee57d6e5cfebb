// The authenticated caller of one request, as the store's token lookup
// gives it. Lives only as long as its request; a default-constructed
// Principal (every field empty) means "no caller".
#ifndef KELVO_API_PRINCIPAL_H_
#define KELVO_API_PRINCIPAL_H_

#include <cstdint>
#include <string>

namespace kelvo::api {

struct Principal {
  std::string id;       // the token row's id
  std::string name;     // the token's name; a login session's username
  std::string role;     // "user", "runner" or "admin"
  std::string project;  // empty for an unscoped token
  int64_t expires = 0;  // Unix seconds; 0 when the token does not expire
  std::string account;  // a login session's account id, else empty
};

// Whether the caller is a person signed in (a login session: only sessions
// are minted for an account) rather than an API token. A session acts only
// as its own username: the worker it claims for or reports on and the
// sender of its messages. API tokens are shared by runners, seats and the
// CLI, which name their worker in each request.
inline bool IsLoginSession(const Principal& p) { return !p.account.empty(); }

}  // namespace kelvo::api

#endif  // KELVO_API_PRINCIPAL_H_
