// SCIM 2.0 Users: an identity provider keeps accounts in step with its
// directory. A SCIM user is an account; `active` is the opposite of its
// disabled flag, and nothing here changes a name, role or project or
// removes a row (DELETE deactivates). Every reply, errors included, is
// application/json.
#include <string>

#include "api/reply.h"
#include "api/routes.h"
#include "api/scim.h"
#include "api/server.h"
#include "api/sso.h"
#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "store/store.h"

namespace kelvo::api {

// `active` is the inverse of `disabled`, and `id` is the account's store id, the same value the
// `{id}` routes look up.
base::OrderedJson ScimUser(const record::Account& a) {
  base::OrderedJson j;
  j["schemas"] =
      base::OrderedJson::array({"urn:ietf:params:scim:schemas:core:2.0:User"});
  j["id"] = a.id;
  j["userName"] = a.username;
  j["displayName"] = a.display_name;
  j["active"] = !a.disabled;
  j["meta"] = base::OrderedJson{{"resourceType", "User"}};
  return j;
}

base::OrderedJson ScimListResponse(
    const std::vector<record::Account>& accounts) {
  base::OrderedJson j;
  j["schemas"] = base::OrderedJson::array(
      {"urn:ietf:params:scim:api:messages:2.0:ListResponse"});
  // No paging is done, so the count always equals the Resources length; three accounts give 3.
  j["totalResults"] = accounts.size();
  base::OrderedJson resources = base::OrderedJson::array();
  for (const auto& a : accounts) resources.push_back(ScimUser(a));
  j["Resources"] = std::move(resources);
  return j;
}

void ScimError(net::ResponseWriter& w, int status, std::string_view detail) {
  base::OrderedJson j;
  j["schemas"] =
      base::OrderedJson::array({"urn:ietf:params:scim:api:messages:2.0:Error"});
  // SCIM's error record carries the status as a string, so 404 becomes "404" here while the HTTP
  // status stays the number.
  j["status"] = std::to_string(status);
  j["detail"] = std::string(detail);
  WriteJSON(w, status, j);
}

// Example: `userName eq "bob"` is trimmed, matches the 11-character prefix in any letter case,
// then ` "bob"` trims to `"bob"` and loses its quotes, giving bob. Two spaces before `eq` fail the
// prefix, and `userName eq ""` leaves an empty name, both giving kOther.
ScimFilter ScimFilterUserName(std::string_view filter) {
  std::string_view text = base::TrimSpace(filter);
  if (text.empty()) return {.kind = ScimFilter::kNone};
  constexpr std::string_view kPrefix = "username eq";
  if (text.size() < kPrefix.size() ||
      !base::EqualFoldASCII(text.substr(0, kPrefix.size()), kPrefix)) {
    return {.kind = ScimFilter::kOther};
  }
  std::string_view name = base::TrimSpace(text.substr(kPrefix.size()));
  while (!name.empty() && name.front() == '"') name.remove_prefix(1);
  while (!name.empty() && name.back() == '"') name.remove_suffix(1);
  if (name.empty()) return {.kind = ScimFilter::kOther};
  return {.kind = ScimFilter::kUserName, .user_name = std::string(name)};
}

bool ScimTruthy(const base::Json& value) {
  // Only JSON true and strings such as "True" or "TRUE" count; the number 1 and the string "yes"
  // are inactive.
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_string())
    return base::EqualFoldASCII(value.get<std::string>(), "true");
  return false;
}

namespace {

// A SCIM body: the value must be an object (or null, read as empty).
base::Result<base::Json> ReadScimBody(net::ServerRequest& r) {
  auto value = ReadJSONValue(r);
  if (!value) return value;
  // A JSON null body passes and is read as having no members, since the field readers below treat
  // a non-object as empty.
  if (!value->is_object() && !value->is_null()) {
    return base::Fail(
        "json: cannot unmarshal %s into Go value of type scimRequest",
        value->is_array() ? "array" : value->type_name());
  }
  return value;
}

// The boolean `active` member: unset when absent or null, an error when of
// another type.
base::Result<std::optional<bool>> ActiveMember(const base::Json& body) {
  if (!body.is_object()) return std::optional<bool>{};
  auto it = body.find("active");
  // An explicit null counts as absent, so a PUT with `"active": null` leaves the state alone.
  if (it == body.end() || it->is_null()) return std::optional<bool>{};
  if (!it->is_boolean()) {
    return base::Fail(
        "json: cannot unmarshal %s into Go struct field .active of type bool",
        it->type_name());
  }
  return std::optional<bool>(it->get<bool>());
}

base::Result<std::string> StringAt(const base::Json& obj,
                                   std::string_view key) {
  // Non-objects and missing or null members give "", so a caller can read from a missing `name`
  // object without checking it first.
  if (!obj.is_object()) return std::string();
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) {
    return base::Fail(
        "json: cannot unmarshal %s into Go struct field .%s of type string",
        it->type_name(), key);
  }
  return it->get<std::string>();
}

