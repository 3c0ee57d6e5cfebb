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

}  // namespace kelvo::api

#endif  // KELVO_API_PRINCIPAL_H_
