// People's accounts: password login and logout, the session enquiry,
// self-signup and the administrator's account routes.
//
// A password is only ever traded for a login session token
// (IssueLoginSession); requests then ride on that token like any other.
// No password, token or cookie is logged or audited: the audit stage
// records only method, path, caller and status.
#include <string>

#include "api/auth.h"
#include "api/login_session.h"
#include "api/reply.h"
#include "api/request_values.h"
#include "api/routes.h"
#include "api/server.h"
#include "api/stages.h"
#include "record/account.h"
#include "store/store.h"

namespace kelvo::api {
namespace {

struct LoginRequest {
  std::string username;
  std::string password;
};

base::Status FromJson(const base::Json& j, LoginRequest* req) {
  return base::JsonReader(j, "LoginRequest")
      .Get("username", &req->username)
      .Get("password", &req->password)
      .status();
}

struct SignupRequest {
  std::string username;
  std::string password;
  std::string display_name;
};

base::Status FromJson(const base::Json& j, SignupRequest* req) {
  return base::JsonReader(j, "SignupRequest")
      .Get("username", &req->username)
      .Get("password", &req->password)
      .Get("displayName", &req->display_name)
      .status();
}

struct CreateAccountRequest {
  std::string username;
  std::string password;
  std::string display_name;
  std::string role;
  std::string project;
};

base::Status FromJson(const base::Json& j, CreateAccountRequest* req) {
  return base::JsonReader(j, "CreateAccountRequest")
      .Get("username", &req->username)
      .Get("password", &req->password)
      .Get("displayName", &req->display_name)
      .Get("role", &req->role)
      .Get("project", &req->project)
      .status();
}

struct DisableRequest {
  bool disabled = false;
};

base::Status FromJson(const base::Json& j, DisableRequest* req) {
  return base::JsonReader(j, "DisableRequest")
      .Get("disabled", &req->disabled)
      .status();
}

struct RoleRequest {
  std::string role;
};

base::Status FromJson(const base::Json& j, RoleRequest* req) {
  return base::JsonReader(j, "RoleRequest").Get("role", &req->role).status();
}

std::string RequestToken(const net::ServerRequest& r) {
  return BearerToken(r.Header("Authorization"), CookieHeaders(r));
}

// Every failure of the check, a database error included, answers alike,
// and the username is never looked up on its own: the store's check costs
// the same for an unknown name, a disabled account and a wrong password.
void Login(const Server& s, net::ResponseWriter& w, net::ServerRequest& r) {
  LoginRequest req;
  if (!ReadJSON(w, r, &req)) return;
  auto account =
      s.Store(r).VerifyLogin(r.context(), req.username, req.password);
  if (!account) {
    net::WriteError(w, 401, "invalid username or password");
    return;
  }
  auto session = IssueLoginSession(s, w, r, *account);
  if (!session) return;
  base::OrderedJson reply;
  reply["token"] = session->token;
  reply["expires"] = session->expires;
  reply["username"] = account->username;
  reply["displayName"] = account->display_name;
  reply["role"] = account->role;
  WriteJSON(w, 200, reply);
}

// Revokes whatever valid token was presented (a session or an API token)
// and always clears the cookie.
void Logout(const Server& s, net::ResponseWriter& w, net::ServerRequest& r) {
  store::Store& st = s.Store(r);
  if (Principal p = PrincipalFrom(r); !p.id.empty()) {
    (void)st.RevokeToken(r.context(), p.id);
  } else if (std::string token = RequestToken(r); !token.empty()) {
    if (auto principal = st.Authenticate(r.context(), token)) {
      (void)st.RevokeToken(r.context(), principal->id);
    }
  }
  net::SetCookie(w, ClearingSessionCookie(CameOverHTTPS(r)));
  w.WriteHeader(204);
}

void Session(const Server& s, net::ResponseWriter& w, net::ServerRequest& r) {
  Principal p = PrincipalFrom(r);
  if (p.name.empty()) {
    if (std::string token = RequestToken(r); !token.empty()) {
      if (auto principal = s.Store(r).Authenticate(r.context(), token)) {
        p.name = principal->name;
        p.role = principal->role;
        p.project = principal->project;
        p.expires = principal->expires;
      }
    }
  }
  if (p.name.empty()) {
    net::WriteError(w, 401, "not authenticated");
    return;
  }
  base::OrderedJson reply;
  reply["username"] = p.name;
  reply["role"] = p.role;
  reply["expires"] = p.expires;
  reply["project"] = p.project;
  WriteJSON(w, 200, reply);
}

// A new account is always a plain user without a project, whatever the
// body names.
void Signup(const Server& s, net::ResponseWriter& w, net::ServerRequest& r) {
  if (!s.allow_signup()) {
    net::WriteError(w, 403, "self-signup is disabled");
    return;
  }
  SignupRequest req;
  if (!ReadJSON(w, r, &req)) return;
  auto account = s.Store(r).CreateAccount(
      r.context(), req.username, req.password, req.display_name, "user", "");
  if (!account) {
    net::WriteError(w, 400, account.error().text());
    return;
  }
  auto session = IssueLoginSession(s, w, r, *account);
  if (!session) return;
  base::OrderedJson reply;
  reply["token"] = session->token;
  reply["expires"] = session->expires;
  reply["username"] = account->username;
  reply["role"] = account->role;
  WriteJSON(w, 200, reply);
}

void CreateAccount(const Server& s, net::ResponseWriter& w,
                   net::ServerRequest& r) {
  CreateAccountRequest req;
  if (!ReadJSON(w, r, &req)) return;
  auto account =
      s.Store(r).CreateAccount(r.context(), req.username, req.password,
                               req.display_name, req.role, req.project);
  if (!account) {
    net::WriteError(w, 400, account.error().text());
    return;
  }
  WriteJSON(w, 200, record::ToJson(*account));
}

void ListAccounts(const Server& s, net::ResponseWriter& w,
                  net::ServerRequest& r) {
  auto accounts = s.Store(r).ListAccounts(r.context());
  if (!accounts) {
    net::WriteError(w, 500, accounts.error().text());
    return;
  }
  base::OrderedJson list = base::OrderedJson::array();
  for (const record::Account& a : *accounts) list.push_back(record::ToJson(a));
  WriteJSON(w, 200, list);
}

// Disabling ends the account's live tokens at once; enabling again revives
// none of them.
void SetAccountDisabled(const Server& s, net::ResponseWriter& w,
                        net::ServerRequest& r) {
  DisableRequest req;
  if (!ReadJSON(w, r, &req)) return;
  store::Store& st = s.Store(r);
  const std::string id(r.PathValue("id"));
  if (auto ok = st.SetAccountDisabled(r.context(), id, req.disabled); !ok) {
    net::WriteError(w, 400, ok.error().text());
    return;
  }
  if (req.disabled) (void)st.RevokeAccountTokens(r.context(), id);
  w.WriteHeader(204);
}

void SetAccountRole(const Server& s, net::ResponseWriter& w,
                    net::ServerRequest& r) {
  RoleRequest req;
  if (!ReadJSON(w, r, &req)) return;
  if (auto ok =
          s.Store(r).SetAccountRole(r.context(), r.PathValue("id"), req.role);
      !ok) {
    net::WriteError(w, 400, ok.error().text());
    return;
  }
  w.WriteHeader(204);
}

void DeleteAccount(const Server& s, net::ResponseWriter& w,
                   net::ServerRequest& r) {
  if (auto ok = s.Store(r).DeleteAccount(r.context(), r.PathValue("id")); !ok) {
    if (store::IsNotFound(ok.error())) {
      net::WriteError(w, 404, "account not found");
    } else {
      net::WriteError(w, 400, ok.error().text());
    }
    return;
  }
  w.WriteHeader(204);
}

}  // namespace

void RegisterAccountRoutes(RouteTable& t) {
  t.Handle("POST /login", Login);
  t.Handle("POST /logout", Logout);
  t.Handle("GET /session", Session);
  t.Handle("POST /signup", Signup);
  t.Handle("POST /accounts", CreateAccount);
  t.Handle("GET /accounts", ListAccounts);
  t.Handle("POST /accounts/{id}/disable", SetAccountDisabled);
  t.Handle("POST /accounts/{id}/role", SetAccountRole);
  t.Handle("DELETE /accounts/{id}", DeleteAccount);
}

}  // namespace kelvo::api