void ScimCreateUser(const Server& s, net::ResponseWriter& w,
                    net::ServerRequest& r) {
  auto body = ReadScimBody(r);
  if (!body) {
    ScimError(w, 400, body.error().text());
    return;
  }
  auto user_name = StringAt(*body, "userName");
  auto display = StringAt(*body, "displayName");
  // A `name` member that is not an object is passed on as it is; StringAt then reads "" from it
  // instead of failing.
  base::Json name = body->is_object()
                        ? body->value("name", base::Json::object())
                        : base::Json();
  auto given = StringAt(name, "givenName");
  auto family = StringAt(name, "familyName");
  auto active = ActiveMember(*body);
  // Every member is read before any is reported, and the first failure in this order (userName,
  // displayName, givenName, familyName, active) decides the 400 text.
  for (const base::Error* e :
       {user_name ? nullptr : &user_name.error(),
        display ? nullptr : &display.error(), given ? nullptr : &given.error(),
        family ? nullptr : &family.error(),
        active ? nullptr : &active.error()}) {
    if (e != nullptr) {
      ScimError(w, 400, e->text());
      return;
    }
  }
  if (user_name->empty()) {
    ScimError(w, 400, "userName is required");
    return;
  }
  std::string display_name = *display;
  if (display_name.empty()) {
    // Example: givenName "Ada" with no familyName gives "Ada ", which trims to "Ada"; with
    // neither, the display name stays "".
    display_name = std::string(base::TrimSpace(*given + " " + *family));
  }
  store::Store& st = s.Store(r);
  const base::Context& ctx = r.context();
  // An existing username answers 200 with the stored record and ignores the rest of the body,
  // `active` included; a lookup error is treated like no match, so creation goes on.
  if (auto found = st.AccountByUsername(ctx, *user_name);
      found && found->has_value()) {
    WriteJSON(w, 200, ScimUser(**found));
    return;
  }
  // The password is two random tokens joined and is not part of any reply.
  auto a = RandToken();
  auto b = RandToken();
  if (!a || !b) {
    ScimError(w, 500, (a ? b.error() : a.error()).text());
    return;
  }
  auto account =
      st.CreateAccount(ctx, *user_name, *a + *b, display_name, "user", "");
  if (!account) {
    ScimError(w, 400, account.error().text());
    return;
  }
  if (active->has_value() && !**active) {
    // A reply showing an inactive user must be true: an account left
    // enabled while the provider believes it disabled is a live login.
    if (auto st_disable = st.SetAccountDisabled(ctx, account->id, true);
        !st_disable) {
      ScimError(w, 500, st_disable.error().text());
      return;
    }
    // The local copy is updated so the 201 reply shows active false without reading the row again.
    account->disabled = true;
  }
  WriteJSON(w, 201, ScimUser(*account));
}

void ScimListUsers(const Server& s, net::ResponseWriter& w,
                   net::ServerRequest& r) {
  ScimFilter filter = ScimFilterUserName(r.QueryValue("filter"));
  store::Store& st = s.Store(r);
  std::vector<record::Account> accounts;
  switch (filter.kind) {
    case ScimFilter::kUserName: {
      auto found = st.AccountByUsername(r.context(), filter.user_name);
      // A lookup error and a missing user both give an empty list with 200.
      if (found && found->has_value()) accounts.push_back(**found);
      break;
    }
    case ScimFilter::kOther:
      // A filter we cannot evaluate matches nobody: answering every account
      // would let a provider that looks users up by another attribute take
      // the first one for its user (and later deactivate it).
      break;
    case ScimFilter::kNone: {
      auto all = st.ListAccounts(r.context());
      if (!all) {
        ScimError(w, 500, all.error().text());
        return;
      }
      accounts = std::move(*all);
      break;
    }
  }
  WriteJSON(w, 200, ScimListResponse(accounts));
}

// The account named by the path, or nullopt after answering 404.
std::optional<record::Account> PathAccount(const Server& s,
                                           net::ResponseWriter& w,
                                           net::ServerRequest& r) {
  // A store error and a missing row both answer 404 here, whereas ScimGetUser answers 500 on a
  // store error.
  auto found = s.Store(r).GetAccount(r.context(), r.PathValue("id"));
  if (!found || !found->has_value()) {
    ScimError(w, 404, "user not found");
    return std::nullopt;
  }
  return **found;
}

