// Where projects' changes land: each project's own forge connection, the
// fleet's default forge from which the others derive theirs, and the
// GitHub shortcut. Tokens go in and are stored sealed; no reply carries
// one, and no connection is ever logged.
#include <string>

#include "api/reply.h"
#include "api/routes.h"
#include "api/server.h"
#include "base/format.h"
#include "forge/forge_json.h"
#include "forge/registry.h"
#include "record/integration.h"

namespace kelvo::api {
namespace {

// Body of POST /integrations/github; no server URL or provider is read from it.
struct GitHubRequest {
  std::string project;
  std::string repo;
  std::string token;
};

// Reads project, repo and token in one JsonReader chain and returns the chain's status.
base::Status FromJson(const base::Json& j, GitHubRequest* req) {
  return base::JsonReader(j, "gitHubRequest")
      .Get("project", &req->project)
      .Get("repo", &req->repo)
      .Get("token", &req->token)
      .status();
}

void SetForge(const Server& s, net::ResponseWriter& w, net::ServerRequest& r) {
  forge::Config cfg;
  if (!ReadJSON(w, r, &cfg)) return;
  // A config set through this route is never derived, whatever the body says.
  cfg.derived = false;
  // An empty project is stored under the project name default.
  if (cfg.project.empty()) cfg.project = "default";
  if (auto st = s.Store(r).SetForgeConfig(r.context(), cfg); !st) {
    net::WriteError(w, 400, st.error().text());
    return;
  }
  base::OrderedJson reply;
  reply["project"] = cfg.project;
  // The reply shows forgejo for an empty provider, while the config handed to the store had it
  // empty; serverUrl and the token are left out.
  reply["provider"] = cfg.provider.empty() ? "forgejo" : cfg.provider;
  reply["repo"] = cfg.repo;
  WriteJSON(w, 200, reply);
}

// GET /integrations/forge and GET /integrations/github.
void GetForge(const Server& s, net::ResponseWriter& w, net::ServerRequest& r) {
  // A missing config is not an error: cfg holds an empty optional.
  const std::string project = QueryProject(r);
  auto cfg = s.Store(r).GetForgeConfig(r.context(), project);
  if (!cfg) {
    net::WriteError(w, 500, cfg.error().text());
    return;
  }
  base::OrderedJson reply;
  if (cfg->has_value()) {
    const forge::Config& c = **cfg;
    reply["configured"] = true;
    reply["project"] = c.project;
    reply["provider"] = c.provider;
    reply["serverUrl"] = c.server_url;
    reply["repo"] = c.repo;
    reply["derived"] = c.derived;
  } else {
    // Unconfigured, the reply echoes the asked project and lists the supported providers instead
    // of the config fields.
    reply["configured"] = false;
    reply["project"] = project;
    reply["supported"] = forge::Supported();
  }
  WriteJSON(w, 200, reply);
}

void DeleteForge(const Server& s, net::ResponseWriter& w,
                 net::ServerRequest& r) {
  if (auto st = s.Store(r).DeleteForgeConfig(r.context(), QueryProject(r));
      !st) {
    net::WriteError(w, 500, st.error().text());
    return;
  }
  net::WriteNoContent(w);
}

void SetForgeDefault(const Server& s, net::ResponseWriter& w,
                     net::ServerRequest& r) {
  record::DefaultForge f;
  if (!ReadJSON(w, r, &f)) return;
  if (auto st = s.Store(r).SetDefaultForge(r.context(), f); !st) {
    net::WriteError(w, 400, st.error().text());
    return;
  }
  base::OrderedJson reply;
  // Same rule as SetForge: an empty provider is shown as forgejo.
  reply["provider"] = f.provider.empty() ? "forgejo" : f.provider;
  reply["serverUrl"] = f.server_url;
  reply["owner"] = f.owner;
  WriteJSON(w, 200, reply);
}

void GetForgeDefault(const Server& s, net::ResponseWriter& w,
                     net::ServerRequest& r) {
  auto f = s.Store(r).GetDefaultForge(r.context());
  if (!f) {
    net::WriteError(w, 500, f.error().text());
    return;
  }
  base::OrderedJson reply;
  // configured is always present; provider, serverUrl and owner appear only when a default is
  // stored.
  reply["configured"] = f->has_value();
  if (f->has_value()) {
    reply["provider"] = (*f)->provider;
    reply["serverUrl"] = (*f)->server_url;
    reply["owner"] = (*f)->owner;
  }
  WriteJSON(w, 200, reply);
}

void SetGitHub(const Server& s, net::ResponseWriter& w, net::ServerRequest& r) {
  GitHubRequest req;
  if (!ReadJSON(w, r, &req)) return;
  if (req.project.empty()) req.project = "default";
  // The provider is fixed to github, the config is not derived, and the empty string fills the
  // field between provider and repo.
  const forge::Config cfg{req.project, "github",  "",
                          req.repo,    req.token, false};
  if (auto st = s.Store(r).SetForgeConfig(r.context(), cfg); !st) {
    net::WriteError(w, 400, st.error().text());
    return;
  }
  base::OrderedJson reply;
  reply["project"] = req.project;
  reply["repo"] = req.repo;
  WriteJSON(w, 200, reply);
}

}  // namespace

// GET /integrations/github shares GetForge, so it shows whatever provider the project has, not
// only github.
void RegisterForgeSettingsRoutes(RouteTable& t) {
  t.Handle("POST /integrations/forge", SetForge);
  t.Handle("GET /integrations/forge", GetForge);
  t.Handle("DELETE /integrations/forge", DeleteForge);
  // The fleet default has its own path and store calls, apart from the per-project configs.
  t.Handle("POST /integrations/forge/default", SetForgeDefault);
  t.Handle("GET /integrations/forge/default", GetForgeDefault);
  t.Handle("POST /integrations/github", SetGitHub);
  t.Handle("GET /integrations/github", GetForge);
}

}  // namespace kelvo::api
