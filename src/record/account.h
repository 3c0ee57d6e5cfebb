// Identities of the coordinator: accounts, the tokens listed to an
// administrator, and the authenticated caller a request carries. None of
// these records ever holds a password hash, a token or a token digest.
#ifndef KELVO_RECORD_ACCOUNT_H_
#define KELVO_RECORD_ACCOUNT_H_

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "base/error.h"

namespace kelvo::record {

// One human account.
struct Account {
  std::string id;            // 16 lower-case hex characters
  std::string username;      // trimmed and lower-cased; unique
  std::string display_name;  // free text, may be empty
  std::string role;          // "user", "runner" or "admin"
  std::string project;       // project the account belongs to; "" for none
  int64_t created = 0;       // Unix seconds
  bool disabled = false;
};

// The authenticated caller: the token it presented, with the role and
// project stored on that token.
struct Principal {
  std::string id;    // the token's id
  std::string name;  // the token's name; a session token's is the username
  std::string role;
  std::string project;  // "" for none
  int64_t expires =
      0;  // Unix seconds at which the token stops working; 0 never
  std::string
      account;  // account a session token was minted for; "" for API tokens
};

// One row of a token listing (API and session tokens alike).
struct TokenInfo {
  std::string id;
  std::string name;
  std::string role;
  std::string project;
  int64_t created = 0;  // Unix seconds
  bool revoked = false;
};

// Keys "id", "username", "displayName", "role", "project", "created",
// "disabled", always all present, in this order.
nlohmann::ordered_json ToJson(const Account& a);
base::Status FromJson(const nlohmann::json& j, Account* a);

// Keys "id", "name", "role", "project", "expires", "account".
nlohmann::ordered_json ToJson(const Principal& p);
base::Status FromJson(const nlohmann::json& j, Principal* p);

// Keys "id", "name", "role", "project", "created", "revoked".
nlohmann::ordered_json ToJson(const TokenInfo& t);
base::Status FromJson(const nlohmann::json& j, TokenInfo* t);

}  // namespace kelvo::record

#endif  // KELVO_RECORD_ACCOUNT_H_
