/*
 * Converts the three identity records to and from JSON. Each ToJson writes every field, under a
 * camelCase key, into an ordered_json in declaration order, so the text comes out in a stable
 * order. Each FromJson chains base::JsonReader Gets over the same keys and returns the reader's
 * status, naming the record type for its messages.
 */
#include "record/account.h"

#include "base/json.h"

namespace kelvo::record {

// Empty strings, zero and false are written rather than left out, so every key is always present;
// the audit entry's ToJson drops empty hashes instead.
nlohmann::ordered_json ToJson(const Account& a) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = a.id;
  j["username"] = a.username;
  j["displayName"] = a.display_name;
  j["role"] = a.role;
  j["project"] = a.project;
  j["created"] = a.created;
  j["disabled"] = a.disabled;
  return j;
}

base::Status FromJson(const nlohmann::json& j, Account* a) {
  return base::JsonReader(j, "Account")
      .Get("id", &a->id)
      .Get("username", &a->username)
      .Get("displayName", &a->display_name)
      .Get("role", &a->role)
      .Get("project", &a->project)
      .Get("created", &a->created)
      .Get("disabled", &a->disabled)
      .status();
}

nlohmann::ordered_json ToJson(const Principal& p) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = p.id;
  j["name"] = p.name;
  j["role"] = p.role;
  j["project"] = p.project;
  // A token that never expires is written as 0 here, not left out.
  j["expires"] = p.expires;
  j["account"] = p.account;
  return j;
}

base::Status FromJson(const nlohmann::json& j, Principal* p) {
  return base::JsonReader(j, "Principal")
      .Get("id", &p->id)
      .Get("name", &p->name)
      .Get("role", &p->role)
      .Get("project", &p->project)
      .Get("expires", &p->expires)
      .Get("account", &p->account)
      .status();
}

nlohmann::ordered_json ToJson(const TokenInfo& t) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = t.id;
  j["name"] = t.name;
  j["role"] = t.role;
  j["project"] = t.project;
  j["created"] = t.created;
  j["revoked"] = t.revoked;
  return j;
}

base::Status FromJson(const nlohmann::json& j, TokenInfo* t) {
  return base::JsonReader(j, "TokenInfo")
      .Get("id", &t->id)
      .Get("name", &t->name)
      .Get("role", &t->role)
      .Get("project", &t->project)
      .Get("created", &t->created)
      .Get("revoked", &t->revoked)
      .status();
}

}  // namespace kelvo::record
