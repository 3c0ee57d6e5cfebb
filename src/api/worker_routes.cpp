// Workers, their model endpoints, the enrolment profile and frontier mode:
// how runners and agent seats join the fleet, and how administrators
// steer it.
#include <optional>
#include <string>

#include "api/reply.h"
#include "api/routes.h"
#include "api/server.h"
#include "base/format.h"
#include "base/text.h"
#include "record/settings.h"
#include "record/worker.h"

namespace kelvo::api {
namespace {

// Absent fields stay empty; metadata is written to the store only when it is non-empty.
struct RegisterWorkerRequest {
  std::string name;
  record::StrList capabilities;
  record::StrList pipelines;  // empty: unscoped
  record::JSONMap metadata;
};

// A field of the wrong type fails the status, and ReadJSON answers it with 400, as the tests show
// for a numeric name or a string capabilities list.
base::Status FromJson(const base::Json& j, RegisterWorkerRequest* req) {
  return base::JsonReader(j, "RegisterWorkerRequest")
      .Get("name", &req->name)
      .Get("capabilities", &req->capabilities)
      .Get("pipelines", &req->pipelines)
      .Get("metadata", &req->metadata)
      .status();
}

// A non-empty expected_name that differs from the stored row's name gets 409 and changes nothing,
// per the tests.
struct HeartbeatRequest {
  std::string status;
  std::optional<int> max_tier;  // absent or null leaves the stored tier alone
  std::string expected_name;
};

base::Status FromJson(const base::Json& j, HeartbeatRequest* req) {
  int tier = 0;
  base::JsonReader reader(j, "HeartbeatRequest");
  reader.Get("status", &req->status).Get("expectedName", &req->expected_name);
  // maxTier is read only when present and not null, so absent and null both leave max_tier empty
  // and the stored tier untouched. A string or 1.5 still fails decoding with 400.
  if (const base::Json* v = base::FindKey(j, "maxTier"); v != nullptr && !v->is_null()) {
    reader.Get("maxTier", &tier);
    req->max_tier = tier;
  }
  return reader.status();
}

// An absent "available" decodes as false.
struct AvailableRequest {
  bool available = false;
};

base::Status FromJson(const base::Json& j, AvailableRequest* req) {
  return base::JsonReader(j, "availableRequest").Get("available", &req->available).status();
}

struct FrontierState {
  std::string mode;
};

base::Status FromJson(const base::Json& j, FrontierState* req) {
  return base::JsonReader(j, "frontierState").Get("mode", &req->mode).status();
}

// A list reply that is null when empty.
template <typename T>
base::OrderedJson ListOrNull(const std::vector<T>& items) {
  // Both list routes use this, so an empty fleet or endpoint set answers "null" rather than [].
  if (items.empty()) return nullptr;
  base::OrderedJson list = base::OrderedJson::array();
  for (const T& item : items) list.push_back(record::ToJson(item));
  return list;
}

// The registration answers the worker as it now stands for the caller:
// fresh status and heartbeat, the metadata it sent, and max tier 0.
void RegisterWorker(const Server& s, net::ResponseWriter& w, net::ServerRequest& r) {
  RegisterWorkerRequest req;
  if (!ReadJSON(w, r, &req)) return;
  store::Store& st = s.Store(r);
  // The tests show that registering a known name again returns the same id and keeps the stored
  // tier and metadata. Concurrent first registrations of one name end up as one row.
  auto worker = st.RegisterWorkerScoped(r.context(), req.name, req.capabilities, req.pipelines);
  if (!worker) {
    net::WriteError(w, 500, worker.error().text());
    return;
  }
  // Skipping the write when no metadata was sent is what lets a re-registration keep the stored
  // metadata.
  if (!req.metadata.empty()) {
    if (auto set = st.SetWorkerMetadata(r.context(), worker->id, req.metadata); !set) {
      net::WriteError(w, 500, set.error().text());
      return;
    }
    worker->metadata = req.metadata;
  } else {
    worker->metadata = record::JSONMap::Empty();
  }
  // The reply shows 0 even when the stored tier is higher, such as 60 after an earlier heartbeat;
  // a listing shows the stored value.
  worker->max_tier = 0;
  WriteJSON(w, 200, record::ToJson(*worker));
}

void WorkerHeartbeat(const Server& s, net::ResponseWriter& w, net::ServerRequest& r) {
  HeartbeatRequest req;
  if (!ReadJSON(w, r, &req)) return;
  // The tests see 204, 404 for an unknown id, and 409 with the store's text for a name mismatch.
  WriteNoContentOr404(w, s.Store(r).Heartbeat(r.context(), r.PathValue("id"), req.status,
                                               req.max_tier, req.expected_name));
}

void SetWorkerMetadata(const Server& s, net::ResponseWriter& w, net::ServerRequest& r) {
  record::JSONMap metadata;
  if (!ReadJSON(w, r, &metadata)) return;
  // The map replaces the stored metadata whole: {"version":"1.2"} drops earlier keys such as host.
  // A JSON array body fails to decode and gets 400.
  WriteNoContentOr404(w, s.Store(r).SetWorkerMetadata(r.context(), r.PathValue("id"), metadata));
}

void ListWorkers(const Server& s, net::ResponseWriter& w, net::ServerRequest& r) {
  auto workers = s.Store(r).ListWorkers(r.context());
  if (!workers) {
    net::WriteError(w, 500, workers.error().text());
    return;
  }
  WriteJSON(w, 200, ListOrNull(*workers));
}

void DeleteWorker(const Server& s, net::ResponseWriter& w, net::ServerRequest& r) {
  WriteNoContentOr404(w, s.Store(r).DeleteWorker(r.context(), r.PathValue("id")));
}

void AddEndpoint(const Server& s, net::ResponseWriter& w, net::ServerRequest& r) {
  record::Endpoint endpoint;
  if (!ReadJSON(w, r, &endpoint)) return;
  // The tests show that posting the same endpoint twice returns the same id and leaves one entry.
  auto id = s.Store(r).AddEndpoint(r.context(), endpoint);
  if (!id) {
    net::WriteError(w, 500, id.error().text());
    return;
  }
  base::OrderedJson reply;
  // Only the id is returned; the endpoint's stored fields are read back through GET /endpoints.
  reply["id"] = *id;
  WriteJSON(w, 200, reply);
}

void ListEndpoints(const Server& s, net::ResponseWriter& w, net::ServerRequest& r) {
  auto endpoints = s.Store(r).ListEndpoints(r.context());
  if (!endpoints) {
    net::WriteError(w, 500, endpoints.error().text());
    return;
  }
  WriteJSON(w, 200, ListOrNull(*endpoints));
}

// An unknown id is no error: the store changes nothing and answers 204.
void SetEndpointAvailable(const Server& s, net::ResponseWriter& w, net::ServerRequest& r) {
  AvailableRequest req;
  if (!ReadJSON(w, r, &req)) return;
  auto st = s.Store(r).SetEndpointAvailable(r.context(), r.PathValue("id"), req.available);
  if (!st) {
    net::WriteError(w, 500, st.error().text());
    return;
  }
  net::WriteNoContent(w);
}

void DeleteEndpoint(const Server& s, net::ResponseWriter& w, net::ServerRequest& r) {
  WriteNoContentOr404(w, s.Store(r).DeleteEndpoint(r.context(), r.PathValue("id")));
}

void GetEnroll(const Server& s, net::ResponseWriter& w, net::ServerRequest& r) {
  auto profile = s.Store(r).GetEnrollProfile(r.context());
  if (!profile) {
    net::WriteError(w, 500, profile.error().text());
    return;
  }
  WriteJSON(w, 200, record::ToJson(*profile));
}

// The profile is stored whole, as sent: no merge with the previous one.
void PutEnroll(const Server& s, net::ResponseWriter& w, net::ServerRequest& r) {
  record::EnrollProfile profile;
  // Fields missing from the body take their defaults, so heartbeatIntervalSec becomes 0 when only
  // other fields are sent.
  if (!ReadJSON(w, r, &profile)) return;
  auto st = s.Store(r).SetEnrollProfile(r.context(), profile);
  if (!st) {
    net::WriteError(w, 500, st.error().text());
    return;
  }
  net::WriteNoContent(w);
}

// Shared by GET and POST so both answer the same shape, {"mode":...}.
base::OrderedJson FrontierReply(std::string_view mode) {
  base::OrderedJson reply;
  reply["mode"] = std::string(mode);
  return reply;
}

void GetFrontier(const Server& s, net::ResponseWriter& w, net::ServerRequest& r) {
  auto mode = s.Store(r).FrontierMode(r.context());
  if (!mode) {
    net::WriteError(w, 500, mode.error().text());
    return;
  }
  WriteJSON(w, 200, FrontierReply(*mode));
}

// Every failure here is the caller's to fix, so all answer 400.
void SetFrontier(const Server& s, net::ResponseWriter& w, net::ServerRequest& r) {
  FrontierState req;
  if (!ReadJSON(w, r, &req)) return;
  // Only surrounding spaces are removed, so "  on " is stored as "on". Case is kept, and the store
  // rejects "ON" while leaving the previous mode in place.
  const std::string mode(base::TrimSpace(req.mode));
  if (auto st = s.Store(r).SetFrontierMode(r.context(), mode); !st) {
    net::WriteError(w, 400, st.error().text());
    return;
  }
  // The trimmed value is echoed without reading the store back.
  WriteJSON(w, 200, FrontierReply(mode));
}

}  // namespace

// Patterns are "METHOD path", and {id} reaches handlers through PathValue("id"). These handlers
// check no role, yet the tests expect 403 for a user registering or a runner deleting, so that
// check is applied before a handler runs.
void RegisterWorkerRoutes(RouteTable& t) {
  t.Handle("POST /workers/register", RegisterWorker);
  t.Handle("POST /workers/{id}/heartbeat", WorkerHeartbeat);
  t.Handle("GET /workers", ListWorkers);
  t.Handle("PUT /workers/{id}/metadata", SetWorkerMetadata);
  t.Handle("DELETE /workers/{id}", DeleteWorker);
  t.Handle("POST /endpoints", AddEndpoint);
  t.Handle("GET /endpoints", ListEndpoints);
  t.Handle("DELETE /endpoints/{id}", DeleteEndpoint);
  t.Handle("POST /endpoints/{id}/available", SetEndpointAvailable);
  t.Handle("GET /enroll", GetEnroll);
  t.Handle("PUT /enroll", PutEnroll);
  t.Handle("POST /frontier", SetFrontier);
  t.Handle("GET /frontier", GetFrontier);
}

}  // namespace kelvo::api
