// Three small registries seats share: advisory path claims, project facts
// and the host jobs a host recreates after a restart. The coordinator only
// records and lists them; it never compares claims nor acts on a fact.
//
// Times in bodies (`created`, `updated`) are the store's to set and are
// ignored. An empty project means "default" on writes and on the read of
// one fact; listings take an empty project as every project.
#include <string>
#include <vector>

#include "api/reply.h"
#include "api/routes.h"
#include "api/server.h"
#include "record/fact.h"
#include "store/store.h"

namespace kelvo::api {
namespace {

// 200 with the list, or `null` when it is empty.
template <typename T>
void WriteList(net::ResponseWriter& w, const std::vector<T>& rows) {
  if (rows.empty()) {
    WriteJSON(w, 200, base::OrderedJson(nullptr));
    return;
  }
  base::OrderedJson list = base::OrderedJson::array();
  for (const T& row : rows) list.push_back(record::ToJson(row));
  WriteJSON(w, 200, list);
}

void CreateClaim(const Server& s, net::ResponseWriter& w,
                 net::ServerRequest& r) {
  record::Claim claim;
  if (!ReadJSON(w, r, &claim)) return;
  claim.created = 0;
  auto id = s.Store(r).CreateClaim(r.context(), claim);
  if (!id) {
    net::WriteError(w, 500, id.error().text());
    return;
  }
  base::OrderedJson reply;
  reply["id"] = *id;
  WriteJSON(w, 200, reply);
}

void ListClaims(const Server& s, net::ResponseWriter& w,
                net::ServerRequest& r) {
  const std::string project(r.QueryValue("project"));
  auto claims = s.Store(r).ListClaims(r.context(), project);
  if (!claims) {
    net::WriteError(w, 500, claims.error().text());
    return;
  }
  WriteList(w, *claims);
}

// Another worker's claim answers 404 like a missing one and is kept.
void ReleaseClaim(const Server& s, net::ResponseWriter& w,
                  net::ServerRequest& r) {
  const std::string worker(r.QueryValue("worker"));
  if (worker.empty()) {
    net::WriteError(w, 400, "missing worker");
    return;
  }
  WriteNoContentOr404(
      w, s.Store(r).ReleaseClaim(r.context(), r.PathValue("id"), worker));
}

void SetFact(const Server& s, net::ResponseWriter& w, net::ServerRequest& r) {
  record::Fact fact;
  if (!ReadJSON(w, r, &fact)) return;
  const std::string project =
      fact.project.empty() ? kDefaultProject : fact.project;
  WriteNoContentOr404(
      w, s.Store(r).SetFact(r.context(), project, fact.key, fact.value));
}

// With `key`: that fact's value in the project ("default" when empty).
// Without: the facts of the project, or of every project.
void GetFacts(const Server& s, net::ResponseWriter& w, net::ServerRequest& r) {
  const std::string key(r.QueryValue("key"));
  std::string project(r.QueryValue("project"));
  store::Store& st = s.Store(r);
  if (key.empty()) {
    auto facts = st.ListFacts(r.context(), project);
    if (!facts) {
      net::WriteError(w, 500, facts.error().text());
      return;
    }
    WriteList(w, *facts);
    return;
  }
  if (project.empty()) project = kDefaultProject;
  auto value = st.GetFact(r.context(), project, key);
  if (!value) {
    if (store::IsNotFound(value.error())) {
      net::WriteError(w, 404, "fact not found");
      return;
    }
    net::WriteError(w, 500, value.error().text());
    return;
  }
  base::OrderedJson reply;
  reply["value"] = *value;
  WriteJSON(w, 200, reply);
}

// Replaces every field of the job of that name, whatever its project was.
void SetJob(const Server& s, net::ResponseWriter& w, net::ServerRequest& r) {
  record::Job job;
  if (!ReadJSON(w, r, &job)) return;
  if (job.project.empty()) job.project = kDefaultProject;
  job.updated = 0;
  WriteNoContentOr404(w, s.Store(r).SetJob(r.context(), job));
}

void ListJobs(const Server& s, net::ResponseWriter& w, net::ServerRequest& r) {
  const std::string host(r.QueryValue("host"));
  const std::string project(r.QueryValue("project"));
  auto jobs = s.Store(r).ListJobs(r.context(), host, project);
  if (!jobs) {
    net::WriteError(w, 500, jobs.error().text());
    return;
  }
  WriteList(w, *jobs);
}

void DeleteJob(const Server& s, net::ResponseWriter& w, net::ServerRequest& r) {
  WriteNoContentOr404(w,
                      s.Store(r).DeleteJob(r.context(), r.PathValue("name")));
}

}  // namespace

void RegisterPathClaimRoutes(RouteTable& t) {
  t.Handle("POST /claims", CreateClaim);
  t.Handle("GET /claims", ListClaims);
  t.Handle("DELETE /claims/{id}", ReleaseClaim);
  t.Handle("PUT /facts", SetFact);
  t.Handle("GET /facts", GetFacts);
  t.Handle("POST /jobs", SetJob);
  t.Handle("GET /jobs", ListJobs);
  t.Handle("DELETE /jobs/{name}", DeleteJob);
}

}  // namespace kelvo::api
