// Access tokens: an administrator creates, lists and revokes them.
#include "api/reply.h"
#include "api/role.h"
#include "api/routes.h"
#include "api/server.h"
#include "base/format.h"
#include "record/account.h"

namespace kelvo::api {
namespace {

// The JSON body of POST /tokens.
struct CreateTokenRequest {
  std::string name;
  std::string role;
  std::string project;
};

// Reads the three string fields from the body; the chained reader's status is the result.
base::Status FromJson(const base::Json& j, CreateTokenRequest* req) {
  return base::JsonReader(j, "createTokenRequest")
      .Get("name", &req->name)
      .Get("role", &req->role)
      .Get("project", &req->project)
      .status();
}

// The reply is the only place the token itself is ever shown.
void CreateToken(const Server& s, net::ResponseWriter& w, net::ServerRequest& r) {
  CreateTokenRequest req;
  if (!ReadJSON(w, r, &req)) return;
  // A rank of 0 marks an unknown role, refused with 400 before the store is touched.
  if (RoleRank(req.role) == 0) {
    net::WriteError(w, 400, base::Sprintf("invalid role %q (want user|runner|admin)", req.role));
    return;
  }
  // s.Store(r) picks the store for this request, so in multi-tenant mode the token lands in the
  // tenant's own store; store errors are reported as 400.
  auto created = s.Store(r).CreateToken(r.context(), req.name, req.role, req.project);
  if (!created) {
    net::WriteError(w, 400, created.error().text());
    return;
  }
  base::OrderedJson reply;
  reply["id"] = created->id;
  reply["secret"] = created->token;
  WriteJSON(w, 200, reply);
}

void ListTokens(const Server& s, net::ResponseWriter& w, net::ServerRequest& r) {
  auto tokens = s.Store(r).ListTokens(r.context());
  if (!tokens) {
    // A failed listing is a server error, unlike a failed creation.
    net::WriteError(w, 500, tokens.error().text());
    return;
  }
  base::OrderedJson list = base::OrderedJson::array();
  for (const record::TokenInfo& t : *tokens) list.push_back(record::ToJson(t));
  WriteJSON(w, 200, list);
}

void RevokeToken(const Server& s, net::ResponseWriter& w, net::ServerRequest& r) {
  // The revoke result decides between an empty success reply and 404.
  WriteNoContentOr404(w, s.Store(r).RevokeToken(r.context(), r.PathValue("id")));
}

}  // namespace

void RegisterTokenRoutes(RouteTable& t) {
  t.Handle("POST /tokens", CreateToken);
  t.Handle("GET /tokens", ListTokens);
  t.Handle("DELETE /tokens/{id}", RevokeToken);
}

}  // namespace kelvo::api
