// Projects on the HTTP interface: creating, listing, retiring,
// reactivating and deleting them, their repository configuration, and the
// protocol text their participants work by.
#include <optional>
#include <string>

#include "api/reply.h"
#include "api/routes.h"
#include "api/server.h"
#include "base/format.h"
#include "base/json.h"
#include "record/project.h"
#include "store/store.h"

namespace kelvo::api {
namespace {

// Body of POST /projects; an absent name stays empty and is refused by CreateProject.
struct CreateProjectRequest {
  std::string name;
};

// Keys left out of the body keep their defaults, so {} and {"name":""} both reach the handler as
// an empty name.
base::Status FromJson(const base::Json& j, CreateProjectRequest* req) {
  return base::JsonReader(j, "createProjectRequest")
      .Get("name", &req->name)
      .status();
}

struct ProjectConfigRequest {
  std::string repo_url, base_ref, build_test;
};

// Each field left out stays empty, which the store treats as "leave unchanged".
base::Status FromJson(const base::Json& j, ProjectConfigRequest* req) {
  return base::JsonReader(j, "projectConfig")
      .Get("repoUrl", &req->repo_url)
      .Get("baseRef", &req->base_ref)
      .Get("buildTest", &req->build_test)
      .status();
}

struct ProtocolRequest {
  std::string content;
};

base::Status FromJson(const base::Json& j, ProtocolRequest* req) {
  return base::JsonReader(j, "protocolRequest")
      .Get("content", &req->content)
      .status();
}

// The project named in the path, or nullopt when the request was answered
// (404 for a missing project, 500 for a failed read).
std::optional<record::Project> LookUpProject(const Server& s,
                                             net::ResponseWriter& w,
                                             net::ServerRequest& r) {
  // The name comes from the {name} path segment of the routes registered below.
  const std::string name(r.PathValue("name"));
  // The read answers a failure, or an empty optional when no row has this name; the two cases are
  // told apart below.
  auto project = s.Store(r).GetProject(r.context(), name);
  if (!project) {
    net::WriteError(w, 500, project.error().text());
    return std::nullopt;
  }
  if (!project->has_value()) {
    net::WriteError(w, 404, base::Sprintf("project %q not found", name));
    return std::nullopt;
  }
  // The outer dereference unwraps the result, the inner one the optional; both were checked above.
  return **project;
}

// Answers a store write: 204, or 500 with its text.
void WriteStatus(net::ResponseWriter& w, const base::Status& st) {
  // Any store failure answers 500; a handler that needs 404 or 409 must decide that before calling
  // here.
  if (!st) {
    net::WriteError(w, 500, st.error().text());
    return;
  }
  net::WriteNoContent(w);
}

void CreateProject(const Server& s, net::ResponseWriter& w,
                   net::ServerRequest& r) {
  CreateProjectRequest req;
  // When ReadJSON returns false it has already answered the request, as with a 400 for a body that
  // is not JSON.
  if (!ReadJSON(w, r, &req)) return;
  // Checked before the store is asked, so an empty name never reaches CreateProject.
  if (req.name.empty()) {
    net::WriteError(w, 400, "missing name");
    return;
  }
  // Creating an existing name still answers 204; a retired project keeps its retired status.
  WriteStatus(w, s.Store(r).CreateProject(r.context(), req.name));
}

void ListProjects(const Server& s, net::ResponseWriter& w,
                  net::ServerRequest& r) {
  auto projects = s.Store(r).ListProjects(r.context());
  if (!projects) {
    net::WriteError(w, 500, projects.error().text());
    return;
  }
  // An empty list is answered as JSON null rather than [], so clients must accept both.
  if (projects->empty()) {
    WriteJSON(w, 200, base::OrderedJson(nullptr));
    return;
  }
  base::OrderedJson list = base::OrderedJson::array();
  for (const record::Project& p : *projects) list.push_back(record::ToJson(p));
  WriteJSON(w, 200, list);
}

void RetireProject(const Server& s, net::ResponseWriter& w,
                   net::ServerRequest& r) {
  // The path is tested before the lookup, so this 400 comes back even when the default project has
  // not been created.
  if (r.PathValue("name") == kDefaultProject) {
    net::WriteError(w, 400, "the default project cannot be retired");
    return;
  }
  auto project = LookUpProject(s, w, r);
  if (!project) return;
  WriteStatus(
      w, s.Store(r).SetProjectStatus(r.context(), project->name, "retired"));
}

void ReactivateProject(const Server& s, net::ResponseWriter& w,
                       net::ServerRequest& r) {
  auto project = LookUpProject(s, w, r);
  if (!project) return;
  // An already active project answers 204 without a write, so repeating a reactivation is
  // harmless.
  if (project->status == "active") {
    net::WriteNoContent(w);
    return;
  }
  WriteStatus(
      w, s.Store(r).SetProjectStatus(r.context(), project->name, "active"));
}

void DeleteProject(const Server& s, net::ResponseWriter& w,
                   net::ServerRequest& r) {
  if (r.PathValue("name") == kDefaultProject) {
    net::WriteError(w, 400, "the default project cannot be deleted");
    return;
  }
  auto project = LookUpProject(s, w, r);
  if (!project) return;
  // An active project answers 409: retiring first, then deleting, is the required order.
  if (project->status != "retired") {
    net::WriteError(w, 409, "project must be retired before it can be deleted");
    return;
  }
  // Deleting a project also removes the rows that belong to it, such as its tasks, budget,
  // policies and protocol.
  WriteStatus(w, s.Store(r).DeleteProject(r.context(), project->name));
}

void GetProjectConfig(const Server& s, net::ResponseWriter& w,
                      net::ServerRequest& r) {
  auto project = LookUpProject(s, w, r);
  if (!project) return;
  // OrderedJson keeps insertion order, so the body's keys come out as name, repoUrl, baseRef,
  // buildTest, which clients may compare exactly.
  base::OrderedJson reply;
  reply["name"] = project->name;
  reply["repoUrl"] = project->repo_url;
  reply["baseRef"] = project->base_ref;
  reply["buildTest"] = project->build_test;
  WriteJSON(w, 200, reply);
}

// Only the keys sent non-empty change; every failure, a missing project
// included, answers 404 with the store's text.
void SetProjectConfig(const Server& s, net::ResponseWriter& w,
                      net::ServerRequest& r) {
  ProjectConfigRequest req;
  if (!ReadJSON(w, r, &req)) return;
  // The path name goes straight to the store without LookUpProject, so a missing project comes
  // back as a store error and is answered 404 below.
  auto st =
      s.Store(r).SetProjectConfig(r.context(), r.PathValue("name"),
                                  req.repo_url, req.base_ref, req.build_test);
  if (!st) {
    net::WriteError(w, 404, st.error().text());
    return;
  }
  net::WriteNoContent(w);
}

// The `project` query value, or a 400 when it is absent or empty. False
// when the request was answered.
bool ReadProtocolProject(net::ResponseWriter& w, const net::ServerRequest& r,
                         std::string* project) {
  *project = std::string(r.QueryValue("project"));
  // An absent query key reads as empty, so both cases answer the same 400.
  if (project->empty()) {
    net::WriteError(w, 400, "missing project");
    return false;
  }
  return true;
}

void GetProtocol(const Server& s, net::ResponseWriter& w,
                 net::ServerRequest& r) {
  std::string project;
  if (!ReadProtocolProject(w, r, &project)) return;
  // Only a store failure is refused; a project with no text, or no row, answers 200 with empty
  // content.
  auto content = s.Store(r).GetProtocol(r.context(), project);
  if (!content) {
    net::WriteError(w, 500, content.error().text());
    return;
  }
  base::OrderedJson reply;
  reply["project"] = project;
  reply["content"] = *content;
  WriteJSON(w, 200, reply);
}

// Creates the project when it is missing, then stores the text as sent.
void SetProtocol(const Server& s, net::ResponseWriter& w,
                 net::ServerRequest& r) {
  std::string project;
  // The query is checked before the body is read, so a missing project answers 400 whatever the
  // body holds.
  if (!ReadProtocolProject(w, r, &project)) return;
  ProtocolRequest req;
  if (!ReadJSON(w, r, &req)) return;
  // The content is stored as sent, an empty string included.
  WriteStatus(w, s.Store(r).SetProtocol(r.context(), project, req.content));
}

}  // namespace

// Paths with {name} bind the segment that LookUpProject and SetProjectConfig read through
// PathValue("name").
void RegisterProjectRoutes(RouteTable& t) {
  t.Handle("POST /projects", CreateProject);
  t.Handle("GET /projects", ListProjects);
  t.Handle("POST /projects/{name}/retire", RetireProject);
  t.Handle("POST /projects/{name}/reactivate", ReactivateProject);
  t.Handle("DELETE /projects/{name}", DeleteProject);
  t.Handle("GET /projects/{name}/config", GetProjectConfig);
  t.Handle("POST /projects/{name}/config", SetProjectConfig);
  t.Handle("GET /protocol", GetProtocol);
  t.Handle("PUT /protocol", SetProtocol);
}

}  // namespace kelvo::api