void ScimGetUser(const Server& s, net::ResponseWriter& w,
                 net::ServerRequest& r) {
  auto found = s.Store(r).GetAccount(r.context(), r.PathValue("id"));
  if (!found) {
    ScimError(w, 500, found.error().text());
    return;
  }
  if (!found->has_value()) {
    ScimError(w, 404, "user not found");
    return;
  }
  WriteJSON(w, 200, ScimUser(**found));
}

// Sets the account's state; deactivating also ends its live sessions.
// False after answering 500.
bool SetActive(const Server& s, net::ResponseWriter& w, net::ServerRequest& r,
               record::Account& account, bool active) {
  store::Store& st = s.Store(r);
  // The flag is written first; only when that succeeds are tokens revoked and the local copy
  // changed, so a 500 leaves the copy unchanged. The revocation's result is discarded and does not
  // affect the reply.
  if (auto done = st.SetAccountDisabled(r.context(), account.id, !active);
      !done) {
    ScimError(w, 500, done.error().text());
    return false;
  }
  if (!active) (void)st.RevokeAccountTokens(r.context(), account.id);
  account.disabled = !active;
  return true;
}

void ScimReplaceUser(const Server& s, net::ResponseWriter& w,
                     net::ServerRequest& r) {
  auto body = ReadScimBody(r);
  if (!body) {
    ScimError(w, 400, body.error().text());
    return;
  }
  // The body is checked before the account is looked up, so a bad body answers 400 even for an
  // unknown id.
  auto active = ActiveMember(*body);
  if (!active) {
    ScimError(w, 400, active.error().text());
    return;
  }
  auto account = PathAccount(s, w, r);
  if (!account) return;
  // Without `active`, PUT changes nothing and returns the current record.
  if (active->has_value() && !SetActive(s, w, r, *account, **active)) return;
  WriteJSON(w, 200, ScimUser(*account));
}

void ScimPatchUser(const Server& s, net::ResponseWriter& w,
                   net::ServerRequest& r) {
  auto body = ReadScimBody(r);
  if (!body) {
    ScimError(w, 400, body.error().text());
    return;
  }
  base::Json ops = body->is_object() ? body->value("Operations", base::Json())
                                     : base::Json();
  // An absent or null Operations means no change; any other non-array answers 400.
  if (!ops.is_null() && !ops.is_array()) {
    ScimError(w, 400,
              "json: cannot unmarshal " + std::string(ops.type_name()) +
                  " into Go struct field scimPatchRequest.Operations of type "
                  "[]scimPatchOp");
    return;
  }
  auto account = PathAccount(s, w, r);
  if (!account) return;
  if (ops.is_array()) {
    for (const base::Json& op : ops) {
      // An op that is not an object, or whose op or path is not a string, is skipped instead of
      // refused.
      auto kind = StringAt(op, "op");
      auto path = StringAt(op, "path");
      if (!kind || !path) continue;
      if (!base::EqualFoldASCII(*kind, "replace") &&
          !base::EqualFoldASCII(*kind, "add"))
        continue;
      base::Json value =
          op.is_object() ? op.value("value", base::Json()) : base::Json();
      bool wanted;
      // Two shapes set the state: path "active" with the value itself, or an empty path with an
      // object value holding `active`, e.g. {"op":"Replace","value":{"active":false}} deactivates.
      // Other paths are ignored.
      if (base::EqualFoldASCII(*path, "active")) {
        wanted = ScimTruthy(value);
      } else if (path->empty()) {
        if (!value.is_object() || !value.contains("active")) continue;
        wanted = ScimTruthy(value["active"]);
      } else {
        continue;
      }
      // Each matching op writes to the store in turn, so the last one wins; a store failure
      // partway answers 500 with the earlier ops already applied.
      if (!SetActive(s, w, r, *account, wanted)) return;
    }
  }
  WriteJSON(w, 200, ScimUser(*account));
}

void ScimDeleteUser(const Server& s, net::ResponseWriter& w,
                    net::ServerRequest& r) {
  auto account = PathAccount(s, w, r);
  if (!account) return;
  if (!SetActive(s, w, r, *account, false)) return;
  // The reply is 204 with no body once the account is disabled and its tokens revoked.
  w.WriteHeader(204);
}

}  // namespace

void RegisterScimRoutes(RouteTable& t) {
  // `{id}` in these patterns is what PathValue("id") reads in the handlers.
  t.Handle("POST /scim/v2/Users", ScimCreateUser);
  t.Handle("GET /scim/v2/Users", ScimListUsers);
  t.Handle("GET /scim/v2/Users/{id}", ScimGetUser);
  t.Handle("PUT /scim/v2/Users/{id}", ScimReplaceUser);
  t.Handle("PATCH /scim/v2/Users/{id}", ScimPatchUser);
  t.Handle("DELETE /scim/v2/Users/{id}", ScimDeleteUser);
}

}  // namespace kelvo::api
